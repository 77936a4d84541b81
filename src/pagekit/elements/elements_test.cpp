/*
 * Pins the exact markup of the element tree, white space included, by comparing rendered strings
 * with literals. Most tests are tables of an element and its wanted text, checked in one loop, so
 * a new case is one more row. The tables cover layout and null children, escaping, and the tag
 * name and attributes of the plain constructors; a small page at the end puts nesting and
 * indentation together. Any change to line feeds, padding or attribute order in the renderer shows
 * up here as a failure.
 */
#include "pagekit/elements/elements.h"

#include <gtest/gtest.h>

namespace orvo::pagekit::elements {
namespace {

// One row: el is rendered at indent and must equal want to the byte; name is printed when it does
// not.
struct Case {
  const char* name;
  El el;
  int indent;
  std::string want;
};

TEST(Elements, RendersExactHtml) {
  // One node is shared by many rows and even appears twice under one parent. That works because an
  // element keeps neither its parent nor its indent; the indent arrives as an argument of Html.
  const El text = Text("hello");
  // Two rows are easier to read with the numbers traced. In the group row, Tr at 0 gives the group
  // 4 and the group gives its cells 8; the first cell ends without a line feed, so the second
  // cell's 8 spaces of padding follow "</td>" on the same line. In the row with compact children,
  // DivLine writes its own 8 spaces but passes 0, so the inner Div starts right after the start
  // tag and its end tag sits at column 0.
  const Case cases[] = {
      {"childless tag self-closes without line feed", Input({{"type", "text"}, {"name", "q"}}), 4,
       R"(    <input name="q" type="text" />)"},
      {"img self-closes", Img({{"src", "/a.png"}}), 0, R"(<img src="/a.png" />)"},
      {"meta has separate end tag at its indent", Meta({{"charset", "utf-8"}}), 2,
       "  <meta charset=\"utf-8\">\n  </meta>"},
      {"link likewise", Link({{"rel", "stylesheet"}}), 0, "<link rel=\"stylesheet\">\n</link>"},
      {"script: start tag then end tag", ScriptRemote({{"src", "/j.js"}}), 4, R"(    <script src="/j.js"></script>)"},
      {"text child starts at column 0", Div({}, {text}), 0, "<div>\nhello\n</div>"},
      {"nested div indents tags, not text", Div({}, {Div({{"id", "x"}}, {text})}), 0,
       "<div>\n    <div id=\"x\">\nhello\n    </div>\n</div>"},
      {"compact inside non-compact", Div({}, {SpanLine({{"class", "b"}}, {text, Text("!")})}), 0,
       "<div>\n    <span class=\"b\">hello!</span>\n</div>"},
      {"compact children render at 0", DivLine({}, {Div({}, {text})}), 8, "        <div><div>\nhello\n</div></div>"},
      {"absent child contributes nothing", Ul({}, {nullptr, Li({}, {text}), nullptr}), 0,
       "<ul>\n    <li>\nhello\n    </li>\n</ul>"},
      {"all children absent", Tr({nullptr, nullptr}), 4, "    <tr>\n    </tr>"},
      {"empty group is empty", Group({}), 0, ""},
      {"group of absent children is empty", Group({nullptr}), 0, ""},
      {"group joins back to back", Group({Text("a"), nullptr, Text("b")}), 0, "ab"},
      {"group children at n+4, parent adds one line feed", Tr({Group({Td({text}), Td({})})}), 0,
       "<tr>\n        <td>\nhello\n        </td>        <td />\n</tr>"},
      {"tag with attributes and children", Tag("section", {{"a", "1"}}, {Tag("hr", {})}), 0,
       "<section a=\"1\">\n    <hr />\n</section>"},
      {"compact tag", CompactTag("b", {}, {text}), 3, "   <b>hello</b>"},
      {"empty attribute value", Input({{"disabled", ""}}), 0, R"(<input disabled="" />)"},
      {"attribute values escaped", Input({{"value", R"(a"b&c<d>'e)"}}), 0,
       R"(<input value="a&#34;b&amp;c&lt;d&gt;&#39;e" />)"},
      {"raw markup is kept", P({}, {RawHTML("<b>&nbsp;..&nbsp;</b>")}), 0, "<p>\n<b>&nbsp;..&nbsp;</b>\n</p>"},
      {"text is escaped", P({}, {Text("<b>&nbsp;</b>")}), 0, "<p>\n&lt;b&gt;&amp;nbsp;&lt;/b&gt;\n</p>"},
      {"option escapes its label", Option("a<b", "1", false), 0, R"(<option value="1">a&lt;b</option>)"},
      {"selected option", Option("x", "v\"", true), 0, R"(<option selected="selected" value="v&#34;">x</option>)"},
      {"textarea escapes its text, line feeds kept", TextArea({{"name", "t"}}, "a<b\nc"), 4,
       "    <textarea name=\"t\">a&lt;b\nc</textarea>"},
      {"button", TextButton({{"type", "submit"}}, "Go"), 0, R"(<button type="submit">Go</button>)"},
      {"title", Title("T"), 4, "    <title>T</title>"},
      {"element shared at two places", Tbody({text, text}), 0, "<tbody>\nhello\nhello\n</tbody>"},
      {"negative indent counts as none", Input({}), -3, "<input />"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.el->Html(c.indent), c.want) << c.name;
}

// Every way a text reaches the page escapes it exactly once: what the browser
// decodes from the markup is the text itself, a character reference in it included.
TEST(Elements, TextEscapedOnce) {
  // Holds the five escaped characters and also two finished character references, which must be
  // treated as ordinary text.
  const std::string text = R"(Tom & "Jerry" <i>'x'</i> &amp; &#34;)";
  // The last two words show the rule: "&amp;" becomes "&amp;amp;" and "&#34;" becomes "&amp;#34;",
  // so the browser decodes them back to what was typed. A second escape would add another "amp;",
  // a missing one would lose the reference.
  const std::string once = "Tom &amp; &#34;Jerry&#34; &lt;i&gt;&#39;x&#39;&lt;/i&gt; &amp;amp; &amp;#34;";
  // Text content is escaped when the element is built, attribute values when it is rendered; the
  // Option row takes the same string through both ways at once.
  const std::pair<El, std::string> cases[] = {
      {Text(text), once},
      {Div({}, {Text(text)}), "<div>\n" + once + "\n</div>"},
      {SpanLine({}, {Text(text), Text(text)}), "<span>" + once + once + "</span>"},
      {TextArea({}, text), "<textarea>" + once + "</textarea>"},
      {TextButton({}, text), "<button>" + once + "</button>"},
      {Title(text), "<title>" + once + "</title>"},
      {Option(text, text, false), "<option value=\"" + once + "\">" + once + "</option>"},
      {Input({{"value", text}}), "<input value=\"" + once + "\" />"},
  };
  for (const auto& [el, want] : cases) EXPECT_EQ(el->Html(0), want);
  // Markup meant as markup goes in unchanged.
  EXPECT_EQ(RawHTML(text)->Html(4), text);
}

// Guards against a constructor passing the wrong tag name, dropping its attributes or switching to
// the compact layout. Thead, Td, Head and Body take no attributes, so their rows expect a bare
// start tag.
TEST(Elements, ConstructorTagsAndAttributes) {
  const El t = Text("x");
  const Params a{{"k", "v"}};
  // The constructors take Params by value, so the same map can serve row after row unchanged.
  const std::pair<El, std::string> cases[] = {
      {Div(a, {t}), "<div k=\"v\">\nx\n</div>"},
      {Span(a, {t}), "<span k=\"v\">\nx\n</span>"},
      {Li(a, {t}), "<li k=\"v\">\nx\n</li>"},
      {Table(a, {t}), "<table k=\"v\">\nx\n</table>"},
      {Thead({t}), "<thead>\nx\n</thead>"},
      {Th(a, {t}), "<th k=\"v\">\nx\n</th>"},
      {Td({t}), "<td>\nx\n</td>"},
      {Form(a, {t}), "<form k=\"v\">\nx\n</form>"},
      {Select(a, {t}), "<select k=\"v\">\nx\n</select>"},
      {Head({t}), "<head>\nx\n</head>"},
      {Body({t}), "<body>\nx\n</body>"},
      {Html(a, {t}), "<html k=\"v\">\nx\n</html>"},
  };
  for (const auto& [el, want] : cases) EXPECT_EQ(el->Html(0), want);
}

// Each level adds 4 spaces, so the input inside div, body and html stands at column 12. The title
// is compact and stays on one line, and its non-ASCII text comes out byte for byte.
TEST(Elements, WholePage) {
  const El page = Html({{"lang", "ru"}},
                       {Head({Meta({{"charset", "utf-8"}}), Title("Вход")}),
                        Body({Div({{"class", "c"}}, {Input({{"name", "n"}})})})});
  EXPECT_EQ(page->Html(0),
            "<html lang=\"ru\">\n"
            "    <head>\n"
            "        <meta charset=\"utf-8\">\n"
            "        </meta>\n"
            "        <title>Вход</title>\n"
            "    </head>\n"
            "    <body>\n"
            "        <div class=\"c\">\n"
            "            <input name=\"n\" />\n"
            "        </div>\n"
            "    </body>\n"
            "</html>");
  // Render is the entry point that accepts a null root; calling Html directly would dereference
  // the null pointer.
  EXPECT_EQ(Render(nullptr, 4), "");
}

}  // namespace
}  // namespace orvo::pagekit::elements
