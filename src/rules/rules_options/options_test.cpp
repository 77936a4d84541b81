/*
 * Checks the option set of incoming rules: the HTML of the value inputs, the folder choices and
 * the starting rows of new conditions. Two helpers look up a keyword in the schema, call its
 * renderer with the field name "F" and return the markup, which is compared byte for byte. The
 * last test calls the condition list directly with a fixed time, because the full option set takes
 * the current clock. That test changes the time zone of the whole process and has to put it back.
 */
#include "rules/rules_options/options.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pagekit/elements/elements.h"

namespace orvo::rules::rules_options {
namespace {

using structs::ChoiceRows;

// Renders the value input of a condition (opts null, as the form calls it)
// or of an action (with the option set).
std::string Cond(const structs::Options& o, const std::string& kw, const std::string& value) {
  // A missing renderer is reported as "(none)", so it cannot be confused with one that renders an
  // empty string.
  const auto& f = o.Schema.Conditions.at(kw).ValFunc;
  return f ? pagekit::elements::Render(f(Context::Background(), "F", value, nullptr)) : "(none)";
}
// There is no check for a missing renderer here, because the action table gives each entry one;
// those without a value render empty text.
std::string Act(const structs::Options& o, const std::string& kw, const std::string& value) {
  return pagekit::elements::Render(o.Schema.Actions.at(kw).ValFunc(Context::Background(), "F", value, &o));
}

// Folders play no part in the conditions, so an empty list is enough to build the options.
TEST(IncomingOptions, ConditionInputs) {
  const auto o = GetOptions({});
  struct Case {
    std::string kw, value, want;
  };
  // The size and spam score cases also fix the pattern and title hints. In the "from" case the
  // stored text already contains &amp; and its ampersand is escaped again to &amp;amp;, so the
  // browser decodes it back to the same text.
  const Case cases[] = {
      {"to", "", R"(<input class="form-control" name="F" type="text" value="" />)"},
      // Escaped once: the stored text comes back unchanged when posted.
      {"from", R"(a"b<c>&amp;'d)",
       R"(<input class="form-control" name="F" type="text" value="a&#34;b&lt;c&gt;&amp;amp;&#39;d" />)"},
      {"header", "тема", R"(<input class="form-control" name="F" type="text" value="тема" />)"},
      {"body", "x", R"(<input class="form-control" name="F" type="text" value="x" />)"},
      {"date", "2024-03-05", R"(<input class="form-control" name="F" type="date" value="2024-03-05" />)"},
      {"size", "1M",
       R"(<input class="form-control" name="F" pattern="[0-9]+[KMkm]?" title="формат: 1048576, 1024K или 1M" )"
       R"(type="text" value="1M" />)"},
      {"spam_score", "-5",
       R"(<input class="form-control" name="F" pattern="-?[0-9]+" title="Формат: 5 или -5" type="text" value="-5" />)"},
      {"all", "", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cond(o, c.kw, c.value), c.want) << c.kw;
}

// Covers selects, text inputs, the textarea and the actions that take no value.
TEST(IncomingOptions, ActionInputs) {
  // The choices are picked for their edge cases: a label with markup, a value with a quote and an
  // ampersand, and two labels that share the value "INBOX".
  const ChoiceRows folders = {{"Входящие", "INBOX"}, {"Списки <b>", "Lists\"&"}, {"Вторые", "INBOX"}};
  const auto o = GetOptions(folders);
  struct Case {
    std::string kw, value, want;
  };
  // For "INBOX" the first and third options are marked, for the second value only the middle one.
  // "mark_as_flagged" is given "x" to show that a leftover value is not rendered.
  const Case cases[] = {
      // Every choice equal to the current value is marked, labels and values escaped once.
      {"to_folder", "INBOX",
       "<select class=\"form-control\" name=\"F\">\n"
       "    <option selected=\"selected\" value=\"INBOX\">Входящие</option>\n"
       "    <option value=\"Lists&#34;&amp;\">Списки &lt;b&gt;</option>\n"
       "    <option selected=\"selected\" value=\"INBOX\">Вторые</option>\n"
       "</select>"},
      {"copy_to_folder", "Lists\"&",
       "<select class=\"form-control\" name=\"F\">\n"
       "    <option value=\"INBOX\">Входящие</option>\n"
       "    <option selected=\"selected\" value=\"Lists&#34;&amp;\">Списки &lt;b&gt;</option>\n"
       "    <option value=\"INBOX\">Вторые</option>\n"
       "</select>"},
      // A folder that is not among the choices marks nothing; byte for byte.
      {"to_folder", "inbox",
       "<select class=\"form-control\" name=\"F\">\n"
       "    <option value=\"INBOX\">Входящие</option>\n"
       "    <option value=\"Lists&#34;&amp;\">Списки &lt;b&gt;</option>\n"
       "    <option value=\"INBOX\">Вторые</option>\n"
       "</select>"},
      {"redirect_to", "", R"(<input class="form-control" name="F" type="text" value="" />)"},
      {"copy_to", "a@b.c", R"(<input class="form-control" name="F" type="text" value="a@b.c" />)"},
      // Content on one line, line breaks kept, escaped once.
      {"reply_msg", "Привет,\n<i>\"мир\"</i> &amp;",
       "<textarea class=\"form-control\" name=\"F\">Привет,\n&lt;i&gt;&#34;мир&#34;&lt;/i&gt; &amp;amp;</textarea>"},
      {"reply_msg", "", R"(<textarea class="form-control" name="F"></textarea>)"},
      {"mark_as_seen", "", ""},
      {"mark_as_flagged", "x", ""},
      {"reject", "", ""},
      {"stop", "", ""},
  };
  // The value is part of the message because several keywords occur more than once with different
  // values.
  for (const auto& c : cases) EXPECT_EQ(Act(o, c.kw, c.value), c.want) << c.kw << " " << c.value;

  // Without choices the select has no options, and is still a closed element.
  EXPECT_EQ(Act(GetOptions({}), "to_folder", "INBOX"), "<select class=\"form-control\" name=\"F\">\n\n</select>");
  // The rows are kept in the schema as they were passed in, unescaped and with the duplicate;
  // escaping happens only on rendering.
  EXPECT_EQ(o.Schema.Actions.at("to_folder").SelectOptions, folders);
}

// Pins down the starting rows, with a moment at which the local and the UTC date differ.
TEST(IncomingOptions, NewRowsAndTheDate) {
  // The date row holds the server's local date of the call.
  const char* oldTz = std::getenv("TZ");
  // Copied before setenv runs, since changing the environment may invalidate the pointer from
  // getenv. After that only whether the pointer was null is used.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "Europe/Moscow", 1);
  // localtime_r is not required to look at TZ itself, so the new zone has to be loaded explicitly.
  tzset();
  // 2024-02-29 21:30 UTC is already March 1st in Moscow (UTC+3).
  const auto now = std::chrono::system_clock::from_time_t(1709242200);
  // 21:30 UTC plus three hours is 00:30 on the next day, so a date taken in UTC would give
  // 2024-02-29 and fail.
  auto sel = GetSelectionsConditions(now);
  // Restored before any expectation is checked, so later tests see the original zone. A variable
  // that was not set is removed again, as unset and empty are different states.
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> values, labels;
  for (const auto& s : sel) {
    rows.push_back(s.Args);
    values.push_back(s.Value);
    labels.push_back(s.Label);
  }
  // The size and score defaults fit the input patterns of their own conditions: "100K" is digits
  // with one unit letter, "5" a whole number.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"date", "=", "2024-03-01"},
                                                         {"to", "=", "user@example.com"},
                                                         {"from", "=", "user@example.com"},
                                                         {"header", "Subject", "=", "some subject"},
                                                         {"header", "Cc", "=", "user@example.com"},
                                                         {"size", "=", "100K"},
                                                         {"spam_score", "=", "5"},
                                                         {"body", "=", "hello"},
                                                         {"all"}}));
  // "Subject" and "Cc" are menu values of their own, although both rows begin with "header".
  EXPECT_EQ(values, (std::vector<std::string>{"date", "to", "from", "Subject", "Cc", "size", "spam_score", "body",
                                              "all"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"Дата", "Кому", "От кого", "Тема", "Получатель копии", "Размер",
                                              "Количество очков спама", "Тело письма", "Все письма"}));
}

}  // namespace
}  // namespace orvo::rules::rules_options
