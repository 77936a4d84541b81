// Router: route lookup, catch-alls, trailing-slash redirects, 404, 400 and recovery.
#include "dav/router.h"

#include <any>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testctx.h"

namespace orvo::dav {
namespace {

namespace http = boost::beast::http;

// Two routes and a group as the DAV router has them; every step and handler
// writes what it saw into the trace.
struct Fixture {
  std::string trace;
  Router r;
  Fixture() {
    auto step = [this](const char* name) {
      return [this, name](Response& w, const Request& q, const HandlerFunc& next) {
        trace += name;
        next(w, q);
      };
    };
    auto handler = [this](const char* name) {
      return [this, name](Response& w, const Request& q) {
        trace += name;
        w.body() = q.path;
      };
    };
    r.Use(step("g1,"));
    r.Use(step("g2,"));
    const std::vector<std::string> m = {"GET", "PROPFIND", "HEAD"};
    r.Handle(m, "/.well-known/caldav", {}, handler("wk"));
    r.NewGroup("/caldav", {step("grp,")}).Handle(m, "/*path", handler("cal"));
    r.NewGroup("/caldav/deep", {step("deep,")}).Handle({"GET"}, "/*path", handler("deep"));
  }
  web::Response Serve(http::verb v, const std::string& target) {
    web::Request req{v, target, 11};
    return r.Serve(Context::Background(), req);
  }
};

TEST(DavRouter, RoutesRedirectsAndNotFound) {
  struct Case {
    http::verb verb;
    std::string target;
    int status;
    std::string body;      // the path the handler saw, or the 404 text
    std::string location;  // of a redirect
    std::string trace;     // steps and handler that ran
  };
  const std::string nf = "404 page not found";
  const std::vector<Case> cases = {
      {http::verb::get, "/caldav/", 200, "/caldav/", "", "g1,g2,grp,cal"},
      {http::verb::propfind, "/caldav/a%40b/c%20d.ics", 200, "/caldav/a@b/c d.ics", "", "g1,g2,grp,cal"},
      {http::verb::get, "/caldav%2F", 200, "/caldav/", "", "g1,g2,grp,cal"},
      {http::verb::get, "http://example.org/caldav/x?y=1", 200, "/caldav/x", "", "g1,g2,grp,cal"},
      // The longest catch-all wins.
      {http::verb::get, "/caldav/deep/x", 200, "/caldav/deep/x", "", "g1,g2,deep,deep"},
      {http::verb::propfind, "/caldav/deep/x", 200, "/caldav/deep/x", "", "g1,g2,grp,cal"},
      {http::verb::get, "/.well-known/caldav", 200, "/.well-known/caldav", "", "g1,g2,wk"},
      // Redirects run no step at all.
      {http::verb::get, "/caldav", 301, "", "/caldav/", ""},
      {http::verb::propfind, "/caldav", 307, "", "/caldav/", ""},
      {http::verb::head, "/caldav", 307, "", "/caldav/", ""},
      {http::verb::get, "/caldav?a=1&b", 301, "", "/caldav/?a=1&b", ""},
      {http::verb::get, "/.well-known/caldav/", 301, "", "/.well-known/caldav", ""},
      {http::verb::get, "/.well-known/caldav%2f", 301, "", "/.well-known/caldav", ""},
      {http::verb::propfind, "/.well-known/caldav/", 307, "", "/.well-known/caldav", ""},
      // Unrouted: the router's steps run, then 404.
      {http::verb::mkcol, "/caldav/x", 404, nf, "", "g1,g2,"},
      {http::verb::mkcol, "/caldav", 404, nf, "", "g1,g2,"},
      {http::verb::get, "/", 404, nf, "", "g1,g2,"},
      {http::verb::get, "/CalDAV/", 404, nf, "", "g1,g2,"},
      {http::verb::get, "/caldavx", 404, nf, "", "g1,g2,"},
      {http::verb::get, "/.well-known/caldav/x", 404, nf, "", "g1,g2,"},
      {http::verb::get, "//caldav/", 404, nf, "", "g1,g2,"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto res = f.Serve(c.verb, c.target);
    const std::string what = std::string(http::to_string(c.verb)) + " " + c.target;
    EXPECT_EQ(res.result_int(), c.status) << what;
    EXPECT_EQ(res.body(), c.body) << what;
    EXPECT_EQ(std::string(res[http::field::location]), c.location) << what;
    EXPECT_EQ(f.trace, c.trace) << what;
  }
}

TEST(DavRouter, BadTargetsGet400WithoutSteps) {
  for (const std::string t : {"/caldav/%zz", "/caldav/%4", "*", "caldav/", "http://example.org"}) {
    Fixture f;
    auto res = f.Serve(http::verb::get, t);
    if (t == "http://example.org") {
      // An absolute URL without a path stands for "/".
      EXPECT_EQ(res.result_int(), 404) << t;
      continue;
    }
    EXPECT_EQ(res.result_int(), 400) << t;
    EXPECT_EQ(f.trace, "") << t;
  }
}

// Admission steps run on the head: their refusal, a redirect and a bad
// target are answered there; an admitted request runs the rest of the chain
// on the admitted context, the admission steps not again; served without an
// admission, a request runs them first.
TEST(DavRouter, AdmissionStepsRunOnTheHeadOnce) {
  struct Case {
    std::string target;
    bool admit;          // served through Admission first
    int status;          // of the refusal, or of the answer
    std::string trace;   // steps and handler that ran, admission and serving
  };
  const std::vector<Case> cases = {
      {"/caldav/x", true, 200, "a,|g,cal(who)"},
      {"/caldav/no", true, 401, "a,|"},
      {"/caldav", true, 301, "|"},
      {"/caldav/%zz", true, 400, "|"},
      {"/unrouted", true, 404, "a,|g,"},
      {"/caldav/x", false, 200, "|a,g,cal(who)"},
  };
  for (const auto& c : cases) {
    std::string trace;
    Router r;
    r.Admit([&](Response& w, const Request& q, const HandlerFunc& next) {
      trace += "a,";
      if (q.path == "/caldav/no") return w.result(http::status::unauthorized);
      next(w, Request{WithValue(q.ctx, "who", std::string("who")), q.http, q.path});
    });
    r.Use([&](Response& w, const Request& q, const HandlerFunc& next) {
      trace += "g,";
      next(w, q);
    });
    r.Handle({"GET"}, "/caldav/*path", {}, [&](Response&, const Request& q) {
      const auto* v = q.ctx.Value("who");
      trace += "cal(" + (v ? std::any_cast<std::string>(*v) : std::string()) + ")";
    });
    web::Request req{http::verb::get, c.target, 11};
    Context ctx = Context::Background();
    int status = 0;
    if (c.admit) {
      web::Admission a = r.Admission(ctx, req);
      if (a.Refusal) status = a.Refusal->result_int();
      EXPECT_EQ(a.Refusal.has_value(), !a.Ctx.has_value()) << c.target;
      if (a.Ctx) ctx = *a.Ctx;
    }
    trace += "|";
    if (status == 0) status = r.Serve(ctx, req).result_int();
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(trace, c.trace) << c.target;
  }
}

TEST(DavRouter, RecoveryAnswers500AndTheRouterGoesOn) {
  Router r;
  r.Use(Recovery);
  r.Use([](Response& w, const Request& q, const HandlerFunc& next) {
    w.set("X-Before", "1");  // set before the failure: not in the 500
    next(w, q);
  });
  r.Handle({"GET"}, "/caldav/*path", {}, [](Response& w, const Request& q) {
    w.body() = "half written";
    if (q.path == "/caldav/std") throw std::runtime_error("backend exploded");
    if (q.path == "/caldav/other") throw 42;
    w.body() = "fine";
  });
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"/caldav/std", 500, "", "[Recovery] GET /caldav/std failed: backend exploded\n"},
      {"/caldav/other", 500, "", "[Recovery] GET /caldav/other failed: unknown exception\n"},
      {"/caldav/ok", 200, "fine", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    web::Request req{http::verb::get, c.target, 11};
    auto res = r.Serve(Context::Background(), req);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report) << c.target;
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    EXPECT_EQ(res.count("X-Before"), c.status == 500 ? 0u : 1u) << c.target;
  }
}

}  // namespace
}  // namespace orvo::dav
