// The console router: routes and access by session, clean-path redirects, 404s, static files and their types,
// recovery, and a browser's road over a real loopback server (cookies across requests, Secure over HTTPS).
#include "ctl_ng/router.h"

#include <future>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "cfg/ini.h"
#include "ctl_ng/session/session.h"
#include "ctl_ng/views/login.h"
#include "ctl_ng/views/login_testenv.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/journal/sink.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/netconn/testcert_test.h"

namespace orvo::ctl_ng {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A run context as the server core makes it, without a settings database (first run).
Context RunCtx(bool debug = true) {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv, debug);
  cv->Plugins = std::make_shared<types::PluginPool>();
  return ctx;
}

// A cookie pair of a session of user in the process's store ("" for none),
// made as a login in ctx makes it.
std::string SessionCookie(const std::string& user, const Context& ctx = Context::Background()) {
  if (user.empty()) return "";
  session::Session s;
  s.Values[session::kUserKey] = user;
  // The stamp ties the session to the user's password as it is in ctx now, so the user must exist
  // there. EXPECT_TRUE lets the test run on after a failure, hence the check before the stamp is
  // read.
  auto stamp = views::CredentialStamp(ctx, user);
  EXPECT_TRUE(stamp) << user;
  if (stamp) s.Stamp = *stamp;
  web::Response res;
  EXPECT_TRUE(session::Store::Default().Save(Context::Background(), s, res));
  const std::string h(res[http::field::set_cookie]);
  // Set-Cookie is "name=value; attributes", and a browser sends back only the pair before the
  // first ";".
  return h.substr(0, h.find(';'));
}

web::Request Req(http::verb verb, const std::string& target, const std::string& cookie = "") {
  // 11 is how Beast writes HTTP/1.1.
  web::Request req{verb, target, 11};
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  return req;
}

// Calls the router directly, with no server or socket. Members are initialised in the order they
// are declared, so run must stay above router, which is built from it.
struct RouterTest : ::testing::Test {
  Context run = RunCtx();
  web::Handler router = Router(run);
  web::Response Call(const std::string& target, const std::string& cookie = "",
                     http::verb verb = http::verb::get) {
    // There is no connection to take the client's address from, so it is put into the request's
    // context by hand.
    return router(WithValue(run, web::kRemoteAddr, std::string("10.1.2.3")), Req(verb, target, cookie));
  }
};

// Access by the session's user, on a server with a user database: a login
// lasts while its user's password stays the one it was made with.
TEST(RouterAccess, BySessionUser) {
  views::testenv::IniPassword ini(views::testenv::kAdminPassword);
  views::testenv::DbEnv env;
  web::Handler router = Router(env.ctx);
  auto Call = [&](const std::string& target, const std::string& cookie = "", http::verb verb = http::verb::get) {
    return router(env.Req(), Req(verb, target, cookie));
  };
  const std::string admin = SessionCookie("admin", env.ctx);
  const std::string alice = SessionCookie("alice@local.test", env.ctx);
  // A second store stands in for the process before a restart: its cookie is well formed, but the
  // default store, which the router asks, has no such session. It must therefore be treated like
  // no cookie at all, as the foreign rows below expect.
  session::Store other;
  session::Session s;
  s.Values[session::kUserKey] = "admin";
  web::Response foreignRes;
  ASSERT_TRUE(other.Save(Context::Background(), s, foreignRes));
  const std::string foreignHeader(foreignRes[http::field::set_cookie]);
  const std::string foreign = foreignHeader.substr(0, foreignHeader.find(';'));  // before a restart

  struct Case {
    const char* target;
    // A reference, so the strings named in the table must outlive it; this is why the missing
    // cookie has a variable of its own.
    const std::string& cookie;
    http::verb verb;
    int status;
    const char* location;  // for redirects
  };
  const std::string none;
  // Two layers answer here. The redirects from "/" to "/ctl" or "/user_ctl" come from the index
  // page itself, once authRequired has let the user in, while alice's way from "/ctl" back to "/"
  // comes from userRequired. The POST rows show that access does not depend on the method.
  const Case cases[] = {
      {"/", none, http::verb::get, 303, "/login"},
      {"/", admin, http::verb::get, 303, "/ctl"},
      {"/", alice, http::verb::get, 303, "/user_ctl"},
      {"/", foreign, http::verb::get, 303, "/login"},
      {"/ctl", none, http::verb::get, 303, "/login"},
      {"/ctl", alice, http::verb::post, 303, "/"},
      {"/ctl", foreign, http::verb::get, 303, "/login"},
      {"/ctl", admin, http::verb::get, 200, ""},
      {"/user_ctl", none, http::verb::post, 303, "/login"},
      {"/user_ctl", alice, http::verb::get, 200, ""},
      {"/login", admin, http::verb::get, 303, "/"},
      {"/login", alice, http::verb::post, 303, "/"},
      {"/login", none, http::verb::get, 200, ""},
      {"/login", foreign, http::verb::get, 200, ""},
      {"/logout", none, http::verb::post, 303, "/login"},
      {"/logout", foreign, http::verb::post, 303, "/login"},
  };
  for (const auto& c : cases) {
    auto res = Call(c.target, c.cookie, c.verb);
    EXPECT_EQ(res.result_int(), c.status) << c.target << " " << c.verb << " cookie=" << c.cookie.substr(0, 20);
    // Pages and redirects depend on the session: never kept by a browser.
    EXPECT_EQ(res[http::field::cache_control], "no-store") << c.target << " " << c.verb;
    if (c.status == 303) {
      EXPECT_EQ(res[http::field::location], c.location) << c.target;
    }
  }
  // The page that a logged-out browser gets must post its form back to the same path, the one
  // route open to it apart from the static files.
  EXPECT_NE(Call("/login").body().find("action=\"/login\""), std::string::npos);

  // A changed password ends the logins made before it, for good; the user is
  // looked up on every request, so a removed user's login ends too.
  auto opens = [&](const std::string& cookie) { return Call("/user_ctl", cookie).result_int() == 200; };
  env.SetAlice("pw-new");
  EXPECT_FALSE(opens(alice));
  const std::string again = SessionCookie("alice@local.test", env.ctx);
  EXPECT_TRUE(opens(again));
  // A further change does not bring an old login back: alice was refused above and stays refused,
  // and again, which was stamped under "pw-new", ends with this change.
  env.SetAlice("pw-alice");
  EXPECT_FALSE(opens(alice));
  EXPECT_FALSE(opens(again));
  const std::string third = SessionCookie("alice@local.test", env.ctx);
  env.SetAlice(std::nullopt);
  EXPECT_FALSE(opens(third));
  // The admin's password comes from the ini settings and not from the user database, so nothing
  // done to alice touches this login.
  EXPECT_EQ(Call("/ctl", admin).result_int(), 200);
  {
    // changed puts the earlier password back when this block ends. The request made inside the
    // block is what ends the session, so the one after it is refused although the password is
    // right again.
    views::testenv::IniPassword changed("other");
    EXPECT_EQ(Call("/ctl", admin)[http::field::location], "/login");
  }
  EXPECT_EQ(Call("/ctl", admin)[http::field::location], "/login");  // ended, not only refused
}

TEST_F(RouterTest, PathsCleanAndUnmatched) {
  struct Case {
    const char* target;
    int status;
    const char* location;  // 301
    const char* body;      // 404
  };
  // The 301 rows show that cleaning touches the path alone: "/a/../ctl?x=1&y=%2F" loses "/a/.."
  // but keeps its query byte for byte. In the 404 rows "/static/css/" and "/ctl/" are already
  // clean, since a trailing slash stays, so they are looked up as they stand and match nothing.
  // "/CTL" shows that letter case counts.
  const Case cases[] = {
      {"//ctl", 301, "/ctl", ""},
      {"/a/../ctl?x=1&y=%2F", 301, "/ctl?x=1&y=%2F", ""},
      {"/./login", 301, "/login", ""},
      {"/static//css/bootstrap.min.css", 301, "/static/css/bootstrap.min.css", ""},
      {"/..", 301, "/", ""},
      {"/a%20b/../x%3Fy", 301, "/x%3Fy", ""},
      {"/static/css/", 404, "", "404 page not found"},
      {"/static/css/a/b.css", 404, "", "404 page not found"},
      {"/static/css/a%2Fb.css", 404, "", "404 page not found"},
      {"/static/css", 404, "", "404 page not found"},
      {"/ctl/", 404, "", "404 page not found"},
      {"/CTL", 404, "", "404 page not found"},
      {"/login.html", 404, "", "404 page not found"},
      {"/nope", 404, "", "404 page not found"},
  };
  for (const auto& c : cases) {
    auto res = Call(c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res[http::field::cache_control], "no-store") << c.target;
    if (c.status == 301) {
      EXPECT_EQ(res[http::field::location], c.location) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body(), c.body) << c.target;
    }
  }
  // "*" does not begin with "/", so it fails to parse as a path and is answered before cleaning or
  // matching.
  EXPECT_EQ(Call("*").result_int(), 400);
  EXPECT_EQ(Call("*")[http::field::cache_control], "no-store");
}

TEST_F(RouterTest, StaticFiles) {
  struct Case {
    const char* target;
    int status;
    const char* type;
    size_t size;  // 0: not checked
  };
  // The query takes no part in the lookup, so "?v=2" gives the same file. Each folder searches its
  // own map by exact name, which is why a ".js" name under css and an upper-case name are both
  // missing. The fixed sizes would show a file cut short or altered when it was compiled in.
  const Case cases[] = {
      {"/static/css/bootstrap.min.css", 200, "text/css", 162264},
      {"/static/css/bootstrap.min.css?v=2", 200, "text/css", 162264},
      {"/static/js/bootstrap.bundle.min.js", 200, "application/javascript; charset=utf-8", 83376},
      {"/static/js/jquery-3.6.1.min.js", 200, "application/javascript; charset=utf-8", 89664},
      {"/static/js/orvo.js", 200, "application/javascript; charset=utf-8", 0},
      {"/static/icons/logo-200x200.png", 200, "image/png", 0},
      {"/static/icons/favicon-32x32.png", 200, "image/png", 0},
      {"/static/icons/icons8-help-80.png", 200, "image/png", 0},
      {"/static/css/BOOTSTRAP.MIN.CSS", 404, "", 0},
      {"/static/css/bootstrap.min.js", 404, "", 0},
      {"/static/js/bootstrap.min.css", 404, "", 0},
      {"/static/icons/logo.png", 404, "", 0},
  };
  for (const auto& c : cases) {
    auto res = Call(c.target);  // no login needed
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (c.status == 404) {
      // This text tells the two kinds of 404 apart: "Not found" means that the route matched and
      // the file is missing, while "404 page not found" would mean that no route matched.
      EXPECT_EQ(res.body(), "Not found") << c.target;
      continue;
    }
    EXPECT_EQ(res[http::field::content_type], c.type) << c.target;
    if (c.size) {
      EXPECT_EQ(res.body().size(), c.size) << c.target;
    }
    EXPECT_EQ(res.count(http::field::cache_control), 0u);
  }
  // The release named inside each file must agree with the one expected here, so replacing a
  // library means changing these strings and the sizes above together.
  EXPECT_NE(Call("/static/js/jquery-3.6.1.min.js").body().find("jQuery v3.6.1"), std::string::npos);
  EXPECT_NE(Call("/static/css/bootstrap.min.css").body().find("Bootstrap v4.6.2"), std::string::npos);
  EXPECT_NE(Call("/static/js/orvo.js").body().find("csrf_token"), std::string::npos);
}

TEST(DetectContentType, Signatures) {
  struct Case {
    std::string bytes;
    const char* type;
  };
  // Inputs with zero bytes carry their length, or the string would end at the first zero. The PNG
  // row is 16 bytes long: 8 of signature, 4 of chunk length and 4 of chunk name. The last row has
  // no known signature and is binary because of its control bytes, the first of them 3.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"body { color: red }\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("PK\3\4\0\0", 6), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.bytes), c.type) << c.bytes;
}

TEST(Recovery, AbortAnswers500AndIsLogged) {
  struct Case {
    const char* name;
    std::function<void()> abort;
    const char* logged;
  };
  // One case for each way out of a handler: the abort of noerrors, a standard exception, and a
  // value that is no exception type. The last has no text of its own and is logged under the fixed
  // words of the catch-all branch.
  const Case cases[] = {
      {"must-succeed abort", [] { noerrors::Abort(commerr::New("settings read failed")); }, "settings read failed"},
      {"exception", [] { throw std::runtime_error("page broke"); }, "page broke"},
      {"other value", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    // Made anew for each case and before the handler runs, so the lines counted below belong to
    // this case.
    journal::CaptureSink log;
    int calls = 0;
    auto h = Recovery(testing::CtxWithValues(), [&](const Context&, const web::Request& req) {
      // Only the first call aborts. The second goes through the same wrapped handler and shows
      // that a failure leaves nothing behind in it.
      if (++calls == 1) c.abort();
      web::Response res{http::status::ok, req.version()};
      res.body() = "fine";
      return res;
    });
    auto failed = h(Context::Background(), Req(http::verb::get, "/ctl"));
    EXPECT_EQ(failed.result(), http::status::internal_server_error) << c.name;
    EXPECT_EQ(failed.body(), "") << c.name;
    EXPECT_EQ(failed[http::field::cache_control], "no-store") << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name;
    // The error takes one line and the stack at least one more.
    EXPECT_GE(log.Lines().size(), 2u) << c.name << ": the value and the stack";
    // The next request is served normally.
    auto next = h(Context::Background(), Req(http::verb::get, "/ctl"));
    EXPECT_EQ(next.result(), http::status::ok) << c.name;
    EXPECT_EQ(next.body(), "fine");
  }
  // Nothing is written while the debug flag is off.
  journal::CaptureSink log;
  // The debug flag is read from the run context given to Recovery, not from the request's. The
  // lambda spells out its return type because its body only throws: it would otherwise be deduced
  // as void and not fit web::Handler.
  auto quiet = Recovery(testing::CtxWithValues(nullptr, false),
                        [](const Context&, const web::Request&) -> web::Response { throw std::runtime_error("x"); });
  EXPECT_EQ(quiet(Context::Background(), Req(http::verb::get, "/")).result_int(), 500);
  EXPECT_TRUE(log.Lines().empty());
}

// A minimal client over a real server.
struct Reply {
  int status = 0;  // 0: no answer
  std::string location, setCookie, body;
};

// One request and one answer over any stream that Beast can read and write, so the plain socket
// and the TLS stream share it. Any failure to read an answer gives a Reply with status 0, which no
// expected status equals.
template <class Stream>
Reply Exchange(Stream& s, http::verb verb, const std::string& target, const std::string& cookie,
               const std::string& form) {
  web::Request req = Req(verb, target, cookie);
  req.set(http::field::host, "localhost");
  if (!form.empty()) req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = form;
  // Sets Content-Length from the body, so it has to come after the body is assigned; otherwise the
  // server would not know that a form follows.
  req.prepare_payload();
  boost::system::error_code ec;
  // The error of the write is not looked at, because the read sets ec anew. An answer that the
  // server sends before it has taken the whole request therefore still counts.
  http::write(s, req, ec);
  beast::flat_buffer buf;
  web::Response res;
  http::read(s, buf, res, ec);
  if (ec) return {};
  return Reply{static_cast<int>(res.result_int()), std::string(res[http::field::location]),
               std::string(res[http::field::set_cookie]), res.body()};
}

// The console served by web::StartServer on a loopback port until destroyed.
struct Served {
  // run and port are declared before task because the server's thread uses both, and they must be
  // ready when it starts.
  std::pair<Context, CancelFunc> run = WithCancel(RunCtx());
  int port = testing::FreeTcpPort();
  std::future<void> task;
  explicit Served(std::optional<web::SslParams> ssl = std::nullopt) {
    // StartServer holds its thread until the run context is cancelled, so it gets one of its own.
    // The task uses this, so the object must stay in place until the task has ended.
    task = std::async(std::launch::async, [this, ssl] {
      web::StartServer(run.first, port, ssl, Router(run.first), std::make_shared<web::DoneSignal>(), {}, Admit);
    });
  }
  ~Served() {
    // Cancel first, then wait: the other way round, the wait would never end. Waiting also keeps
    // the members alive until the server's thread has finished with them.
    run.second();
    task.wait();
  }
  Reply Call(http::verb verb, const std::string& target, const std::string& cookie = "",
             const std::string& form = "") {
    // Every call opens a new connection and keeps nothing from the one before, so a login is
    // carried from call to call only by the cookie the test passes in.
    asio::io_context io;
    tcp::socket s(io);
    const int fd = testing::DialLoopback(port);
    if (fd < 0) return {};
    // The socket owns fd from here on and closes it when the function returns.
    s.assign(tcp::v4(), fd);
    return Exchange(s, verb, target, cookie, form);
  }
  Reply CallTls(const std::string& target, const std::string& form) {
    asio::io_context io;
    asio::ssl::context cctx(asio::ssl::context::tls_client);
    // The certificate is made by the test itself and no authority vouches for it, so checking it
    // would fail the handshake.
    cctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<tcp::socket> s(io, cctx);
    const int fd = testing::DialLoopback(port);
    if (fd < 0) return {};
    s.next_layer().assign(tcp::v4(), fd);
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return {};
    return Exchange(s, http::verb::post, target, "", form);
  }
};

std::string Pair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

// Sets the admin's password for the life of the object. saved is filled before the constructor's
// body runs, so the destructor restores the settings as they were. They are shared by the whole
// process, so the object has to be declared before the server that reads them, which is then
// stopped first.
struct IniPassword {
  IniPassword() {
    cfg::Ini ini = saved;
    ini.AdminPassword = "s3cret";
    cfg::SetIni(ini);
  }
  ~IniPassword() { cfg::SetIni(saved); }
  cfg::Ini saved = cfg::GetIni();
};

TEST(RouterServed, LoginRoadWithCookies) {
  IniPassword ini;
  Served srv;
  EXPECT_EQ(srv.Call(http::verb::get, "/").location, "/login");
  auto page = srv.Call(http::verb::get, "/login");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, views::constructLoginPage("/"));

  // rurl carries the page to open after the login, form-encoded, so "%2F" is "/". A wrong password
  // ignores it and leads back to "/login", while the right one below follows it.
  EXPECT_EQ(srv.Call(http::verb::post, "/login", "", "username=admin&password=wrong&rurl=%2F").location, "/login");
  auto login = srv.Call(http::verb::post, "/login", "", "username=admin&password=s3cret&rurl=%2F");
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.location, "/");
  EXPECT_EQ(login.setCookie.find("Secure"), std::string::npos) << "plain HTTP";
  const std::string cookie = Pair(login.setCookie);

  EXPECT_EQ(srv.Call(http::verb::get, "/", cookie).location, "/ctl");
  EXPECT_EQ(srv.Call(http::verb::get, "/ctl", cookie).status, 200);
  EXPECT_EQ(srv.Call(http::verb::get, "/login", cookie).location, "/");

  // The server runs in this process and shares its session store, so the token can be worked out
  // here from the cookie instead of being read from a page.
  const std::string token = session::CsrfTokenFor(Req(http::verb::get, "/", cookie));
  // A logout without the token is refused and must leave the login standing. The next call shows
  // that it does: without a session it would be sent to "/login" and not to "/".
  EXPECT_EQ(srv.Call(http::verb::post, "/logout", cookie, "").status, 403);
  auto out = srv.Call(http::verb::post, "/logout", cookie, "csrf_token=" + token);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.location, "/");
  // Neither the old cookie nor the new one opens the consoles.
  for (const std::string& c : {cookie, Pair(out.setCookie)}) {
    EXPECT_EQ(srv.Call(http::verb::get, "/ctl", c).location, "/login");
    EXPECT_EQ(srv.Call(http::verb::get, "/user_ctl", c).location, "/login");
    EXPECT_EQ(srv.Call(http::verb::get, "/login", c).status, 200);
  }
}

TEST(RouterServed, HttpsCookieIsSecure) {
  IniPassword ini;
  // Declared before the server, so the certificate and key files are still there for as long as it
  // runs.
  testing::TempDir dir;
  auto tls = util::netconn::testing::MakeTestCert(dir.path());
  if (tls.cert.empty()) ORVO_SKIP_OR_FAIL("openssl could not make a test certificate");
  Served srv(web::SslParams{tls.cert, tls.key});
  auto login = srv.CallTls("/login", "username=admin&password=s3cret&rurl=%2Fctl");
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.location, "/ctl");
  // The counterpart of the plain HTTP check in the test above: the same login over TLS must mark
  // its cookie, so that the browser sends it back over HTTPS only.
  EXPECT_NE(login.setCookie.find("; Secure"), std::string::npos) << login.setCookie;
}

}  // namespace
}  // namespace orvo::ctl_ng
