// The session cookie store: what a cookie reads back as, its attributes, logout on the server and the anti-forgery token.
#include "ctl_ng/session/session.h"

#include <gtest/gtest.h>

namespace orvo::ctl_ng::session {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A store whose clock the test moves.
struct ClockedStore {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // The lambda holds this, so an object of this type must stay where it was made; a copy would
  // still read the first one's time. The store asks the clock on each Save and Read, so a change
  // to now takes effect at the next call.
  Store store{[this] { return now; }};
};

// The Set-Cookie header of res; empty when none.
std::string SetCookie(const web::Response& res) {
  auto it = res.find(http::field::set_cookie);
  return it == res.end() ? std::string() : std::string(it->value());
}

// "name=value" of a Set-Cookie header.
std::string CookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

web::Request WithCookie(const std::string& cookieHeader) {
  // Beast writes HTTP/1.1 as 11. An empty argument leaves the Cookie header out altogether, which
  // is not the same as sending an empty one.
  web::Request req{http::verb::get, "/", 11};
  if (!cookieHeader.empty()) req.set(http::field::cookie, cookieHeader);
  return req;
}

// Saves a session of user in st and answers the cookie pair it set.
std::string LoginCookie(Store& st, const std::string& user, const Context& ctx = Context::Background()) {
  Session s;
  s.Values[kUserKey] = user;
  web::Response res;
  EXPECT_TRUE(st.Save(ctx, s, res));
  return CookiePair(SetCookie(res));
}

TEST(SessionStore, SavedSessionReadsBack) {
  ClockedStore cs;
  const std::string cookie = LoginCookie(cs.store, "alice@local.test");
  ASSERT_TRUE(cookie.starts_with(std::string(kCookieName) + "="));
  // Among other cookies, in any place of the header.
  for (const std::string& header : {cookie, "a=1; " + cookie, "a=1;" + cookie + "; b=2"}) {
    Session s = cs.store.Read(WithCookie(header));
    EXPECT_EQ(s.Values[kUserKey], "alice@local.test") << header;
    EXPECT_FALSE(s.Id.empty());
  }
}

TEST(SessionStore, CookieAttributes) {
  ClockedStore cs;
  struct Case {
    const char* name;
    Context ctx;
    bool secure;
  };
  // An absent transport value must behave like plain HTTP, so it has a case of its own beside the
  // explicit false.
  const Case cases[] = {
      {"no transport value", Context::Background(), false},
      {"plain HTTP", WithValue(Context::Background(), web::kTls, false), false},
      {"HTTPS", WithValue(Context::Background(), web::kTls, true), true},
  };
  for (const auto& c : cases) {
    Session s;
    s.Values[kUserKey] = "admin";
    web::Response res;
    ASSERT_TRUE(cs.store.Save(c.ctx, s, res));
    const std::string h = SetCookie(res);
    EXPECT_NE(h.find("; Path=/;"), std::string::npos) << c.name << ": " << h;
    // The closing semicolon is part of the search, so a longer number such as 36000 would not
    // match.
    EXPECT_NE(h.find("; Max-Age=3600;"), std::string::npos) << c.name;
    EXPECT_NE(h.find("; HttpOnly"), std::string::npos) << c.name;
    EXPECT_NE(h.find("; SameSite=Strict"), std::string::npos) << c.name;
    // Searching the whole header works because the cookie value is made of hex digits and cannot
    // contain this word.
    EXPECT_EQ(h.find("Secure") != std::string::npos, c.secure) << c.name << ": " << h;
  }
}

// Every cookie that is not a live session of this store reads as empty.
TEST(SessionStore, UnusableCookiesReadEmpty) {
  ClockedStore cs;
  const std::string good = LoginCookie(cs.store, "admin");
  const std::string value = good.substr(good.find('=') + 1);
  std::string flipped = value;
  // The digit is replaced by another valid one, so hex decoding still succeeds and it is the
  // authentication tag that has to catch the change.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == '0' ? '1' : '0';
  Store other;  // the store of another process, or of this one before a restart
  const std::string foreign = LoginCookie(other, "admin");

  struct Case {
    const char* name;
    std::string header;
  };
  // The cases stop at different steps of Read: the name comparison, the hex decoding, the minimum
  // length and the tag. Forty digits are 20 bytes, less than the 28 that a nonce and a tag take.
  // The foreign cookie is well formed and fails only because its keys differ.
  const Case cases[] = {
      {"no cookie", ""},
      {"other cookie only", "orvoCtlSessionX=" + value},
      {"empty value", std::string(kCookieName) + "="},
      {"not hex", std::string(kCookieName) + "=zz" + value.substr(2)},
      {"odd length", std::string(kCookieName) + "=" + value.substr(1)},
      {"one digit changed", std::string(kCookieName) + "=" + flipped},
      {"cut short", std::string(kCookieName) + "=" + value.substr(0, 40)},
      {"foreign keys", foreign},
  };
  for (const auto& c : cases) {
    Session s = cs.store.Read(WithCookie(c.header));
    EXPECT_TRUE(s.Values.empty()) << c.name;
    // Callers tell a logged-in session by its id as well as by its values, so neither may be left
    // over from a refused cookie.
    EXPECT_TRUE(s.Id.empty()) << c.name;
  }
}

TEST(SessionStore, LifetimeCountsFromLogin) {
  struct Case {
    std::chrono::seconds later;
    bool loggedIn;
  };
  // The limit is exclusive, so 3599 s still reads and 3600 s does not. The negative case sets the
  // clock back to before the login.
  for (const auto& c : {Case{0s, true}, Case{3599s, true}, Case{3600s, false}, Case{3601s, false},
                        Case{-5s, false}}) {
    ClockedStore cs;
    const std::string cookie = LoginCookie(cs.store, "admin");
    // Reading does not renew the session.
    cs.now += c.later / 2;
    (void)cs.store.Read(WithCookie(cookie));
    // The remainder is added, not a second half, so odd numbers come out exact: 3599 moves by 1799
    // and then 1800. Had the first read renewed the session, the 3600 s case would still be logged
    // in.
    cs.now += c.later - c.later / 2;
    EXPECT_EQ(cs.store.Read(WithCookie(cookie)).Values.count(kUserKey), c.loggedIn ? 1u : 0u)
        << c.later.count() << " s later";
  }
}

TEST(SessionStore, LogoutEndsTheSessionOnTheServer) {
  ClockedStore cs;
  const std::string cookie = LoginCookie(cs.store, "admin");
  const std::string second = LoginCookie(cs.store, "bob@local.test");  // another browser

  // The session has to come from Read, because Save revokes the old login by the Id found there. A
  // fresh empty Session would set an empty cookie and leave the old id live.
  Session s = cs.store.Read(WithCookie(cookie));
  ASSERT_FALSE(s.Id.empty());
  s.Values.clear();
  web::Response res;
  ASSERT_TRUE(cs.store.Save(Context::Background(), s, res));
  EXPECT_TRUE(s.Id.empty());
  // The old cookie, sent again, and the new empty one both read as logged out.
  EXPECT_TRUE(cs.store.Read(WithCookie(cookie)).Values.empty());
  EXPECT_TRUE(cs.store.Read(WithCookie(CookiePair(SetCookie(res)))).Values.empty());
  // The other browser stays logged in.
  EXPECT_EQ(cs.store.Read(WithCookie(second)).Values[kUserKey], "bob@local.test");

  // Revoke works without a response, so the browser keeps a cookie that still decrypts but whose
  // id is no longer in the table.
  cs.store.Revoke(cs.store.Read(WithCookie(second)).Id);
  EXPECT_TRUE(cs.store.Read(WithCookie(second)).Values.empty());
}

TEST(SessionStore, NewLoginGetsNewIdAndRevokesTheOld) {
  ClockedStore cs;
  const std::string first = LoginCookie(cs.store, "admin");
  // Starting from the session that was read carries its id into Save, as happens when someone logs
  // in again in the same browser.
  Session s = cs.store.Read(WithCookie(first));
  const std::string oldId = s.Id;
  s.Values[kUserKey] = "alice@local.test";
  web::Response res;
  ASSERT_TRUE(cs.store.Save(Context::Background(), s, res));
  EXPECT_NE(s.Id, oldId);
  // No time has passed and the first cookie is intact, so only the removed id can make it read as
  // empty.
  EXPECT_TRUE(cs.store.Read(WithCookie(first)).Values.empty());
  EXPECT_EQ(cs.store.Read(WithCookie(CookiePair(SetCookie(res)))).Values[kUserKey], "alice@local.test");
}

TEST(SessionStore, CsrfToken) {
  ClockedStore cs;
  // Both logins are for the same user, so the differing tokens below show that the token hangs on
  // the session id and not on the name.
  Session a = cs.store.Read(WithCookie(LoginCookie(cs.store, "admin")));
  Session b = cs.store.Read(WithCookie(LoginCookie(cs.store, "admin")));
  const std::string ta = cs.store.CsrfToken(a);
  ASSERT_EQ(ta.size(), 64u);
  EXPECT_EQ(ta, cs.store.CsrfToken(a)) << "stable for the session";
  EXPECT_NE(ta, cs.store.CsrfToken(b));
  EXPECT_EQ(cs.store.CsrfToken(Session{}), "");

  struct Case {
    const char* name;
    // The last case binds this reference to a temporary. Brace initialization of the aggregate
    // extends that temporary's life to that of the array, so it is still valid in the loop.
    const Session& session;
    std::string token;
    bool ok;
  };
  // The shortened and lengthened tokens are refused by their size before any bytes are compared.
  // The last case has equal, empty strings on both sides and must still be refused.
  const Case cases[] = {
      {"own token", a, ta, true},
      {"another session's token", b, ta, false},
      {"empty token", a, "", false},
      {"token cut short", a, ta.substr(0, 63), false},
      {"token with one more digit", a, ta + "0", false},
      {"not logged in, empty token", Session{}, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cs.store.CsrfOk(c.session, c.token), c.ok) << c.name;
}

// The process-wide functions read the process's store.
TEST(SessionStore, ProcessStoreFunctions) {
  // The process's store runs on the real clock and keeps its ids for as long as the test program
  // runs, so this login remains in it after the test.
  const std::string cookie = LoginCookie(Store::Default(), "alice@local.test");
  const web::Request in = WithCookie(cookie);
  EXPECT_EQ(CurrentUser(in), "alice@local.test");
  const std::string token = CsrfTokenFor(in);
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(Store::Default().CsrfOk(Store::Default().Read(in), token));

  ClockedStore cs;  // a cookie of another store is nobody here
  // Both functions answer a cookie that does not open with an empty string, the same as for a
  // request without one.
  const web::Request foreign = WithCookie(LoginCookie(cs.store, "admin"));
  EXPECT_EQ(CurrentUser(foreign), "");
  EXPECT_EQ(CsrfTokenFor(foreign), "");
}

}  // namespace
}  // namespace orvo::ctl_ng::session
