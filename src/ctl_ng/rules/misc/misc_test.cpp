/*
 * The three edits run here against settings held in memory and in a SQLite file, and the results
 * are checked both as parsed rules and as the raw text under the AddressRules key. Failure tests
 * share one pattern: store a known list, clear the record of operations, run the edit, then
 * require that no key was written. The in-memory database can also be told to fail a read or a
 * write of one key.
 */
#include "ctl_ng/rules/misc/misc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mailengine/rules/conditions.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "rules/stored/stored.h"
#include "testing/memsettings/env.h"

namespace orvo::ctl_ng::rules::misc {
namespace {

using orvo::rules::stored::GetParsedAddressGlobalRules;
using orvo::rules::stored::SaveAddressGlobalRules;
using orvotypes::RuleStruct;
using Rows = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

// The defaults make a rule that validates, so a test spells out only the part it is about.
// Condition and Action are both set here; a test that needs a null one must reset it afterwards.
RuleStruct Rule(std::string name, Rows conds = {{"all"}}, Rows acts = {{"transform_to_address", "@a => @b"}}) {
  RuleStruct r;
  r.Name = std::move(name);
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(orvotypes::RuleConditionStruct{"and", std::move(conds)});
  r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{std::move(acts)});
  return r;
}

std::string Text(const Error& e) { return commerr::UnTrace(e).Text(); }

Names StoredNames(const Context& ctx) {
  auto rules = GetParsedAddressGlobalRules(ctx);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a good
  // result. The check does not stop the helper, hence the second test of rules before it is
  // dereferenced.
  EXPECT_TRUE(rules) << Text(rules.error());
  Names out;
  if (rules)
    for (const auto& r : *rules) out.push_back(r.Name);
  return out;
}

// Reads the text without parsing it, so a test can compare the stored form exactly, even when it
// is not valid JSON.
std::string Raw(const Context& ctx) { return ctx_funcs::GetCtxValues(ctx)->Settings->GetString(ctx, "AddressRules").value(); }

// The operations against whatever settings database the context holds.
void AddUpdateRemove(const Context& ctx) {
  auto empty = GetParsedAddressGlobalRules(ctx);
  ASSERT_TRUE(empty) << Text(empty.error());
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(AddAddressGlobalRule(ctx, Rule("r0")));
  // Written compactly, in the stored form of a rule.
  EXPECT_EQ(Raw(ctx),
            R"([{"Action":{"Actions":[["transform_to_address","@a => @b"]]},)"
            R"("Condition":{"Conditions":[["all"]],"Op":"and"},"Disabled":false,"Name":"r0"}])");
  ASSERT_TRUE(AddAddressGlobalRule(ctx, Rule("r1", {{"from", "==", "x@y"}}, {{"transform_from_address", ""}})));
  ASSERT_TRUE(AddAddressGlobalRule(ctx, Rule("r2")));
  EXPECT_EQ(StoredNames(ctx), (Names{"r0", "r1", "r2"}));

  // Position 1 is the middle of three, so a replacement that hit a neighbour would show up in the
  // names checked after the first removal.
  RuleStruct changed = Rule("r1 changed", {{"to", "$", "@old"}});
  changed.Disabled = true;
  ASSERT_TRUE(UpdateAddressGlobalRule(ctx, changed, 1));
  auto rules = GetParsedAddressGlobalRules(ctx);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[1].Name, "r1 changed");
  EXPECT_TRUE((*rules)[1].Disabled);
  EXPECT_EQ((*rules)[1].Condition->Conditions, (Rows{{"to", "$", "@old"}}));

  ASSERT_TRUE(RemoveAddressGlobalRule(ctx, 0));
  EXPECT_EQ(StoredNames(ctx), (Names{"r1 changed", "r2"}));
  // Two rules are left, at 0 and 1. Taking 1 first leaves the other at 0; in the opposite order
  // the second call would have to use 0 again, because later rules move down.
  ASSERT_TRUE(RemoveAddressGlobalRule(ctx, 1));
  ASSERT_TRUE(RemoveAddressGlobalRule(ctx, 0));
  // Removing the last rule stores an empty array, not an absent value.
  EXPECT_EQ(Raw(ctx), "[]");
}

TEST(AddressRulesStore, InMemorySettings) {
  testing::memsettings::SettingsEnv env;
  AddUpdateRemove(env.ctx);
}

TEST(AddressRulesStore, SqliteSettingsFile) {
  orvo::testing::TempDir tmp;
  testing::memsettings::SettingsEnv env;
  auto sdb = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  ASSERT_TRUE(sdb->Open(env.ctx, {{"DatabaseDir", tmp.path()}}));
  // The edits find their database through the context's values, so replacing Settings here sends
  // the same operations to SQLite.
  env.cv->Settings = sdb;
  AddUpdateRemove(env.ctx);
  // The shared sequence ends with an empty list, so this is the one rule the reopened database
  // must return.
  ASSERT_TRUE(AddAddressGlobalRule(env.ctx, Rule("kept")));
  ASSERT_TRUE(sdb->Close(env.ctx));

  // A second opening of the file reads what was saved.
  auto again = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  ASSERT_TRUE(again->Open(env.ctx, {{"DatabaseDir", tmp.path()}}));
  env.cv->Settings = again;
  EXPECT_EQ(StoredNames(env.ctx), Names{"kept"});
  ASSERT_TRUE(again->Close(env.ctx));
}

TEST(AddressRulesStore, Positions) {
  struct Case {
    bool remove;
    int64_t pos;
    Names want;  // empty: "no rule with this index", nothing saved
  };
  // The list has three rules, so 0 to 2 are the valid positions, and -1 and 3 are the nearest ones
  // outside on either side. Each wanted list also shows that the untouched rules keep their order.
  const Case cases[] = {
      {true, 0, {"r1", "r2"}},   {true, 1, {"r0", "r2"}},      {true, 2, {"r0", "r1"}},
      {true, -1, {}},            {true, 3, {}},                {false, 0, {"new", "r1", "r2"}},
      {false, 2, {"r0", "r1", "new"}}, {false, -1, {}},        {false, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.remove ? "remove " : "update ") << c.pos);
    testing::memsettings::SettingsEnv env;
    ASSERT_TRUE(SaveAddressGlobalRules(env.ctx, {Rule("r0"), Rule("r1"), Rule("r2")}));
    const std::string before = Raw(env.ctx);
    // The setup above wrote the key itself. Without this reset, WrittenKeys would report that
    // write and not just what the edit did.
    env.db->ClearOps();
    auto r = c.remove ? RemoveAddressGlobalRule(env.ctx, c.pos) : UpdateAddressGlobalRule(env.ctx, Rule("new"), c.pos);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(commerr::Is(r.error(), ErrNoRuleWithIndex()));
      EXPECT_EQ(Text(r.error()), "no rule with this index");
      EXPECT_TRUE(env.db->WrittenKeys().empty());
      EXPECT_EQ(Raw(env.ctx), before);
    } else {
      ASSERT_TRUE(r) << Text(r.error());
      EXPECT_EQ(StoredNames(env.ctx), c.want);
    }
  }
}

TEST(AddressRulesStore, NothingSavedAfterAReadOrDecodeError) {
  // nullopt: the read fails.
  const std::optional<std::string> stored[] = {std::nullopt, "{", R"({"Name":"x"})", "[1]",
                                               R"([{"Action":{"Actions":[[1]]}}])"};
  for (const auto& value : stored) {
    SCOPED_TRACE(value.value_or("(read error)"));
    testing::memsettings::SettingsEnv env;
    // A good rule is stored first, so the read error case has something to lose and can be checked
    // for it afterwards.
    ASSERT_TRUE(SaveAddressGlobalRules(env.ctx, {Rule("r0")}));
    if (value) {
      ASSERT_TRUE(env.db->SetString(env.ctx, "AddressRules", *value));
    } else {
      env.db->FailRead("AddressRules");
    }
    env.db->ClearOps();
    // The plain read has to fail first, which shows that the edits below meet an unreadable list
    // and not some other obstacle.
    auto read = GetParsedAddressGlobalRules(env.ctx);
    ASSERT_FALSE(read);
    EXPECT_TRUE(commerr::IsTracedError(read.error()));
    // All three edits run before the loop body checks the first result. Update and Remove use
    // position 0.
    for (auto r : {AddAddressGlobalRule(env.ctx, Rule("n")), UpdateAddressGlobalRule(env.ctx, Rule("n"), 0),
                   RemoveAddressGlobalRule(env.ctx, 0)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(commerr::IsTracedError(r.error()));
      // If an unreadable list were taken for an empty one, position 0 would give the index error,
      // and Add would overwrite the stored text with a single rule.
      EXPECT_FALSE(commerr::Is(r.error(), ErrNoRuleWithIndex()));
    }
    EXPECT_TRUE(env.db->WrittenKeys().empty());
    // The simulated read failure has to be lifted before the stored value can be looked at.
    env.db->ClearFailures();
    if (value) {
      EXPECT_EQ(Raw(env.ctx), *value);
    } else {
      EXPECT_EQ(StoredNames(env.ctx), Names{"r0"});
    }
  }
}

TEST(AddressRulesStore, StoredFormsThatRead) {
  struct Case {
    std::string value;
    size_t rules;
  };
  // A JSON null counts as no rules, and a rule with null or absent parts still counts as one.
  // Reading is therefore more lenient than Add and Update, which validate what they are given.
  const Case cases[] = {
      {"", 0},
      {"null", 0},
      {"[]", 0},
      // Absent Name and Disabled, null row lists, unknown keys.
      {R"([{"Condition":{"Op":"or","Conditions":null},"Action":{"Actions":null},"Extra":1}])", 1},
      {R"([{"Name":"a","Disabled":true,"Condition":null,"Action":null}, {"Name":"b"}])", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::memsettings::SettingsEnv env;
    ASSERT_TRUE(env.db->SetString(env.ctx, "AddressRules", c.value));
    auto r = GetParsedAddressGlobalRules(env.ctx);
    ASSERT_TRUE(r) << Text(r.error());
    EXPECT_EQ(r->size(), c.rules);
  }
  testing::memsettings::SettingsEnv env;
  ASSERT_TRUE(env.db->SetString(env.ctx, "AddressRules",
                                R"([{"Condition":{"Op":"or","Conditions":null},"Action":{"Actions":[]}}])"));
  auto r = GetParsedAddressGlobalRules(env.ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Name, "");
  EXPECT_FALSE((*r)[0].Disabled);
  // A condition object whose row list is null still gives a Condition, with its Op kept and no
  // rows. Only the list inside is empty, not the pointer.
  ASSERT_TRUE((*r)[0].Condition);
  EXPECT_EQ((*r)[0].Condition->Op, "or");
  EXPECT_TRUE((*r)[0].Condition->Conditions.empty());
}

TEST(AddressRulesStore, RefusesRulesThatDoNotValidate) {
  namespace ar = mailengine::rules;
  RuleStruct nullAction = Rule("null action");
  // Rule() fills in Action, so the null pointer has to be made by hand.
  nullAction.Action.reset();
  struct Case {
    RuleStruct rule;
    const Error* want;  // null: some other error
  };
  const Case cases[] = {
      {Rule("cond", {{"size", ">", "1"}}), &ar::errRulesUnknownCond()},
      {Rule("op", {{"from", "===", "x"}}), &ar::errRulesUnknownOp()},
      {Rule("no arg", {{"all"}}, {{"transform_to_address"}}), &ar::errRulesNoArgs()},
      {Rule("pattern", {{"all"}}, {{"transform_to_address", "*@(old => new"}}), nullptr},
      {Rule("action", {{"all"}}, {{"stop", ""}}), nullptr},
      {nullAction, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.Name);
    testing::memsettings::SettingsEnv env;
    ASSERT_TRUE(SaveAddressGlobalRules(env.ctx, {Rule("r0")}));
    const std::string before = Raw(env.ctx);
    env.db->ClearOps();
    // Position 0 exists, so the refused update cannot be put down to its position.
    for (auto r : {AddAddressGlobalRule(env.ctx, c.rule), UpdateAddressGlobalRule(env.ctx, c.rule, 0)}) {
      ASSERT_FALSE(r);
      if (c.want) {
        // Cases without a named error only require that the edit fails and writes nothing.
        EXPECT_TRUE(commerr::Is(r.error(), *c.want)) << Text(r.error());
      }
    }
    EXPECT_TRUE(env.db->WrittenKeys().empty());
    EXPECT_EQ(Raw(env.ctx), before);
  }
}

TEST(AddressRulesStore, WriteAndEncodeErrors) {
  testing::memsettings::SettingsEnv env;
  ASSERT_TRUE(SaveAddressGlobalRules(env.ctx, {Rule("r0")}));
  env.db->FailWrite("AddressRules");
  auto w = AddAddressGlobalRule(env.ctx, Rule("r1"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(commerr::IsTracedError(w.error()));
  // The write failure must be gone before the encoding checks below, or they would pass for the
  // wrong reason.
  env.db->ClearFailures();
  EXPECT_EQ(StoredNames(env.ctx), Names{"r0"});

  // A name that is not UTF-8 cannot be encoded as JSON: nothing is written.
  env.db->ClearOps();
  // The byte 0xFF never occurs in valid UTF-8. Saving directly tests the encoding on its own; the
  // same name then goes through Add.
  EXPECT_FALSE(SaveAddressGlobalRules(env.ctx, {Rule("bad \xff")}));
  EXPECT_FALSE(AddAddressGlobalRule(env.ctx, Rule("bad \xff")));
  EXPECT_TRUE(env.db->WrittenKeys().empty());
  EXPECT_EQ(StoredNames(env.ctx), Names{"r0"});
}

}  // namespace
}  // namespace orvo::ctl_ng::rules::misc
