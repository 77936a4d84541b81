// Tests of the form map, PopFromMap and the console's error page.
#include "ctl_ng/tools/tools.h"

#include <gtest/gtest.h>

#include "pagekit/tk/testhtml.h"
#include "qaxlibs/journal/sink.h"
#include "testing/testctx.h"

namespace orvo::ctl_ng::tools {
namespace {

namespace el = pagekit::elements;

// "blank" and "empty" keep their key with an empty value, while "valueless" loses it. The
// "unicode" value has a no-break space before the word and an ideographic space after it, so
// trimming ASCII blanks alone would not pass.
TEST(Form2map, FirstValueTrimmedAndValuelessFieldsLeftOut) {
  const el::Params got = Form2map({
      {"blank", {"   "}},
      {"twice", {" first ", "second"}},
      {"valueless", {}},
      {"empty", {""}},
      {"ws", {"\t a b \r\n"}},
      {"unicode", {"\u00a0имя\u3000"}},
  });
  EXPECT_EQ(got, (el::Params{{"blank", ""}, {"twice", "first"}, {"empty", ""}, {"ws", "a b"}, {"unicode", "имя"}}));
  EXPECT_TRUE(Form2map({}).empty());
}

// The steps share one map and depend on their order: reading leaves both entries, each successful
// pop takes one away, and the last pop meets an empty map.
TEST(PopFromMap, TakesTheKeyOut) {
  el::Params p{{"action", "dkim"}, {"page", ""}};
  EXPECT_EQ(Param(p, "action"), "dkim");
  EXPECT_EQ(Param(p, "search"), "");
  EXPECT_EQ(p.size(), 2u);  // reading adds nothing
  auto v = PopFromMap("action", p);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "dkim");
  EXPECT_EQ(p, (el::Params{{"page", ""}}));
  // An empty value is a value.
  auto empty = PopFromMap("page", p);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_TRUE(p.empty());

  auto missing = PopFromMap("sub_action", p);
  ASSERT_FALSE(missing);
  // The error comes wrapped in its trace, so its own text is compared after UnTrace.
  EXPECT_TRUE(commerr::IsTracedError(missing.error()));
  EXPECT_EQ(commerr::UnTrace(missing.error()).Text(), "no such key: sub_action");
  EXPECT_TRUE(p.empty());
}

// Runs once with debug off and once with it on. The page has to be the same both times and must
// not show the error's text; only the journal differs, with no line in the first run and one in
// the second.
TEST(TracedServerError, ErrorPageAndJournal) {
  for (bool debug : {false, true}) {
    // A new sink for each run, so that the count of lines belongs to that run alone.
    journal::CaptureSink sink;
    const Context ctx = testing::CtxWithValues(nullptr, debug);
    const auto res = TracedServerError(ctx, commerr::New("disk on fire"));
    EXPECT_EQ(res.Title, "Ошибка");
    const std::string html = el::Render(res.Block);
    // One compact div: no line breaks inside.
    EXPECT_EQ(html.find('\n'), std::string::npos) << html;
    const auto tags = pagekit::tk::testhtml::Tags(html);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].name, "div");
    EXPECT_EQ(tags[0].attrs, (std::map<std::string, std::string>{{"class", "alert alert-danger"}, {"role", "alert"}}));
    EXPECT_TRUE(html.ends_with(">ошибка сервера</div>")) << html;
    EXPECT_EQ(html.find("disk on fire"), std::string::npos);
    EXPECT_FALSE(res.Script);
    EXPECT_FALSE(res.CSS);
    EXPECT_TRUE(res.SubMenu.empty());
    EXPECT_TRUE(res.Controls.empty());
    EXPECT_FALSE(res.BackAction);

    const auto lines = sink.Lines();
    if (!debug) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // ASSERT stops the test here, as lines[0] below would read past the end of an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, journal::kWarning);
    EXPECT_TRUE(lines[0].msg.starts_with("[DEBUG] disk on fire")) << lines[0].msg;
    EXPECT_NE(lines[0].msg.find("TRACE:"), std::string::npos) << lines[0].msg;
  }
}

}  // namespace
}  // namespace orvo::ctl_ng::tools
