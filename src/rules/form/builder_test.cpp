// Tests of the rule form builder on a small option set.
#include <gtest/gtest.h>

#include "qaxlibs/journal/sink.h"
#include "rules/form/form_testenv.h"

namespace orvo::rules::form {
namespace {

using namespace testenv;
using pagekit::tk::testhtml::Tag;
using pagekit::tk::testhtml::Tags;
using pagekit::tk::testhtml::TagsNamed;

// The decoded descriptions of the inputs named as row inputs, in document order.
std::vector<InputDesc> RowInputs(const std::string& html) {
  std::vector<InputDesc> out;
  for (const auto& t : Tags(html))
    if (t.Has("name"))
      if (auto d = decodeName(orvo::testing::CtxWithValues(), t.At("name"))) out.push_back(*d);
  return out;
}

// Each select of html: its name's description (type 0 for other names), its
// option values and its marked value.
struct Select {
  InputDesc desc;
  std::vector<std::string> values;
  std::string marked;
  std::string onchange;
};
std::vector<Select> Selects(const std::string& html) {
  std::vector<Select> out;
  for (const auto& t : Tags(html)) {
    if (t.name == "select") {
      auto d = decodeName(orvo::testing::CtxWithValues(), t.At("name"));
      out.push_back({d ? *d : InputDesc{}, {}, "", t.At("onchange")});
    } else if (t.name == "option" && !out.empty()) {
      out.back().values.push_back(t.At("value"));
      if (t.Has("selected")) out.back().marked = t.At("value");
    }
  }
  return out;
}

std::vector<std::string> SubmitNames(const std::string& html) {
  std::vector<std::string> out;
  for (const auto& t : TagsNamed(html, "input"))
    if (t.At("type") == "submit") out.push_back(t.At("name") + ":" + t.At("value"));
  return out;
}

TEST(FormBuilder, MissingPartsGiveTheServerErrorBox) {
  RuleStruct noCond = MakeRule("r", "and", {}, {});
  noCond.Condition = nullptr;
  RuleStruct noAct = MakeRule("r", "and", {}, {});
  noAct.Action = nullptr;
  for (const RuleStruct& r : {noCond, noAct}) {
    journal::CaptureSink sink;
    EXPECT_EQ(BuildForm(r), R"(<div class="alert alert-danger" role="alert">ошибка сервера</div>)");
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_TRUE(sink.Lines()[0].msg.starts_with("[DEBUG] invalid rule")) << sink.Lines()[0].msg;
  }
}

// The frame: the form's attributes, the name, the combinator, the closing
// buttons and the hidden fields, for a rule without rows.
TEST(FormBuilder, FrameOfAnEmptyRule) {
  const std::string html = BuildForm(MakeRule("Спам \"1\" <b>", "and", {}, {}, true), SmallOptions(), 0);
  const auto forms = TagsNamed(html, "form");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].attrs, (std::map<std::string, std::string>{{"method", "post"},
                                                                {"accept-charset", "utf-8"},
                                                                {"enctype", "application/x-www-form-urlencoded"},
                                                                {"id", "rule_form"},
                                                                {"action", "/ctl"}}));
  // Escaped once: the raw name never stands in the markup, and reads back whole.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("&amp;"), std::string::npos);
  const Params posted = Submission(html);
  EXPECT_EQ(posted, (Params{{"rule_name", "Спам \"1\" <b>"},
                            {"cond_op", "and"},
                            {"action", "rules_global_rule_edit_process"},
                            {"rule_num", "0"},
                            {"rule_disabled", "true"},
                            {"mail_domain", "d.org"}}));
  // No rows: the add buttons and the save button only.
  EXPECT_EQ(SubmitNames(html),
            (std::vector<std::string>{"add_condition:Добавить условие", "add_action:Добавить действие", ":Сохранить"}));
  EXPECT_TRUE(RowInputs(html).empty());
  for (const char* text : {"Название правила", "Условия", "Действия", "Все", "Любые"})
    EXPECT_NE(html.find(text), std::string::npos) << text;
}

TEST(FormBuilder, CombinatorOtherThanAndChecksAny) {
  for (const char* op : {"and", "or", "", "AND", "xor"}) {
    const Params posted = Submission(BuildForm(MakeRule("r", op, {}, {})));
    EXPECT_EQ(posted.at("cond_op"), std::string(op) == "and" ? "and" : "or") << op;
  }
}

// Condition rows: keyword selector marking the entry of the word at KeyIdx,
// operator selector, value input, delete buttons from the second row on,
// unknown rows left out with the later positions kept.
TEST(FormBuilder, ConditionRows) {
  const Rows conds{{"from", "!=", "x@y.org"},
                   {"header", "Cc", "=", "boss"},
                   {"spam_score", ">", "5"},  // unknown here
                   {"all"},
                   {"header", "Reply-To", "=", "r"},
                   {}};
  const std::string html = BuildForm(MakeRule("r", "or", conds, {}));
  const auto sels = Selects(html);
  const std::vector<std::string> kwValues{"from", "Subject", "Cc", "all"};
  struct Want {
    int type, idx;
    std::string marked;
  };
  const std::vector<Want> want{{1, 0, "from"}, {2, 0, "!="}, {1, 1, "Cc"}, {2, 1, "="}, {1, 3, "all"},
                               {1, 4, ""},  // a header no entry names
                               {2, 4, "="}};
  ASSERT_EQ(sels.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sels[i].desc.Type, want[i].type);
    EXPECT_EQ(sels[i].desc.Idx, want[i].idx);
    EXPECT_EQ(sels[i].desc.KwParams, conds[std::size_t(want[i].idx)]);
    EXPECT_EQ(sels[i].marked, want[i].marked);
    if (want[i].type == 1) {
      EXPECT_EQ(sels[i].values, kwValues);
      EXPECT_NE(sels[i].onchange.find("change_cond_" + std::to_string(want[i].idx)), std::string::npos);
      EXPECT_NE(sels[i].onchange.find("rule_form"), std::string::npos);
    } else {
      EXPECT_EQ(sels[i].values, (std::vector<std::string>{"=", "!="}));
      EXPECT_EQ(sels[i].onchange, "");
    }
  }
  // Value inputs: rows 0, 1 and 4 ("all" has none), showing the word at ValIdx.
  std::vector<std::pair<int, std::string>> values;
  for (const auto& t : TagsNamed(html, "input"))
    if (auto d = decodeName(orvo::testing::CtxWithValues(), t.At("name")); d && d->Type == structs::kCondValue)
      values.emplace_back(d->Idx, t.At("value"));
  EXPECT_EQ(values, (std::vector<std::pair<int, std::string>>{{0, "x@y.org"}, {1, "boss"}, {4, "r"}}));
  EXPECT_EQ(SubmitNames(html), (std::vector<std::string>{"delete_cond_1:Удалить", "delete_cond_3:Удалить",
                                                         "delete_cond_4:Удалить", "add_condition:Добавить условие",
                                                         "add_action:Добавить действие", ":Сохранить"}));
}

// Action rows: what each selector offers after the rows before it, what it
// marks, and whether the add button follows.
TEST(FormBuilder, ActionRows) {
  const Options o = SmallOptions();
  std::vector<std::string> all;
  for (const auto& s : o.Selections.Actions) all.push_back(s.Value);
  using V = std::vector<std::string>;
  const struct {
    const char* why;
    Rows acts;
    std::vector<V> offered;  // per shown row
    V marked;
    bool addButton;
  } cases[] = {
      {"one row", {{"to_folder", "Work"}}, {all}, {"to_folder"}, true},
      {"after redirect_to", {{"redirect_to", "a@b.c"}, {"reply_msg", "hi"}},
       {all, {"copy_to", "reply_msg"}}, {"redirect_to", "reply_msg"}, true},
      {"final stop", {{"copy_to", "a@b.c"}, {"stop", ""}}, {all, o.Schema.Actions.at("copy_to").NextAllowedActions},
       {"copy_to", "stop"}, false},
      {"row after a final one offers nothing", {{"stop"}, {"copy_to", "x"}}, {all, {}}, {"stop", ""}, false},
      {"keyword not allowed here is shown unmarked", {{"redirect_to", "a@b.c"}, {"limit", "5"}},
       {all, {"copy_to", "reply_msg"}}, {"redirect_to", ""}, true},
      {"unknown row hidden, later rows see it", {{"copy_to", "x"}, {"forward", "y"}, {"stop", ""}},
       {all, {}}, {"copy_to", ""}, false},
      {"empty rows count for nothing", {{}, {"to_folder", "x"}}, {all}, {"to_folder"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto sels = Selects(BuildForm(MakeRule("r", "and", {}, c.acts), o));
    ASSERT_EQ(sels.size(), c.offered.size());
    for (std::size_t i = 0; i < sels.size(); ++i) {
      EXPECT_EQ(sels[i].values, c.offered[i]) << i;
      EXPECT_EQ(sels[i].marked, c.marked[i]) << i;
      EXPECT_NE(sels[i].onchange.find("change_act_" + std::to_string(sels[i].desc.Idx)), std::string::npos);
    }
    const auto submits = SubmitNames(BuildForm(MakeRule("r", "and", {}, c.acts), o));
    EXPECT_EQ(std::find(submits.begin(), submits.end(), "add_action:Добавить действие") != submits.end(),
              c.addButton);
  }
}

// Row inputs of actions carry the row padded to two words; the value input
// shows the second word; delete buttons keep the rows' own positions. After
// the unknown row nothing is allowed: the empty selectors carry their rows in
// hidden inputs, so that the rows come back on the next submission.
TEST(FormBuilder, ActionInputsAndDeleteButtons) {
  const Rows acts{{"mark_as_seen"}, {"forward", "x"}, {"reply_msg", "Привет\n<b>&"}, {"copy_to", "c@d.e"}};
  const std::string html = BuildForm(MakeRule("r", "and", {}, acts));
  const Row reply{"reply_msg", "Привет\n<b>&"}, copy{"copy_to", "c@d.e"};
  EXPECT_EQ(RowInputs(html), (std::vector<InputDesc>{{4, 0, {"mark_as_seen", ""}},
                                                     {4, 2, reply},
                                                     {4, 2, reply},
                                                     {5, 2, reply},
                                                     {4, 3, copy},
                                                     {4, 3, copy},
                                                     {5, 3, copy}}));
  std::vector<std::string> hidden;
  for (const auto& t : TagsNamed(html, "input"))
    if (auto d = decodeName(orvo::testing::CtxWithValues(), t.At("name")); d && t.At("type") == "hidden")
      hidden.push_back(t.At("value"));
  EXPECT_EQ(hidden, (std::vector<std::string>{"reply_msg", "copy_to"}));
  EXPECT_EQ(SubmitNames(html), (std::vector<std::string>{"add_condition:Добавить условие", "delete_act_2:Удалить",
                                                         "delete_act_3:Удалить", ":Сохранить"}));
}

// A stored row shorter than its entry's positions is shown with empty words
// in their place; the builder does not fail on it.
TEST(FormBuilder, ShortConditionRow) {
  const std::string html = BuildForm(MakeRule("r", "and", {{"header"}, {"from"}}, {}));
  const auto sels = Selects(html);
  ASSERT_EQ(sels.size(), 4u);
  EXPECT_EQ(sels[0].marked, "");  // no header name to mark
  EXPECT_EQ(sels[1].marked, "");  // no operator
  EXPECT_EQ(sels[2].marked, "from");
}

// The builder changes neither the rule nor the options it is given.
TEST(FormBuilder, LeavesItsArgumentsAlone) {
  const Options o = SmallOptions();
  const RuleStruct r = MakeRule("r", "and", {{"from", "=", "a"}}, {{"stop"}});
  BuildForm(r, o);
  EXPECT_EQ(r.Action->Actions, (Rows{{"stop"}}));
  EXPECT_EQ(o.Selections.Actions.size(), SmallOptions().Selections.Actions.size());
}

}  // namespace
}  // namespace orvo::rules::form
