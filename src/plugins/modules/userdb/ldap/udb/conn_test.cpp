// The libldap client against the test slapd: dial, TLS checks, bind
// classes, limits, paging and binary values.
#include "plugins/modules/userdb/ldap/udb/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "qaxlibs/ctx_funcs/context.h"
#include "testing/ldaptest/ldaptest.h"

namespace orvo::plugins::modules::userdb::ldap::udb {
namespace {

using testing::ldaptest::Server;
using namespace std::chrono_literals;

// Lowered limits for the duration of a test.
struct Limits {
  // These initialisers run before the constructor's body, so they hold the limits in force before
  // the setters replace them.
  std::chrono::milliseconds dial = DialLimit(), op = OpLimit();
  Limits(std::chrono::milliseconds d, std::chrono::milliseconds o) {
    SetDialLimit(d);
    SetOpLimit(o);
  }
  // The limits belong to the whole process. Restoring them here also covers a test that a failed
  // ASSERT leaves early, so later tests do not inherit short limits.
  ~Limits() {
    SetDialLimit(dial);
    SetOpLimit(op);
  }
};

TEST(LdapConn, DialAndBindOverPlainAndTls) {
  ORVO_LDAPTEST_SERVER(srv);
  Limits lim(5s, 5s);
  // Both URIs must lead to the same entry, so TLS changes only the transport and not what bind and
  // search return.
  for (const std::string& uri : {srv->Uri(), srv->TlsUri()}) {
    SCOPED_TRACE(uri);
    auto c = Conn::Dial(uri);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->Bind(Server::kServiceDN, Server::kServicePassword));
    // The search starts at the suffix, above all users, so a single hit shows that the filter did
    // the selecting.
    auto es = (*c)->Search(Server::kSuffix, Scope::Subtree, "(uid=u0007)", {"mail"});
    ASSERT_TRUE(es) << es.error().Text();
    ASSERT_EQ(es->size(), 1u);
    EXPECT_EQ((*es)[0].DN, testing::ldaptest::BaseUserDN(7));
    EXPECT_EQ((*es)[0].First("mail"), "u0007@orvo.test");
  }
}

// Every URI that cannot give a connection fails in Dial, as a temporary
// failure that names the URI.
TEST(LdapConn, DialFailures) {
  ORVO_LDAPTEST_SERVER(srv);
  Limits lim(300ms, 300ms);
  std::string silentTls = srv->SilentUri();
  silentTls.replace(0, 4, "ldaps");
  // The last three rows are turned down by Dial's own check of scheme and separators, before
  // libldap is called. The others get as far as a real connection attempt.
  struct Case {
    const char* name;
    std::string uri;
  } cases[] = {
      {"certificate of an untrusted CA", srv->UntrustedTlsUri()},
      {"certificate not naming the host", srv->TlsUriWrongName()},
      {"nothing listening", srv->RefusedUri()},
      {"handshake never answered", silentTls},
      {"other scheme", "ldapi://%2Ftmp%2Fsock"},
      {"two URIs", srv->Uri() + " " + srv->Uri()},
      {"not a URI", "localhost"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto r = Conn::Dial(c.uri);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(commerr::Is(r.error(), ErrUnavailable())) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.uri), std::string::npos) << r.error().Text();
    // The bound is far above the 300 ms limit on purpose: it tells an ended dial from a hanging
    // one without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  }
}

// Out of threads, a dial fails as a temporary failure instead of throwing.
TEST(LdapConn, DialWithoutThreads) {
  ORVO_LDAPTEST_SERVER(srv);
  // The result outlives the inner block, so it is examined once threads can be started again. Its
  // first value is a different failure, which would not pass the ErrUnavailable check if the dial
  // never replaced it.
  Result<std::unique_ptr<Conn>> r = commerr::Fail("not run");
  {
    // Dial starts a timer thread for each connection. When that thread cannot be created,
    // std::thread throws, and the dial must turn the exception into an error.
    testing::NoNewThreads block;
    r = Conn::Dial(srv->Uri());
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrUnavailable())) << r.error().Text();
  auto ok = Conn::Dial(srv->Uri());
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST(LdapConn, BindClasses) {
  ORVO_LDAPTEST_SERVER(srv);
  Limits lim(5s, 5s);
  enum Want { kOk, kRefused, kEmpty };
  // The two rows with an empty password differ only in the DN. Without a DN the bind goes out as
  // anonymous and counts 1; with a DN, Bind stops before sending and counts 0.
  struct Case {
    const char* name;
    std::string dn, pw;
    Want want;
    long binds;  // bind requests that reach the server
  } cases[] = {
      {"service account", Server::kServiceDN, Server::kServicePassword, kOk, 1},
      {"user", testing::ldaptest::BaseUserDN(3), "pw-u0003", kOk, 1},
      {"anonymous", "", "", kOk, 1},
      {"wrong password", testing::ldaptest::BaseUserDN(3), "pw-u0004", kRefused, 1},
      {"unknown DN", "uid=nobody,ou=people,ou=base,dc=orvo,dc=test", "x", kRefused, 1},
      {"empty password", testing::ldaptest::BaseUserDN(3), "", kEmpty, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Conn::Dial(srv->Uri());
    ASSERT_TRUE(conn) << conn.error().Text();
    // Taken after the dial, so the difference below covers this one Bind. The counter itself keeps
    // running from case to case.
    long before = *srv->BindCount();
    auto r = (*conn)->Bind(c.dn, c.pw);
    EXPECT_EQ(*srv->BindCount() - before, c.binds);
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(r) << r.error().Text();
        break;
      case kRefused:
        ASSERT_FALSE(r);
        EXPECT_TRUE(commerr::Is(r.error(), ErrBindRefused()));
        // A refusal and a temporary failure must stay apart, or a caller could not tell wrong
        // credentials from a directory that cannot answer.
        EXPECT_FALSE(commerr::Is(r.error(), ErrUnavailable()));
        EXPECT_EQ(r.error().Text().find(c.pw), std::string::npos) << r.error().Text();
        break;
      case kEmpty:
        ASSERT_FALSE(r);
        EXPECT_TRUE(commerr::Is(r.error(), ErrEmptyPassword()));
        EXPECT_FALSE(commerr::Is(r.error(), ErrBindRefused()));
        break;
    }
  }
}

// A server that accepts the connection and never answers: the bind ends at
// the operation limit as a temporary failure.
TEST(LdapConn, SilentServerBindEndsAtLimit) {
  ORVO_LDAPTEST_SERVER(srv);
  Limits lim(300ms, 300ms);
  // A plain dial needs only the TCP connect, so it succeeds even though the server stays silent.
  // The waiting then falls to Bind.
  auto c = Conn::Dial(srv->SilentUri());
  ASSERT_TRUE(c) << c.error().Text();
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*c)->Bind(Server::kServiceDN, Server::kServicePassword);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrUnavailable())) << r.error().Text();
  EXPECT_FALSE(commerr::Is(r.error(), ErrBindRefused()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(r.error().Text().find(Server::kServicePassword), std::string::npos);
}

// Carries the connection out of BindService; a null c means that the dial failed.
struct Bound {
  std::unique_ptr<Conn> c;
};

// ASSERT macros cannot be used in a function that returns a value, so failures are recorded with
// EXPECT and callers must test c before using it. A failed bind still returns the connection, with
// the test already marked as failed.
Bound BindService(Server* srv) {
  auto c = Conn::Dial(srv->Uri());
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return {};
  EXPECT_TRUE((*c)->Bind(Server::kServiceDN, Server::kServicePassword));
  return {std::move(*c)};
}

TEST(LdapConn, PagedSearchGathersEveryPageInOrder) {
  ORVO_LDAPTEST_SERVER(srv);
  Limits lim(5s, 10s);
  auto ou = srv->SuiteOU();
  ASSERT_TRUE(ou) << ou.error().Text();
  // More than one page of 400, so the first case needs two pages: 400 entries and then 50.
  constexpr int kMany = 450;
  std::string ldif;
  // The number is padded to three digits, giving p000 to p449, and the blank line at the end of
  // each record separates it from the next in LDIF.
  for (int i = 0; i < kMany; ++i)
    ldif += fmt::format("dn: cn=p{:03d},{}\nobjectClass: person\ncn: p{:03d}\nsn: s\n\n", i, *ou, i);
  ASSERT_TRUE(srv->Add(ldif));
  auto b = BindService(srv);
  ASSERT_TRUE(b.c);
  struct Case {
    // pages is the entry count divided by the page size, rounded up. Adding 6 before dividing by 7
    // does this: 14 entries give 20 / 7 = 2, and 15 give 21 / 7 = 3.
    std::string base;
    std::string filter;
    int pageSize;
    size_t want;
    long pages;
  } cases[] = {
      {*ou, "(objectClass=person)", 400, kMany, 2},
      {"ou=people,ou=base,dc=orvo,dc=test", "(uid=*)", 7, size_t(testing::ldaptest::kUsers),
       (testing::ldaptest::kUsers + 6) / 7},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pageSize);
    long before = *srv->SearchCount();
    auto es = b.c->Search(c.base, Scope::Subtree, c.filter, {"dn"}, c.pageSize);
    ASSERT_TRUE(es) << es.error().Text();
    // One search request per page (the last one may come back empty).
    long sent = *srv->SearchCount() - before;
    EXPECT_GE(sent, c.pages);
    EXPECT_LE(sent, c.pages + 1);
    ASSERT_EQ(es->size(), c.want);
    std::set<std::string> dns;
    for (auto& e : *es) {
      EXPECT_TRUE(e.Attrs.empty()) << e.DN;  // "dn" asks no attribute
      dns.insert(e.DN);
    }
    // The size check above would miss an entry sent twice in place of another; distinct DNs rule
    // that out across page borders.
    EXPECT_EQ(dns.size(), c.want);
  }
}

TEST(LdapConn, ValuesAsSent) {
  ORVO_LDAPTEST_SERVER(srv);
  auto b = BindService(srv);
  ASSERT_TRUE(b.c);
  // Base scope with a filter that matches every entry reads exactly the entry named by the DN.
  auto es = b.c->Search(testing::ldaptest::BaseUserDN(1), Scope::Base, "(objectClass=*)", {"jpegPhoto", "mail", "cn"});
  ASSERT_TRUE(es) << es.error().Text();
  ASSERT_EQ(es->size(), 1u);
  const auto& e = (*es)[0];
  ASSERT_NE(e.Values("jpegPhoto"), nullptr);
  // Values are copied with their length, so a zero byte inside the photo does not cut it short.
  EXPECT_EQ(e.First("jpegPhoto"), testing::ldaptest::BasePhoto(1));
  EXPECT_EQ(e.First("jpegPhoto").size(), testing::ldaptest::BasePhoto(1).size());
  EXPECT_EQ(e.First("cn"), "User 0001");
  EXPECT_EQ(e.Values("Mail"), nullptr);  // names match exactly
  // First gives an empty text for an absent attribute; only the null from Values tells absent from
  // empty.
  EXPECT_EQ(e.First("nosuch"), "");
  // All attributes when none is named; the password stays hidden from
  // anonymous readers.
  auto anon = Conn::Dial(srv->Uri());
  ASSERT_TRUE(anon);
  auto all = (*anon)->Search(testing::ldaptest::BaseUserDN(2), Scope::Base, "(objectClass=*)", {});
  ASSERT_TRUE(all && all->size() == 1u);
  EXPECT_EQ((*all)[0].First("uid"), "u0002");
  EXPECT_EQ((*all)[0].Values("userPassword"), nullptr);
  // The service account can read the same attribute, so the null above comes from the reader's
  // rights and not from a missing value.
  auto svc = b.c->Search(testing::ldaptest::BaseUserDN(2), Scope::Base, "(objectClass=*)", {"userPassword"});
  ASSERT_TRUE(svc && svc->size() == 1u);
  EXPECT_EQ((*svc)[0].First("userPassword"), "pw-u0002");
}

TEST(LdapConn, SearchOutcomes) {
  ORVO_LDAPTEST_SERVER(srv);
  auto b = BindService(srv);
  ASSERT_TRUE(b.c);
  // A missing base is an empty answer for a base-object search but an error for a subtree. The
  // unclosed filter must fail as well, not come back as no entries. In the last row the filter
  // text is \2a, a literal asterisk; read as a wildcard it would match the users. n counts only
  // where ok is true.
  struct Case {
    const char* name;
    std::string base;
    Scope scope;
    std::string filter;
    bool ok;
    size_t n;
  } cases[] = {
      {"found nothing", Server::kSuffix, Scope::Subtree, "(uid=nobody)", true, 0},
      {"missing entry, base object", "uid=nobody,ou=base,dc=orvo,dc=test", Scope::Base, "(objectClass=*)", true, 0},
      {"missing subtree base", "ou=nowhere,dc=orvo,dc=test", Scope::Subtree, "(uid=*)", false, 0},
      {"filter that does not compile", Server::kSuffix, Scope::Subtree, "(uid=u0001", false, 0},
      {"escaped wildcard matches itself only", Server::kSuffix, Scope::Subtree, "(uid=\\2a)", true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b.c->Search(c.base, c.scope, c.filter, {"dn"});
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().Text());
    if (r) EXPECT_EQ(r->size(), c.n);
    else EXPECT_TRUE(commerr::Is(r.error(), ErrUnavailable())) << r.error().Text();
  }
}

// A connection whose server went away fails its next search as a
// temporary failure; the server comes back on the same ports.
TEST(LdapConn, LostConnection) {
  ORVO_LDAPTEST_SERVER(srv);
  Limits lim(2s, 5s);
  auto b = BindService(srv);
  ASSERT_TRUE(b.c);
  ASSERT_TRUE(srv->Stop());
  auto r = b.c->Search(Server::kSuffix, Scope::Subtree, "(uid=u0001)", {"dn"});
  // The server is started again before the search result is checked, so a failed check cannot
  // leave it stopped for later tests.
  ASSERT_TRUE(srv->Start());
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrUnavailable())) << r.error().Text();
  // Conn does not dial again by itself, so a new connection is needed after the restart.
  auto again = BindService(srv);
  ASSERT_TRUE(again.c);
  auto ok = again.c->Search(Server::kSuffix, Scope::Subtree, "(uid=u0001)", {"dn"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 1u);
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap::udb
