// Tests of the page widgets: inputs, selects, input groups, menu items and the paginator.
#include "pagekit/tk/tk.h"

#include <gtest/gtest.h>

#include "pagekit/tk/testhtml.h"

namespace orvo::pagekit::tk {
namespace {

using testhtml::Fields;
using testhtml::Tags;
using testhtml::TagsNamed;
using Attrs = std::map<std::string, std::string>;
namespace el = elements;

// Each case pairs an element with the complete set of attributes it should render. Tags unescapes
// the values, so the wanted ones are written as plain text, such as v&" for the hidden input.
TEST(Inputs, SmallInputs) {
  const struct {
    const char* name;
    El el;
    Attrs want;
  } cases[] = {
      {"hidden", Hidden("n", "v&\""), {{"type", "hidden"}, {"name", "n"}, {"value", "v&\""}}},
      {"submit", Submit("Go", "btn"), {{"type", "submit"}, {"class", "btn"}, {"value", "Go"}}},
      {"named submit", NamedSubmit("save", "Go", "btn"),
       {{"type", "submit"}, {"class", "btn"}, {"name", "save"}, {"value", "Go"}}},
      {"disabled submit", DisabledSubmit("Go", "btn"),
       {{"type", "submit"}, {"class", "btn"}, {"disabled", ""}, {"value", "Go"}}},
      // The question is kept as it is, quotes included, and is no script.
      {"confirmed submit", ConfirmedSubmit("Del", "btn", "Удалить 'x' и \"y\"?"),
       {{"type", "submit"}, {"class", "btn"}, {"value", "Del"}, {"data-confirm", "Удалить 'x' и \"y\"?"}}},
  };
  for (const auto& c : cases) {
    const std::string html = c.el->Html(0);
    const auto tags = Tags(html);
    // An assertion that stops the test, because the lines below index tags[0].
    ASSERT_EQ(tags.size(), 1u) << c.name << ": " << html;
    EXPECT_EQ(tags[0].name, "input") << c.name;
    // The whole maps are compared, so an attribute too many fails just as a missing one does.
    EXPECT_EQ(tags[0].attrs, c.want) << c.name;
    // Tags accepts a tag with or without the closing slash, so self-closing has to be checked on
    // the raw markup.
    EXPECT_TRUE(html.ends_with(" />")) << c.name;
    EXPECT_EQ(html.find('\n'), std::string::npos) << c.name;
  }
  // Quotes of the question reach the page only as character references.
  EXPECT_NE(ConfirmedSubmit("Del", "btn", "a'b")->Html(0).find("data-confirm=\"a&#39;b\""), std::string::npos);
}

// Runs both states through the rendered markup, then checks a name holding characters that matter
// to the script.
TEST(Inputs, CheckboxPostsOnOrOffThroughHiddenField) {
  for (bool checked : {false, true}) {
    const std::string html = Checkbox("flag", "form-control", checked)->Html(0);
    EXPECT_TRUE(html.starts_with("<span>\n")) << html;
    const auto inputs = TagsNamed(html, "input");
    ASSERT_EQ(inputs.size(), 2u);
    // The position counts as much as the content: the script reaches the hidden input as the box's
    // previous sibling, so it must come first.
    EXPECT_EQ(inputs[0].attrs, (Attrs{{"type", "hidden"}, {"name", "flag"}, {"value", checked ? "on" : "off"}}));
    const auto& box = inputs[1];
    EXPECT_EQ(box.At("type"), "checkbox");
    EXPECT_EQ(box.At("class"), "form-control");
    EXPECT_EQ(box.At("id"), "flag");
    EXPECT_EQ(box.At("aria-describedby"), "basic-flag");
    // A name on the box would make a checked one post the field twice.
    EXPECT_FALSE(box.Has("name"));
    EXPECT_EQ(box.Has("checked"), checked);
    if (checked) {
      EXPECT_EQ(box.At("checked"), "checked");
    }
    // The full script is compared, which also covers the doubled braces of the format string: they
    // must come out as single ones.
    EXPECT_EQ(box.At("onclick"),
              "(function(){var cb_el = document.getElementById('flag'); "
              "if(cb_el.checked){cb_el.previousElementSibling.value='on'} "
              "else {cb_el.previousElementSibling.value='off'}}());");
    // Fields would list the box too if it had a name, so a single entry shows that the hidden
    // input alone carries the value.
    EXPECT_EQ(Fields(html), std::vector<std::string>{std::string("flag=") + (checked ? "on" : "off")});
  }
  // A name that could end the script's string literal stays inside it.
  const auto box = TagsNamed(Checkbox("a'b\\c", "c", false)->Html(0), "input")[1];
  // At returns the attribute with its HTML references undone, so this is the script as the browser
  // would run it. The doubled backslashes are C++ escapes; the text searched for holds \x27 for
  // the quote and \x5c for the backslash.
  EXPECT_NE(box.At("onclick").find("getElementById('a\\x27b\\x5cc')"), std::string::npos) << box.At("onclick");
}

// The four rows cover an empty mark, the exact mark, a different non-empty mark and a row with
// just a label. Both select builders take the same rows and should differ in "onchange" alone.
TEST(Inputs, Selects) {
  const Rows rows = {{"A<", "a", ""}, {"B", "b", "selected"}, {"C", "c", "yes"}, {"short"}};
  for (const bool onChange : {false, true}) {
    const El sel = onChange ? BsSelectOnChange("kind", rows, "this.form.submit()") : BsSelect("kind", rows);
    const std::string html = sel->Html(0);
    const auto tags = Tags(html);
    // One select and four options.
    ASSERT_EQ(tags.size(), 5u) << html;
    Attrs want{{"class", "form-control"}, {"name", "kind"}};
    if (onChange) want["onchange"] = "this.form.submit()";
    EXPECT_EQ(tags[0].attrs, want);
    // Only the exact mark "selected" chooses; a short row is an unchosen empty option.
    const std::vector<std::pair<std::string, bool>> options{{"a", false}, {"b", true}, {"c", false}, {"", false}};
    // The options start at tags[1], after the select itself, hence the shift by one.
    for (size_t i = 0; i < options.size(); ++i) {
      EXPECT_EQ(tags[i + 1].At("value"), options[i].first);
      EXPECT_EQ(tags[i + 1].Has("selected"), options[i].second) << i;
    }
    // Tags drops the text between tags, so the escaping of the label "A<" is looked up in the raw
    // markup.
    EXPECT_NE(html.find(">A&lt;</option>"), std::string::npos) << html;
  }
  // No rows: still an end tag.
  EXPECT_TRUE(BsSelect("kind", {})->Html(0).ends_with(">\n\n</select>"));
}

// The cases list just the attributes that set one control apart from another; the common ones are
// added in the loop. BsFile's list has no "value", so rendering one would fail the comparison.
TEST(Inputs, InputGroups) {
  const struct {
    const char* name;
    El el;
    std::string control;
    Attrs want;
  } cases[] = {
      {"text", BsInput("login", "Логин", "a&b"), "input",
       {{"type", "text"}, {"value", "a&b"}}},
      {"password", BsPassword("pw", "Пароль", ""), "input", {{"type", "password"}, {"value", ""}}},
      {"number with min", BsNumberMin("n", "N", -7, 3), "input", {{"type", "number"}, {"value", "-7"}, {"min", "3"}}},
      {"file has no value", BsFile("f", "F"), "input", {{"type", "file"}}},
      {"extra attributes replace", BsBaseInput("x", "X", "given", "text", {{"value", "extra"}, {"size", "9"}}),
       "input", {{"type", "text"}, {"value", "extra"}, {"size", "9"}}},
      {"textarea defaults", BsTextarea("t", "T", "v", 0, 0), "textarea", {{"rows", "5"}, {"cols", "40"}}},
      {"textarea sizes", BsTextarea("t", "T", "v", 3, 60), "textarea", {{"rows", "3"}, {"cols", "60"}}},
  };
  for (const auto& c : cases) {
    const std::string html = c.el->Html(0);
    const auto tags = Tags(html);
    // The expected order is the outer div, the prepended div, the label's span and the control.
    ASSERT_EQ(tags.size(), 4u) << c.name << ": " << html;
    EXPECT_EQ(tags[0].name, "div");
    EXPECT_EQ(tags[0].attrs, (Attrs{{"class", "input-group mb-3"}}));
    EXPECT_EQ(tags[1].attrs, (Attrs{{"class", "input-group-prepend"}}));
    EXPECT_EQ(tags[2].name, "span");
    // The name is read back from the control, so a case need not repeat it. It then ties the parts
    // together: the span's id and the control's "aria-describedby" must both be "basic-" plus this
    // name.
    const std::string field = TagsNamed(html, c.control)[0].At("name");
    EXPECT_EQ(tags[2].attrs, (Attrs{{"class", "input-group-text"}, {"id", "basic-" + field}})) << c.name;
    EXPECT_EQ(tags[3].name, c.control) << c.name;
    Attrs want{{"class", "form-control"}, {"name", field}, {"id", field}, {"aria-describedby", "basic-" + field}};
    // Overlaid on the common attributes in the same way as BsBaseInput merges its extra ones, with
    // the case's own value winning.
    for (const auto& [k, v] : c.want) want[k] = v;
    EXPECT_EQ(tags[3].attrs, want) << c.name;
  }
  // The label is text; the textarea's value is escaped once and on the same line.
  EXPECT_NE(BsPassword("pw", "<b>Пароль</b>", "")->Html(0).find("id=\"basic-pw\">&lt;b&gt;Пароль&lt;/b&gt;</span>"),
            std::string::npos);
  // The line break belongs to the value, so it must come through unchanged, with no indentation
  // added around the text.
  EXPECT_NE(BsTextarea("t", "T", "a<b\nc", 0, 0)->Html(0).find(">a&lt;b\nc</textarea>"), std::string::npos);
}

// A rendered menu item: the form's attributes, the posted fields and the markup.
struct Posted {
  // The outermost tag of the item, expected to be the form.
  testhtml::Tag form;
  // In document order as "name=value"; a control without a name, such as the submit button, does
  // not appear.
  std::vector<std::string> fields;
  std::string html;
};

// A menu item starts with its form, so the first tag is taken as such. at(0) throws when nothing
// was rendered, where an unchecked index would be undefined behaviour.
Posted Post(const El& item) {
  const std::string html = item->Html(0);
  return {Tags(html).at(0), Fields(html), html};
}

// Each case is checked in three parts: the form's own attributes, the fields it posts, and the
// tags left after the hidden inputs. The form must have exactly the three attributes listed, so a
// stray "data-confirm" would fail.
TEST(MenuItems, FormsPostActionParamsAndControls) {
  const Menu m = NewMenu("/ctl");
  const Attrs form{{"method", "post"}, {"accept-charset", "utf-8"}, {"action", "/ctl"}};
  const Params params{{"mail_domain", "d.ru"}, {"page", "2"}};
  using Controls = std::vector<std::pair<std::string, Attrs>>;
  const Attrs submit{{"type", "submit"}, {"class", "btn"}, {"value", "Найти"}};
  const Attrs group{{"class", "input-group input-group-sm mb-3"}};
  const Attrs append{{"class", "input-group-append"}};

  // The checks after the loop pick cases by index, 3 for the button and 4 for the small input, so
  // a new case belongs at the end.
  const struct {
    const char* name;
    El item;
    std::vector<std::string> fields;
    Controls controls;  // the tags after the hidden inputs
  } cases[] = {
      {"item",
       m.Item("dkim", "DKIM", "btn", params),
       {"action=dkim", "mail_domain=d.ru", "page=2"},
       {{"input", {{"type", "submit"}, {"class", "btn"}, {"value", "DKIM"}}}}},
      {"item without params",
       m.Item("dkim", "DKIM", "btn", {}),
       {"action=dkim"},
       {{"input", {{"type", "submit"}, {"class", "btn"}, {"value", "DKIM"}}}}},
      {"disabled item",
       m.DisabledItem("a", "A", "btn", {}),
       {"action=a"},
       {{"input", {{"type", "submit"}, {"class", "btn"}, {"value", "A"}, {"disabled", ""}}}}},
      {"button",
       m.Button("a", {el::Text("A&"), el::CompactTag("sub", {}, {el::Text("<x>")})}, "btn", {{"k", "v"}}),
       {"action=a", "k=v"},
       {{"button", {{"type", "submit"}, {"class", "btn"}}}, {"sub", {}}}},
      {"small input",
       m.SmallInputItem("find", "Поиск", "search", "Найти", "btn", {}),
       {"action=find", "search="},
       {{"div", group},
        {"input", {{"class", "form-control"}, {"type", "text"}, {"placeholder", "Поиск"}, {"name", "search"}}},
        {"div", append},
        {"input", submit}}},
      {"small input with value",
       m.SmallInputValueItem("find", "Поиск", "search", "Найти", "x\"y", "btn", {}),
       {"action=find", "search=x\"y"},
       {{"div", group},
        {"input",
         {{"class", "form-control"},
          {"type", "text"},
          {"placeholder", "Поиск"},
          {"name", "search"},
          {"value", "x\"y"}}},
        {"div", append},
        {"input", submit}}},
      {"date input",
       m.DateInputValueItem("day", "date", "Найти", "2026-01-02", "btn", {}),
       {"action=day", "date=2026-01-02"},
       {{"div", group},
        {"input", {{"class", "form-control"}, {"type", "date"}, {"name", "date"}, {"value", "2026-01-02"}}},
        {"div", append},
        {"input", submit}}},
  };
  for (const auto& c : cases) {
    const Posted p = Post(c.item);
    EXPECT_EQ(p.form.name, "form") << c.name;
    EXPECT_EQ(p.form.attrs, form) << c.name;
    // The hidden action comes first, then the params, then the visible input. A text input without
    // a "value" reads as empty, which gives "search=" for the small input.
    EXPECT_EQ(p.fields, c.fields) << c.name;
    const auto tags = Tags(p.html);
    // Starts at 1 to pass over the form; the loop then skips the leading hidden inputs, already
    // covered by the fields, and what remains is compared with the case's controls.
    size_t i = 1;
    while (i < tags.size() && tags[i].name == "input" && tags[i].At("type") == "hidden") ++i;
    Controls got;
    for (; i < tags.size(); ++i) got.emplace_back(tags[i].name, tags[i].attrs);
    EXPECT_EQ(got, c.controls) << c.name << ":\n" << p.html;
  }
  // The button's label: its text escaped, its tags kept; the small input group is one line.
  EXPECT_NE(Post(cases[3].item).html.find(">A&amp;<sub>&lt;x&gt;</sub></button>"), std::string::npos);
  // No line break may stand between the text input and the div that follows it, while the div's
  // own content starts on a new line.
  EXPECT_NE(Post(cases[4].item).html.find("/><div class=\"input-group-append\">\n"), std::string::npos);
}

// The question goes in with both kinds of quote marks and must come out on the form without them.
// The checks for "onsubmit" and "onclick" make sure it is carried as data and not as an inline
// handler.
TEST(MenuItems, ConfirmedMenuItemAsksWithoutQuotes) {
  const Posted p = Post(NewMenu("/user_ctl").ConfirmedMenuItem("del", "Удалить", "btn", "Удалить 'папку' \"X\"?", {{"id", "7"}}));
  EXPECT_EQ(p.form.At("data-confirm"), "Удалить папку X?");
  EXPECT_FALSE(p.form.Has("onsubmit"));
  EXPECT_EQ(p.form.At("action"), "/user_ctl");
  EXPECT_EQ(p.fields, (std::vector<std::string>{"action=del", "id=7"}));
  EXPECT_EQ(p.html.find("onclick"), std::string::npos);
}

// Covers the group class of the two sizes and the optional label part. Tag names joined with their
// classes give one flat list, so order and structure are compared in a single step.
TEST(MenuItems, DropLists) {
  const Menu m = NewMenu("/ctl");
  const Rows rows = {{"SQLite", "sqlite", ""}, {"PostgreSQL", "pgsql", "x"}, {"short"}};
  const struct {
    const char* name;
    El item;
    std::string group;
    bool prepend;
  } cases[] = {
      {"labelled", m.DropListItem("go", "Тип", "kind", "Далее", "btn", {{"new", "true"}}, rows), "input-group mb-3",
       true},
      {"no label, no prepend", m.DropListItem("go", "", "kind", "Далее", "btn", {{"new", "true"}}, rows),
       "input-group mb-3", false},
      {"small", m.SmallDropListItem("go", "Тип", "kind", "Далее", "btn", {{"new", "true"}}, rows),
       "input-group input-group-sm mb-3", true},
  };
  for (const auto& c : cases) {
    const Posted p = Post(c.item);
    // Fields reads the "value" attribute of the select tag, which has none, so "kind=" appears
    // whichever option is chosen. The choice is checked on the options below.
    EXPECT_EQ(p.fields, (std::vector<std::string>{"action=go", "new=true", "kind="})) << c.name;
    std::vector<std::string> names;
    for (const auto& t : Tags(p.html)) names.push_back(t.name + (t.Has("class") ? "." + t.At("class") : ""));
    std::vector<std::string> want{"form", "input", "input", "div." + c.group};
    // With a label, the prepended div and its span come between the group's div and the select;
    // for the case without one they are left out of the wanted list.
    if (c.prepend) want.insert(want.end(), {"div.input-group-prepend", "span.input-group-text"});
    want.insert(want.end(), {"select.form-control", "option", "option", "option", "div.input-group-append", "input.btn"});
    EXPECT_EQ(names, want) << c.name << ":\n" << p.html;
    // Any non-empty mark chooses.
    const auto options = TagsNamed(p.html, "option");
    // The marks are "", "x" and a missing entry, so the second option alone is chosen. BsSelect
    // would not choose it, as "x" is not "selected".
    EXPECT_FALSE(options[0].Has("selected"));
    EXPECT_TRUE(options[1].Has("selected"));
    EXPECT_FALSE(options[2].Has("selected"));
    if (c.prepend) {
      EXPECT_EQ(TagsNamed(p.html, "span")[0].At("id"), "basic-kind");
    }
  }
}

// The markup is compared to the letter here, so the order of attributes, the indentation of
// children and the self-closing of childless tags count as well.
TEST(PageParts, AlertFormTableAndErrorPage) {
  const struct {
    const char* name;
    El el;
    std::string want;
  } cases[] = {
      {"alert shows its text escaped", Alert("danger", "a<b> & 'c'"),
       R"(<div class="alert alert-danger" role="alert">a&lt;b&gt; &amp; &#39;c&#39;</div>)"},
      {"post form", PostForm("/ctl", {Hidden("action", "x")}),
       "<form accept-charset=\"utf-8\" action=\"/ctl\" enctype=\"application/x-www-form-urlencoded\" "
       "method=\"post\">\n    <input name=\"action\" type=\"hidden\" value=\"x\" />\n</form>"},
      // The posting attributes are the form's own: extra ones cannot turn it into a GET elsewhere.
      {"extra attributes added, not replacing", PostForm("/u", {}, {{"id", "f"}, {"method", "get"}, {"action", "/x"}}),
       R"(<form accept-charset="utf-8" action="/u" enctype="application/x-www-form-urlencoded" id="f" method="post" />)"},
      {"centred table", el::Table(CentredTable(), {}),
       R"(<table class="table w-auto" style="margin-left: auto; margin-right: auto;" />)"},
      {"centred table, wider", el::Table(CentredTable("min-width: 400px;"), {}),
       R"(<table class="table w-auto" style="margin-left: auto; margin-right: auto; min-width: 400px;" />)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.el->Html(0), c.want) << c.name;
  // The text in the block is fixed and takes nothing from the failure that led to it.
  const Result err = ServerError();
  EXPECT_EQ(err.Title, "Ошибка");
  EXPECT_EQ(err.Block->Html(0), R"(<div class="alert alert-danger" role="alert">ошибка сервера</div>)");
  // The params are a temporary, and the reference returned by Param points into it. That holds
  // until the end of this statement, so the result is compared at once and not stored.
  EXPECT_EQ(Param({{"a", "1"}}, "a"), "1");
  EXPECT_EQ(Param({{"a", "1"}}, "b"), "");
}

// The cases walk current through the middle, both ends and beyond them, then shrink total below
// the window's five pages and down to 0. The calls column differs from the shown order when page
// total lies outside the window, because it is requested before the window's pages.
TEST(Paginator, WindowAndEnds) {
  const struct {
    int64_t total, current;
    std::string want;   // the children: page numbers, * for the current page, .. for the dots
    std::string calls;  // the pages item was asked for, in order
  } cases[] = {
      {10, 5, "1 .. 3 4 5* 6 7 .. 10", "1 10 3 4 5 6 7"},
      {10, 1, "1* 2 3 4 5 .. 10", "10 1 2 3 4 5"},
      {10, 10, "1 .. 6 7 8 9 10*", "1 6 7 8 9 10"},
      {10, 9, "1 .. 6 7 8 9* 10", "1 6 7 8 9 10"},
      {5, 3, "1 2 3* 4 5", "1 2 3 4 5"},
      {3, 2, "1 2* 3", "1 2 3"},
      {1, 1, "1*", "1"},
      {0, 1, "1 ..", "1"},
      {0, 3, "1 ..", "1"},
      {10, 15, "1 .. 6 7 8 9 10", "1 6 7 8 9 10"},
      {10, 0, "1 2 3 4 5 .. 10", "10 1 2 3 4 5"},
  };
  for (const auto& c : cases) {
    std::string calls;
    const El div = Paginator(c.total, c.current, [&](int64_t page, const std::string& cls) {
      // Records the order in which pages are requested, independent of where their buttons end up.
      calls += (calls.empty() ? "" : " ") + std::to_string(page);
      EXPECT_TRUE(cls == "btn btn-secondary btn-lg btn-block" || cls == "btn btn-outline-secondary btn-lg btn-block");
      // The brackets stand for a button, and the star shows that the current page's class was
      // passed in.
      return elements::Text("[" + std::to_string(page) + (cls == "btn btn-secondary btn-lg btn-block" ? "*" : "") + "]");
    });
    const std::string html = div->Html(0);
    EXPECT_EQ(Tags(html).at(0).attrs, (Attrs{{"class", "btn-group btn-lg btn-block px-0 d-flex justify-content-center"}}));
    std::string got;
    // Starts after the line of the div's start tag and takes one child per line. The end tag has
    // no line break after it, so the search for one fails there and ends the loop.
    for (size_t p = html.find('\n') + 1; p < html.size();) {
      const size_t e = html.find('\n', p);
      if (e == std::string::npos) break;
      std::string line = html.substr(p, e - p);
      // The dots are shortened to ".."; from a page such as "[5*]" the first and last characters
      // are cut, leaving "5*". This needs text children written without indentation.
      line = line == "&nbsp;..&nbsp;" ? ".." : line.substr(1, line.size() - 2);
      got += (got.empty() ? "" : " ") + line;
      p = e + 1;
    }
    EXPECT_EQ(got, c.want) << c.total << "/" << c.current;
    EXPECT_EQ(calls, c.calls) << c.total << "/" << c.current;
  }
}

}  // namespace
}  // namespace orvo::pagekit::tk
