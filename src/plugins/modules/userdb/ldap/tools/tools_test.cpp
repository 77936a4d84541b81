// Reading a source's parameters over the in-memory settings store; the text
// rules of filters.
#include "plugins/modules/userdb/ldap/tools/tools.h"

#include <gtest/gtest.h>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "testing/memsettings/env.h"

namespace orvo::plugins::modules::userdb::ldap::tools {
namespace {

using testing::memsettings::SettingsEnv;
// The settings tests each build a fresh in-memory store, register an id under kRoot, write keys
// with Key and compare what GetSettings returns. Registration comes first because an id outside
// the SourceIDs list is refused before its keys are read. The remaining tests need no store: they
// pin the JSON form of the record, the escaping and joining of filter texts, and the wording and
// class of the plug-in's errors.
constexpr const char* kRoot = "plugins|1|ldapUserDB";

std::string Key(const std::string& id, const std::string& field) { return fmt::format("{}|{}|{}", kRoot, id, field); }

// ASSERT_TRUE needs a function returning void. A failure here leaves only this helper; the calling
// test runs on and is marked as failed.
void Register(SettingsEnv& env, const std::string& id) {
  ASSERT_TRUE(env.db->StrListAppend(env.ctx, std::string(kRoot) + "|SourceIDs", id));
}

TEST(LdapGetSettings, RegisteredSourceWithoutKeysReadsDefaults) {
  SettingsEnv env;
  Register(env, "s1");
  auto p = GetSettings(env.ctx, kRoot, "s1");
  ASSERT_TRUE(p) << p.error().Text();
  // Apart from the two times, the result must equal a default-built record, so a missing key
  // counts as a default value and not as a failed read.
  structs::LdapConnectionParams want;
  want.CacheTTL = 10;
  want.GALCacheTTL = 1440;
  EXPECT_EQ(*p, want);
}

TEST(LdapGetSettings, EveryFieldFromItsKey) {
  SettingsEnv env;
  Register(env, "s1");
  auto& db = *env.db;
  auto& ctx = env.ctx;
  ASSERT_TRUE(db.SetInt(ctx, Key("s1", "CacheTTL"), 600));
  // 1 is the smallest GALCacheTTL that is kept; 0 would come back as 1440.
  ASSERT_TRUE(db.SetInt(ctx, Key("s1", "GALCacheTTL"), 1));
  ASSERT_TRUE(db.SetStringList(ctx, Key("s1", "ConnectURIs"), {"ldap://a", "ldaps://b"}));
  ASSERT_TRUE(db.SetBool(ctx, Key("s1", "GroupMemberDn"), true));
  ASSERT_TRUE(db.SetBool(ctx, Key("s1", "EmailGroups"), true));
  ASSERT_TRUE(db.SetString(ctx, Key("s1", "ConnectBaseDN"), "  dc=x  "));
  ASSERT_TRUE(db.SetString(ctx, Key("s1", "ConnectPassword"), "p w"));
  ASSERT_TRUE(db.SetString(ctx, Key("s1", "GALAliasEmailAttr"), "mail"));
  ASSERT_TRUE(db.SetString(ctx, Key("s1", "UserAddSearchFilter"), "(o=x)"));
  // Another source's and an unregistered id's keys are not read.
  ASSERT_TRUE(db.SetString(ctx, Key("s2", "ConnectBaseDN"), "dc=other"));
  auto p = GetSettings(ctx, kRoot, "s1");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->CacheTTL, 600);
  EXPECT_EQ(p->GALCacheTTL, 1);
  EXPECT_EQ(p->ConnectURIs, (std::vector<std::string>{"ldap://a", "ldaps://b"}));
  EXPECT_TRUE(p->GroupMemberDn);
  EXPECT_TRUE(p->EmailGroups);
  // EmailRedirect and UserMailAttr were never written, so they show that unset fields keep their
  // defaults beside set ones.
  EXPECT_FALSE(p->EmailRedirect);
  EXPECT_EQ(p->ConnectBaseDN, "  dc=x  ");  // stored blanks kept
  EXPECT_EQ(p->ConnectPassword, "p w");
  EXPECT_EQ(p->GALAliasEmailAttr, "mail");
  EXPECT_EQ(p->UserAddSearchFilter, "(o=x)");
  EXPECT_EQ(p->UserMailAttr, "");
}

TEST(LdapGetSettings, TimeToLiveFloors) {
  // Each row gives the stored pair, then the expected pair. 10 and 1 sit right on the limits and
  // stay as they are; -1 and 90 show that one value can be corrected while the other is kept.
  struct Case {
    int64_t cache, gal;
    int64_t wantCache, wantGal;
  } cases[] = {{3, 0, 10, 1440}, {10, -5, 10, 1440}, {600, 1, 600, 1}, {-1, 90, 10, 90}};
  for (auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.cache, c.gal));
    SettingsEnv env;
    Register(env, "s");
    ASSERT_TRUE(env.db->SetInt(env.ctx, Key("s", "CacheTTL"), c.cache));
    ASSERT_TRUE(env.db->SetInt(env.ctx, Key("s", "GALCacheTTL"), c.gal));
    auto p = GetSettings(env.ctx, kRoot, "s");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->CacheTTL, c.wantCache);
    EXPECT_EQ(p->GALCacheTTL, c.wantGal);
  }
}

TEST(LdapGetSettings, UnregisteredIdIsRefusedEvenWithKeys) {
  SettingsEnv env;
  // Registering another id makes the list exist and hold something, so the refusal can only come
  // from s1 not being in it.
  Register(env, "other");
  ASSERT_TRUE(env.db->SetString(env.ctx, Key("s1", "ConnectBaseDN"), "dc=x"));
  auto p = GetSettings(env.ctx, kRoot, "s1");
  ASSERT_FALSE(p);
  EXPECT_TRUE(commerr::Is(p.error(), plugin_errors::ErrNoSuchID()));
  EXPECT_TRUE(commerr::IsTracedError(p.error()));
  // The trace is taken off first, so that the bare text can be compared exactly.
  EXPECT_EQ(commerr::UnTrace(p.error()).Text(), "no connection with this ID");
}

// A failing read gives its error and no record, the last key's too.
TEST(LdapGetSettings, FailingReadGivesNoRecord) {
  // One field for each getter: integer, string list, bool and string. The last one is also the
  // final field of the record, where no later read could follow the error.
  for (const char* field : {"CacheTTL", "ConnectURIs", "GroupMemberDn", "GALAliasEmailAttr"}) {
    SCOPED_TRACE(field);
    SettingsEnv env;
    Register(env, "s1");
    // Only this key fails. The SourceIDs list can still be read, so the error has to come out of
    // the walk over the fields.
    env.db->FailRead(Key("s1", field));
    auto p = GetSettings(env.ctx, kRoot, "s1");
    ASSERT_FALSE(p);
    EXPECT_TRUE(commerr::Is(p.error(), testing::memsettings::ErrInjected())) << p.error().Text();
    EXPECT_TRUE(commerr::IsTracedError(p.error()));
  }
}

TEST(LdapStructs, JsonKeysInFieldOrder) {
  structs::LdapConnectionParams p;
  p.CacheTTL = 10;
  p.ConnectURIs = {"ldap://a"};
  p.GroupMemberDn = true;
  // ordered_json keeps the order of insertion; the plain json type sorts its keys and would hide
  // the field order checked below.
  nlohmann::ordered_json j = p;
  // Adding or removing a field changes this count, and a change near the front also shifts
  // positions 1 and 19 below.
  ASSERT_EQ(j.size(), 41u);
  EXPECT_EQ(j.begin().key(), "CacheTTL");
  EXPECT_EQ(std::prev(j.end()).key(), "GALAliasEmailAttr");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys[1], "UserAddSearchFilter");
  EXPECT_EQ(keys[19], "ConnectURIs");
  EXPECT_EQ(j["CacheTTL"], 10);
  EXPECT_EQ(j["ConnectURIs"], nlohmann::ordered_json::array({"ldap://a"}));
  EXPECT_EQ(j["GroupMemberDn"], true);
  EXPECT_EQ(j["UserMailAttr"], "");
}

TEST(LdapFilterText, Escape) {
  // The NUL row passes a length of 3 because a string built from the bare literal would end after
  // "a". Escaping goes byte by byte: the two-byte letter c3 a9 becomes two escapes, and a lone ff,
  // which is not valid UTF-8, is escaped the same way. Operators such as "=" and "&" pass
  // unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"u0001@orvo.test", "u0001@orvo.test"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {"a\\b", "a\\5cb"},
      {std::string("a\0b", 3), "a\\00b"},
      {"J\xc3\xa9r\xc3\xb4me", "J\\c3\\a9r\\c3\\b4me"},
      {"\xff", "\\ff"},
      {"= ~<>&|!", "= ~<>&|!"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(EscapeFilterValue(c.in), c.want) << c.in;
}

TEST(LdapFilterText, WithExtraFilter) {
  EXPECT_EQ(WithExtraFilter("(uid=a)", ""), "(uid=a)");
  EXPECT_EQ(WithExtraFilter("(uid=a)", "(o=x)"), "(&(uid=a)(o=x))");
}

// The texts pass unchanged to the callers that recognise them; only the
// two that mean "the directory cannot answer now" are temporary failures.
TEST(LdapErrors, TextsAndClasses) {
  namespace pe = plugin_errors;
  struct Case {
    const Error& err;
    const char* text;
    bool temporary;
  } cases[] = {
      {pe::ErrNoSuchID(), "no connection with this ID", false},
      {pe::ErrNoSuchUserEmail(), "no user with this email", false},
      {pe::ErrInvalidEmail(), "invalid email", false},
      {pe::ErrNotConnected(), "not connected", true},
      {pe::ErrCheckEmailEmpty(), "check_email is empty", false},
      {pe::ErrNotImplemented(), "not implemented", false},
      {pe::ErrNoSuchSourceID(), "no such sourceID", false},
      {pe::ErrHalfBindCredentials(), "only one of bind DN and bind password set", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // The question is put to a traced copy, so the class of an error must still be found through
    // the trace.
    EXPECT_EQ(commerr::Is(commerr::Trace(c.err), ErrUnavailable()), c.temporary) << c.text;
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap::tools
