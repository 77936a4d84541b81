// Rule lists and smart hosts as stored JSON: the address rules travel as one
// JSON text under "AddressRules".
#include <gtest/gtest.h>

#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::orvosettings {
namespace {

using orvotypes::RuleStruct;
using Words = std::vector<std::vector<std::string>>;

// Builds one rule for the table below. A nullopt cond or act leaves that pointer null, while an
// engaged but empty Words still allocates the block, so "no block" and "block with nothing in it"
// stay distinct.
RuleStruct Rule(std::string name, bool disabled, std::optional<std::pair<std::string, Words>> cond,
                std::optional<Words> act) {
  RuleStruct r;
  r.Name = std::move(name);
  r.Disabled = disabled;
  if (cond) r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(
                orvotypes::RuleConditionStruct{cond->first, cond->second});
  if (act) r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{*act});
  return r;
}

TEST(RulesJson, RoundTripThroughAddressRules) {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  auto ctx = orvo::testing::CtxWithValues(&cv);
  cv->Settings = std::make_shared<orvo::testing::memsettings::MemSettings>();
  auto s = New(cv);

  // The names are deliberately out of alphabetical order, so the index-by-index comparison further
  // down fails if the round trip sorts the rules. Between them the three cover both blocks set, a
  // null Condition, and a null Action beside a condition whose word list is empty.
  std::vector<RuleStruct> rules = {
      Rule("z first", false, std::pair{std::string("or"), Words{{"to", "contains", "b"}, {"from", "is", "a"}}},
           Words{{"move", "Junk"}, {"flag", "\\Seen"}}),
      Rule("no condition", true, std::nullopt, Words{{"drop"}}),
      Rule("a last", false, std::pair{std::string("and"), Words{}}, std::nullopt),
  };
  // MustSet keeps the JSON text as it is; SetFromWeb on a string handle would trim it.
  s->AddressRules->Rules->MustSet(ctx, nlohmann::json(rules).dump());

  auto j = nlohmann::json::parse(s->AddressRules->Rules->MustGet(ctx));
  ASSERT_TRUE(j.is_array());
  // Keys are exactly the field names; an absent block is null.
  EXPECT_EQ(j[1].size(), 4u);
  for (const char* k : {"Name", "Disabled", "Condition", "Action"}) {
    EXPECT_TRUE(j[0].contains(k)) << k;
  }
  EXPECT_TRUE(j[0]["Condition"].contains("Op"));
  EXPECT_TRUE(j[0]["Condition"].contains("Conditions"));
  EXPECT_TRUE(j[0]["Action"].contains("Actions"));
  EXPECT_TRUE(j[1]["Condition"].is_null());
  EXPECT_TRUE(j[2]["Action"].is_null());

  // Decodes from the text read back through the handle, so the loop checks both conversions and
  // the storage between them.
  auto back = j.get<std::vector<RuleStruct>>();
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i].Name);
    EXPECT_EQ(back[i].Name, rules[i].Name);
    EXPECT_EQ(back[i].Disabled, rules[i].Disabled);
    // Compares presence, not the pointers, which differ after decoding. ASSERT is needed because
    // the block below dereferences back[i].Condition whenever the original has one.
    ASSERT_EQ(bool(back[i].Condition), bool(rules[i].Condition));
    if (rules[i].Condition) {
      EXPECT_EQ(back[i].Condition->Op, rules[i].Condition->Op);
      EXPECT_EQ(back[i].Condition->Conditions, rules[i].Condition->Conditions);
    }
    ASSERT_EQ(bool(back[i].Action), bool(rules[i].Action));
    if (rules[i].Action) {
      EXPECT_EQ(back[i].Action->Actions, rules[i].Action->Actions);
    }
  }

  // The empty rule list is the JSON empty array.
  EXPECT_EQ(nlohmann::json(std::vector<RuleStruct>{}).dump(), "[]");
}

TEST(RulesJson, SmartHostKeys) {
  orvotypes::SmartHost h{"relay.example.net", 587, "u", "p"};
  nlohmann::json j = h;
  // Comparing parsed values ignores key order but not types: Port must be the number 587, not a
  // string.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"Host":"relay.example.net","Port":587,"User":"u","Pass":"p"})"));
  // User and Pass are left out here; decoding must accept that, and User comes back empty.
  auto back = nlohmann::json::parse(R"({"Host":"h","Port":25})").get<orvotypes::SmartHost>();
  EXPECT_EQ(back.Host, "h");
  EXPECT_EQ(back.Port, 25);
  EXPECT_EQ(back.User, "");
  // Lower-case keys are not the stored form.
  EXPECT_EQ(nlohmann::json::parse(R"({"host":"h","port":25})").get<orvotypes::SmartHost>().Host, "");
}

}  // namespace
}  // namespace orvo::orvosettings
