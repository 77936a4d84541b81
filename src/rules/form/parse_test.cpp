// Tests of the rule form parser: the posted fields, the service edits, the checks of a save and round trips through the builder.
#include <gtest/gtest.h>

#include <set>

#include "qaxlibs/journal/sink.h"
#include "rules/form/form_testenv.h"

namespace orvo::rules::form {
namespace {

using namespace testenv;

constexpr const char* kNoName = "Введите название правила";
constexpr const char* kBadName = "Название правила не может содержать управляющие символы";
constexpr const char* kEmptyField = "Все поля должны быть заполнены";

Context Ctx() { return orvo::testing::CtxWithValues(); }

ParseResult ParseFields(Params fields, const RuleStruct* underEdit = nullptr, const Options& o = SmallOptions(),
                        const AddressBook& book = NoAddresses()) {
  return Parse(Ctx(), fields, o, underEdit, book);
}

// The form of r as a browser posts it (with pressed, or with the extra
// fields a selector script adds), parsed with r as the rule under edit.
ParseResult Resubmit(const RuleStruct& r, const std::string& pressed = "", const Params& extra = {},
                     const Options& o = SmallOptions()) {
  Params fields = Submission(BuildForm(r, o), pressed);
  for (const auto& [k, v] : extra) fields[k] = v;
  return Parse(Ctx(), fields, o, &r, NoAddresses());
}

void ExpectRule(const ParseResult& got, const RuleStruct& want) {
  ASSERT_TRUE(got.Rule.has_value()) << got.Message;
  EXPECT_EQ(got.Rule->Name, want.Name);
  EXPECT_EQ(got.Rule->Disabled, want.Disabled);
  EXPECT_EQ(got.Rule->Condition->Op, want.Condition->Op);
  EXPECT_EQ(got.Rule->Condition->Conditions, want.Condition->Conditions);
  EXPECT_EQ(got.Rule->Action->Actions, want.Action->Actions);
}

TEST(FormParse, DisabledOnlyForTrue) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"true", true}, {"True", false}, {"1", false}, {"on", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, want] : cases) {
    Params f{{"cond_op", "and"}, {"rule_name", "r"}};
    if (value) f["rule_disabled"] = *value;
    auto got = ParseFields(f);
    ASSERT_TRUE(got.Rule);
    EXPECT_EQ(got.Rule->Disabled, want) << value.value_or("(absent)");
  }
}

// The name is kept as typed, punctuation, quotes and markup included; a save
// refuses an empty name and one with a control character.
TEST(FormParse, NameKeepsWhatWasTyped) {
  const std::string kept[] = {"Спам-фильтр №1", "Bob's \"VIP\": A&B", "<b>x</b> &amp;", "snake_case_42", "!!!"};
  for (const auto& typed : kept) {
    for (bool service : {true, false}) {
      Params f{{"cond_op", "or"}, {"rule_name", typed}};
      if (service) f["add_condition"] = "x";
      auto got = Parse(Ctx(), f, SmallOptions(), nullptr, NoAddresses());
      ASSERT_TRUE(got.Rule) << typed;
      EXPECT_EQ(got.Rule->Name, typed);
      EXPECT_EQ(got.Final, !service) << typed << ": " << got.Message;
      EXPECT_FALSE(f.count("rule_name")) << "rule_name stays among the fields";
    }
  }
  const std::pair<Params, const char*> refused[] = {
      {{{"cond_op", "and"}}, kNoName},
      {{{"cond_op", "and"}, {"rule_name", ""}}, kNoName},
      {{{"cond_op", "and"}, {"rule_name", "two\r\nlines"}}, kBadName},
      {{{"cond_op", "and"}, {"rule_name", "tab\there"}}, kBadName},
      {{{"cond_op", "and"}, {"rule_name", std::string("nul\0x", 5)}}, kBadName},
  };
  for (const auto& [fields, message] : refused) {
    auto got = ParseFields(fields);
    EXPECT_FALSE(got.Final);
    EXPECT_EQ(got.Message, message);
  }
}

TEST(FormParse, NoCombinatorIsAFormError) {
  journal::CaptureSink sink;
  const RuleStruct r = MakeRule("r", "and", {{"from", "=", "a"}}, {{"stop", ""}});
  Params f = Submission(BuildForm(r), "add_condition");
  f.erase("cond_op");
  auto got = Parse(Ctx(), f, SmallOptions(), &r, NoAddresses());
  EXPECT_FALSE(got.Rule.has_value());
  EXPECT_FALSE(got.Final);
  EXPECT_EQ(got.Message, "Ошибка формы");
  ASSERT_FALSE(sink.Lines().empty());
  EXPECT_TRUE(sink.Lines()[0].msg.starts_with("[DEBUG] invalid condition operator: ")) << sink.Lines()[0].msg;
}

// Each service edit on a rule posted by its own form, then shown again.
TEST(FormParse, ServiceEdits) {
  const Rows conds{{"from", "=", "a@x.org"}, {"header", "Subject", "=", "s1"}, {"all"}, {"from", "!=", "b@y.org"}};
  const Rows acts{{"to_folder", "Work"}, {"copy_to", "c@z.org"}, {"mark_as_seen", ""}};
  const struct {
    const char* why;
    Rows conds, acts;
    std::string pressed;
    Params extra;
    Rows wantConds, wantActs;
  } cases[] = {
      {"delete condition 2 of 0..3", conds, acts, "delete_cond_2", {}, {conds[0], conds[1], conds[3]}, acts},
      {"delete action 1", conds, acts, "delete_act_1", {}, conds, {acts[0], acts[2]}},
      {"delete at a position beyond the rows", conds, acts, "", {{"delete_cond_9", "Удалить"}}, conds, acts},
      {"delete at a negative position", conds, acts, "", {{"delete_act_-1", "Удалить"}}, conds, acts},
      {"add condition appends the first selection's row", conds, acts, "add_condition", {},
       {conds[0], conds[1], conds[2], conds[3], {"from", "=", "a@example.org"}}, acts},
      {"change condition keyword", conds, acts, "", {{"change_cond_0", "all"}}, {{"all"}, conds[1], conds[2], conds[3]},
       acts},
      {"change header entry replaces name, operator and value", conds, acts, "", {{"change_cond_1", "Cc"}},
       {conds[0], {"header", "Cc", "!=", "x"}, conds[2], conds[3]}, acts},
      {"change condition to no entry", conds, acts, "", {{"change_cond_1", "To"}}, conds, acts},
      {"change action to one without a value", conds, acts, "", {{"change_act_1", "stop"}}, conds,
       {acts[0], {"stop", ""}, acts[2]}},
      {"change action takes the default", conds, acts, "", {{"change_act_2", "to_folder"}}, conds,
       {acts[0], acts[1], {"to_folder", "INBOX"}}},
      {"change action to an unknown keyword", conds, acts, "", {{"change_act_0", "forward"}}, conds, acts},
      {"add action: first of the deciding list, value-taking gets a word", {}, {{"redirect_to", "a@b.c"}},
       "add_action", {}, {}, {{"redirect_to", "a@b.c"}, {"copy_to", ""}}},
      {"add action: no default, no value type, one word", {}, {{"to_folder", "Work"}}, "add_action", {}, {},
       {{"to_folder", "Work"}, {"stop"}}},
      {"add action on a rule without actions: the first selection", {}, {}, "add_action", {}, {},
       {{"to_folder", "INBOX"}}},
      {"add action after a final action adds nothing", {}, {{"copy_to", "a@b.c"}, {"stop", ""}}, "", 
       {{"add_action", "Добавить действие"}}, {}, {{"copy_to", "a@b.c"}, {"stop", ""}}},
      {"a position that does not read changes nothing", conds, acts, "", {{"delete_cond_x", "Удалить"}}, conds,
       acts},
      // The field visited last (in name order) wins.
      {"one edit per submission", conds, acts, "", {{"add_condition", "+"}, {"delete_cond_1", "Удалить"}},
       {conds[0], conds[2], conds[3]}, acts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const RuleStruct r = MakeRule("Правило", "or", c.conds, c.acts);
    auto got = Resubmit(r, c.pressed, c.extra);
    ExpectRule(got, MakeRule("Правило", "or", c.wantConds, c.wantActs));
    EXPECT_FALSE(got.Final);
    EXPECT_EQ(got.Message, "");
  }
}

// A service request is neither checked nor final, whatever the values; the
// fields it read are gone, an unreadable one stays and is logged.
TEST(FormParse, ServiceRequestIsNotChecked) {
  journal::CaptureSink sink;
  const RuleStruct r = MakeRule("r", "and", {{"from", "=", ""}}, {{"copy_to", ""}});
  Params f = Submission(BuildForm(r), "delete_act_0");
  f["rule_name"] = "!!!";
  f["delete_cond_x"] = "Удалить";
  auto got = Parse(Ctx(), f, SmallOptions(), &r, NoAddresses());
  ASSERT_TRUE(got.Rule);
  EXPECT_FALSE(got.Final);
  EXPECT_EQ(got.Message, "");
  EXPECT_EQ(got.Rule->Name, "!!!");
  EXPECT_EQ(got.Rule->Action->Actions, (Rows{{"copy_to", ""}}));  // the edit set stayed empty
  EXPECT_TRUE(f.count("delete_cond_x"));
  EXPECT_FALSE(f.count("delete_act_0"));
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_NE(sink.Lines()[0].msg.find("invalid syntax"), std::string::npos) << sink.Lines()[0].msg;
}

// A save: the posted operators and values land in their rows; the checks
// refuse empty values of value-taking kinds and numbers that do not read.
TEST(FormParse, SaveChecks) {
  const struct {
    const char* why;
    Rows conds, acts;
    std::string message;
  } cases[] = {
      {"complete rule", {{"from", "=", "a"}, {"all"}}, {{"to_folder", "Work"}, {"stop", ""}}, ""},
      {"no rows at all", {}, {}, ""},
      {"empty condition value", {{"all"}, {"header", "Subject", "=", ""}}, {}, kEmptyField},
      {"empty text action", {}, {{"copy_to", ""}}, kEmptyField},
      {"empty text area", {}, {{"reply_msg", ""}}, kEmptyField},
      {"empty list value is not checked", {}, {{"to_folder", ""}}, ""},
      {"number", {}, {{"limit", "-15"}}, ""},
      {"number with a sign", {}, {{"limit", "+15"}}, ""},
      {"number in words", {}, {{"limit", "ten"}}, kEmptyField},
      {"number with a fraction", {}, {{"limit", "1.5"}}, kEmptyField},
      {"number too large", {}, {{"limit", "99999999999999999999"}}, kEmptyField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const RuleStruct r = MakeRule("r", "and", c.conds, c.acts);
    auto got = Resubmit(r);
    ExpectRule(got, r);
    EXPECT_EQ(got.Message, c.message);
    EXPECT_EQ(got.Final, c.message.empty());
  }
}

// Typed values replace the built ones; the keyword selectors' own values are
// not read back.
TEST(FormParse, PostedValuesReplaceBuiltOnes) {
  const RuleStruct r = MakeRule("r", "and", {{"from", "=", "a"}, {"header", "Cc", "=", "b"}}, {{"copy_to", "c"}});
  Params f = Submission(BuildForm(r));
  for (auto& [name, value] : f) {
    auto d = decodeName(Ctx(), name);
    if (!d) continue;
    if (d->Type == structs::kCondOperator) value = "!=";
    if (d->Type == structs::kCondValue) value = "new" + std::to_string(d->Idx);
    if (d->Type == structs::kActValue) value = "x@y.z";
    if (d->Type == structs::kCondKeyword || d->Type == structs::kActKeyword) value = "stop";
  }
  auto got = Parse(Ctx(), f, SmallOptions(), &r, NoAddresses());
  ExpectRule(got, MakeRule("r", "and", {{"from", "!=", "new0"}, {"header", "Cc", "!=", "new1"}}, {{"copy_to", "x@y.z"}}));
  EXPECT_TRUE(got.Final);
}

// Fields no form makes end in an orderly rule: undecodable names, unknown
// keywords, values without a row, two rows of one position, short rows.
TEST(FormParse, ForgedRowInputs) {
  const Context ctx = Ctx();
  Params f{{"cond_op", "and"},
           {"rule_name", "r"},
           {"eyJ0eXBlIjoxfQ", "not padded"},
           {"!!!!", "not base64"},
           {encodeName(ctx, 0, structs::kCondKeyword, {"size", ">", "1"}), ""},  // unknown keyword
           {encodeName(ctx, 1, structs::kCondKeyword, {"header"}), ""},          // too short
           {encodeName(ctx, 1, structs::kCondValue, {"header"}), "v"},
           {encodeName(ctx, 5, structs::kCondValue, {"from", "=", "x"}), "orphan"},
           {encodeName(ctx, 0, structs::kActKeyword, {"copy_to", "a"}), ""},
           {encodeName(ctx, 0, structs::kActKeyword, {"stop", ""}), ""},  // the same position
           {encodeName(ctx, 0, structs::kActValue, {"copy_to", "a"}), "p@q.r"},
           {encodeName(ctx, 1, structs::kActKeyword, {"forward", "a"}), ""},  // unknown action
           {encodeName(ctx, 2, structs::kActKeyword, {"mark_as_seen"}), ""}};
  auto got = Parse(ctx, f, SmallOptions(), nullptr, NoAddresses());
  ASSERT_TRUE(got.Rule);
  EXPECT_EQ(got.Rule->Condition->Conditions, (Rows{{"header", "", "", "v"}}));
  const Rows& acts = got.Rule->Action->Actions;
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(std::set<Row>(acts.begin(), acts.begin() + 2), (std::set<Row>{{"copy_to", "p@q.r"}, {"stop", "p@q.r"}}));
  EXPECT_EQ(acts[2], (Row{"mark_as_seen"}));
}

// Rows the schema does not know are never shown and never dropped: they
// return from the rule under edit in their places, and the positions of the
// shown rows stay those of the form.
TEST(FormParse, HiddenRowsKeptInTheirPlaces) {
  const Row u1{"spam_score", ">", "5"}, u2{"x_unknown"};
  const Row c0{"from", "=", "a"}, c2{"all"}, c3{"header", "Subject", "=", "s"};
  const Row a0{"forward_to", "z@z.z"}, a1{"copy_to", "q@q.q"};
  const RuleStruct stored = MakeRule("r", "and", {c0, u1, c2, c3, u2}, {a0, a1});
  // Untouched: the stored rule as it was.
  auto got = Resubmit(stored);
  ExpectRule(got, stored);
  EXPECT_TRUE(got.Final);
  // Deleting the row after a hidden one deletes that row.
  got = Resubmit(stored, "delete_cond_3");
  ExpectRule(got, MakeRule("r", "and", {c0, u1, c2, u2}, {a0, a1}));
  // Edits in a row, each on the form of the rule the one before gave, with
  // the stored rule under edit.
  RuleStruct shown = *got.Rule;
  auto step = [&](const std::string& pressed, const Params& extra = {}) {
    Params f = Submission(BuildForm(shown), pressed);
    for (const auto& [k, v] : extra) f[k] = v;
    auto r = Parse(Ctx(), f, SmallOptions(), &stored, NoAddresses());
    EXPECT_TRUE(r.Rule);
    if (r.Rule) shown = *r.Rule;
  };
  step("add_condition");
  EXPECT_EQ(shown.Condition->Conditions, (Rows{c0, u1, c2, u2, {"from", "=", "a@example.org"}}));
  step("delete_cond_4");
  EXPECT_EQ(shown.Condition->Conditions, (Rows{c0, u1, c2, u2}));
  step("", {{"change_cond_2", "from"}});
  EXPECT_EQ(shown.Condition->Conditions, (Rows{c0, u1, {"from", "=", "a@example.org"}, u2}));
  // An unknown action ends the list: nothing may be added after it.
  step("", {{"add_action", "+"}});
  EXPECT_EQ(shown.Action->Actions, (Rows{a0, a1}));
  // A new rule has nothing to give back.
  Params f = Submission(BuildForm(stored));
  got = Parse(Ctx(), f, SmallOptions(), nullptr, NoAddresses());
  ASSERT_TRUE(got.Rule);
  EXPECT_EQ(got.Rule->Condition->Conditions, (Rows{c0, c2, c3}));
  EXPECT_EQ(got.Rule->Action->Actions, (Rows{a1}));
}

// The address check of "redirect_to", "copy_to" and "premoderation" on save.
TEST(FormParse, AddressCheck) {
  struct Calls {
    int domains = 0;
    std::vector<std::string> expanded, normal;
  };
  auto book = [](Calls& calls, bool domainsFail, bool expandFails) {
    AddressBook b;
    b.LocalDomains = [&calls, domainsFail](const Context&) -> Result<std::vector<std::string>> {
      ++calls.domains;
      if (domainsFail) return commerr::Fail("settings down");
      return std::vector<std::string>{"d.org", "e.org"};
    };
    b.ExpandAlias = [&calls, expandFails](const Context&, const std::string& e) -> Result<std::vector<std::string>> {
      calls.expanded.push_back(e);
      if (expandFails) return commerr::Fail("user source down");
      if (e == "team@d.org") return std::vector<std::string>{"a@d.org", "b@e.org"};
      return std::vector<std::string>{};
    };
    b.NormalEmail = [&calls](const Context&, const std::string& e) -> Result<std::string> {
      calls.normal.push_back(e);
      if (e == "u@d.org") return e;
      return commerr::Fail("no user with this email");
    };
    return b;
  };
  Options o = SmallOptions();
  o.Schema.Actions["premoderation"] = {"premoderation", "text", "", {}, o.Schema.Actions.at("copy_to").NextAllowedActions,
                                       TextInput};
  o.Selections.Actions.push_back({"Модерация", "premoderation"});
  using V = std::vector<std::string>;
  const struct {
    const char* why;
    Rows acts;
    bool domainsFail, expandFails;
    std::string message;
    V expanded, normal;
  } cases[] = {
      {"local user typed with capitals and a blank", {{"redirect_to", "U@D.org "}}, false, false, "", {"u@d.org"},
       {"u@d.org"}},
      {"foreign domain: no look-up", {{"copy_to", "x@foreign.net"}}, false, false, "", {}, {}},
      {"no at sign", {{"copy_to", "nobody"}}, false, false, "Неверный формат почтового адреса", {}, {}},
      {"nothing after the at sign", {{"premoderation", "x@"}}, false, false, "Неверный формат почтового адреса", {},
       {}},
      {"alias with members", {{"premoderation", "team@d.org"}}, false, false, "", {"team@d.org"}, {}},
      {"neither user nor alias", {{"redirect_to", "ghost@e.org"}}, false, false, "Почтовый адрес не существует",
       {"ghost@e.org"}, {"ghost@e.org"}},
      {"domains unreadable", {{"copy_to", "x@foreign.net"}}, true, false, "Внутренняя ошибка сервиса", {}, {}},
      {"expansion fails", {{"copy_to", "u@d.org"}}, false, true, "Внутренняя ошибка сервиса", {"u@d.org"}, {}},
      {"other actions are not looked up", {{"reply_msg", "nobody"}}, false, false, "", {}, {}},
      {"every address checked, domains read once", {{"copy_to", "u@d.org"}, {"copy_to", "ghost@d.org"}}, false,
       false, "Почтовый адрес не существует", {"u@d.org", "ghost@d.org"}, {"u@d.org", "ghost@d.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const RuleStruct r = MakeRule("r", "and", {}, c.acts);
    Calls calls;
    Params f = Submission(BuildForm(r, o));
    for (auto& [name, value] : f)  // as typed, untrimmed
      if (auto d = decodeName(Ctx(), name); d && d->Type == structs::kActValue) value = c.acts[std::size_t(d->Idx)][1];
    auto got = Parse(Ctx(), f, o, &r, book(calls, c.domainsFail, c.expandFails));
    ExpectRule(got, r);  // stored as typed
    EXPECT_EQ(got.Message, c.message);
    EXPECT_EQ(got.Final, c.message.empty());
    EXPECT_LE(calls.domains, 1);
    EXPECT_EQ(calls.expanded, c.expanded);
    EXPECT_EQ(calls.normal, c.normal);
  }
  // A service request looks nothing up.
  Calls calls;
  const RuleStruct r = MakeRule("r", "and", {}, {{"copy_to", "ghost@d.org"}});
  Params f = Submission(BuildForm(r, o), "add_condition");
  EXPECT_FALSE(Parse(Ctx(), f, o, &r, book(calls, false, false)).Final);
  EXPECT_EQ(calls.domains, 0);
  // Without look-ups an address cannot be checked.
  f = Submission(BuildForm(r, o));
  EXPECT_EQ(Parse(Ctx(), f, o, &r, AddressBook{}).Message, "Внутренняя ошибка сервиса");
}

// Built, posted untouched and parsed, a rule comes back as it was (action
// rows padded to two words).
TEST(FormRoundTrip, SmallOptions) {
  const RuleStruct cases[] = {
      MakeRule("Входящие", "and", {{"from", "=", "a@b.c"}}, {{"to_folder", "INBOX"}}),
      MakeRule("r", "or", {}, {}, true),
      MakeRule("Спам кавычки теги", "or",
               {{"all"}, {"header", "Reply-To", "!=", "<x@y> & \"q\""}, {"from", "=", "x"}},
               {{"mark_as_seen", ""}, {"reply_msg", "Строка 1\nСтрока 2 & <b>"}, {"limit", "7"}, {"stop", ""}}),
      MakeRule("r", "and", {{"from", "=", "a"}}, {{"redirect_to", "a@b.c"}, {"limit", "3"}}),
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.Name);
    auto got = Resubmit(r);
    ExpectRule(got, r);
    EXPECT_TRUE(got.Final) << got.Message;
  }
}

}  // namespace
}  // namespace orvo::rules::form
