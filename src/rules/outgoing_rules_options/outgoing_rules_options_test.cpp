/*
 * Checks the option set of outgoing rules by building it from small lists of group names and
 * addresses and reading back its tables. The first test renders the value input of a condition or
 * action through two small helpers and compares the HTML byte for byte, so attribute order,
 * escaping and line breaks all count. The second test compares the data beside the renderers: the
 * order of the selectable actions, the allowed successors, the default values and the starting
 * rows of new conditions. Each test builds its own options, so neither depends on the other having
 * run.
 */
#include "rules/outgoing_rules_options/outgoing_rules_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pagekit/elements/elements.h"

namespace orvo::rules::outgoing_rules_options {
namespace {

using Words = std::vector<std::string>;

// Renders the input of one condition with the field name "F" and null options, so condition
// renderers must work without the option set. An unknown keyword makes at() throw instead of
// passing silently.
std::string Cond(const structs::Options& o, const std::string& kw, const std::string& value) {
  const auto& f = o.Schema.Conditions.at(kw).ValFunc;
  // A condition without a renderer gives "(none)", which keeps it apart from a renderer that
  // yields empty text.
  return f ? pagekit::elements::Render(f(Context::Background(), "F", value, nullptr)) : "(none)";
}
// Calls the renderer without testing it first: each action rendered here must have one, even if it
// only produces empty text, as "reject_any" does.
std::string Act(const structs::Options& o, const std::string& kw, const std::string& value) {
  return pagekit::elements::Render(o.Schema.Actions.at(kw).ValFunc(Context::Background(), "F", value, &o));
}

// The select for the three group names used below with no option marked. The name a&"b appears
// escaped exactly once, in the attribute as well as in the label.
const std::string kGroupsNone =
    "<select class=\"form-control\" name=\"F\">\n"
    "    <option value=\"Sales\">Sales</option>\n"
    "    <option value=\"a&amp;&#34;b\">a&amp;&#34;b</option>\n"
    "    <option value=\"Sales\">Sales</option>\n"
    "</select>";

// Renders inputs with a current value that matches one, several or no choices, and then repeats
// the selects with no groups at all.
TEST(OutgoingOptions, ValueInputs) {
  // A duplicate group gives two options; names and addresses go to their own selects.
  const auto o = GetOptions({"Sales", "a&\"b", "Sales"}, {"sales@d.org"});
  // One expectation: cond picks the condition table when true and the action table when false,
  // which matters because the two are looked up separately.
  struct Case {
    bool cond;
    std::string kw, value, want;
  };
  // The value "Sales" marks both options of that name, because each row is compared with the
  // current value on its own and the search does not stop at the first hit.
  const std::string salesMarked =
      "<select class=\"form-control\" name=\"F\">\n"
      "    <option selected=\"selected\" value=\"Sales\">Sales</option>\n"
      "    <option value=\"a&amp;&#34;b\">a&amp;&#34;b</option>\n"
      "    <option selected=\"selected\" value=\"Sales\">Sales</option>\n"
      "</select>";
  // The address select has a single option although there are three group names, so an action
  // wired to the wrong list would show up here.
  const std::string addressMarked =
      "<select class=\"form-control\" name=\"F\">\n"
      "    <option selected=\"selected\" value=\"sales@d.org\">sales@d.org</option>\n"
      "</select>";
  // The four group actions split by list: reject_in_group and allow_in_group choose among names,
  // reject_groups and allow_groups among addresses. In the text cases a quote in the value must
  // come out as &#34;, or it would end the attribute early.
  const Case cases[] = {
      {true, "to", "a\"b", R"(<input class="form-control" name="F" type="text" value="a&#34;b" />)"},
      {true, "header", "", R"(<input class="form-control" name="F" type="text" value="" />)"},
      {true, "body", "x", R"(<input class="form-control" name="F" type="text" value="x" />)"},
      {true, "all", "", "(none)"},
      // The literal "group" of a new row is no group: nothing marked; exact match only.
      {true, "from_group", "group", kGroupsNone},
      {true, "to_group", "sales", kGroupsNone},
      {true, "to_group", "Sales", salesMarked},
      {false, "reject_in_group", "Sales", salesMarked},
      {false, "allow_in_group", "", kGroupsNone},
      {false, "reject_groups", "sales@d.org", addressMarked},
      {false, "allow_groups", "sales@d.org", addressMarked},
      // Examples stand as placeholders, the value stays what is stored.
      {false, "transform_from_address", "",
       R"(<input class="form-control" name="F" placeholder="@old.example.com =&gt; @new.example.com" type="text" value="" />)"},
      {false, "transform_to_address", "a => b",
       R"(<input class="form-control" name="F" placeholder="@old.example.com =&gt; @new.example.com" type="text" value="a =&gt; b" />)"},
      {false, "copy_to", "",
       R"(<input class="form-control" name="F" placeholder="user@example.com" type="text" value="" />)"},
      {false, "premoderation", "m@d.org",
       R"(<input class="form-control" name="F" placeholder="moderator@example.com" type="text" value="m@d.org" />)"},
      {false, "send_via_smart-host", "",
       R"(<input class="form-control" name="F" placeholder="[user:pass@]host[:port]" type="text" value="" />)"},
      {false, "reject_external_count", "10", R"(<input class="form-control" name="F" type="number" value="10" />)"},
      {false, "reject_internal_count", "", R"(<input class="form-control" name="F" type="number" value="" />)"},
      {false, "send_response", "Стоп <b>\n\"x\"",
       "<textarea class=\"form-control\" name=\"F\" overflow-x=\"scroll\" value=\"Стоп &lt;b&gt;\n&#34;x&#34;\" "
       "wrap=\"on\">Стоп &lt;b&gt;\n&#34;x&#34;</textarea>"},
      {false, "reject_external", "", ""},
      {false, "reject_any", "", ""},
      {false, "allow_external", "", ""},
      {false, "allow_any", "", ""},
  };
  // All cases fail on the same source line, so the keyword and value are added to the message to
  // tell which one it was.
  for (const auto& c : cases)
    EXPECT_EQ(c.cond ? Cond(o, c.kw, c.value) : Act(o, c.kw, c.value), c.want) << c.kw << " " << c.value;

  // A domain without groups: selects without options.
  const auto empty = GetOptions({}, {});
  // With no rows the select still opens and closes, with an empty line between the tags. The value
  // "x" has nothing to match and adds no option of its own.
  for (const char* kw : {"reject_groups", "reject_in_group", "allow_groups", "allow_in_group"})
    EXPECT_EQ(Act(empty, kw, "x"), "<select class=\"form-control\" name=\"F\">\n\n</select>") << kw;
  // The same holds for a condition, here with the word "group" that a new row starts with.
  EXPECT_EQ(Cond(empty, "from_group", "group"), "<select class=\"form-control\" name=\"F\">\n\n</select>");
}

// Compares the tables behind the form instead of the HTML. One group with one address is enough,
// since only the origin of the rows matters here.
TEST(OutgoingOptions, DefaultsAndSuccessors) {
  const auto o = GetOptions({"g"}, {"g@d.org"});
  // Used twice: as the order of the selectable actions and as the successor list of each action
  // outside the allow kinds. An added or moved action must therefore change in both places.
  const Words allKinds = {"transform_from_address", "transform_to_address", "copy_to", "premoderation",
                          "send_via_smart-host", "reject_external", "reject_external_count",
                          "reject_internal_count", "reject_groups", "reject_in_group", "reject_any",
                          "allow_external", "allow_groups", "allow_in_group", "allow_any", "send_response"};
  // Once an allow action has been chosen, only these four may follow. The order counts too, as
  // whole vectors are compared.
  const Words allowKinds = {"allow_external", "allow_groups", "allow_in_group", "allow_any"};
  Words selected;
  // Collects the values in the order offered; the schema map cannot supply it, because a std::map
  // sorts by keyword.
  for (const auto& s : o.Selections.Actions) selected.push_back(s.Value);
  EXPECT_EQ(selected, allKinds);
  for (const auto& [kw, a] : o.Schema.Actions) {
    // The kind is read from the prefix, so a new keyword that begins with "allow_" is expected to
    // have the short successor list.
    const bool isAllow = kw.starts_with("allow_");
    EXPECT_EQ(a.NextAllowedActions, isAllow ? allowKinds : allKinds) << kw;
    // Only real values start a row: the daily limit and the notice.
    const std::string want = kw.ends_with("_count") ? "10"
                             : kw == "send_response"
                                 ? "Ваше сообщение было изменено или заблокировано почтовым сервисом."
                                 : "";
    EXPECT_EQ(a.DefaultValue, want) << kw;
  }
  // Each item x is stored as the pair [x, x]: the address list serves reject_groups and the name
  // list serves allow_in_group.
  EXPECT_EQ(o.Schema.Actions.at("reject_groups").SelectOptions, (structs::ChoiceRows{{"g@d.org", "g@d.org"}}));
  EXPECT_EQ(o.Schema.Actions.at("allow_in_group").SelectOptions, (structs::ChoiceRows{{"g", "g"}}));

  // The starting rows as word lists. The header row has an extra word for the header name, which
  // moves its operator from position 1 to position 2, and "all" consists of the keyword alone. The
  // group rows start with "==" because "=" is not among the group operators.
  std::vector<Words> rows;
  for (const auto& s : o.Selections.Conditions) rows.push_back(s.Args);
  EXPECT_EQ(rows, (std::vector<Words>{{"to", "=", "user@example.com"},
                                      {"from", "=", "user@example.com"},
                                      {"header", "Subject", "=", "some subject"},
                                      {"body", "=", "hello"},
                                      {"from_group", "==", "group"},
                                      {"to_group", "==", "group"},
                                      {"all"}}));
}

}  // namespace
}  // namespace orvo::rules::outgoing_rules_options
