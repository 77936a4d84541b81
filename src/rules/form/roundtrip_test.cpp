// Round trips of the rule form over the option tables of the three rule kinds: built, posted as a browser does, parsed.
#include <gtest/gtest.h>

#include "rules/address_rules_options/address_rules_options.h"
#include "rules/form/form_testenv.h"
#include "rules/outgoing_rules_options/outgoing_rules_options.h"
#include "rules/rules_options/options.h"

namespace orvo::rules::form {
namespace {

using namespace testenv;

struct Kind {
  const char* name;
  Options opts;
};

std::vector<Kind> Kinds() {
  return {{"incoming", rules_options::GetOptions({{"Входящие", "INBOX"}, {"Работа", "Work"}})},
          {"outgoing", outgoing_rules_options::GetOptions({"group", "staff"}, {"group@d.org", "staff@d.org"})},
          {"address", address_rules_options::GetOptions()}};
}

// Only foreign addresses here: accepted without a look-up.
AddressBook Foreign() {
  AddressBook b = NoAddresses();
  b.LocalDomains = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{"d.org"}; };
  return b;
}

ParseResult Post(const RuleStruct& r, const Options& o, const std::string& pressed = "", const Params& extra = {}) {
  Params f = Submission(BuildForm(r, o), pressed);
  for (const auto& [k, v] : extra) f[k] = v;
  return Parse(orvo::testing::CtxWithValues(), f, o, &r, Foreign());
}

// A value the action's input can show and post back: its default, else its
// last choice, else a text.
std::string SampleValue(const structs::SchemaAction& a) {
  if (!a.DefaultValue.empty()) return a.DefaultValue;
  if (!a.SelectOptions.empty()) return a.SelectOptions.back().at(1);
  if (a.ValueType == "number") return "25";
  if (structs::TakesValue(a.ValueType)) return "u@example.net";
  return "";
}

void ExpectSame(const ParseResult& got, const RuleStruct& want) {
  ASSERT_TRUE(got.Rule.has_value()) << got.Message;
  EXPECT_EQ(got.Rule->Name, want.Name);
  EXPECT_EQ(got.Rule->Condition->Op, want.Condition->Op);
  EXPECT_EQ(got.Rule->Condition->Conditions, want.Condition->Conditions);
  EXPECT_EQ(got.Rule->Action->Actions, want.Action->Actions);
}

// Every selectable condition and every selectable action comes back as it
// was built, and saves.
TEST(FormRoundTrip, EveryOptionOfEveryKind) {
  for (const auto& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    const Options& o = kind.opts;
    Rows conds;
    for (const auto& sel : o.Selections.Conditions) conds.push_back(sel.Args);
    const RuleStruct all = MakeRule("Все условия", "or", conds, {});
    auto got = Post(all, o);
    ExpectSame(got, all);
    EXPECT_TRUE(got.Final) << got.Message;
    for (const auto& sel : o.Selections.Actions) {
      SCOPED_TRACE(sel.Value);
      const structs::SchemaAction& a = o.Schema.Actions.at(sel.Value);
      const RuleStruct r = MakeRule("Одно действие", "and", {conds.front()}, {{a.KW, SampleValue(a)}});
      got = Post(r, o);
      ExpectSame(got, r);
      EXPECT_TRUE(got.Final) << got.Message;
    }
  }
}

// A row chosen in a selector or added starts from the schema's default; an
// untouched value-taking row without a default posts an empty value (the
// example is a placeholder, never a value) and the save is refused.
TEST(FormRoundTrip, ChosenRowsNeverSaveExamples) {
  for (const auto& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    const Options& o = kind.opts;
    const Row cond = o.Selections.Conditions.front().Args;
    const structs::SchemaAction& first = o.Schema.Actions.at(o.Selections.Actions.front().Value);
    for (const auto& sel : o.Selections.Actions) {
      SCOPED_TRACE(sel.Value);
      const structs::SchemaAction& a = o.Schema.Actions.at(sel.Value);
      const RuleStruct r = MakeRule("r", "and", {cond}, {{first.KW, SampleValue(first)}});
      auto changed = Post(r, o, "", {{"change_act_0", sel.Value}});
      ASSERT_TRUE(changed.Rule);
      EXPECT_EQ(changed.Rule->Action->Actions, (Rows{{a.KW, a.DefaultValue}}));
      auto saved = Post(*changed.Rule, o);
      if (!a.SelectOptions.empty() && a.DefaultValue.empty()) {
        // A select shows its first choice, and the browser posts that one.
        ASSERT_TRUE(saved.Rule);
        EXPECT_EQ(saved.Rule->Action->Actions, (Rows{{a.KW, a.SelectOptions.front().at(1)}}));
        EXPECT_TRUE(saved.Final) << saved.Message;
        continue;
      }
      ExpectSame(saved, *changed.Rule);
      const bool refused = structs::TakesValue(a.ValueType) && a.DefaultValue.empty();
      EXPECT_EQ(saved.Message, refused ? "Все поля должны быть заполнены" : "");
    }
    // Adding to a rule without actions appends the first selectable action.
    auto added = Post(MakeRule("r", "and", {cond}, {}), o, "add_action");
    ASSERT_TRUE(added.Rule);
    ASSERT_EQ(added.Rule->Action->Actions.size(), 1u);
    EXPECT_EQ(added.Rule->Action->Actions[0][0], first.KW);
    // Every selectable condition chosen in a row gives that entry's row.
    for (const auto& sel : o.Selections.Conditions) {
      auto changed = Post(MakeRule("r", "and", {cond, cond}, {}), o, "", {{"change_cond_1", sel.Value}});
      ASSERT_TRUE(changed.Rule);
      EXPECT_EQ(changed.Rule->Condition->Conditions, (Rows{cond, sel.Args})) << sel.Value;
    }
  }
}

// What the incoming tables let follow: after "redirect_to" only "copy_to" and
// "reply_msg"; after "reject" or "stop" nothing, and no add button.
TEST(FormRoundTrip, IncomingSuccessors) {
  const Options o = Kinds()[0].opts;
  // The option values of each action keyword selector.
  auto offered = [&](const Rows& acts) {
    std::vector<std::vector<std::string>> out;
    bool inActSelector = false;
    for (const auto& t : pagekit::tk::testhtml::Tags(BuildForm(MakeRule("r", "and", {{"all"}}, acts), o))) {
      if (t.name == "select") {
        inActSelector = t.At("onchange").find("change_act_") != std::string::npos;
        if (inActSelector) out.emplace_back();
      } else if (t.name == "option" && inActSelector) {
        out.back().push_back(t.At("value"));
      }
    }
    return out;
  };
  auto hasAdd = [&](const Rows& acts) {
    return BuildForm(MakeRule("r", "and", {{"all"}}, acts), o).find("name=\"add_action\"") != std::string::npos;
  };
  EXPECT_EQ(offered({{"redirect_to", "a@b.c"}, {"copy_to", "d@e.f"}}).at(1), (std::vector<std::string>{"copy_to", "reply_msg"}));
  for (const char* final : {"reject", "stop"}) {
    SCOPED_TRACE(final);
    const Rows acts{{"mark_as_seen", ""}, {final, ""}, {"copy_to", "a@b.c"}};
    EXPECT_TRUE(offered(acts).at(2).empty());
    EXPECT_FALSE(hasAdd(acts));
    EXPECT_TRUE(hasAdd({{"mark_as_seen", ""}}));
    // The row behind the final action survives the next submission.
    auto got = Post(MakeRule("r", "and", {{"all"}}, acts), o);
    ASSERT_TRUE(got.Rule);
    EXPECT_EQ(got.Rule->Action->Actions, acts);
  }
}

}  // namespace
}  // namespace orvo::rules::form
