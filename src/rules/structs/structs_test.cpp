/*
 * Tests the option-set check, the value-type predicate and the JSON form of an input description.
 * The option-set tests start from one small valid set and damage a single spot per case, comparing
 * the full list of reported lines. The JSON tests write descriptions and read them back, then feed
 * malformed texts to the reader and expect each to be refused.
 */
#include "rules/structs/structs.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::rules::structs {
namespace {

namespace el = pagekit::elements;

// Stands in for a real renderer. Violations only asks whether a renderer is set and does not call
// it.
el::El Blank(const Context&, const std::string&, const std::string&, const Options*) { return el::Text(""); }

// A small but complete option set: a plain, a header and a keyword-alone
// condition, a final and a non-final action.
Options Fixture() {
  Options o;
  // The three numbers are KeyIdx, OpIdx and ValIdx: keyword at 0, operator at 1, value at 2.
  o.Schema.Conditions["to"] = {"to", 0, 1, 2, {{"=", "содержит"}}, "text", Blank};
  // Here the header name at position 1 picks the selection entry, which moves operator and value
  // one place to the right.
  o.Schema.Conditions["header"] = {"header", 1, 2, 3, {{"=", "содержит"}}, "text", Blank};
  // A null renderer is allowed because ValIdx is -1.
  o.Schema.Conditions["all"] = {"all", 0, -1, -1, {}, "none", nullptr};
  o.Schema.Actions["copy_to"] = {"copy_to", "text", "", {}, {"copy_to", "stop"}, Blank};
  o.Schema.Actions["stop"] = {"stop", "none", "", {}, {}, Blank};
  o.Selections.Conditions = {{"Кому", "to", {"to", "=", "a@example.org"}},
                             {"Тема", "Subject", {"header", "Subject", "=", "s"}},
                             {"Все письма", "all", {"all"}}};
  o.Selections.Actions = {{"Копия", "copy_to"}, {"Стоп", "stop"}};
  return o;
}

// The baseline for the breach cases: a line reported here would also appear in each of them.
TEST(Violations, FixtureIsClean) { EXPECT_EQ(Violations(Fixture()), std::vector<std::string>{}); }

TEST(Violations, EachBreachIsNamed) {
  struct Case {
    const char* name;
    std::function<void(Options&)> breakIt;
    std::string want;
  };
  // Every case is built to cause exactly one line. Changing KW, for instance, leaves the map key
  // alone, so the selections still find their keyword and no second breach follows.
  const Case cases[] = {
      {"condition key and KW differ", [](Options& o) { o.Schema.Conditions["to"].KW = "from"; },
       "condition key \"to\" holds KW \"from\""},
      {"action key and KW differ", [](Options& o) { o.Schema.Actions["stop"].KW = "Stop"; },
       "action key \"stop\" holds KW \"Stop\""},
      {"no condition selections", [](Options& o) { o.Selections.Conditions.clear(); }, "no condition selections"},
      {"selection row of an unknown keyword",
       [](Options& o) { o.Selections.Conditions[0].Args[0] = "To"; },
       "condition selection \"to\": \"To\" is no condition keyword"},
      {"empty selection row", [](Options& o) { o.Selections.Conditions[2].Args.clear(); },
       "condition selection \"all\": empty row"},
      {"header row too short for its value",
       [](Options& o) { o.Selections.Conditions[1].Args = {"header", "Subject", "="}; },
       "condition selection \"Subject\": row of 3 words, 4 needed"},
      {"selection value is not the word at KeyIdx",
       [](Options& o) { o.Selections.Conditions[1].Value = "header"; },
       "condition selection \"header\": its row names \"Subject\""},
      {"action selection of an unknown keyword", [](Options& o) { o.Selections.Actions[1].Value = "halt"; },
       "action selection \"halt\" is no action keyword"},
      {"next action of an unknown keyword",
       [](Options& o) { o.Schema.Actions["copy_to"].NextAllowedActions.push_back("reject"); },
       "action \"copy_to\": next action \"reject\" is no action keyword"},
      {"condition with a value but no renderer", [](Options& o) { o.Schema.Conditions["to"].ValFunc = nullptr; },
       "condition \"to\": no value renderer"},
      {"action without renderer", [](Options& o) { o.Schema.Actions["stop"].ValFunc = nullptr; },
       "action \"stop\": no value renderer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's damage out of the next.
    Options o = Fixture();
    c.breakIt(o);
    // Compares the whole list, so an extra line fails the case just as a missing one does.
    EXPECT_EQ(Violations(o), std::vector<std::string>{c.want});
  }
}

TEST(TakesValue, TheFiveValueTypes) {
  for (const char* t : {"text", "textarea", "number", "date", "password"}) EXPECT_TRUE(TakesValue(t)) << t;
  // The empty string and the capitalised "Text" show that the match is exact.
  for (const char* t : {"list", "none", "", "Text", "select"}) EXPECT_FALSE(TakesValue(t)) << t;
}

TEST(InputDesc, JsonRoundTrip) {
  // Covers what JSON must escape (quotes, backslash, newline, tab), non-ASCII text, an empty row,
  // empty words and the largest allowed index, 2147483647.
  const InputDesc cases[] = {
      {kCondKeyword, 0, {"header", "Subject", "=", "тема \"в кавычках\" <b>&"}},
      {kCondValue, 7, {"all"}},
      {kActValue, 2, {"reply_msg", "строка 1\nстрока 2\t\\"}},
      {kActKeyword, 0, {}},
      {kCondOperator, 2147483647, {"", ""}},
  };
  for (const auto& d : cases) {
    const std::string text = InputDescToJson(d);
    auto back = InputDescFromJson(text);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
    EXPECT_EQ(*back, d) << text;
  }
  // The keys stand in the order type, idx, kw.
  EXPECT_EQ(InputDescToJson({kActKeyword, 3, {"stop", ""}}), R"({"type":4,"idx":3,"kw":["stop",""]})");
}

TEST(InputDesc, ForgedTextsAreRefused) {
  // The large indexes probe narrowing: 2147483648 is one above INT_MAX, 4294967296 would become 0
  // if cut to 32 bits, and 18446744073709551615 would become -1 as a signed 64-bit number. Types 0
  // and 6 lie just outside the enum.
  const char* cases[] = {
      "",
      "not json",
      R"({"type":1,"idx":0,"kw":["to"])",  // cut off
      R"([1,0,["to"]])",
      R"("text")",
      R"(null)",
      R"({"idx":0,"kw":["to"]})",
      R"({"type":1,"kw":["to"]})",
      R"({"type":1,"idx":0})",
      R"({"type":0,"idx":0,"kw":["to"]})",
      R"({"type":6,"idx":0,"kw":["to"]})",
      R"({"type":-1,"idx":0,"kw":["to"]})",
      R"({"type":"1","idx":0,"kw":["to"]})",
      R"({"type":1.5,"idx":0,"kw":["to"]})",
      R"({"type":1,"idx":-1,"kw":["to"]})",
      R"({"type":1,"idx":2147483648,"kw":["to"]})",
      R"({"type":1,"idx":18446744073709551615,"kw":["to"]})",
      R"({"type":1,"idx":4294967296,"kw":["to"]})",
      R"({"type":1,"idx":true,"kw":["to"]})",
      R"({"type":1,"idx":0,"kw":"to"})",
      R"({"type":1,"idx":0,"kw":["to",1]})",
      R"({"type":1,"idx":0,"kw":["to",null]})",
      R"({"type":1,"idx":0,"kw":[["to"]]})",
  };
  for (const char* text : cases) EXPECT_FALSE(InputDescFromJson(text).has_value()) << text;
  // Keys in another order and unknown keys are fine.
  auto d = InputDescFromJson(R"({"kw":["stop"],"extra":1,"idx":1,"type":4})");
  ASSERT_TRUE(d.has_value());
  // The one-word action row comes back with one word: reading does not pad it.
  EXPECT_EQ(*d, (InputDesc{kActKeyword, 1, {"stop"}}));
}

}  // namespace
}  // namespace orvo::rules::structs
