// Tests of the settings-form rows renderer.
#include <regex>

#include <gtest/gtest.h>

#include "ctl_ng/tools/tools.h"
#include "pagekit/tk/testhtml.h"

namespace orvo::ctl_ng::tools {
namespace {

namespace el = pagekit::elements;
using nlohmann::json;
using pagekit::tk::testhtml::Fields;
using pagekit::tk::testhtml::Tags;
using pagekit::tk::testhtml::TagsNamed;
using Attrs = std::map<std::string, std::string>;

// Checks the settings rows by rendering them to HTML and reading tags, attributes and posted
// fields back. One renders a single row, Render joins several, and CellTexts collects the cells
// made of text alone. The tests go by kind of row, with and without a form value, and end with
// rows that must vanish.
std::string Render(const el::Els& els) {
  std::string out;
  for (const auto& e : els) out += el::Render(e) + "\n";
  return out;
}

// Expects exactly one element and prints the row if not. It uses EXPECT because ASSERT cannot
// stand in a function that returns a value.
std::string One(const json& row, const el::Params& form = {}) {
  const el::Els els = ConstructParamsWithArgs({row}, form);
  EXPECT_EQ(els.size(), 1u) << row.dump();
  return Render(els);
}

// The texts of the cells that hold text only, in order.
std::vector<std::string> CellTexts(const std::string& html) {
  // Relies on the renderer's layout, where a cell's text stands on its own line. Cells with
  // attributes or child elements do not match, while a cell with empty text yields "".
  static const std::regex td("<td>\n([^<]*)\n *</td>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), td); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Each row uses the key "Host", so the common attributes are the same throughout and a case lists
// only what its kind adds. The form key "host" shows that the lookup minds case, and "12a" that
// posted numbers are not parsed.
TEST(ParamRows, InputsTakeTheFormValueElseTheDefault) {
  const struct {
    const char* name;
    json row;
    el::Params form;
    Attrs want;  // the input's attributes
  } cases[] = {
      {"text default", json::array({1, "Host", "Адрес", "localhost"}), {},
       {{"type", "text"}, {"autocomplete", "off"}, {"value", "localhost"}}},
      {"text from form", json::array({1, "Host", "Адрес", "localhost"}), {{"Host", "db\"1"}},
       {{"type", "text"}, {"autocomplete", "off"}, {"value", "db\"1"}}},
      {"empty form value wins", json::array({1, "Host", "Адрес", "localhost"}), {{"Host", ""}},
       {{"type", "text"}, {"autocomplete", "off"}, {"value", ""}}},
      {"other keys do not count", json::array({1, "Host", "Адрес", "localhost"}), {{"host", "x"}},
       {{"type", "text"}, {"autocomplete", "off"}, {"value", "localhost"}}},
      {"password", json::array({2, "Host", "Пароль", "s3cret"}), {},
       {{"type", "password"}, {"autocomplete", "off"}, {"value", "s3cret"}}},
      {"number 0", json::array({3, "Host", "Порт", 0}), {}, {{"type", "number"}, {"value", "0"}}},
      {"number shown as posted", json::array({3, "Host", "Порт", 5432}), {{"Host", "12a"}},
       {{"type", "number"}, {"value", "12a"}}},
      {"number with min", json::array({6, "Host", "N", 20, 10}), {},
       {{"type", "number"}, {"value", "20"}, {"min", "10"}}},
      {"negative min", json::array({6, "Host", "N", -1, -5}), {{"Host", "3"}},
       {{"type", "number"}, {"value", "3"}, {"min", "-5"}}},
      {"colour", json::array({8, "Host", "Цвет", "#007bff"}), {}, {{"type", "color"}, {"value", "#007bff"}}},
  };
  for (const auto& c : cases) {
    const std::string html = One(c.row, c.form);
    const auto inputs = TagsNamed(html, "input");
    ASSERT_EQ(inputs.size(), 1u) << c.name << ":\n" << html;
    // The maps are compared whole, so an unexpected attribute, such as a "min" on a plain number,
    // fails as well as a missing one.
    Attrs want{{"class", "form-control"}, {"name", "Host"}, {"id", "Host"}};
    want.insert(c.want.begin(), c.want.end());
    EXPECT_EQ(inputs[0].attrs, want) << c.name;
    // The input's cell holds an element and is not collected, which leaves the label as the only
    // text.
    EXPECT_EQ(CellTexts(html), std::vector<std::string>{c.row[2].get<std::string>()}) << c.name;
  }
}

// A posted value wins in both directions: "on" ticks a box whose default is false, while "off",
// "ON" and an empty text clear one whose default is true.
TEST(ParamRows, CheckboxTickedByDefaultOrExactlyOn) {
  const struct {
    bool def;
    el::Params form;
    bool ticked;
  } cases[] = {
      {true, {}, true},          {false, {}, false},          {true, {{"Flag", "off"}}, false},
      {true, {{"Flag", "ON"}}, false}, {false, {{"Flag", "on"}}, true}, {true, {{"Flag", ""}}, false},
  };
  for (const auto& c : cases) {
    const std::string html = One(json::array({4, "Flag", "Флаг", c.def}), c.form);
    const auto inputs = TagsNamed(html, "input");
    // The checkbox comes with a hidden input before it, hence two inputs with the box at index 1.
    // The check has to stop the test, as that index is read next.
    ASSERT_EQ(inputs.size(), 2u) << html;
    EXPECT_EQ(inputs[1].Has("checked"), c.ticked) << html;
    EXPECT_EQ(inputs[1].At("class"), "form-control");
    // The form posts the state back as the hidden field.
    EXPECT_EQ(Fields(html), std::vector<std::string>{std::string("Flag=") + (c.ticked ? "on" : "off")});
  }
}

// Covers lines joined from the default, an empty list, and a posted text that replaces the list,
// keeping its "\r\n" and having "<" escaped.
TEST(ParamRows, TextAreaHoldsExactlyTheValue) {
  const struct {
    json def;
    el::Params form;
    std::string want;
  } cases[] = {
      {json::array({"a.ru", "b.ru"}), {}, "a.ru\nb.ru"},
      {json::array(), {}, ""},
      {json::array({"x"}), {{"Hosts", "p<q\r\nr"}}, "p&lt;q\r\nr"},
  };
  for (const auto& c : cases) {
    const std::string html = One(json::array({5, "Hosts", "Хосты", c.def}), c.form);
    const auto ta = TagsNamed(html, "textarea");
    ASSERT_EQ(ta.size(), 1u) << html;
    EXPECT_EQ(ta[0].attrs,
              (Attrs{{"class", "form-control"}, {"cols", "40"}, {"rows", "5"}, {"name", "Hosts"}, {"id", "Hosts"}}));
    // The text must touch both tags, since whitespace added by the renderer inside a textarea
    // would become part of the value.
    EXPECT_NE(html.find(">" + c.want + "</textarea>"), std::string::npos) << html;
  }
}

// Goes through the rows that do not follow the plain pattern of one input with a value: files,
// read-only text, headers and nested tables.
TEST(ParamRows, FileReadOnlyHeaderAndNested) {
  // The file chooser: no value, the name prefixed, the id bare.
  auto file = TagsNamed(One(json::array({7, "Key", "Файл"}), {{"Key", "x"}}), "input");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].attrs, (Attrs{{"class", "form-control"}, {"type", "file"}, {"name", "attachment-Key"}, {"id", "Key"}}));

  // Read-only text: escaped, no field.
  const std::string ro = One(json::array({9, "Dir", "Папка", "__R<&>__"}));
  // The read-only value is plain text too, so both the label and the value are collected, the
  // latter escaped.
  EXPECT_EQ(CellTexts(ro), (std::vector<std::string>{"Папка", "__R&lt;&amp;&gt;__"}));
  EXPECT_TRUE(Fields(ro).empty());
  // Index 0 is the label and 1 the value; a posted value replaces the default even where the row
  // offers no field.
  EXPECT_EQ(CellTexts(One(json::array({9, "Dir", "Папка", "x"}), {{"Dir", "posted"}}))[1], "posted");

  // The header: bold text, an empty second cell, nothing posted.
  const std::string header = One(json::array({98, "Раздел"}));
  EXPECT_NE(header.find("<b>Раздел</b>"), std::string::npos) << header;
  EXPECT_EQ(TagsNamed(header, "td").size(), 2u);
  // The bold title is an element within its cell, so only the empty second cell counts as text.
  EXPECT_EQ(CellTexts(header), std::vector<std::string>{""});
  EXPECT_TRUE(Fields(header).empty());

  // A nested table, filled from the same form values, nesting further.
  const json nested = json::array(
      {99, json::array({json::array({1, "A", "LA", "da"}), json::array({2, "B", "LB", "db"}),
                        json::array({99, json::array({json::array({1, "C", "LC", "dc"})})})})});
  // A is not posted and keeps "da". C lies two tables deep and still takes "pc", which proves that
  // the form is handed down through each level.
  const std::string html = One(nested, {{"B", "pb"}, {"C", "pc"}});
  EXPECT_EQ(Fields(html), (std::vector<std::string>{"A=da", "B=pb", "C=pc"}));
  const auto tables = TagsNamed(html, "table");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].attrs, (Attrs{{"class", "table"}}));
  EXPECT_EQ(TagsNamed(html, "tbody").size(), 2u);
  EXPECT_EQ(TagsNamed(html, "tr").size(), 5u);  // outer, A, B, inner 99, C
  // In document order: the empty cell of the outer 99, the labels LA and LB, the empty cell of the
  // inner 99, then LC. Cells holding inputs or tables are passed over.
  EXPECT_EQ(CellTexts(html), (std::vector<std::string>{"", "LA", "LB", "", "LC"}));
}

// The third option is marked "yes" and must stay unselected: only the mark "selected" chooses an
// option.
TEST(ParamRows, SelectChosenByMarkOrFormValue) {
  const json row = json::array({97, "Kind", "Тип",
                                json::array({json::array({"Один <1>", "one", ""}), json::array({"Два", "two", "selected"}),
                                             json::array({"Три", "three", "yes"})})});
  const struct {
    const char* name;
    el::Params form;
    std::vector<bool> chosen;
  } cases[] = {
      {"marks", {}, {false, true, false}},
      {"form value chooses the first only", {{"Kind", "one"}}, {true, false, false}},
      {"no match marks none", {{"Kind", "four"}}, {false, false, false}},
  };
  for (const auto& c : cases) {
    const std::string html = One(row, c.form);
    const auto sel = TagsNamed(html, "select");
    ASSERT_EQ(sel.size(), 1u);
    // An exact comparison, so it also pins that the select has no id, unlike the inputs.
    EXPECT_EQ(sel[0].attrs, (Attrs{{"class", "form-control"}, {"name", "Kind"}}));
    const auto options = TagsNamed(html, "option");
    ASSERT_EQ(options.size(), 3u);
    // Each option is checked, not just the chosen one, so a default mark surviving next to a
    // posted choice would fail.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(options[i].Has("selected"), c.chosen[i]) << c.name << " " << i;
    EXPECT_NE(html.find(">Один &lt;1&gt;</option>"), std::string::npos);
  }
}

// Every row here breaks one rule: an unknown code, a code that is no integer, a missing element or
// one of the wrong type. For example, code 6 fails without a minimum and with "10" as a string.
TEST(ParamRows, UnknownAndMalformedRowsAreSkipped) {
  // The one valid row, used below to show that bad neighbours do not take good rows with them.
  const json good = json::array({1, "Ok", "Годная", "v"});
  const json rows[] = {
      json::array({10, "K", "L", "v"}),
      json::array(),
      json("not a list"),
      json::array({"1", "K", "L", "v"}),
      json::array({1.5, "K", "L", "v"}),
      json::array({1, "K", "L"}),
      json::array({1, 7, "L", "v"}),
      json::array({1, "K", nullptr, "v"}),
      json::array({3, "K", "L", "12"}),
      json::array({4, "K", "L", "true"}),
      json::array({5, "K", "L", json::array({"a", 1})}),
      json::array({6, "K", "L", 20}),
      json::array({6, "K", "L", 20, "10"}),
      json::array({7, "K"}),
      json::array({9, "K", "L", 9}),
      json::array({97, "K", "L", json::array({json::array({"a", "b"})})}),
      json::array({97, "K", "L", "selected"}),
      json::array({98}),
      json::array({98, 1}),
      json::array({99, "rows"}),
  };
  // First each row goes in alone, so that a failure names the culprit.
  for (const auto& row : rows) {
    // Even when the form carries the key.
    EXPECT_TRUE(ConstructParamsWithArgs({row}, {{"K", "x"}}).empty()) << row.dump();
  }
  // Then all go in together, followed by the good row and a nested table pairing a checkbox that
  // lacks its default with the good row. Only the good row survives in both places, hence "Ok=v"
  // twice.
  orvotypes::ParamRows mixed(std::begin(rows), std::end(rows));
  mixed.push_back(good);
  mixed.push_back(json::array({99, json::array({json::array({4, "N"}), good})}));
  const std::string html = Render(ConstructParamsWithArgs(mixed, {}));
  EXPECT_EQ(Fields(html), (std::vector<std::string>{"Ok=v", "Ok=v"}));
  EXPECT_TRUE(ConstructParamsWithArgs({}, {}).empty());
}

}  // namespace
}  // namespace orvo::ctl_ng::tools
