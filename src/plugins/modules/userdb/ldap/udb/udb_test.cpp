// Users, quotas and password checks of an LDAP source against the test slapd.
#include "plugins/modules/userdb/ldap/udb/udb.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "testing/ldaptest/ldaptest.h"
#include "testing/memsettings/env.h"

namespace orvo::plugins::modules::userdb::ldap::udb {
namespace {

namespace pe = plugin_errors;
using testing::ldaptest::Server;
using namespace std::chrono_literals;
// Open appends "|", the source ID and a field name to this, and OpenConnection reads the settings
// back from the same root.
constexpr const char* kRoot = "plugins|1|ldapUserDB";

// Sets short network limits for one scope and puts the former ones back at its end. The member
// initializers read the old values before the constructor body overwrites them, so they must stay
// initializers.
struct LowLimits {
  std::chrono::milliseconds dial = DialLimit(), op = OpLimit();
  LowLimits(std::chrono::milliseconds d, std::chrono::milliseconds o) {
    SetDialLimit(d);
    SetOpLimit(o);
  }
  ~LowLimits() {
    SetDialLimit(dial);
    SetOpLimit(op);
  }
};

// One set of users and groups on the server, and a new settings store for each Open. Tests connect
// through OpenConnection itself, so reading the stored settings is covered as well.
class LdapUdb : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_LDAPTEST_SERVER(s);
    srv = s;
    auto ou = srv->SuiteOU();
    ASSERT_TRUE(ou) << ou.error().Text();
    base = *ou;
    static bool loaded = false;
    if (!loaded) {
      // The flag is set after the Add has succeeded, so after a failure the next test tries again.
      // It is static because gtest makes a new fixture object per test and the same DNs cannot be
      // added twice.
      ASSERT_TRUE(srv->Add(Data(base)));
      loaded = true;
    }
  }

  static std::string Data(const std::string& b) {
    // Makes one user; each string in extra is a whole LDIF line without its newline, and the blank
    // line at the end closes the record.
    auto user = [&](const std::string& rdn, const std::string& uid, const std::string& pw,
                    const std::vector<std::string>& extra) {
      std::string o = fmt::format("dn: {},{}\nobjectClass: inetOrgPerson\nobjectClass: orvoMailUser\nuid: {}\n"
                                  "cn: {}\nsn: x\nuserPassword: {}\n",
                                  rdn, b, uid, uid, pw);
      for (auto& e : extra) o += e + "\n";
      return o + "\n";
    };
    std::string o;
    // Each user serves a case: alice has capitals in the stored address, bob two addresses and a
    // quota with a unit, carol no quota, star a "*" in the address and a negative quota.
    o += user("uid=alice", "alice", "alice pw", {"mail: Alice@Udb.Test", "orvoQuota: 2048"});
    o += user("uid=bob", "bob", "bob-pw", {"mail: bob@udb.test", "mail: robert@udb.test", "orvoQuota: 2048MB"});
    o += user("uid=carol", "carol", "carol-pw", {"mail: carol@udb.test"});
    o += user("uid=star", "star", "star-pw", {"mail: st*r@udb.test", "orvoQuota: -5"});
    // The user here is named by cn, so the RDN value has a blank in it and matches the memberUid
    // of padmins. alice is in admins by DN. carol is in viaof alone, the group for the memberOf
    // case.
    o += fmt::format(
        "dn: cn=Jo Smith,{0}\nobjectClass: inetOrgPerson\ncn: Jo Smith\nsn: Smith\nmail: jo@udb.test\n"
        "userPassword: jo-pw\n\n"
        "dn: cn=admins,{0}\nobjectClass: groupOfNames\ncn: admins\nmember: uid=alice,{0}\n\n"
        "dn: cn=padmins,{0}\nobjectClass: posixGroup\ncn: padmins\ngidNumber: 7000\nmemberUid: Jo Smith\n\n"
        "dn: cn=viaof,{0}\nobjectClass: groupOfNames\ncn: viaof\nmember: uid=carol,{0}\n\n",
        b);
    return o;
  }

  // Baseline that the tests copy and change. MemberofAttr is unset, so the master rule rests on
  // the group's member values unless a test sets it.
  structs::LdapConnectionParams Params() const {
    structs::LdapConnectionParams p;
    p.ConnectURIs = {srv->Uri()};
    p.ConnectBindDN = Server::kServiceDN;
    p.ConnectPassword = Server::kServicePassword;
    p.ConnectBaseDN = base;
    p.UserObjectclass = "inetOrgPerson";
    p.UserMailAttr = "mail";
    p.UserQuotaAttr = "orvoQuota";
    p.GroupObjectclass = "groupOfNames";
    p.GroupMemberAttr = "member";
    p.GroupMemberDn = true;
    p.MasterUserGroupNameAttr = "cn";
    p.MasterUserGroup = "admins";
    return p;
  }

  // Stores p as source "src" of a fresh settings store and opens it.
  Result<std::unique_ptr<activeConn>> Open(const structs::LdapConnectionParams& p) {
    // Replaces the store of the previous Open, so a reference to the old env->ctx is dead
    // afterwards and must be taken anew.
    env = std::make_unique<testing::memsettings::SettingsEnv>();
    auto& db = *env->db;
    auto& ctx = env->ctx;
    EXPECT_TRUE(db.StrListAppend(ctx, std::string(kRoot) + "|SourceIDs", "src"));
    // Writes each field under its own name with the setter for its type. Types other than int64_t,
    // bool and std::string go to the string list setter.
    structs::ForEachField(p, [&](const char* name, const auto& v) {
      std::string key = fmt::format("{}|src|{}", kRoot, name);
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, int64_t>) EXPECT_TRUE(db.SetInt(ctx, key, v));
      else if constexpr (std::is_same_v<T, bool>) EXPECT_TRUE(db.SetBool(ctx, key, v));
      else if constexpr (std::is_same_v<T, std::string>) EXPECT_TRUE(db.SetString(ctx, key, v));
      else EXPECT_TRUE(db.SetStringList(ctx, key, v));
    });
    return activeConn::OpenConnection(ctx, kRoot, "src");
  }

  // Running totals of the server, so the tests compare two readings.
  long Binds() { return *srv->BindCount(); }
  long Searches() { return *srv->SearchCount(); }

  Server* srv = nullptr;
  std::string base;
  std::unique_ptr<testing::memsettings::SettingsEnv> env;
};

TEST_F(LdapUdb, OpenConnection) {
  if (!srv) return;
  LowLimits lim(1s, 1s);  // low, yet roomy for a TLS handshake under load
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    std::string dn, pw;
    std::string usedUri;  // empty: fails
    const Error* err;
    // Binds that reach srv. An anonymous bind counts and so does a refused one; a URI that fails
    // while dialing adds none, and half credentials stop before any dial.
    long binds;
  } cases[] = {
      {"service account", {srv->Uri()}, Server::kServiceDN, Server::kServicePassword, srv->Uri(), nullptr, 1},
      {"anonymous", {srv->Uri()}, "", "", srv->Uri(), nullptr, 1},
      {"refused first URI", {srv->RefusedUri(), srv->Uri()}, Server::kServiceDN, Server::kServicePassword,
       srv->Uri(), nullptr, 1},
      {"silent first URI", {srv->SilentUri(), srv->TlsUri()}, Server::kServiceDN, Server::kServicePassword,
       srv->TlsUri(), nullptr, 1},
      {"untrusted first URI", {srv->UntrustedTlsUri(), srv->Uri()}, Server::kServiceDN, Server::kServicePassword,
       srv->Uri(), nullptr, 1},
      {"wrong service password", {srv->Uri()}, Server::kServiceDN, "nope", "", &pe::ErrNotConnected(), 1},
      {"no URI", {}, Server::kServiceDN, Server::kServicePassword, "", &pe::ErrNotConnected(), 0},
      {"bind DN only", {srv->Uri()}, Server::kServiceDN, "", "", &pe::ErrHalfBindCredentials(), 0},
      {"password only", {srv->Uri()}, "", Server::kServicePassword, "", &pe::ErrHalfBindCredentials(), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Params();
    p.ConnectURIs = c.uris;
    p.ConnectBindDN = c.dn;
    p.ConnectPassword = c.pw;
    // Read before Open, because Open itself binds.
    long before = Binds();
    auto ac = Open(p);
    EXPECT_EQ(Binds() - before, c.binds);
    if (c.usedUri.empty()) {
      ASSERT_FALSE(ac);
      EXPECT_TRUE(commerr::Is(ac.error(), *c.err)) << ac.error().Text();
      // ErrNotConnected and ErrHalfBindCredentials both wrap ErrUnavailable, so a caller that
      // tests for a temporary failure catches them too.
      EXPECT_TRUE(commerr::Is(ac.error(), ErrUnavailable())) << ac.error().Text();
      continue;
    }
    ASSERT_TRUE(ac) << ac.error().Text();
    EXPECT_EQ((*ac)->conn->URI(), c.usedUri);
    EXPECT_EQ((*ac)->Params.ConnectBaseDN, base);
    // The service connection (anonymous too) finds users.
    auto u = (*ac)->UserByEmail(env->ctx, "carol@udb.test");
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(*u, "carol@udb.test");
  }
  // A source that is not registered.
  auto none = activeConn::OpenConnection(env->ctx, kRoot, "nosuch");
  // env is still the store of the last case, in which "src" is the one registered source.
  ASSERT_FALSE(none);
  EXPECT_TRUE(commerr::Is(none.error(), pe::ErrNoSuchID()));
}

TEST_F(LdapUdb, AddressLookups) {
  if (!srv) return;
  auto ac = Open(Params());
  ASSERT_TRUE(ac) << ac.error().Text();
  auto& ctx = env->ctx;
  struct Case {
    std::string in;
    std::string byEmail;  // UserByEmail; "!x": that error
    std::string normal;   // NormalizeEmail
  } cases[] = {
      {"alice@udb.test", "Alice@Udb.Test", "Alice@Udb.Test"},
      {"  ALICE@udb.test \t", "Alice@Udb.Test", ""},  // NormalizeEmail keeps the blanks: not asserted
      {"robert@udb.test", "bob@udb.test", "bob@udb.test"},
      {"st*r@udb.test", "st*r@udb.test", "st*r@udb.test"},
      {"st*@udb.test", "!none", "!none"},
      {"*@udb.test)(uid=*", "!none", "!none"},
      {"*)(uid=*@x", "!none", "!none"},
      {"(@udb.test", "!none", "!none"},
      {"nobody@udb.test", "!none", "!none"},
      {"alice", "!invalid", "!invalid"},
      {"", "!invalid", "!invalid"},
  };
  // An ASSERT in here leaves only the lambda, so the remaining cases still run. An empty want
  // means that nothing is checked.
  auto check = [&](const Result<std::string>& r, const std::string& want) {
    if (want.empty()) return;
    if (want == "!none") {
      ASSERT_FALSE(r) << *r;
      EXPECT_TRUE(commerr::Is(r.error(), pe::ErrNoSuchUserEmail())) << r.error().Text();
      // An unknown user must not pass for a temporary failure.
      EXPECT_FALSE(commerr::Is(r.error(), ErrUnavailable()));
    } else if (want == "!invalid") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(commerr::Is(r.error(), pe::ErrInvalidEmail())) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, want);
    }
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    check((*ac)->UserByEmail(ctx, c.in), c.byEmail);
    check((*ac)->NormalizeEmail(ctx, c.in), c.normal);
  }
  // An extra user filter narrows every user search.
  auto p = Params();
  p.UserAddSearchFilter = "(uid=bob)";
  auto narrowed = Open(p);
  ASSERT_TRUE(narrowed);
  // Uses env->ctx and not ctx, whose store the second Open has replaced.
  check((*narrowed)->UserByEmail(env->ctx, "alice@udb.test"), "!none");
  check((*narrowed)->UserByEmail(env->ctx, "bob@udb.test"), "bob@udb.test");
}

TEST_F(LdapUdb, Quota) {
  if (!srv) return;
  // The cases tell three outcomes apart: a number, -1 for "no quota known", and an error. "-5" is
  // passed through as a value, and bob's "2048MB" is an error, not 2048.
  struct Case {
    const char* name;
    std::string attr, email;
    int64_t want;  // with no error
    bool fails;
  } cases[] = {
      {"value", "orvoQuota", "alice@udb.test", 2048, false},
      {"padded address", "orvoQuota", " alice@udb.test ", 2048, false},
      {"negative passed on", "orvoQuota", "st*r@udb.test", -5, false},
      {"unit after the number", "orvoQuota", "bob@udb.test", 0, true},
      {"user without the attribute", "orvoQuota", "carol@udb.test", -1, false},
      {"no such user", "orvoQuota", "nobody@udb.test", -1, false},
      {"no quota attribute set", "", "alice@udb.test", -1, false},
      {"not an address", "orvoQuota", "alice", 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Params();
    p.UserQuotaAttr = c.attr;
    auto ac = Open(p);
    ASSERT_TRUE(ac) << ac.error().Text();
    long before = Searches();
    auto q = (*ac)->UserQuotaMB(env->ctx, c.email);
    if (c.attr.empty()) {
      EXPECT_EQ(Searches(), before);  // nothing asked
    }
    if (c.fails) {
      EXPECT_FALSE(q);
      continue;
    }
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(*q, c.want);
  }
}

TEST_F(LdapUdb, CheckAuthPasswords) {
  if (!srv) return;
  auto ac = Open(Params());
  ASSERT_TRUE(ac) << ac.error().Text();
  // binds is the number of password checks sent. The unknown user and the empty password stop
  // before a bind, so they cost 0; the wrong password costs one. bob may log in under his second
  // address.
  struct Case {
    std::string email, pw;
    bool want;
    long binds;
  } cases[] = {
      {"alice@udb.test", "alice pw", true, 1},
      {" Alice@UDB.test", "alice pw", true, 1},
      {"robert@udb.test", "bob-pw", true, 1},
      {"alice@udb.test", "alice", false, 1},
      {"alice@udb.test", "", false, 0},
      {"nobody@udb.test", "x", false, 0},
      {"*@udb.test)(uid=*", "alice pw", false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.pw);
    // The service bind of Open happened earlier and is not counted.
    long before = Binds();
    auto r = (*ac)->CheckAuth(env->ctx, c.email, c.pw, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(Binds() - before, c.binds);
  }
  auto bad = (*ac)->CheckAuth(env->ctx, "alice", "alice pw", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(commerr::Is(bad.error(), pe::ErrInvalidEmail()));
}

TEST_F(LdapUdb, CheckAuthMasterRule) {
  if (!srv) return;
  auto byDN = Params();
  auto byRDN = Params();
  byRDN.GroupObjectclass = "posixGroup";
  byRDN.GroupMemberAttr = "memberUid";
  byRDN.GroupMemberDn = false;
  byRDN.MasterUserGroup = "padmins";
  // With GroupMemberDn off, carol's DN is cut to "carol", which no member value of viaof equals,
  // so the first search finds nothing. The rule then looks up the DN of viaof and tests carol's
  // own entry for that memberOf value.
  auto byMemberOf = Params();
  byMemberOf.GroupMemberDn = false;  // member values compared as RDN values: no match
  byMemberOf.MemberofAttr = "memberOf";
  byMemberOf.MasterUserGroup = "viaof";
  auto noGroup = Params();
  noGroup.MasterUserGroup = "";
  // The same settings without MemberofAttr: the member search finds nothing again and no second
  // way is left, so the answer is false.
  auto noMemberOf = byMemberOf;
  noMemberOf.MemberofAttr = "";
  struct Case {
    const char* name;
    // A reference to the locals above, which have to outlive the table.
    const structs::LdapConnectionParams& p;
    std::string email, pw;
    bool want;
  } cases[] = {
      {"member DN", byDN, "alice@udb.test", "alice pw", true},
      {"member DN, wrong password", byDN, "alice@udb.test", "nope", false},
      {"member DN, not a member", byDN, "carol@udb.test", "carol-pw", false},
      {"RDN value with a blank", byRDN, "jo@udb.test", "jo-pw", true},
      {"RDN value, not a member", byRDN, "carol@udb.test", "carol-pw", false},
      {"memberOf", byMemberOf, "carol@udb.test", "carol-pw", true},
      {"memberOf, other user", byMemberOf, "alice@udb.test", "alice pw", false},
      {"memberOf not configured", noMemberOf, "carol@udb.test", "carol-pw", false},
      {"no master group", noGroup, "alice@udb.test", "alice pw", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ac = Open(c.p);
    ASSERT_TRUE(ac) << ac.error().Text();
    auto r = (*ac)->CheckAuth(env->ctx, c.email, c.pw, true);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    // The same password without the master rule.
    auto plain = (*ac)->CheckAuth(env->ctx, c.email, c.pw, false);
    ASSERT_TRUE(plain);
    // Shows that a false above comes from the group rule and not from the password, except for
    // "nope".
    EXPECT_EQ(*plain, c.pw != "nope");
  }
}

// The first server that answers the bind decides; servers that cannot be
// reached are skipped; none answering is a temporary failure.
TEST_F(LdapUdb, CheckAuthServerOrder) {
  if (!srv) return;
  LowLimits lim(1s, 1s);  // low, yet roomy for a TLS handshake under load
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    std::string pw;
    bool fails;
    bool want;
    long binds;  // user binds reaching the server
  } cases[] = {
      {"first accepts", {srv->Uri(), srv->TlsUri()}, "alice pw", false, true, 1},
      {"first refuses, second not asked", {srv->Uri(), srv->TlsUri()}, "nope", false, false, 1},
      {"refused first URI", {srv->RefusedUri(), srv->Uri()}, "alice pw", false, true, 1},
      {"silent first URI", {srv->SilentUri(), srv->Uri()}, "alice pw", false, true, 1},
      {"untrusted first URI", {srv->UntrustedTlsUri(), srv->TlsUri()}, "alice pw", false, true, 1},
      {"none answers", {srv->RefusedUri(), srv->SilentUri()}, "alice pw", true, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service connection is opened on the working server and stays there; only the URI list is
    // changed afterwards. The address lookup therefore succeeds in each case, and the list affects
    // the password check alone.
    auto ac = Open(Params());
    ASSERT_TRUE(ac) << ac.error().Text();
    (*ac)->Params.ConnectURIs = c.uris;
    long before = Binds();
    auto r = (*ac)->CheckAuth(env->ctx, "alice@udb.test", c.pw, false);
    EXPECT_EQ(Binds() - before, c.binds);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(commerr::Is(r.error(), ErrUnavailable())) << r.error().Text();
      // The message carries the text of the last failure, which must not quote the password.
      EXPECT_EQ(r.error().Text().find(c.pw), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

// A directory that fails after the bind: every question is a temporary
// failure, never "no user with this email", false or -1.
TEST_F(LdapUdb, SearchFailingAfterBind) {
  if (!srv) return;
  LowLimits lim(1s, 2s);
  auto p = Params();
  p.MemberofAttr = "memberOf";
  auto ac = Open(p);
  ASSERT_TRUE(ac) << ac.error().Text();
  ASSERT_TRUE(srv->Stop());
  auto& ctx = env->ctx;
  // Results are gathered while the server is down and checked after it runs again: an ASSERT that
  // returned early would leave it stopped for the later tests.
  std::vector<std::pair<const char*, Error>> errs;
  // A success is stored as an empty Error, which the ASSERT_TRUE(err) below reports as a failure
  // of the test.
  auto collect = [&](const char* name, const auto& r) { errs.emplace_back(name, r ? Error() : r.error()); };
  collect("UserByEmail", (*ac)->UserByEmail(ctx, "alice@udb.test"));
  collect("NormalizeEmail", (*ac)->NormalizeEmail(ctx, "alice@udb.test"));
  collect("UserQuotaMB", (*ac)->UserQuotaMB(ctx, "alice@udb.test"));
  collect("CheckAuth", (*ac)->CheckAuth(ctx, "alice@udb.test", "alice pw", false));
  ASSERT_TRUE(srv->Start());
  for (auto& [name, err] : errs) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(err);
    EXPECT_TRUE(commerr::Is(err, ErrUnavailable())) << err.Text();
    EXPECT_FALSE(commerr::Is(err, pe::ErrNoSuchUserEmail()));
  }
  // A master rule search that fails after the user's bind is an error, not
  // false (here the group filter does not compile).
  auto q = Params();
  // The object class goes into the filter unescaped, so the filter starts with
  // "(&(objectClass=groupOfNames)()(cn=admins)", with an empty "()" in it. The user search does
  // not use this setting, so the lookup and the bind still succeed.
  q.GroupObjectclass = "groupOfNames)(";
  auto bad = Open(q);
  ASSERT_TRUE(bad) << bad.error().Text();
  auto r = (*bad)->CheckAuth(env->ctx, "alice@udb.test", "alice pw", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrUnavailable())) << r.error().Text();
}

// A first RDN without "=" and one with nothing after it both give "", which IsMasterUser takes as
// a reason to skip the member search.
TEST(LdapFirstRDNValue, Cases) {
  struct Case {
    std::string dn, want;
  } cases[] = {
      {"uid=jo,ou=people", "jo"},
      {"cn=Jo Smith,ou=x", "Jo Smith"},
      {"cn=a=b,ou=x", "a"},
      {"cn=Smith\\, Jo,ou=x", "Smith\\"},
      {"uid=jo", "jo"},
      {"nodn,ou=x", ""},
      {"", ""},
      {"cn=,ou=x", ""},
  };
  for (auto& c : cases) EXPECT_EQ(FirstRDNValue(c.dn), c.want) << c.dn;
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap::udb
