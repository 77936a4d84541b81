/*
 * Checks the form rows and the saving and deleting of a source against a test settings store that
 * records its operations and can be told to fail a write. Env fills in the two mandatory numbers,
 * saves, and reads keys back, while Flatten turns nested rows into lines that compare easily. The
 * order of the writes is spelled out here separately from the tables in the code under test, so a
 * field moved, lost or added there shows up as a difference. Many tests compare the exact list of
 * written keys, which shows how far a failed call got. Tests that save build their own Env, often
 * a new one per case, so no stored value leaks from one case into the next.
 */
#include "plugins/modules/userdb/ldap/tools/form.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/memsettings/env.h"

namespace orvo::plugins::modules::userdb::ldap::tools {
namespace {

using nlohmann::json;
using orvo::testing::memsettings::SettingsEnv;
using orvo::testing::memsettings::Value;

const std::string kFormRoot = "plugins|1|ldapUserDB";
// Strings at namespace scope are set up from top to bottom within a file, so this has to stay
// below kFormRoot.
const std::string kIDs = kFormRoot + "|SourceIDs";

// Every field in the order of the writes.
const std::vector<std::string> kWriteOrder = {
    "CacheTTL", "UserAddSearchFilter", "UserQuotaAttr", "UserRDNAttr", "AliasObjectclass", "AliasMailAttr",
    "AliasRedirectAttr", "AlternateMailAttr", "MemberofAttr", "UserMailAttr", "UserObjectclass",
    "GroupObjectclass", "GroupMemberAttr", "GroupMemberDn", "GroupNameAttr", "GroupMailAttr",
    "GroupAddSearchFilter", "MasterUserGroup", "MasterUserGroupNameAttr", "ConnectURIs", "ConnectBindDN",
    "ConnectPassword", "ConnectBaseDN", "EmailAlternate", "EmailRedirect", "EmailGroups", "GALCacheTTL",
    "GALObjectsFilter", "GALUserNameAttr", "GALUserEmailAttr", "GALUserAltEmailAttr", "GALUserPhoneAttr",
    "GALUserPhotoAttr", "GALUserBirthdayAttr", "GALUserAddressAttr", "GALUserOrganizationAttr",
    "GALUserRoleAttr", "GALGroupNameAttr", "GALGroupEmailAttr", "GALAliasNameAttr", "GALAliasEmailAttr"};

// Full store keys of the first n fields, to compare with WrittenKeys. A smaller n cuts the list
// where a save is expected to stop: 19 ends at MasterUserGroupNameAttr, just before ConnectURIs,
// and 26 ends at EmailGroups, just before GALCacheTTL. n must not exceed the 41 names.
std::vector<std::string> Keys(const std::string& id, size_t n = kWriteOrder.size()) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(kFormRoot + "|" + id + "|" + kWriteOrder[i]);
  return out;
}

// A plain struct and not a gtest fixture, so that one test can build as many fresh stores as it
// has cases.
struct Env : SettingsEnv {
  Env() : SettingsEnv(false) {}
  // Saves the form over the two numbers that every posted form has.
  Status Save(const orvotypes::FormParams& form, const std::string& id = "s1") {
    // try_emplace adds a number only when the test gave none, so a CacheTTL that is posted empty
    // or malformed on purpose still reaches SaveSettings.
    orvotypes::FormParams posted = form;
    posted.try_emplace("CacheTTL", "10");
    posted.try_emplace("GALCacheTTL", "1440");
    return SaveSettings(ctx, kFormRoot, id, posted);
  }
  // Null means that the key is not in the store, which tells a field never written from one stored
  // empty.
  std::shared_ptr<const Value> Stored(const std::string& field, const std::string& id = "s1") const {
    return db->Peek(kFormRoot + "|" + id + "|" + field);
  }
  // T has to be the type that was stored: int64_t for the TTLs, bool for checkboxes, a string
  // vector for the URIs, a string for the rest. std::get throws for another type, so this checks
  // the type too. A missing key fails the test but gives T{}, and the test runs on.
  template <typename T>
  T Get(const std::string& field, const std::string& id = "s1") const {
    auto v = Stored(field, id);
    EXPECT_TRUE(v) << field;
    return v ? std::get<T>(*v) : T{};
  }
  // A list that was never written reads as empty, so a refused first save can be compared with {}.
  std::vector<std::string> IDs() const {
    auto v = db->Peek(kIDs);
    return v ? std::get<std::vector<std::string>>(*v) : std::vector<std::string>{};
  }
  // Looks at what has been recorded so far; after a set-up save call ClearOps first, or its writes
  // count as well.
  bool AnyWrite() const {
    for (const auto& op : db->Ops())
      if (op.write) return true;
    return false;
  }
};

// The rows flattened: "code|name|label" per row, nesting shown as "> ".
void Flatten(const orvotypes::ParamRows& rows, const std::string& indent, std::vector<std::string>& out,
             std::map<std::string, json>& values) {
  // The ASSERT macros can only return from a void function, hence the results go out through
  // parameters. A failure in a nested call ends that level, not the whole test.
  for (const auto& r : rows) {
    ASSERT_TRUE(r.is_array());
    // A block has no code, name or label of its own to print; it only adds one "> " to the rows
    // inside.
    if (r[0] == 99) {
      ASSERT_EQ(r.size(), 2u);
      Flatten(r[1].get<orvotypes::ParamRows>(), indent + "> ", out, values);
      continue;
    }
    // Code 6 alone has a fifth element, its minimum, which is added to the line below as "|min 10"
    // for CacheTTL.
    ASSERT_EQ(r.size(), r[0] == 6 ? 5u : 4u) << r.dump();
    std::string line = indent + std::to_string(r[0].get<int>()) + "|" + r[1].get<std::string>() + "|" +
                       r[2].get<std::string>();
    if (r[0] == 6) line += "|min " + std::to_string(r[4].get<int>());
    out.push_back(line);
    // A field shown twice would overwrite its value here, but its second line would still make the
    // list of lines differ.
    values[r[1].get<std::string>()] = r[3];
  }
}

TEST(LdapForm, RowsLabelsAndEmptyValues) {
  std::vector<std::string> lines;
  std::map<std::string, json> values;
  auto rows = EmptyFormRows();
  // Counts the top level only: 14 input rows and 7 blocks. The blocks hold the other 27 of the 41
  // fields.
  EXPECT_EQ(rows.size(), 21u);
  Flatten(rows, "", lines, values);
  // The three GAL blocks at the end stand side by side with the same indent, so this list cannot
  // show where one ends and the next begins; joining two of them would change only the count of 21
  // above.
  const std::vector<std::string> want = {
      "6|CacheTTL|Cache TTL (seconds)|min 10",
      "5|ConnectURIs|LDAP connection URIs (one per line)",
      "> 1|ConnectBindDN|BindDN",
      "> 2|ConnectPassword|Password",
      "> 1|ConnectBaseDN|Base DN",
      "1|UserObjectclass|objectClass for user",
      "1|UserMailAttr|Attr for mailbox e-mail",
      "1|UserQuotaAttr|Attr for mailbox quota (value in MB)",
      "1|MemberofAttr|User memberOf attr",
      "1|UserAddSearchFilter|Additional user search filter",
      "4|EmailGroups|Use groups",
      "> 1|GroupObjectclass|objectClass for group",
      "> 1|GroupNameAttr|Attr for group name",
      "> 1|GroupMailAttr|Attr for group email",
      "> 1|GroupMemberAttr|Attr for group members",
      "> 4|GroupMemberDn|Group member attr contains DN",
      "> > 1|UserRDNAttr|Attr for user RDN",
      "> 1|GroupAddSearchFilter|Additional group search filter",
      "4|EmailRedirect|Use mailbox alias (redirect list)",
      "> 1|AliasObjectclass|objectClass for alias",
      "> 1|AliasMailAttr|Attr for alias email",
      "> 1|AliasRedirectAttr|Attr for email redirect to",
      "4|EmailAlternate|Use mailbox alternative email",
      "> 1|AlternateMailAttr|Attr for mailbox alternative email",
      "1|MasterUserGroupNameAttr|Attr for group name of master-users",
      "1|MasterUserGroup|Group name of master-users",
      "3|GALCacheTTL|GAL Cache TTL (minutes)",
      "1|GALObjectsFilter|GAL objects filter",
      "> 1|GALUserNameAttr|GAL attr for user name",
      "> 1|GALUserEmailAttr|GAL attr for user email",
      "> 1|GALUserAltEmailAttr|GAL attr for alternative user email",
      "> 1|GALUserPhoneAttr|GAL attr for user phone",
      "> 1|GALUserPhotoAttr|GAL attr for user photo",
      "> 1|GALUserBirthdayAttr|GAL attr for user birthday",
      "> 1|GALUserAddressAttr|GAL attr for user address",
      "> 1|GALUserOrganizationAttr|GAL attr for user organization",
      "> 1|GALUserRoleAttr|GAL attr for user role",
      "> 1|GALGroupNameAttr|GAL attr for group name",
      "> 1|GALGroupEmailAttr|GAL attr for group email",
      "> 1|GALAliasNameAttr|GAL attr for alias name",
      "> 1|GALAliasEmailAttr|GAL attr for alias email",
  };
  EXPECT_EQ(lines, want);
  // Every field once, with the defaults of a new source.
  EXPECT_EQ(values.size(), 41u);
  // Walking the names of the write order ties the two halves together: a field that is stored but
  // has no row in the form fails here.
  for (const auto& f : kWriteOrder) {
    ASSERT_TRUE(values.count(f)) << f;
    const json& v = values[f];
    json want = "";
    if (f == "CacheTTL") want = 10;
    if (f == "GALCacheTTL") want = 1440;
    if (f == "ConnectURIs") want = json::array();
    // rfind with position 0 tests for a prefix; it picks EmailAlternate, EmailRedirect and
    // EmailGroups, which with GroupMemberDn are the four checkboxes.
    if (f == "GroupMemberDn" || f.rfind("Email", 0) == 0) want = false;
    EXPECT_EQ(v, want) << f;
  }
}

// Uses numbers other than the defaults, 60 and 5, to show that the rows carry the record's values,
// and fills fields at the top level and inside blocks.
TEST(LdapForm, RowsCarryTheRecordButNeverThePassword) {
  structs::LdapConnectionParams p;
  p.CacheTTL = 60;
  p.GALCacheTTL = 5;
  p.ConnectURIs = {"ldap://a", "ldaps://b"};
  p.ConnectBindDN = "cn=admin,dc=x";
  p.ConnectPassword = "s3cret";
  p.EmailRedirect = true;
  p.GroupMemberDn = true;
  p.UserRDNAttr = "uid";
  p.GALAliasEmailAttr = "mail";
  std::vector<std::string> lines;
  std::map<std::string, json> values;
  Flatten(FormRows(p), "", lines, values);
  EXPECT_EQ(values["CacheTTL"], 60);
  EXPECT_EQ(values["GALCacheTTL"], 5);
  EXPECT_EQ(values["ConnectURIs"], json({"ldap://a", "ldaps://b"}));
  EXPECT_EQ(values["ConnectBindDN"], "cn=admin,dc=x");
  EXPECT_EQ(values["ConnectPassword"], "");
  EXPECT_EQ(values["EmailRedirect"], true);
  EXPECT_EQ(values["EmailGroups"], false);
  EXPECT_EQ(values["GroupMemberDn"], true);
  EXPECT_EQ(values["UserRDNAttr"], "uid");
  EXPECT_EQ(values["GALAliasEmailAttr"], "mail");
  // Searches the whole text of each top-level row, blocks included, so the password would also be
  // found under another field's name or at any depth.
  for (const auto& r : FormRows(p)) EXPECT_EQ(r.dump().find("s3cret"), std::string::npos);
}

TEST(LdapForm, EverySaveWritesAllKeysInOrder) {
  {
    // A map without the two numbers fails at CacheTTL, as an empty text does.
    Env e0;
    // Calls SaveSettings directly, because Env::Save would add the missing numbers.
    EXPECT_FALSE(SaveSettings(e0.ctx, kFormRoot, "s0", {}));
  }
  Env e;
  ASSERT_TRUE(e.Save({}));
  auto first = Keys("s1");
  // The id goes on the list before any field is written, so that key leads.
  first.insert(first.begin(), kIDs);
  EXPECT_EQ(e.db->WrittenKeys(), first);
  EXPECT_EQ(e.IDs(), std::vector<std::string>{"s1"});
  // Absent fields are written as empty values, not skipped.
  EXPECT_EQ(e.Get<int64_t>("CacheTTL"), 10);
  EXPECT_EQ(e.Get<int64_t>("GALCacheTTL"), 1440);
  EXPECT_EQ(e.Get<std::vector<std::string>>("ConnectURIs"), std::vector<std::string>{});
  EXPECT_EQ(e.Get<bool>("EmailGroups"), false);
  EXPECT_EQ(e.Get<std::string>("GALAliasEmailAttr"), "");
  // A second save of a registered id writes the 41 keys again and nothing else.
  e.db->ClearOps();
  // "Unknown" is in neither table, and the save walks the tables and not the posted map, so the
  // name is ignored.
  ASSERT_TRUE(e.Save({{"UserMailAttr", "mail"}, {"Unknown", "x"}}));
  EXPECT_EQ(e.db->WrittenKeys(), Keys("s1"));
  EXPECT_EQ(e.IDs(), std::vector<std::string>{"s1"});
  EXPECT_EQ(e.Get<std::string>("UserMailAttr"), "mail");
  EXPECT_FALSE(e.Stored("Unknown"));
}

// The two TTLs treat low numbers differently. CacheTTL is raised to its floor, so 5 and -3 both
// give 10 and 11 stays. GALCacheTTL falls back to 1440 for 0 and -7, yet keeps 1. A leading plus
// sign is accepted for both.
TEST(LdapForm, NumberConversions) {
  struct Case {
    const char* field;
    std::string posted;
    int64_t stored;
  };
  const std::vector<Case> cases = {
      {"CacheTTL", "5", 10},       {"CacheTTL", "10", 10},     {"CacheTTL", "+20", 20},
      {"CacheTTL", "-3", 10},      {"CacheTTL", "11", 11},     {"GALCacheTTL", "0", 1440},
      {"GALCacheTTL", "-7", 1440}, {"GALCacheTTL", "1", 1},    {"GALCacheTTL", "+30", 30},
  };
  for (const auto& c : cases) {
    Env e;
    // Both numbers start out valid and only the one under test is replaced, so a failure can only
    // come from that field.
    orvotypes::FormParams form = {{"CacheTTL", "10"}, {"GALCacheTTL", "60"}};
    form[c.field] = c.posted;
    ASSERT_TRUE(e.Save(form)) << c.field << " " << c.posted;
    EXPECT_EQ(e.Get<int64_t>(c.field), c.stored) << c.field << " " << c.posted;
  }
}

TEST(LdapForm, BadCacheTTLWritesNoFieldButRegisters) {
  // No text, letters, a fraction, a blank on either side, a number beyond the int64 range, and two
  // signs. The blanks show that numbers are not trimmed, unlike the extra search filters.
  for (std::string bad : {"", "abc", "1.5", " 20", "20 ", "99999999999999999999", "+-1"}) {
    Env e;
    auto r = e.Save({{"CacheTTL", bad}, {"UserMailAttr", "mail"}});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("invalid CacheTTL"), std::string::npos) << r.error().Text();
    EXPECT_TRUE(commerr::IsTracedError(r.error()));
    // The id is appended before CacheTTL is parsed, so the list is the only key written;
    // UserMailAttr is not reached.
    EXPECT_EQ(e.db->WrittenKeys(), std::vector<std::string>{kIDs}) << bad;
    EXPECT_EQ(e.IDs(), std::vector<std::string>{"s1"});
  }
}

TEST(LdapForm, BadGALCacheTTLFailsAfterTheFirst26Writes) {
  for (std::string bad : {"", "x", "1e3"}) {
    Env e;
    // Leaves known values behind, so that the failed save below can be told apart field by field:
    // CacheTTL moves from 100 to 50, while the GAL filter keeps its old text.
    ASSERT_TRUE(e.Save({{"GALObjectsFilter", "objectClass=old"}, {"CacheTTL", "100"}}));
    e.db->ClearOps();
    auto r = e.Save({{"GALCacheTTL", bad}, {"CacheTTL", "50"}, {"GALObjectsFilter", "objectClass=person"}});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("invalid GALCacheTTL"), std::string::npos) << r.error().Text();
    // The 26 fields of the first table are stored by the time GALCacheTTL is parsed, and that
    // field itself is not written.
    EXPECT_EQ(e.db->WrittenKeys(), Keys("s1", 26)) << bad;
    EXPECT_EQ(e.Get<int64_t>("CacheTTL"), 50);                       // written
    EXPECT_EQ(e.Get<std::string>("GALObjectsFilter"), "objectClass=old");       // as it was
  }
}

TEST(LdapForm, CheckboxSpellings) {
  struct Case {
    std::optional<std::string> posted;
    bool stored;
  };
  // Only the three exact spellings give true; a different case or a leading blank does not. The
  // last case, nullopt, leaves the field out of the post altogether, as a browser does with an
  // unchecked box.
  const std::vector<Case> cases = {{"on", true},     {"1", true},     {"yes", true},  {"off", false},
                                   {"0", false},     {"true", false}, {"ON", false},  {"YES", false},
                                   {"", false},      {" on", false},  {std::nullopt, false}};
  // These are the four fields stored as bool; each runs through the whole table.
  for (const char* field : {"GroupMemberDn", "EmailAlternate", "EmailRedirect", "EmailGroups"}) {
    for (const auto& c : cases) {
      Env e;
      orvotypes::FormParams form;
      if (c.posted) form[field] = *c.posted;
      ASSERT_TRUE(e.Save(form));
      EXPECT_EQ(e.Get<bool>(field), c.stored) << field << " " << c.posted.value_or("(absent)");
    }
  }
}

// The URI text splits at its five newlines into six pieces. Those holding only a CR, a tab or
// nothing are dropped, which leaves three, and the blank inside "dir 1" goes. The two search
// filters are trimmed at both ends, while plain texts such as ConnectBaseDN and UserMailAttr keep
// their blanks.
TEST(LdapForm, TextConversions) {
  Env e;
  ASSERT_TRUE(e.Save({
      {"ConnectURIs", "ldap://dir1:389\r\n\r\n ldaps://dir2 \r\nldap://dir 1\r\n\t\n"},
      {"UserAddSearchFilter", "  (uid=*)\t"},
      {"GroupAddSearchFilter", "\n(cn=g*) "},
      {"ConnectBaseDN", " dc=example,dc=org "},
      {"GALObjectsFilter", "objectClass=person"},
      {"UserMailAttr", " mail"},
  }));
  EXPECT_EQ(e.Get<std::vector<std::string>>("ConnectURIs"),
            (std::vector<std::string>{"ldap://dir1:389", "ldaps://dir2", "ldap://dir1"}));
  EXPECT_EQ(e.Get<std::string>("UserAddSearchFilter"), "(uid=*)");
  EXPECT_EQ(e.Get<std::string>("GroupAddSearchFilter"), "(cn=g*)");
  EXPECT_EQ(e.Get<std::string>("ConnectBaseDN"), " dc=example,dc=org ");
  EXPECT_EQ(e.Get<std::string>("GALObjectsFilter"), "objectClass=person");
  EXPECT_EQ(e.Get<std::string>("UserMailAttr"), " mail");
}

TEST(LdapForm, BadFilterIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* field;
    std::string posted;
  };
  // The search filters fail for missing or unclosed parentheses, two filters in a row and a bad
  // escape. The GAL filter gets its parentheses added, so it fails when it brings its own.
  // "objectClass=*)(uid=*" becomes "(objectClass=*)(uid=*)", which balances but is two filters.
  // The leading blank in the last case is not trimmed away.
  const std::vector<Case> cases = {
      {"UserAddSearchFilter", "uid=*"},           {"UserAddSearchFilter", "(uid=x"},
      {"UserAddSearchFilter", " (|(a=b)(c=d) "},  {"GroupAddSearchFilter", "(cn=a)(cn=b)"},
      {"GroupAddSearchFilter", "(cn=\\zz)"},      {"GALObjectsFilter", "(objectClass=person)"},
      {"GALObjectsFilter", "objectClass=*)(uid=*"}, {"GALObjectsFilter", " objectClass=person"},
  };
  // Run for a new id and for a registered one: the first must not get registered by a refused
  // form, the second must stay listed once.
  for (bool registered : {false, true}) {
    for (const auto& c : cases) {
      Env e;
      if (registered) {
        ASSERT_TRUE(e.Save({{"UserMailAttr", "mail"}}));
      }
      // Drops the writes of the set-up save, so that AnyWrite sees the refused one alone.
      e.db->ClearOps();
      auto r = e.Save({{c.field, c.posted}, {"UserMailAttr", "other"}});
      ASSERT_FALSE(r) << c.field << " " << c.posted;
      // A match at position 0 means that the message begins with the name of the field at fault.
      EXPECT_EQ(r.error().Text().rfind(std::string("invalid ") + c.field + ": ", 0), 0u) << r.error().Text();
      EXPECT_NE(r.error().Text().find("at offset"), std::string::npos) << r.error().Text();
      EXPECT_FALSE(e.AnyWrite()) << c.field << " " << c.posted;
      EXPECT_EQ(e.IDs(), registered ? std::vector<std::string>{"s1"} : std::vector<std::string>{});
    }
  }
  {
    Env e;
    auto r = e.Save({{"GALObjectsFilter", "cn=a(b"}});
    ASSERT_FALSE(r);
    // UnTrace takes off the tracing, so the message can be compared whole. It quotes the text with
    // the added parentheses, the one that the offset refers to.
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(),
              "invalid GALObjectsFilter: unescaped \"(\" in a value at offset 5 of \"(cn=a(b)\"");
  }
  // Empty filters mean none and pass.
  Env e;
  // The blank UserAddSearchFilter counts as empty because it is trimmed before the check.
  EXPECT_TRUE(e.Save({{"UserAddSearchFilter", "  "}, {"GroupAddSearchFilter", ""}, {"GALObjectsFilter", ""}}));
  EXPECT_EQ(e.Get<std::string>("UserAddSearchFilter"), "");
}

TEST(LdapForm, PasswordIsKeptOnlyWithABindDN) {
  Env e;
  const std::string dn = "cn=reader,dc=example,dc=org";
  // No URIs are posted in this test, so the stored and posted lists are both empty and equal; only
  // the bind DN and the registration decide about the password.
  ASSERT_TRUE(e.Save({{"ConnectBindDN", dn}, {"ConnectPassword", "first-pw"}}));
  EXPECT_EQ(e.Get<std::string>("ConnectPassword"), "first-pw");
  // The form came back without the password: an empty field keeps it.
  ASSERT_TRUE(e.Save({{"ConnectBindDN", dn}, {"ConnectPassword", ""}}));
  EXPECT_EQ(e.Get<std::string>("ConnectPassword"), "first-pw");
  // The field is missing here instead of empty, which has to mean the same.
  ASSERT_TRUE(e.Save({{"ConnectBindDN", dn}}));
  EXPECT_EQ(e.Get<std::string>("ConnectPassword"), "first-pw");
  // A new password replaces it.
  ASSERT_TRUE(e.Save({{"ConnectBindDN", dn}, {"ConnectPassword", "second-pw"}}));
  EXPECT_EQ(e.Get<std::string>("ConnectPassword"), "second-pw");
  // No bind DN and no password: anonymous, the stored password goes.
  ASSERT_TRUE(e.Save({{"ConnectBindDN", ""}, {"ConnectPassword", ""}}));
  EXPECT_EQ(e.Get<std::string>("ConnectPassword"), "");
  EXPECT_EQ(e.Get<std::string>("ConnectBindDN"), "");
  // Keys left under an id that is not registered are not taken over.
  ASSERT_TRUE(e.db->SetString(e.ctx, kFormRoot + "|s2|ConnectPassword", "stale-pw"));
  // The DN is posted and a password key exists, but s2 is not on the list, so the save writes an
  // empty password over the stale one.
  ASSERT_TRUE(e.Save({{"ConnectBindDN", dn}}, "s2"));
  EXPECT_EQ(e.Get<std::string>("ConnectPassword", "s2"), "");
}

// An empty password field keeps the stored password only for the URIs and
// bind DN it was stored with: a form that points the source at another
// server or another DN in the same save must not take the password along.
TEST(LdapForm, PasswordIsKeptOnlyForTheStoredServersAndBindDN) {
  const std::string dn = "cn=reader,dc=example,dc=org";
  const std::string uris = "ldap://dir1:389\nldaps://dir2";
  // "what" names the case in failure messages through SCOPED_TRACE, and "kept" tells whether the
  // password survives an empty field. Lists are compared element by element after clean-up, so
  // blanks and empty lines do not matter but the order of the servers does.
  struct Case {
    const char* what;
    std::string uris, dn;
    bool kept;
  } cases[] = {
      {"unchanged", uris, dn, true},
      {"same URIs written with blanks and empty lines", " ldap://dir1:389 \r\n\nldaps://dir2\n", dn, true},
      {"another server added", uris + "\nldap://evil.example", dn, false},
      {"a server replaced", "ldap://evil.example\nldaps://dir2", dn, false},
      {"servers in another order", "ldaps://dir2\nldap://dir1:389", dn, false},
      {"no servers", "", dn, false},
      {"another bind DN", uris, "cn=admin,dc=example,dc=org", false},
      {"both changed", "ldap://evil.example", "cn=admin,dc=example,dc=org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env e;
    ASSERT_TRUE(e.Save({{"ConnectURIs", uris}, {"ConnectBindDN", dn}, {"ConnectPassword", "service-pw"}}));
    // Changes the target and leaves the password empty in a single save, the combination that
    // decides between keeping and clearing.
    ASSERT_TRUE(e.Save({{"ConnectURIs", c.uris}, {"ConnectBindDN", c.dn}, {"ConnectPassword", ""}}));
    EXPECT_EQ(e.Get<std::string>("ConnectPassword"), c.kept ? "service-pw" : "");
    // Dropping the password does not refuse the form; the new DN is stored all the same.
    EXPECT_EQ(e.Get<std::string>("ConnectBindDN"), c.dn);
    // A new password is taken with any URIs and DN.
    ASSERT_TRUE(e.Save({{"ConnectURIs", c.uris}, {"ConnectBindDN", c.dn}, {"ConnectPassword", "new-pw"}}));
    EXPECT_EQ(e.Get<std::string>("ConnectPassword"), "new-pw");
  }
}

TEST(LdapForm, PasswordNeverInAnError) {
  Env e;
  const std::string key = kFormRoot + "|s1|ConnectPassword";
  // Stands for a store whose error text quotes the value it could not write.
  const Error injected = commerr::New("cannot write value 'top-secret-pw' of " + key);
  e.db->FailWrite(key, injected);
  auto r = e.Save({{"ConnectBindDN", "cn=x"}, {"ConnectPassword", "top-secret-pw"}});
  ASSERT_FALSE(r);
  // The visible text must have lost the password, yet still say which field failed.
  EXPECT_EQ(r.error().Text().find("top-secret-pw"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("cannot store ConnectPassword"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(commerr::Is(r.error(), injected));  // still the store's error underneath
}

TEST(LdapForm, StoreFailuresEndTheSave) {
  Env e;
  // The list comes first, so when it cannot be written no field is written either.
  e.db->FailWrite(kIDs);
  auto r = e.Save({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::IsTracedError(r.error()));
  EXPECT_TRUE(e.db->WrittenKeys().empty());
  // Without this the registration would fail again and the save would not get as far as the
  // fields.
  e.db->ClearFailures();
  e.db->ClearOps();
  e.db->FailWrite(kFormRoot + "|s1|ConnectURIs");
  r = e.Save({{"ConnectURIs", "ldap://a"}});
  ASSERT_FALSE(r);
  // ConnectURIs is the 20th field, so 19 fields are in the store when it fails. The list key is
  // there as well, because the first save did not manage to register s1.
  auto want = Keys("s1", 19);
  want.insert(want.begin(), kIDs);
  EXPECT_EQ(e.db->WrittenKeys(), want);
}

TEST(LdapForm, DeleteSettings) {
  Env e;
  auto r = DeleteSettings(e.ctx, kFormRoot, "s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such sourceID");
  EXPECT_FALSE(commerr::IsTracedError(r.error()));

  ASSERT_TRUE(e.Save({{"UserMailAttr", "mail"}}));
  // A second source with the same fields shows that deleting one leaves the keys and the list
  // entry of the other alone.
  ASSERT_TRUE(e.Save({{"UserMailAttr", "mail"}}, "s2"));
  e.db->ClearOps();
  ASSERT_TRUE(DeleteSettings(e.ctx, kFormRoot, "s1"));
  // Deleting follows the order of a first save: the list, then the 41 keys.
  auto want = Keys("s1");
  want.insert(want.begin(), kIDs);
  EXPECT_EQ(e.db->WrittenKeys(), want);
  for (const auto& f : kWriteOrder) EXPECT_FALSE(e.Stored(f)) << f;
  EXPECT_EQ(e.IDs(), std::vector<std::string>{"s2"});
  EXPECT_EQ(e.Get<std::string>("UserMailAttr", "s2"), "mail");
  // The id is off the list by now, so a repeated delete gets the same refusal as an unknown id.
  r = DeleteSettings(e.ctx, kFormRoot, "s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such sourceID");

  // Registered twice by two racing first saves: one delete removes both entries.
  ASSERT_TRUE(e.db->StrListAppend(e.ctx, kIDs, "s2"));
  ASSERT_TRUE(DeleteSettings(e.ctx, kFormRoot, "s2"));
  EXPECT_TRUE(e.IDs().empty());

  // A failing delete stops there; the keys after it stay.
  ASSERT_TRUE(e.Save({{"GALAliasEmailAttr", "mail"}}, "s3"));
  // EmailGroups is the last of the first 26 fields: EmailRedirect, just before it, is already
  // gone, while EmailGroups and the GAL fields behind it remain.
  e.db->FailWrite(kFormRoot + "|s3|EmailGroups");
  r = DeleteSettings(e.ctx, kFormRoot, "s3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::IsTracedError(r.error()));
  EXPECT_FALSE(e.Stored("EmailRedirect", "s3"));
  EXPECT_TRUE(e.Stored("EmailGroups", "s3"));
  EXPECT_EQ(e.Get<std::string>("GALAliasEmailAttr", "s3"), "mail");
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap::tools
