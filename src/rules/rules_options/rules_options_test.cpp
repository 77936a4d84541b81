/*
 * Checks the upgrade of stored header conditions, first on single rules and then on a list. A
 * helper builds rules whose action rows look like old header conditions, so a change that strays
 * beyond the conditions is noticed. The list test runs the upgrade twice, because callers rely on
 * the result to decide whether to save.
 */
#include "rules/rules_options/rules_options.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::rules::rules_options {
namespace {

using orvotypes::RuleStruct;
using Rows = std::vector<std::vector<std::string>>;

// The action row begins with "header", "From" on purpose: it would be rewritten if actions were
// processed like conditions.
RuleStruct Rule(Rows conds) {
  RuleStruct r;
  r.Name = "r";
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>();
  r.Condition->Op = "and";
  r.Condition->Conditions = std::move(conds);
  r.Action = std::make_shared<orvotypes::RuleActionStruct>();
  r.Action->Actions = {{"header", "From", "move", "x"}};
  return r;
}

TEST(MigrateRules, RewritesOnlyExactOldHeaderRows) {
  struct Case {
    const char* name;
    Rows in;
    Rows want;
    bool changed;
  };
  // Matching is exact in case and in length. Two words are left alone, three are enough:
  // {"header", "To", "x"} becomes {"to", "x"}. The empty row shows that the length is checked
  // before any word is read.
  const Case cases[] = {
      {"from", {{"header", "From", "=", "x"}}, {{"from", "=", "x"}}, true},
      {"to", {{"header", "To", "!=", "y"}}, {{"to", "!=", "y"}}, true},
      {"other header", {{"header", "Subject", "=", "x"}}, {{"header", "Subject", "=", "x"}}, false},
      {"lower-case name", {{"header", "from", "=", "x"}}, {{"header", "from", "=", "x"}}, false},
      {"upper-case name", {{"header", "FROM", "=", "x"}}, {{"header", "FROM", "=", "x"}}, false},
      {"capital condition word", {{"Header", "From", "=", "x"}}, {{"Header", "From", "=", "x"}}, false},
      {"two words only", {{"header", "From"}}, {{"header", "From"}}, false},
      {"three words", {{"header", "To", "x"}}, {{"to", "x"}}, true},
      {"empty row and new form", {{}, {"from", "=", "x"}}, {{}, {"from", "=", "x"}}, false},
      {"mixed rows in order",
       {{"subject", "=", "s"}, {"header", "From", "contains", "a"}, {"header", "To", "=", "b"}},
       {{"subject", "=", "s"}, {"from", "contains", "a"}, {"to", "=", "b"}},
       true},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure within this round of the loop.
    SCOPED_TRACE(c.name);
    std::vector<RuleStruct> rules = {Rule(c.in)};
    EXPECT_EQ(MigrateRules(rules), c.changed);
    EXPECT_EQ(rules[0].Condition->Conditions, c.want);
    // Name, operator and actions are never touched.
    EXPECT_EQ(rules[0].Name, "r");
    EXPECT_EQ(rules[0].Condition->Op, "and");
    EXPECT_EQ(rules[0].Action->Actions, (Rows{{"header", "From", "move", "x"}}));
  }
}

// The row to upgrade sits in the last rule, behind one that does not match and one without a
// condition, so stopping early would fail.
TEST(MigrateRules, WholeListOnceThenNothing) {
  RuleStruct noCond;
  noCond.Name = "no condition";
  std::vector<RuleStruct> rules = {Rule({{"header", "Subject", "=", "x"}}), noCond,
                                   Rule({{"header", "To", "=", "b"}})};
  EXPECT_TRUE(MigrateRules(rules));
  EXPECT_EQ(rules[2].Condition->Conditions, (Rows{{"to", "=", "b"}}));
  EXPECT_EQ(rules[1].Condition, nullptr);
  // Already upgraded: a second pass changes nothing, so callers save once.
  EXPECT_FALSE(MigrateRules(rules));
  EXPECT_EQ(rules[2].Condition->Conditions, (Rows{{"to", "=", "b"}}));

  // An empty list reports no change, so there is nothing to store.
  std::vector<RuleStruct> empty;
  EXPECT_FALSE(MigrateRules(empty));
}

}  // namespace
}  // namespace orvo::rules::rules_options
