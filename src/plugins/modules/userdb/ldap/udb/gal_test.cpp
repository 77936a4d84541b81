// The global address list of a directory connection against the test slapd.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/udb/testconn.h"
#include "plugins/modules/userdb/ldap/udb/udb.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "testing/ldaptest/ldaptest.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::userdb::ldap::udb {
namespace {

using Strings = std::vector<std::string>;

// The photo of ann: PNG signature, NUL, 0xff, ";", 0x80 and a trailing blank.
const std::string kPhoto("\x89PNG\r\n\x1a\n\x00\xff;ab\x80 ", 15);

// Baseline settings with every kind switched on; tests copy them and change single fields.
structs::LdapConnectionParams Settings() {
  structs::LdapConnectionParams p;
  p.UserObjectclass = "inetOrgPerson";
  p.UserMailAttr = "mail";
  p.GroupObjectclass = "groupOfNames";
  p.GroupMailAttr = "mail";
  p.AliasObjectclass = "applicationProcess";
  p.AliasMailAttr = "mail";
  p.EmailGroups = true;
  p.EmailRedirect = true;
  p.GALUserNameAttr = "displayName";
  p.GALUserEmailAttr = "mail";
  // For ann this attribute holds a ";" separated text, which exercises the splitting in MakeInfo.
  p.GALUserAltEmailAttr = "associatedDomain";
  p.GALUserPhoneAttr = "telephoneNumber";
  p.GALUserPhotoAttr = "jpegPhoto";
  p.GALUserBirthdayAttr = "description";
  p.GALUserAddressAttr = "postalAddress";
  p.GALUserOrganizationAttr = "o";
  p.GALUserRoleAttr = "title";
  p.GALGroupNameAttr = "cn";
  p.GALGroupEmailAttr = "mail";
  p.GALAliasNameAttr = "cn";
  p.GALAliasEmailAttr = "mail";
  // Extra filters take no part in the address list.
  p.UserAddSearchFilter = "(uid=nobody)";
  // No test entry has the uid or cn "nobody", so if Find applied either filter, users or groups
  // would vanish from the expected lists.
  p.GroupAddSearchFilter = "(cn=nobody)";
  return p;
}

// A null element becomes "<null>", so it shows up as a mismatch in the comparison instead of
// crashing the test.
Strings Emails(const activeConn::GalList& list) {
  Strings out;
  for (const auto& e : list) out.push_back(e ? e->Email : "<null>");
  return out;
}

// Loads one set of directory entries for all tests of the fixture, while each test opens its own
// connection with the settings it needs.
class LdapGal : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_LDAPTEST_SERVER(s);
    srv_ = s;
    // Without a server srv_ stays null, and each test returns early on that.
    if (!srv_) return;
    auto ou = srv_->SuiteOU();
    ASSERT_TRUE(ou) << ou.error().Text();
    base_ = *ou;
    // Each test gets a new fixture object, so base_ is set every time, but the entries are added
    // only once and stay for the later tests. The flag is set before the load, so a failed load is
    // not tried again.
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    const std::string& b = base_;
    // extensibleObject lets an entry carry attributes its main class does not list, such as mail
    // on a groupOfNames.
    const std::string person = "objectClass: inetOrgPerson\nobjectClass: extensibleObject\n";
    // noname lacks displayName and nomail lacks mail, so both must be left out of the lists.
    // noname shares its address with Shared Alias to test the step from users to aliases. The "::"
    // after jpegPhoto marks base64, which carries the NUL and the trailing blank of kPhoto. The
    // empty lines separate the records.
    const std::string ldif =
        "dn: uid=ann," + b + "\n" + person +
        "uid: ann\ncn: Ann\nsn: Able\ndisplayName: Ann Able\nmail: ann@y.test\n"
        "telephoneNumber: +1 555 0100\njpegPhoto:: iVBORw0KGgoA/zthYoAg\ndescription: 1980-01-02\n"
        "postalAddress: Street 1$Town\no: Org\ntitle: Boss\ntitle: Chief\nassociatedDomain: a1@y.test;a2@y.test;\n\n"
        "dn: uid=bob," + b + "\n" + person + "uid: bob\ncn: Bob\nsn: B\ndisplayName: Bob B\nmail: bob@y.test\n\n" +
        "dn: uid=noname," + b + "\n" + person + "uid: noname\ncn: N\nsn: N\nmail: shared@y.test\n\n" +
        "dn: uid=nomail," + b + "\n" + person + "uid: nomail\ncn: M\nsn: M\ndisplayName: No Mail\n\n" +
        "dn: cn=Team," + b + "\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: Team\n"
        "mail: team@y.test\nmember: uid=ann," + b + "\n\n" +
        "dn: cn=Shared Alias," + b + "\nobjectClass: applicationProcess\nobjectClass: extensibleObject\n"
        "cn: Shared Alias\nmail: shared@y.test\n\n" +
        "dn: cn=Fwd," + b + "\nobjectClass: applicationProcess\nobjectClass: extensibleObject\ncn: Fwd\n"
        "mail: fwd@y.test\n";
    auto added = srv_->Add(ldif);
    ASSERT_TRUE(added) << added.error().Text();
  }

  // Takes the settings by value, so a test can pass a changed copy. Tests assert the returned
  // pointer before using it.
  std::unique_ptr<activeConn> Open(structs::LdapConnectionParams p = Settings()) {
    return testconn::Bound(srv_, base_, std::move(p));
  }

  Context ctx_ = ::orvo::testing::CtxWithValues();
  ::orvo::testing::ldaptest::Server* srv_ = nullptr;
  std::string base_;
};

TEST_F(LdapGal, AllEntries) {
  if (!srv_) return;
  auto ac = Open();
  ASSERT_TRUE(ac);
  auto all = ac->GetGALAllUsersInfos(ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  // Users (the one without a name and the one without mail left out), then groups, then aliases.
  const Strings got = Emails(*all);
  // Four users less two incomplete ones, one group and two aliases make 5. This must be an ASSERT
  // because the lines below index up to got[4].
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  // The order of kinds is fixed by the code, but the order within a kind is up to the server, so
  // pairs are sorted before comparing.
  EXPECT_EQ(testconn::Sorted({got[0], got[1]}), (Strings{"ann@y.test", "bob@y.test"}));
  EXPECT_EQ(got[2], "team@y.test");
  EXPECT_EQ(testconn::Sorted({got[3], got[4]}), (Strings{"fwd@y.test", "shared@y.test"}));

  for (const auto& e : *all) {
    if (e->Email == "ann@y.test") {
      EXPECT_EQ(e->DisplayName, "Ann Able");
      // The trailing ";" in the stored value yields the third, empty piece.
      EXPECT_EQ(e->AltEmails, (Strings{"a1@y.test", "a2@y.test", ""}));
      EXPECT_EQ(e->Phone, "+1 555 0100");
      // Compares all 15 bytes, so a photo cut at its NUL or trimmed of its last blank would fail.
      EXPECT_EQ(e->Photo, kPhoto);
      EXPECT_EQ(e->Birthday, "1980-01-02");
      EXPECT_EQ(e->Address, "Street 1$Town");
      EXPECT_EQ(e->Organization, "Org");
      // ann has two titles, and only the first value is taken.
      EXPECT_EQ(e->Role, "Boss");
    } else if (e->Email == "bob@y.test") {
      EXPECT_EQ(e->AltEmails, (Strings{""}));  // attribute missing: one empty piece
      EXPECT_EQ(e->Photo, "");
    } else {
      // Groups and aliases never reach the splitting, so they have no piece at all, unlike bob
      // with one empty piece.
      EXPECT_TRUE(e->AltEmails.empty()) << e->Email;
      EXPECT_EQ(e->Phone, "") << e->Email;
    }
  }
}

TEST_F(LdapGal, SettingsShapeTheEntries) {
  if (!srv_) return;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(structs::LdapConnectionParams&);
    Strings want;  // sorted emails of the whole list
  };
  // Each case changes one setting. "DisplayName" does not find the value stored under
  // "displayName", so both users lose their name and are dropped. The objects filter applies to
  // every kind: ann passes by o=Org and Fwd by cn=Fwd, while bob, Team and Shared Alias match
  // neither part.
  const std::vector<Case> cases = {
      {"groups off", [](structs::LdapConnectionParams& p) { p.EmailGroups = false; },
       {"ann@y.test", "bob@y.test", "fwd@y.test", "shared@y.test"}},
      {"redirect off", [](structs::LdapConnectionParams& p) { p.EmailRedirect = false; },
       {"ann@y.test", "bob@y.test", "team@y.test"}},
      {"no group class", [](structs::LdapConnectionParams& p) { p.GroupObjectclass.clear(); },
       {"ann@y.test", "bob@y.test", "fwd@y.test", "shared@y.test"}},
      {"name attribute in other case", [](structs::LdapConnectionParams& p) { p.GALUserNameAttr = "DisplayName"; },
       {"fwd@y.test", "shared@y.test", "team@y.test"}},
      {"objects filter", [](structs::LdapConnectionParams& p) { p.GALObjectsFilter = "|(o=Org)(cn=Fwd)"; },
       {"ann@y.test", "fwd@y.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Settings();
    c.change(p);
    auto ac = Open(p);
    ASSERT_TRUE(ac);
    auto all = ac->GetGALAllUsersInfos(ctx_);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(testconn::Sorted(Emails(*all)), c.want);
  }

  // Optional fields may come out empty without costing the entry its place, since only name and
  // address are required. Clearing the alternate setting gives no pieces, and the phone attribute
  // in other case reads as "".
  auto p = Settings();
  p.GALUserAltEmailAttr.clear();
  p.GALUserPhoneAttr = "TelephoneNumber";
  auto ac = Open(p);
  ASSERT_TRUE(ac);
  auto ann = ac->GALFindUser(ctx_, "ann@y.test");
  ASSERT_TRUE(ann) << ann.error().Text();
  ASSERT_EQ(ann->size(), 1u);
  EXPECT_TRUE(ann->front()->AltEmails.empty());
  EXPECT_EQ(ann->front()->Phone, "");
  EXPECT_EQ(ann->front()->Photo, kPhoto);
}

TEST_F(LdapGal, Lookup) {
  if (!srv_) return;
  auto ac = Open();
  ASSERT_TRUE(ac);
  struct Case {
    std::string address;
    std::string wantName;  // "" : no entry
  };
  // The padded address is found because it is trimmed first. "*@y.test" finds nothing because its
  // star is escaped; as a wildcard it would match ann.
  const std::vector<Case> cases = {
      {" ann@y.test ", "Ann Able"},
      {"team@y.test", "Team"},
      // The user with this address has no name: the lookup goes on to groups and aliases.
      {"shared@y.test", "Shared Alias"},
      {"fwd@y.test", "Fwd"},
      {"none@y.test", ""},
      {"*@y.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ac->GetGALObjectInfo(ctx_, c.address);
    // got tells whether the lookup succeeded, *got whether it found an entry; the cases without an
    // entry must still succeed.
    ASSERT_TRUE(got) << got.error().Text();
    if (c.wantName.empty()) {
      // The message is built only when the check fails, that is when *got is not null, so the
      // dereference never meets a null pointer.
      EXPECT_FALSE(*got) << (*got)->DisplayName;
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->DisplayName, c.wantName);
    }
  }
  // The address exists but belongs to a user, and the class in the filter keeps it out of the
  // group result.
  auto groups = ac->GALFindGroup(ctx_, "ann@y.test");
  ASSERT_TRUE(groups) << groups.error().Text();
  EXPECT_TRUE(groups->empty());
  // An empty address asks for all entries of the kind here, while GetGALObjectInfo refuses it.
  auto aliases = ac->GALFindAlias(ctx_, "");
  ASSERT_TRUE(aliases) << aliases.error().Text();
  EXPECT_EQ(testconn::Sorted(Emails(*aliases)), (Strings{"fwd@y.test", "shared@y.test"}));

  // Both addresses are still in the directory, but with the switches off their kinds are not
  // searched, so the answer is a success without an entry.
  auto off = Settings();
  off.EmailGroups = false;
  off.EmailRedirect = false;
  auto ac2 = Open(off);
  ASSERT_TRUE(ac2);
  for (const std::string a : {"team@y.test", "fwd@y.test"}) {
    auto got = ac2->GetGALObjectInfo(ctx_, a);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(*got) << a;
  }
}

TEST_F(LdapGal, Errors) {
  if (!srv_) return;
  auto ac = Open();
  ASSERT_TRUE(ac);
  // The first has no "@", the blanks become empty only after trimming in Find, and "" is refused
  // by GetGALObjectInfo before any search.
  for (const std::string bad : {"ann.y.test", "   ", ""}) {
    SCOPED_TRACE("\"" + bad + "\"");
    auto got = ac->GetGALObjectInfo(ctx_, bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(commerr::Is(got.error(), plugin_errors::ErrInvalidEmail())) << got.error().Text();
  }
  // The three methods share one signature, so pointers to them fit in one list. Group and alias
  // lookups reach the address check only because Settings switches both kinds on.
  for (auto find : {&activeConn::GALFindUser, &activeConn::GALFindGroup, &activeConn::GALFindAlias}) {
    auto got = ((*ac).*find)(ctx_, "no-at-sign");
    ASSERT_FALSE(got);
    EXPECT_TRUE(commerr::Is(got.error(), plugin_errors::ErrInvalidEmail())) << got.error().Text();
  }

  // A search that fails is an error, never "no entry" or a shorter list.
  testconn::Stopped stopped(srv_);
  // The connection was opened while the server still ran, so the failure comes from the search
  // itself. These checks stay last because stopped lasts until the end of the test.
  auto one = ac->GetGALObjectInfo(ctx_, "ann@y.test");
  ASSERT_FALSE(one);
  EXPECT_TRUE(commerr::Is(one.error(), ErrUnavailable())) << one.error().Text();
  auto all = ac->GetGALAllUsersInfos(ctx_);
  ASSERT_FALSE(all);
  EXPECT_TRUE(commerr::Is(all.error(), ErrUnavailable())) << all.error().Text();
  EXPECT_FALSE(ac->GALFindAlias(ctx_, "fwd@y.test"));
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap::udb
