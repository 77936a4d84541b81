// Alias expansion and group questions against the test slapd.
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/modules/userdb/ldap/udb/testconn.h"
#include "plugins/modules/userdb/ldap/udb/udb.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "testing/ldaptest/ldaptest.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::userdb::ldap::udb {
namespace {

using testconn::Sorted;
using Strings = std::vector<std::string>;

// LDIF of the suite's entries, directly under base.
std::string User(const std::string& base, const std::string& uid, const Strings& mails, const std::string& more = "") {
  // extensibleObject admits attributes that inetOrgPerson does not define, such as the
  // associatedDomain line passed for "owner". cn and sn are mandatory for the class, so both
  // repeat the uid.
  std::string s = "dn: uid=" + uid + "," + base +
                  "\nobjectClass: inetOrgPerson\nobjectClass: extensibleObject\nuid: " + uid + "\ncn: " + uid +
                  "\nsn: " + uid + "\n";
  for (const auto& m : mails) s += "mail: " + m + "\n";
  // The blank line that ends the LDIF record comes straight after more, so more has to be empty or
  // consist of whole lines with their own newline.
  return s + more + "\n";
}

// A groupOfNames with members named by uid= or cn= RDN under base.
std::string Group(const std::string& base, const std::string& cn, const std::string& mail, const Strings& members) {
  std::string s = "dn: cn=" + cn + "," + base + "\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: " + cn +
                  "\n";
  if (!mail.empty()) s += "mail: " + mail + "\n";
  // A member is given as its first RDN, so "uid=u1" becomes "uid=u1," plus base. The entry named
  // need not exist: "uid=gone" in gstale has none.
  for (const auto& m : members) s += "member: " + m + "," + base + "\n";
  return s + "\n";
}

// A posixGroup whose memberUid values are taken as they are.
std::string PosixGroup(const std::string& base, const std::string& cn, const std::string& mail, const Strings& uids) {
  std::string s = "dn: cn=" + cn + "," + base +
                  "\nobjectClass: posixGroup\nobjectClass: extensibleObject\ngidNumber: 1000\ncn: " + cn + "\nmail: " +
                  mail + "\n";
  for (const auto& u : uids) s += "memberUid: " + u + "\n";
  return s + "\n";
}

// An alias: its address in mail, its destination lists in description.
std::string Alias(const std::string& base, const std::string& cn, const std::string& mail, const Strings& values) {
  std::string s = "dn: cn=" + cn + "," + base +
                  "\nobjectClass: applicationProcess\nobjectClass: extensibleObject\ncn: " + cn + "\nmail: " + mail +
                  "\n";
  for (const auto& v : values) s += "description: " + v + "\n";
  return s + "\n";
}

std::string Mail(const std::string& local) { return local + "@x.test"; }

// Names the classes and attributes that the LDIF helpers above write, so the two must change
// together. URI and base DN stay unset because testconn::Bound fills them in.
structs::LdapConnectionParams Settings(bool groups, bool alternate, bool redirect) {
  structs::LdapConnectionParams p;
  p.UserObjectclass = "inetOrgPerson";
  p.UserMailAttr = "mail";
  p.UserRDNAttr = "uid";
  p.AlternateMailAttr = "associatedDomain";
  p.MemberofAttr = "memberOf";
  p.GroupObjectclass = "groupOfNames";
  p.GroupMailAttr = "mail";
  p.GroupMemberAttr = "member";
  p.GroupMemberDn = true;
  p.GroupNameAttr = "cn";
  p.AliasObjectclass = "applicationProcess";
  p.AliasMailAttr = "mail";
  p.AliasRedirectAttr = "description";
  p.EmailGroups = groups;
  p.EmailAlternate = alternate;
  p.EmailRedirect = redirect;
  return p;
}

// Member values named by RDN value: posixGroup and memberUid.
structs::LdapConnectionParams RdnSettings() {
  auto p = Settings(true, false, true);
  p.GroupObjectclass = "posixGroup";
  p.GroupMemberAttr = "memberUid";
  p.GroupMemberDn = false;
  return p;
}

// Loads one set of entries into the suite's OU for all its tests. They share those entries, so a
// new one must not reuse an address or membership that an existing expectation depends on.
class LdapGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_LDAPTEST_SERVER(s);
    srv_ = s;
    if (!srv_) return;
    auto ou = srv_->SuiteOU();
    ASSERT_TRUE(ou) << ou.error().Text();
    base_ = *ou;
    // Static because gtest builds a new fixture object for each test, and a second Add of the same
    // DNs would be refused as already existing. It is set before the attempt, so later tests do
    // not repeat a failed load.
    static bool loaded = false;
    if (!loaded) {
      loaded = true;
      Load();
    }
  }

  void Load() {
    const std::string& b = base_;
    std::string ldif = User(b, "u1", {"U1@x.test"}) + User(b, "u2", {Mail("u2")}) + User(b, "u3", {Mail("u3")}) +
                       User(b, "u4", {Mail("u4")}) + User(b, "u5", {Mail("u5")}) + User(b, "nomail", {}) +
                       User(b, "owner", {"Own1@x.test ", Mail("own2")}, "associatedDomain: Alt@x.test\n");
    // u2 is in both gtop and gnested, so a repeated member must come out once. loop1 and loop2
    // hold each other, with addresses in mixed case, so the expansion has to end whatever the
    // spelling.
    ldif += Group(b, "gtop", Mail("gtop"), {"uid=u1", "uid=u2", "cn=gnested"}) +
            Group(b, "gnested", Mail("gnested"), {"uid=u3", "uid=u4", "uid=u2"}) +
            Group(b, "loop1", "Loop1@X.test", {"cn=loop2", "uid=u1"}) +
            Group(b, "loop2", "LOOP2@x.TEST", {"cn=loop1", "uid=u3"}) +
            Group(b, "gnm", Mail("gnm"), {"uid=nomail", "uid=u1"}) + Group(b, "gam", Mail("gam"), {"cn=am", "uid=u4"}) +
            Group(b, "gstale", Mail("gstale"), {"uid=gone", "uid=u1"});
    ldif += Alias(b, "am", Mail("am"), {"Dest1@x.test, dest2@x.test"}) +
            Alias(b, "two", Mail("two"), {" A@x.test , b@X.test"}) +
            Alias(b, "gp", Mail("gp"), {"gnested@x.test, Plain@x.test"}) +
            Alias(b, "twov", Mail("twov"), {"P2@x.test", "gnested@x.test"}) +
            Alias(b, "gtw", Mail("gtw"), {"gp@x.test, twov@x.test"}) +
            Alias(b, "ca", Mail("ca"), {"cb@x.test"}) + Alias(b, "cb", Mail("cb"), {"cc@x.test"}) +
            Alias(b, "cc", Mail("cc"), {"c1@x.test, c2@x.test"}) + Alias(b, "trail", Mail("trail"), {"t1@x.test,"}) +
            Alias(b, "la", Mail("la"), {"lb@x.test"}) + Alias(b, "lb", Mail("lb"), {"la@x.test, out@x.test"}) +
            Alias(b, "dup1", Mail("dup"), {"e1@x.test"}) + Alias(b, "dup2", Mail("dup"), {"ca@x.test"});
    // A chain one longer than the depth followed, and a chain of kMaxExpandDepth+5 aliases.
    for (int i = 0; i <= kMaxExpandDepth; ++i)
      ldif += Alias(b, "s" + std::to_string(i), Mail("s" + std::to_string(i)),
                    {i == kMaxExpandDepth ? "fin@x.test" : Mail("s" + std::to_string(i + 1))});
    for (int i = 0; i < kMaxExpandDepth + 5; ++i)
      ldif += Alias(b, "d" + std::to_string(i), Mail("d" + std::to_string(i)), {Mail("d" + std::to_string(i + 1))});
    // Groups nested kMaxExpandDepth+3 deep, the innermost holding u1.
    for (int i = 0; i < kMaxExpandDepth + 3; ++i)
      ldif += Group(b, "n" + std::to_string(i), Mail("n" + std::to_string(i)),
                    {i == kMaxExpandDepth + 2 ? "uid=u1" : "cn=n" + std::to_string(i + 1)});
    // No user is named "ghost", so pg has to yield two addresses from three values. The value in
    // pgbad is no DN, which FailedSearchIsAnError needs to make the read of a member fail.
    ldif += PosixGroup(b, "pg", Mail("pg"), {"u1", "ghost", "u3"}) + PosixGroup(b, "pgu", Mail("pgu"), {"u5"}) +
            PosixGroup(b, "pgbad", Mail("pgbad"), {"no dn here"});
    // u5 in UgA and UgC; UgA in UgB and UgB in UgA.
    ldif += Group(b, "UgA", "", {"uid=u5"}) + Group(b, "UgB", "", {"cn=UgA"}) + Group(b, "UgC", "", {"uid=u5"});
    // A subtree of its own gives GroupLists a base with just G1, G2 and G3; under base_ the other
    // groups of the suite would be listed as well.
    ldif += "dn: ou=three," + b + "\nobjectClass: organizationalUnit\nou: three\n\n";
    const std::string three = "ou=three," + b;
    ldif += Group(three, "G1", Mail("gl1"), {"uid=u1," + b}) + Group(three, "G2", Mail("gl2"), {"uid=u1," + b}) +
            Group(three, "G3", "", {"uid=u1," + b});
    auto added = srv_->Add(ldif);
    ASSERT_TRUE(added) << added.error().Text();
    // UgB does not exist yet when UgA is added, so the membership that closes the loop follows
    // once both are there. No entry here writes memberOf; the values that UserGroups follows come
    // from the server.
    auto mod = srv_->Modify("dn: cn=UgA," + b + "\nchangetype: modify\nadd: member\nmember: cn=UgB," + b + "\n");
    ASSERT_TRUE(mod) << mod.error().Text();
  }

  std::unique_ptr<activeConn> Open(structs::LdapConnectionParams p, const std::string& base = "") {
    return testconn::Bound(srv_, base.empty() ? base_ : base, std::move(p));
  }

  Context ctx_ = ::orvo::testing::CtxWithValues();
  ::orvo::testing::ldaptest::Server* srv_ = nullptr;
  std::string base_;
};

TEST_F(LdapGroups, ExpandAlias) {
  if (!srv_) return;
  const std::string deepest = Mail("d" + std::to_string(kMaxExpandDepth + 1));
  struct Case {
    const char* name;
    std::string address;
    bool groups, alternate, redirect;
    Strings want;  // sorted
  };
  // The expected spelling depends on the path: group members keep their stored form, while alias
  // destinations and alternate owners are lower-cased. For n0 the groups n0 to n16 are opened and
  // the address of n17 is kept, so u1 inside n18 is not reached.
  const std::vector<Case> cases = {
      {"switches off", Mail("gtop"), false, false, false, {}},
      {"switches off, alias", Mail("two"), false, false, false, {}},
      {"nested group, shared member once", Mail("gtop"), true, false, false,
       {"U1@x.test", Mail("u2"), Mail("u3"), Mail("u4")}},
      {"group address in other case, spaces", "  GTOP@x.test ", true, false, false,
       {"U1@x.test", Mail("u2"), Mail("u3"), Mail("u4")}},
      {"mutually nested groups end", Mail("loop1"), true, false, false, {"U1@x.test", Mail("u3")}},
      {"member without mail", Mail("gnm"), true, false, false, {"", "U1@x.test"}},
      {"alias member gives its destinations", Mail("gam"), true, false, true,
       {"dest1@x.test", "dest2@x.test", Mail("u4")}},
      {"alias member without redirects", Mail("gam"), true, false, false, {Mail("am"), Mail("u4")}},
      {"member DN without entry skipped", Mail("gstale"), true, false, false, {"U1@x.test"}},
      {"two destinations", Mail("two"), false, false, true, {"a@x.test", "b@x.test"}},
      {"group and plain address both", Mail("gp"), true, false, true,
       {Mail("plain"), Mail("u2"), Mail("u3"), Mail("u4")}},
      {"group and plain address, groups off", Mail("gp"), false, false, true, {Mail("gnested"), Mail("plain")}},
      {"two redirect values both expanded", Mail("twov"), true, false, true,
       {Mail("p2"), Mail("u2"), Mail("u3"), Mail("u4")}},
      // The group comes through both aliases; the second time adds nothing, not its address.
      {"a group reached twice, its members once", Mail("gtw"), true, false, true,
       {Mail("p2"), Mail("plain"), Mail("u2"), Mail("u3"), Mail("u4")}},
      {"chain, groups on", Mail("ca"), true, false, true, {"c1@x.test", "c2@x.test"}},
      {"chain, groups off", Mail("ca"), false, false, true, {"c1@x.test", "c2@x.test"}},
      {"trailing comma", Mail("trail"), false, false, true, {"", "t1@x.test"}},
      {"alternate owner with two mails", " alt@X.test", false, true, false, {Mail("own1"), Mail("own2")}},
      {"alternate off", Mail("alt"), true, false, true, {}},
      {"loop of aliases ends", Mail("la"), true, true, true, {Mail("out")}},
      {"every alias entry of the address", Mail("dup"), false, false, true, {"c1@x.test", "c2@x.test", "e1@x.test"}},
      {"chain as long as the depth followed", Mail("s0"), true, true, true, {"fin@x.test"}},
      {"chain past the depth keeps the last destination", Mail("d0"), false, false, true, {deepest}},
      {"groups nested past the depth keep the last address", Mail("n0"), true, false, false,
       {Mail("n" + std::to_string(kMaxExpandDepth + 1))}},
      {"no at sign", "gtop", true, true, true, {}},
      {"wildcard escaped", "*@x.test", true, true, true, {}},
      {"nobody's alias", Mail("u1"), true, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ac = Open(Settings(c.groups, c.alternate, c.redirect));
    ASSERT_TRUE(ac);
    auto got = ac->ExpandAlias(ctx_, c.address);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Sorted(*got), c.want);
    // A set: no address twice.
    EXPECT_EQ(got->size(), c.want.size());
  }
}

// Members named by RDN value, and the member filter with the extra filters.
TEST_F(LdapGroups, ExpandAliasMemberRules) {
  if (!srv_) return;
  auto rdn = Open(RdnSettings());
  ASSERT_TRUE(rdn);
  auto got = rdn->ExpandAlias(ctx_, Mail("pg"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Sorted(*got), (Strings{"U1@x.test", Mail("u3")}));

  struct Case {
    const char* name;
    std::string userFilter, groupFilter;
    Strings want;
  };
  // gtop holds u1, u2 and gnested, which holds u3, u4 and u2. With the user filter alone gnested
  // does not pass, so u3 stays out although it matches. With the group filter alone gnested passes
  // but none of its users do, and nothing is left. With both, gnested is opened and u1 and u3
  // pass, while u2 and u4 match neither filter.
  const std::vector<Case> cases = {
      {"user filter only", "(|(uid=u1)(uid=u3))", "", {"U1@x.test"}},
      {"group filter only", "", "(objectClass=groupOfNames)", {}},
      {"either filter", "(|(uid=u1)(uid=u3))", "(objectClass=groupOfNames)", {"U1@x.test", Mail("u3")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Settings(true, false, false);
    p.UserAddSearchFilter = c.userFilter;
    p.GroupAddSearchFilter = c.groupFilter;
    auto ac = Open(p);
    ASSERT_TRUE(ac);
    auto r = ac->ExpandAlias(ctx_, Mail("gtop"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Sorted(*r), c.want);
  }
}

TEST_F(LdapGroups, UserGroups) {
  if (!srv_) return;
  auto memberOf = Open(Settings(true, false, false));
  ASSERT_TRUE(memberOf);
  auto got = memberOf->UserGroups(ctx_, " U5@x.test");
  ASSERT_TRUE(got) << got.error().Text();
  // Depth first: UgA, its group UgB (whose group UgA is met again), then UgC.
  EXPECT_EQ(*got, (Strings{"UgA", "UgB", "UgC"}));

  auto direct = Settings(true, false, false);
  // An empty MemberofAttr switches to the search for groups that list the user. That way is not
  // nested: UgB holds UgA and not u5, so it is missing below. The result is sorted because the
  // search order is not fixed.
  direct.MemberofAttr.clear();
  auto ac = Open(direct);
  ASSERT_TRUE(ac);
  got = ac->UserGroups(ctx_, Mail("u5"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Sorted(*got), (Strings{"UgA", "UgC"}));

  auto rdnSettings = RdnSettings();
  rdnSettings.MemberofAttr.clear();
  auto rdn = Open(rdnSettings);
  ASSERT_TRUE(rdn);
  got = rdn->UserGroups(ctx_, Mail("u5"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Strings{"pgu"}));

  // An unknown address and a text without "@" both give an empty list and no error, by memberOf
  // and by member search alike; UserByEmail treats the same inputs as errors.
  for (const std::string& nobody : {std::string("nobody@x.test"), std::string("u5")}) {
    SCOPED_TRACE(nobody);
    for (auto* c : {memberOf.get(), ac.get()}) {
      got = c->UserGroups(ctx_, nobody);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST_F(LdapGroups, GroupLists) {
  if (!srv_) return;
  const std::string three = "ou=three," + base_;
  auto ac = Open(Settings(true, false, false), three);
  ASSERT_TRUE(ac);
  auto names = ac->GroupList(ctx_);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(Sorted(*names), (Strings{"G1", "G2", "G3"}));
  auto mails = ac->GroupEmailList(ctx_);
  ASSERT_TRUE(mails) << mails.error().Text();
  // G3 has no mail and still counts, as "", so this list is as long as the list of names.
  EXPECT_EQ(Sorted(*mails), (Strings{"", Mail("gl1"), Mail("gl2")}));

  // The other two switches are on to show that they do not bring the lists back: with EmailGroups
  // off both are empty, and that is no error.
  auto off = Open(Settings(false, true, true), three);
  ASSERT_TRUE(off);
  names = off->GroupList(ctx_);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_TRUE(names->empty());
  mails = off->GroupEmailList(ctx_);
  ASSERT_TRUE(mails) << mails.error().Text();
  EXPECT_TRUE(mails->empty());
}

// A search that fails is an error of the whole question, never a shorter answer.
TEST_F(LdapGroups, FailedSearchIsAnError) {
  if (!srv_) return;
  // The group is found, the read of its member (not a DN) fails.
  auto p = RdnSettings();
  // With this set, the memberUid text "no dn here" is taken as a DN to read, and the server cannot
  // answer such a read.
  p.GroupMemberDn = true;
  auto bad = Open(p);
  ASSERT_TRUE(bad);
  auto r = bad->ExpandAlias(ctx_, Mail("pgbad"));
  ASSERT_FALSE(r) << "answered " << r->size() << " addresses";

  auto memberOf = Open(Settings(true, true, true));
  auto direct = Settings(true, false, false);
  direct.MemberofAttr.clear();
  auto member = Open(direct);
  ASSERT_TRUE(memberOf && member);
  // Both connections are opened before this, since Bound would fail against a stopped server. The
  // destructor starts the server again, also when an ASSERT leaves early, so later tests find it
  // running.
  testconn::Stopped stopped(srv_);
  auto expand = memberOf->ExpandAlias(ctx_, Mail("gp"));
  ASSERT_FALSE(expand);
  EXPECT_TRUE(commerr::Is(expand.error(), ErrUnavailable())) << expand.error().Text();
  for (auto* c : {memberOf.get(), member.get()}) {
    auto groups = c->UserGroups(ctx_, Mail("u5"));
    ASSERT_FALSE(groups);
    EXPECT_TRUE(commerr::Is(groups.error(), ErrUnavailable())) << groups.error().Text();
  }
  EXPECT_FALSE(memberOf->GroupList(ctx_));
  EXPECT_FALSE(memberOf->GroupEmailList(ctx_));
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap::udb
