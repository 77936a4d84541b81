// The invariants the rule form relies on, over the option tables of all three rule kinds.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pagekit/elements/elements.h"
#include "rules/address_rules_options/address_rules_options.h"
#include "rules/outgoing_rules_options/outgoing_rules_options.h"
#include "rules/rules_options/options.h"

namespace orvo::rules {
namespace {

// Expected shape of one option table. Entries and schema keywords are counted apart because the
// two may differ: incoming has 9 condition entries for 8 keywords.
struct Kind {
  const char* name;
  structs::Options opts;
  size_t conds, acts, selConds;
  std::vector<std::string> finals;  // actions that end the list
};

// Each kind that takes folders or groups also appears with empty lists, under the same counts: the
// lists fill the choices of inputs, not the set of keywords.
std::vector<Kind> Kinds() {
  return {
      {"incoming", rules_options::GetOptions({{"Входящие", "INBOX"}, {"Архив", "Archive"}}), 8, 9, 9, {"reject", "stop"}},
      {"incoming, no folders", rules_options::GetOptions({}), 8, 9, 9, {"reject", "stop"}},
      {"outgoing", outgoing_rules_options::GetOptions({"staff"}, {"staff@d.org"}), 7, 16, 7, {}},
      {"outgoing, no groups", outgoing_rules_options::GetOptions({}, {}), 7, 16, 7, {}},
      {"address", address_rules_options::GetOptions(), 5, 2, 5, {}},
  };
}

TEST(OptionTables, Invariants) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const auto& o = k.opts;
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // violations themselves.
    EXPECT_EQ(structs::Violations(o), std::vector<std::string>{});
    EXPECT_EQ(o.Schema.Conditions.size(), k.conds);
    EXPECT_EQ(o.Schema.Actions.size(), k.acts);
    EXPECT_EQ(o.Selections.Conditions.size(), k.selConds);
    // Every action is offered once, and every condition keyword by some entry.
    ASSERT_EQ(o.Selections.Actions.size(), k.acts);
    // An insert into a set reports false for a duplicate, which is how repeated values are caught.
    std::set<std::string> offered, offeredConds, condValues;
    for (const auto& s : o.Selections.Actions) {
      EXPECT_FALSE(s.Label.empty()) << s.Value;
      EXPECT_TRUE(offered.insert(s.Value).second) << s.Value;
    }
    for (const auto& s : o.Selections.Conditions) {
      EXPECT_FALSE(s.Label.empty()) << s.Value;
      EXPECT_TRUE(condValues.insert(s.Value).second) << s.Value;
      // Guards the reads of the keyword at Args[0] here and below.
      if (s.Args.empty()) continue;
      offeredConds.insert(s.Args[0]);
      // The new row's operator is one the selector offers.
      const auto& c = o.Schema.Conditions.at(s.Args[0]);
      // A negative OpIdx marks a condition without an operator. For the outgoing row {"header",
      // "Subject", "=", "some subject"} OpIdx is 2, so "=" has to be in OpList.
      if (c.OpIdx >= 0 && size_t(c.OpIdx) < s.Args.size()) {
        const std::string& op = s.Args[size_t(c.OpIdx)];
        EXPECT_TRUE(std::any_of(c.OpList.begin(), c.OpList.end(), [&](const auto& x) { return x.Val == op; }))
            << s.Value << " " << op;
      }
    }
    EXPECT_EQ(offeredConds.size(), k.conds);
    // Operator list, operator position and value position come together or not at all; "all" has
    // an empty list and -1 for both.
    for (const auto& [kw, c] : o.Schema.Conditions) {
      EXPECT_EQ(c.OpList.empty(), c.OpIdx < 0) << kw;
      EXPECT_EQ(c.OpIdx < 0, c.ValIdx < 0) << kw;
    }
    // The map is walked in key order, so the expected finals must be sorted too: "reject" before
    // "stop".
    std::vector<std::string> finals;
    for (const auto& [kw, a] : o.Schema.Actions)
      if (a.NextAllowedActions.empty()) finals.push_back(kw);
    EXPECT_EQ(finals, k.finals);
  }
}

// Compares whole rendered inputs, so attribute order and escaping count as well.
TEST(OptionTables, AddressInputs) {
  const auto o = address_rules_options::GetOptions();
  auto render = [&](const structs::ValInput& f, const std::string& v, const structs::Options* p) {
    return pagekit::elements::Render(f(Context::Background(), "F", v, p));
  };
  // Group names are typed as text, and any text is shown as it is stored.
  for (const char* kw : {"to", "from", "from_group", "to_group"})
    EXPECT_EQ(render(o.Schema.Conditions.at(kw).ValFunc, "group \"x\"", nullptr),
              R"(<input class="form-control" name="F" type="text" value="group &#34;x&#34;" />)")
        << kw;
  // A condition without a value carries no input function, so callers must test it before calling.
  EXPECT_FALSE(o.Schema.Conditions.at("all").ValFunc);
  for (const char* kw : {"transform_from_address", "transform_to_address"}) {
    const auto& a = o.Schema.Actions.at(kw);
    EXPECT_EQ(render(a.ValFunc, "", &o),
              R"(<input class="form-control" name="F" placeholder="@old.example.com =&gt; @new.example.com" type="text" value="" />)");
    // A stored value is shown beside the placeholder and does not replace it; "=>" is escaped in
    // both.
    EXPECT_EQ(render(a.ValFunc, "*@(a.b) => c.d", &o),
              R"(<input class="form-control" name="F" placeholder="@old.example.com =&gt; @new.example.com" type="text" value="*@(a.b) =&gt; c.d" />)");
    // Each transform may follow itself or the other, so an address rule's action list has no final
    // action.
    EXPECT_EQ(a.NextAllowedActions, (std::vector<std::string>{"transform_from_address", "transform_to_address"}));
    EXPECT_EQ(a.ValueType, "text");
    EXPECT_EQ(a.DefaultValue, "");
  }
}

}  // namespace
}  // namespace orvo::rules
