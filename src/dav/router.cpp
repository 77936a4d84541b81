// Router: route lookup, trailing-slash redirects, step chains and recovery.
#include "dav/router.h"

#include <cstdio>
#include <any>
#include <exception>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace orvo::dav {

namespace {

namespace http = boost::beast::http;

// Routes are matched on the decoded path, while redirects are built from the encoded one, so that
// escapes reach the client as it sent them.
struct Target {
  std::string path;         // decoded
  std::string encodedPath;  // as sent
  std::string query;        // as sent, with its "?"; empty without one
};

// An origin-form target ("/a/b?q") or an absolute URL, whose path alone counts.
std::optional<Target> ParseTarget(std::string_view raw) {
  // Anything without a leading "/" must be a full URL with a scheme, so "*", "caldav/" and an
  // empty target fail here.
  auto u = !raw.empty() && raw.front() == '/' ? boost::urls::parse_origin_form(raw)
                                              : boost::urls::parse_absolute_uri(raw);
  if (!u) return std::nullopt;
  Target t{u->path(), std::string(u->encoded_path()), {}};
  if (t.path.empty() && !raw.starts_with('/')) t.path = t.encodedPath = "/";
  // A URL such as "mailto:x" parses, but its path "x" can match no route.
  if (!t.path.starts_with('/')) return std::nullopt;
  if (u->has_query()) t.query = "?" + std::string(u->encoded_query());
  return t;
}

// The target with one trailing "/" removed or added; none for "/".
std::optional<Target> ToggleSlash(const Target& t) {
  // Without its only "/" the path would be empty, which is no target to redirect to.
  if (t.path == "/") return std::nullopt;
  Target o = t;
  if (t.path.ends_with('/')) {
    o.path.pop_back();
    // The decoded "/" was sent as "/" or as "%2F".
    const std::size_t sent = o.encodedPath.ends_with('/') ? 1 : 3;
    // The decoded path cannot tell how the slash was sent: "/caldav%2F" loses three characters,
    // "/caldav/" one. The size check keeps the unsigned subtraction from wrapping.
    o.encodedPath.erase(o.encodedPath.size() > sent ? o.encodedPath.size() - sent : 0);
  } else {
    o.path += '/';
    o.encodedPath += '/';
  }
  return o;
}

// Headers that earlier steps set on w stay; only the status, content type and body are replaced.
void Plain(web::Response& w, http::status st, std::string body) {
  w.result(st);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.body() = std::move(body);
}

// Runs steps[i..] and then last.
struct Chain {
  // Points into the router's and the route's step lists, which must not change while the chain
  // runs.
  std::vector<const Step*> steps;
  const HandlerFunc* last = nullptr;

  // Each step gets a next that resumes at i + 1: with two steps, Run(0) leads to Run(1), and
  // Run(2) calls last. A step that returns without calling next ends the chain. next holds this,
  // so no step may keep it after Run returns.
  void Run(size_t i, Response& w, const Request& r) const {
    if (i == steps.size()) return (*last)(w, r);
    (*steps[i])(w, r, [this, i](Response& w2, const Request& r2) { Run(i + 1, w2, r2); });
  }
};

// Context value (const Router*) of a request that passed the router's admission steps.
constexpr const char* kAdmittedBy = "dav_admitted_by";

bool AdmittedBy(const Context& ctx, const Router* r) {
  const std::any* v = ctx.Value(kAdmittedBy);
  // The pointer form of any_cast gives null on a type mismatch. The type must be exactly const
  // Router*, which is what this is in the const method Admission.
  const auto* by = v ? std::any_cast<const Router*>(v) : nullptr;
  // Comparing the router itself keeps an admission by one router from counting for another.
  return by && *by == r;
}

// The answer to a request that is not routed to any chain: a bad target
// (400) or a path routed only with one trailing "/" added or removed (a
// redirect there); none for any other request.
std::optional<web::Response> Unrouted(const web::Request& req, const std::optional<Target>& target,
                                      bool routed, const std::function<bool(const std::string&)>& hasRoute) {
  web::Response w{http::status::ok, req.version()};
  if (!target) {
    Plain(w, http::status::bad_request, "400 bad request target");
    return w;
  }
  // A path with a route of its own is never redirected, even if its toggled form has one too.
  if (routed) return std::nullopt;
  auto other = ToggleSlash(*target);
  if (!other || !hasRoute(other->path)) return std::nullopt;
  // 307 obliges the client to repeat the method and body, which a PROPFIND needs; HEAD gets it as
  // well.
  w.result(req.method() == http::verb::get ? http::status::moved_permanently : http::status::temporary_redirect);
  w.set(http::field::location, other->encodedPath + other->query);
  return w;
}

// The function is static because Chain keeps a pointer to it after this call returns.
const HandlerFunc& NotFound() {
  static const HandlerFunc f = [](Response& w, const Request&) {
    Plain(w, http::status::not_found, "404 page not found");
  };
  return f;
}

}  // namespace

void Router::Group::Handle(const std::vector<std::string>& methods, const std::string& pattern, HandlerFunc handler) {
  router_.Handle(methods, prefix_ + pattern, steps_, std::move(handler));
}

void Router::Use(Step step) { steps_.push_back(std::move(step)); }

void Router::Admit(Step step) { admitSteps_.push_back(std::move(step)); }

void Router::Handle(const std::vector<std::string>& methods, const std::string& pattern, std::vector<Step> steps,
                    HandlerFunc handler) {
  constexpr std::string_view kCatchAll = "/*path";
  const bool catchAll = pattern.ends_with(kCatchAll);
  std::string path = catchAll ? pattern.substr(0, pattern.size() - kCatchAll.size() + 1) : pattern;
  for (const auto& m : methods) routes_.push_back(Route{m, path, catchAll, steps, handler});
}

// The group refers to this router, which must outlive it and stay in place.
Router::Group Router::NewGroup(std::string prefix, std::vector<Step> steps) {
  return Group(*this, std::move(prefix), std::move(steps));
}

const Router::Route* Router::Find(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& rt : routes_) {
    if (rt.method != method) continue;
    if (!rt.catchAll && rt.path == path) return &rt;
    // The longest prefix wins whatever the order of registration: for "/caldav/deep/x",
    // "/caldav/deep/" (13) beats "/caldav/" (8). Between equal prefixes the first registered
    // stays.
    if (rt.catchAll && path.starts_with(rt.path) && (!best || rt.path.size() > best->path.size())) best = &rt;
  }
  return best;
}

web::Response Router::Serve(const Context& ctx, const web::Request& req) const {
  auto target = ParseTarget(req.target());
  const std::string method(req.method_string());
  const Route* route = target ? Find(method, target->path) : nullptr;
  // Past this check the target is known to be set, which the uses of target->path below rely on.
  if (auto early = Unrouted(req, target, route != nullptr, [&](const std::string& p) { return Find(method, p); }))
    return std::move(*early);
  web::Response w{http::status::ok, req.version()};
  Chain chain;
  // Without a mark from Admission the admission steps run here, ahead of all others, so they are
  // not skipped when Serve is called directly.
  if (!AdmittedBy(ctx, this))
    for (const auto& s : admitSteps_) chain.steps.push_back(&s);
  for (const auto& s : steps_) chain.steps.push_back(&s);
  if (route)
    for (const auto& s : route->steps) chain.steps.push_back(&s);
  chain.last = route ? &route->handler : &NotFound();
  chain.Run(0, w, Request{ctx, req, target->path});
  return w;
}

web::Admission Router::Admission(const Context& ctx, const web::Request& head) const {
  auto target = ParseTarget(head.target());
  const std::string method(head.method_string());
  const bool routed = target && Find(method, target->path);
  web::Admission a;
  if (auto early = Unrouted(head, target, routed, [&](const std::string& p) { return Find(method, p); })) {
    a.Refusal = std::move(*early);
    return a;
  }
  web::Response w{http::status::ok, head.version()};
  // Reached only if every admission step called next. It saves the context they built, marked so
  // that Serve does not run them again.
  const HandlerFunc passed = [&](Response&, const Request& r) { a.Ctx = WithValue(r.ctx, kAdmittedBy, this); };
  Chain chain;
  for (const auto& s : admitSteps_) chain.steps.push_back(&s);
  chain.last = &passed;
  chain.Run(0, w, Request{ctx, head, target->path});
  // No context means that a step stopped the chain, so w holds its answer. Exactly one of Ctx and
  // Refusal is set on return.
  if (!a.Ctx) a.Refusal = std::move(w);
  return a;
}

// Catches only what runs inside next, so it must be added before the steps it is to cover.
void Recovery(Response& w, const Request& r, const HandlerFunc& next) {
  std::string what;
  try {
    next(w, r);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::fputs(fmt::format("[Recovery] {} {} failed: {}\n", std::string(r.http.method_string()),
                         std::string(r.http.target()), what)
                 .c_str(),
             stderr);
  // The whole response is replaced, dropping a half-written body and any headers set so far.
  w = Response{http::status::internal_server_error, r.http.version()};
}

web::Handler AsHandler(std::shared_ptr<const Router> router) {
  return [router](const Context& ctx, const web::Request& req) { return router->Serve(ctx, req); };
}

// Must wrap the same router as AsHandler: another one would not accept the mark and would run its
// own admission steps.
web::Admit AsAdmit(std::shared_ptr<const Router> router) {
  return [router](const Context& ctx, const web::Request& head) { return router->Admission(ctx, head); };
}

}  // namespace orvo::dav
