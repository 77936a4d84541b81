/*
 * Checks how untyped children are rendered, that the indentation step can be changed, and the
 * markup of the input helpers. Results are compared as whole strings, or by a distinctive part
 * where the rest is covered elsewhere.
 */
#include "pagekit/htmlbuilder/htmlbuilder.h"

#include <gtest/gtest.h>

namespace orvo::pagekit::htmlbuilder {
namespace {

// Values of an unsupported kind leave no line feed either, but they count as children, so the div
// keeps its separate end tag.
TEST(HtmlBuilder, ChildrenByKind) {
  const El a = Text("a");
  const struct {
    const char* name;
    El el;
    std::string want;
  } cases[] = {
      {"no children self-closes", Tag("br", {}), "<br />"},
      {"element child", Div({}, {a}), "<div>\na\n</div>"},
      {"pagekit element child", Div({}, {elements::Input({})}), "<div>\n    <input />\n</div>"},
      {"list of elements, absent skipped", Div({}, {std::vector<El>{a, nullptr, a}}), "<div>\na\na\n</div>"},
      {"nested Children flattened recursively", Div({}, {Children{a, Children{Children{a}}, El()}}),
       "<div>\na\na\n</div>"},
      {"values of other kinds render nothing", Div({}, {std::any(), std::any(42), std::any(std::string("s"))}),
       "<div>\n</div>"},
      {"compact", SpanLine({{"class", "x"}}, {a, Div({}, {a})}), "<span class=\"x\">a<div>\na\n</div></span>"},
      {"hidden", Hidden("action", "a\"b"), R"(<input name="action" type="hidden" value="a&#34;b" />)"},
      {"submit", Submit("Войти", "btn"), R"(<input class="btn" type="submit" value="Войти" />)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.el->Html(0), c.want) << c.name;
}

// The page is built once and rendered under both settings, which shows that the step is read by
// Html and not stored in the tree.
TEST(HtmlBuilder, TabSizeSetting) {
  const El page = Html({}, {Div({}, {Input({})})});
  EXPECT_EQ(page->Html(0), "<html>\n    <div>\n        <input />\n    </div>\n</html>");
  childrenTabSize = 2;
  // Starting at 1 with a step of 2, the tags stand at columns 1, 3 and 5.
  EXPECT_EQ(page->Html(1), " <html>\n   <div>\n     <input />\n   </div>\n </html>");
  // The setting is global to the process, so it must be put back for other tests. EXPECT_EQ does
  // not leave the function on failure, so this line is still reached.
  childrenTabSize = 4;
}

TEST(HtmlBuilder, BsInputs) {
  EXPECT_EQ(BsInput("login", "Логин", "a&b")->Html(0),
            "<div class=\"input-group mb-3\">\n"
            "    <div class=\"input-group-prepend\">\n"
            "        <span class=\"input-group-text\" id=\"basic-login\">Логин</span>\n"
            "    </div>\n"
            "    <input aria-describedby=\"basic-login\" class=\"form-control\" id=\"login\" "
            "name=\"login\" type=\"text\" value=\"a&amp;b\" />\n"
            "</div>");
  const std::string pw = BsPassword("pw", "P", "")->Html(0);
  EXPECT_NE(pw.find(R"(type="password" value="" />)"), std::string::npos) << pw;
  const std::string extra =
      BsBaseInput("n", "L", "v", "number", {{"min", "1"}, {"class", "wide"}})->Html(0);
  // "wide" has replaced the default class, and "min" appears between "id" and "name" because
  // attributes are sorted.
  EXPECT_NE(extra.find(R"(<input aria-describedby="basic-n" class="wide" id="n" min="1" name="n" type="number" value="v" />)"),
            std::string::npos)
      << extra;
}

}  // namespace
}  // namespace orvo::pagekit::htmlbuilder
