// Login, Logout and Index called directly: the login page, the administrator and mail-user logins with and
// without a settings database, failed-login counting and bans, return paths, logout and its token.
#include "ctl_ng/views/login.h"

#include <gtest/gtest.h>

#include "cfg/defaults/defaults.h"
#include "cfg/ini.h"
#include "ctl_ng/session/session.h"
#include "ctl_ng/views/login_testenv.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "security/security.h"
#include "testing/testctx.h"

namespace orvo::ctl_ng::views {
namespace {

namespace http = boost::beast::http;

using testenv::DbEnv;
using testenv::IniPassword;
using testenv::kAdminPassword;
using testenv::kClient;

// A run without a settings database (first run).
Context FirstRunReq(const std::string& client = kClient) {
  // CheckPosted reads the client address from this context value. The context has no settings,
  // which sends CheckLogin into its first-run branch.
  return WithValue(testing::CtxWithValues(), web::kRemoteAddr, client);
}

web::Request Post(const std::string& target, const std::string& body, const std::string& cookie = "") {
  web::Request req{http::verb::post, target, 11};
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment above. The 11 in the
  // constructor is Beast's form of HTTP/1.1.
  req.prepare_payload();
  return req;
}

web::Request Get(const std::string& target, const std::string& cookie = "") {
  web::Request req{http::verb::get, target, 11};
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  return req;
}

std::string Header(const web::Response& res, http::field f) {
  auto it = res.find(f);
  return it == res.end() ? std::string() : std::string(it->value());
}

// The "name=value" of the response's session cookie; empty when none was set.
std::string CookieOf(const web::Response& res) {
  const std::string h = Header(res, http::field::set_cookie);
  // Cuts the attributes off: "a=b; Path=/" becomes "a=b", ready to send back in a Cookie header.
  // Without a ";" the whole text stays.
  return h.substr(0, h.find(';'));
}

// Sends the cookie back in a new request, so the tests see the user that a following request would
// have.
std::string UserOf(const std::string& cookie) { return session::CurrentUser(Get("/", cookie)); }

// Values are put in as they stand, so a caller encodes them itself where needed:
// "Alice%40Local.Test" for an "@", "+s3cret" for a leading space.
std::string Credentials(const std::string& user, const std::string& password) {
  return "username=" + user + "&password=" + password + "&rurl=%2F";
}

TEST(LoginPage, Served) {
  // The quotes in the path are there for the escaping check below: each must come out as "&#34;",
  // or the value attribute would end early.
  const std::string page = constructLoginPage("/ctl?a=\"b\"");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"ru\">")) << page.substr(0, 60);
  for (const char* want : {"Авторизация", "action=\"/login\"", "method=\"post\"", "accept-charset=\"utf-8\"",
                           "enctype=\"application/x-www-form-urlencoded\"", "name=\"username\"", "name=\"password\"",
                           "type=\"password\"", "value=\"Login\"", "class=\"btn btn-outline-primary btn-block\"",
                           "id=\"basic-username\"", "aria-describedby=\"basic-password\"",
                           // the return path, escaped in its attribute
                           "value=\"/ctl?a=&#34;b&#34;\""})
    EXPECT_NE(page.find(want), std::string::npos) << want;
  EXPECT_EQ(page.find("csrf-token"), std::string::npos);

  auto res = Login(FirstRunReq(), Get("/login"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(Header(res, http::field::content_type), "text/html; charset=utf-8");
  // A page that was simply asked for returns to "/", where Index picks the console that fits the
  // user.
  EXPECT_EQ(res.body(), constructLoginPage("/"));

  // HEAD is among them because Login compares with GET exactly and does not treat HEAD as a kind
  // of GET.
  for (auto verb : {http::verb::put, http::verb::head, http::verb::delete_}) {
    web::Request req{verb, "/login", 11};
    auto bad = Login(FirstRunReq(), req);
    EXPECT_EQ(bad.result(), http::status::bad_request) << verb;
    EXPECT_EQ(bad.body(), "Bad request");
  }
}

// Without a settings database only the INI administrator can log in.
TEST(Login, FirstRunAdministrator) {
  struct Case {
    const char* name;
    std::string iniPassword, user, password;
    bool ok;
  };
  // Each refused row differs from a good login in one respect or has no password to match. In
  // "+s3cret" the plus decodes to a space, so the row shows that passwords are not trimmed.
  const Case cases[] = {
      {"INI password", kAdminPassword, "admin", kAdminPassword, true},
      {"letter case counts", kAdminPassword, "admin", "S3cret", false},
      {"surrounding space counts", kAdminPassword, "admin", "+s3cret", false},
      {"a prefix is not enough", kAdminPassword, "admin", "s3cre", false},
      {"empty password", kAdminPassword, "admin", "", false},
      {"user name in capitals", kAdminPassword, "Admin", kAdminPassword, false},
      {"mail user without a database", kAdminPassword, "alice@local.test", "pw-alice", false},
      {"empty INI password refuses all", "", "admin", "", false},
  };
  for (const auto& c : cases) {
    // Restored at the end of every turn, so a row's password does not reach the next row or
    // another test.
    IniPassword ini(c.iniPassword);
    journal::CaptureSink log;
    // A fresh client address each time: no ban from the earlier cases.
    const std::string client = "10.0.1." + std::to_string(&c - cases + 1);
    // The in-memory bans belong to the process, not to the test. Seven of the eight rows fail, so
    // from one shared address the third failure would ban it and later rows would be refused
    // without the expected log line.
    auto res = Login(FirstRunReq(client), Post("/login", Credentials(c.user, c.password)));
    EXPECT_EQ(res.result(), http::status::see_other) << c.name;
    // Success and refusal are both a 303, so the status says nothing about the outcome; the
    // target, the cookie and the log do.
    EXPECT_EQ(Header(res, http::field::location), c.ok ? "/" : "/login") << c.name;
    EXPECT_EQ(UserOf(CookieOf(res)), c.ok ? "admin" : "") << c.name;
    EXPECT_EQ(log.Has(journal::kInfo, "[WEB] Auth completed. User [admin]. Client [" + client + "]"), c.ok) << c.name;
    EXPECT_EQ(log.Has(journal::kInfo, "[WEB] Auth failed. Client [" + client + "]"), !c.ok) << c.name;
  }
}

TEST(Login, FirstRunFailedLoginsBanTheClient) {
  IniPassword ini(kAdminPassword);
  // Used by no other test here: the ban outlives this one, and a shared address would make other
  // logins fail.
  const std::string client = "10.0.2.1";
  // Without a settings database the failures count in memory, with the
  // limit of a new one (3): the third failure bans the address.
  for (int64_t i = 0; i < cfg::kMaxFailedAuthAttempts; ++i) {
    auto res = Login(FirstRunReq(client), Post("/login", Credentials("admin", "wrong")));
    ASSERT_EQ(Header(res, http::field::location), "/login");
  }
  // Made after the failures, so it holds the lines of the banned attempt and not the "Auth failed"
  // lines before it.
  journal::CaptureSink log;
  auto res = Login(FirstRunReq(client), Post("/login", Credentials("admin", kAdminPassword)));
  EXPECT_EQ(Header(res, http::field::location), "/login");
  EXPECT_EQ(CookieOf(res), "");
  // A ban returns from CheckLogin before either log line, so neither "Auth failed" nor "Auth
  // completed" may appear.
  EXPECT_FALSE(log.Contains("[WEB]"));

  // Another address, and a whitelisted one after more failures than the limit, still log in.
  for (int i = 0; i <= cfg::kMaxFailedAuthAttempts; ++i)
    (void)Login(FirstRunReq("127.0.0.1"), Post("/login", Credentials("admin", "wrong")));
  for (const char* other : {"10.0.2.2", "127.0.0.1"}) {
    auto ok = Login(FirstRunReq(other), Post("/login", Credentials("admin", kAdminPassword)));
    EXPECT_EQ(UserOf(CookieOf(ok)), "admin") << other;
  }
}

TEST(Login, WithSettingsDatabase) {
  IniPassword ini(kAdminPassword);
  // Brings its own settings and one mail user, alice, in local.test, so CheckLogin takes the
  // database branch instead of the first-run one.
  DbEnv env;
  struct Case {
    const char* name;
    std::string user, password, sessionUser;  // empty: refused
  };
  const Case cases[] = {
      {"administrator", "admin", kAdminPassword, "admin"},
      {"mail user", "alice@local.test", "pw-alice", "alice@local.test"},
      {"address in mixed case", "Alice%40Local.Test", "pw-alice", "alice@local.test"},
      {"wrong password", "alice@local.test", "pw-bob", ""},
      {"unknown user", "carol@local.test", "pw-alice", ""},
      {"domain without user database", "alice@other.test", "pw-alice", ""},
      {"no domain, not the administrator", "alice", "pw-alice", ""},
      {"administrator, wrong password", "admin", "pw-alice", ""},
  };
  for (const auto& c : cases) {
    journal::CaptureSink log;
    // A fresh client address each time: no ban from the earlier cases.
    const std::string client = "10.0.0." + std::to_string(&c - cases + 1);
    auto res = Login(env.Req(client), Post("/login", Credentials(c.user, c.password)));
    EXPECT_EQ(Header(res, http::field::location), c.sessionUser.empty() ? "/login" : "/") << c.name;
    // Read through the cookie, so the row also proves that the session was stored and not just
    // that the redirect looked right.
    EXPECT_EQ(UserOf(CookieOf(res)), c.sessionUser) << c.name;
    EXPECT_EQ(log.Has(journal::kInfo, "[WEB] Auth failed. Client [" + client + "]"), c.sessionUser.empty()) << c.name;
    EXPECT_EQ(log.Contains("[WEB] Auth completed. User [" + c.sessionUser + "]"), !c.sessionUser.empty()) << c.name;
  }
}

TEST(Login, FailedLoginsBanTheClient) {
  IniPassword ini(kAdminPassword);
  DbEnv env;
  // MaxFailedAuthAttempts is 3 by default.
  for (int i = 0; i < 3; ++i) {
    // Req() without an argument uses kClient, so the three failures add up on one address.
    auto res = Login(env.Req(), Post("/login", Credentials("alice@local.test", "wrong")));
    ASSERT_EQ(Header(res, http::field::location), "/login");
  }
  // Asks the same function as CheckLogin, which shows that the failures went into the settings
  // database and not into the in-memory counts.
  auto banned = security::IsBanned(env.ctx, kClient);
  ASSERT_TRUE(banned);
  EXPECT_TRUE(*banned);

  // Correct credentials of either kind no longer log in from there, and nothing is logged.
  for (const auto& [user, pw] : {std::pair{"alice@local.test", "pw-alice"}, std::pair{"admin", kAdminPassword}}) {
    // A new sink for each login, so the absence of "[WEB]" is checked for the mail user and the
    // administrator separately.
    journal::CaptureSink log;
    auto res = Login(env.Req(), Post("/login", Credentials(user, pw)));
    EXPECT_EQ(Header(res, http::field::location), "/login") << user;
    EXPECT_EQ(CookieOf(res), "") << user;
    EXPECT_FALSE(log.Contains("[WEB]")) << user;
  }
  // Another address still logs in.
  auto other = Login(env.Req("10.1.2.4"), Post("/login", Credentials("alice@local.test", "pw-alice")));
  // The ban is on the address, not on the account: alice gets in from elsewhere although the
  // failures were made with her name.
  EXPECT_EQ(UserOf(CookieOf(other)), "alice@local.test");
}

TEST(Login, BanCheckFailureRefuses) {
  IniPassword ini(kAdminPassword);
  DbEnv env;
  // Makes the ban lookup fail while the password stays right, so the refusal below can come from
  // that lookup alone.
  env.db->FailRead("AuthSecurity");
  journal::CaptureSink log;
  auto res = Login(env.Req(), Post("/login", Credentials("admin", kAdminPassword)));
  EXPECT_EQ(Header(res, http::field::location), "/login");
  EXPECT_EQ(CookieOf(res), "");
  // The reason shows up in the debug journal only; to the browser this looks like any other
  // refused login.
  EXPECT_TRUE(log.Contains("[DEBUG]"));
  EXPECT_FALSE(log.Contains("Auth completed"));
}

TEST(Login, ReturnPathOnlyLocal) {
  IniPassword ini(kAdminPassword);
  struct Case {
    std::string rurl;  // form-encoded
    std::string location;
  };
  // The refused paths are a full address, "//" and "/\" before a host, a tab between two slashes,
  // a line break that would add a header, and a path without its first slash. An empty one also
  // falls back to "/".
  const Case cases[] = {
      {"%2Fctl", "/ctl"},
      {"%2Fuser_ctl%3Fa%3Db", "/user_ctl?a=b"},
      {"%2F", "/"},
      {"", "/"},
      {"https%3A%2F%2Fevil.example%2F", "/"},
      {"%2F%2Fevil.example%2Fctl", "/"},
      {"%2F%5Cevil.example", "/"},
      {"%2F%09%2Fevil.example", "/"},
      {"%2Fctl%0D%0ASet-Cookie%3A+x%3Dy", "/"},
      {"ctl", "/"},
  };
  for (const auto& c : cases) {
    auto res = Login(FirstRunReq(), Post("/login", "username=admin&password=s3cret&rurl=" + c.rurl));
    EXPECT_EQ(Header(res, http::field::location), c.location) << c.rurl;
    // The login itself succeeds in every row: a bad return path changes where the browser goes,
    // not whether it gets in.
    EXPECT_EQ(UserOf(CookieOf(res)), "admin") << c.rurl;
  }
  // A field given twice counts with its first value.
  auto twice = Login(FirstRunReq(), Post("/login", "username=admin&username=x&password=s3cret&password=x&rurl=%2Fctl&rurl=%2F"));
  // With the last values counting, user "x" would have been refused and the target would be
  // "/login".
  EXPECT_EQ(Header(twice, http::field::location), "/ctl");
  EXPECT_EQ(UserOf(CookieOf(twice)), "admin");
}

TEST(Logout, NeedsTheSessionToken) {
  IniPassword ini(kAdminPassword);
  const std::string cookie = CookieOf(Login(FirstRunReq(), Post("/login", Credentials("admin", kAdminPassword))));
  ASSERT_EQ(UserOf(cookie), "admin");
  // The token belongs to the session behind this cookie, so it is asked for with the cookie and
  // not taken from a page.
  const std::string token = session::CsrfTokenFor(Get("/", cookie));
  ASSERT_FALSE(token.empty());

  // Refused: nothing changes, the cookie still logs in.
  const web::Request refused[] = {
      Post("/logout", "", cookie),
      Post("/logout", "csrf_token=" + std::string(token.size(), '0'), cookie),
      Post("/logout", "csrf_token=" + token.substr(1), cookie),
      Get("/logout?csrf_token=" + token, cookie),
  };
  for (const auto& req : refused) {
    // The four requests have no token, a wrong one of the right length, one missing its first
    // character, and the right one in a GET address. The last shows that a plain link cannot log
    // anybody out.
    auto res = Logout(FirstRunReq(), req);
    EXPECT_EQ(res.result(), http::status::forbidden) << req.target() << " " << req.body();
    EXPECT_EQ(CookieOf(res), "");
    // Checked after every refusal, so a request that ended the session by mistake is caught at its
    // own turn.
    EXPECT_EQ(UserOf(cookie), "admin");
  }

  auto res = Logout(FirstRunReq(), Post("/logout", "csrf_token=" + token, cookie));
  EXPECT_EQ(res.result(), http::status::see_other);
  EXPECT_EQ(Header(res, http::field::location), "/");
  // Logout hands out a new cookie, and the next check shows that its session has no user.
  ASSERT_NE(CookieOf(res), "");
  EXPECT_EQ(UserOf(CookieOf(res)), "");
  EXPECT_EQ(UserOf(cookie), "") << "the old cookie is dead on the server";
  // The same request a second time: the token went with the revoked session, so repeating a logout
  // is refused and does not redirect.
  EXPECT_EQ(Logout(FirstRunReq(), Post("/logout", "csrf_token=" + token, cookie)).result(), http::status::forbidden);
}

TEST(Index, SendsEachUserToTheirConsole) {
  IniPassword ini(kAdminPassword);
  DbEnv env;
  struct Case {
    std::string user, password, location;
  };
  for (const auto& c : {Case{"admin", kAdminPassword, "/ctl"}, Case{"alice@local.test", "pw-alice", "/user_ctl"}}) {
    // Logs in for real instead of building a session by hand, so Index is tested with the user
    // name exactly as Login stores it.
    const std::string cookie = CookieOf(Login(env.Req(), Post("/login", Credentials(c.user, c.password))));
    auto res = Index(env.Req(), Get("/", cookie));
    EXPECT_EQ(res.result(), http::status::see_other) << c.user;
    EXPECT_EQ(Header(res, http::field::location), c.location) << c.user;
  }
}

}  // namespace
}  // namespace orvo::ctl_ng::views
