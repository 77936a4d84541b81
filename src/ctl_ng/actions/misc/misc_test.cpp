// Tests of the tools page over a registry of stand-in miscellaneous plug-ins.
#include "ctl_ng/actions/misc/misc.h"

#include <gtest/gtest.h>

#include "pagekit/tk/testhtml.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "testing/fakes/fakes.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::ctl_ng::actions::misc {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace th = pagekit::tk::testhtml;

// Checks the tools page with a fake plug-in that records what it was called with and can be told
// to misbehave. Fixture puts a plug-in pool into the context, Add registers tools in it, and the
// pages find them there through the real facade. The tests go from an empty pool to listed rows
// and then to a tool's own page, reading the result as rendered text. The probe is used as a
// description and must come out escaped.
constexpr char kProbe[] = "<img src=x onerror=alert(1)>";

// A miscellaneous plug-in whose own pages echo what they were given.
class Tool : public testing::FakePluginBase, public orvotypes::MiscPlugin {
 public:
  // web decides whether the tool claims to have pages, and so whether its row gets the panel
  // button.
  Tool(std::string name, std::string desc, bool web) : FakePluginBase(std::move(name), orvotypes::kMisc, std::move(desc)), web_(web) {}
  Result<std::string> GetDesc(const Context& ctx) override {
    // Only the description fails; the name stays readable, so the list fails at exactly that step.
    if (descFails) return commerr::Fail("no description");
    return FakePluginBase::GetDesc(ctx);
  }
  Result<std::any> Web(const Context&, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& p) override {
    // Recorded before any of the failing branches, so the values are there whatever action was
    // asked for.
    seen = p;
    seenId = id;
    if (action == "fail") return commerr::Fail("tool failed");
    // A successful call with the wrong type inside, for the cast check in Ctl.
    if (action == "text") return std::any(std::string("not a page"));
    tk::Result r;
    r.Title = "tool " + action;
    r.Block = el::Text("TOOL-BLOCK");
    // Lets the test see that framing turns the plug-in's back action into a control.
    r.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"misc", {}});
    return std::any(r);
  }
  bool WebExists(const Context&) override { return web_; }

  bool descFails = false;
  orvotypes::FormParams seen;
  // Starts as a value no call passes, so an empty id in the test proves that Web was really called
  // with one.
  std::string seenId = "unset";

 private:
  bool web_;
};

struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  structs::Session rec;
  // The pool is shared with the context, so tools added later are visible to the pages.
  Fixture() { cv->Plugins = pool; }
  // Returns the tool so that a test can set its failure flag or read what it saw after
  // registration.
  std::shared_ptr<Tool> Add(const std::string& name, const std::string& desc, bool web) {
    auto t = std::make_shared<Tool>(name, desc, web);
    EXPECT_TRUE(pool->Set(ctx, name, orvotypes::kMisc, t));
    return t;
  }
};

std::string Html(const tk::Result& r) { return el::Render(r.Block); }
bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }
// Title and text together identify the error page.
bool IsErrorPage(const tk::Result& r) { return r.Title == "Ошибка" && Has(Html(r), "ошибка сервера"); }

TEST(ToolsPage, NoPluginGivesTheNotice) {
  Fixture f;
  // Edit must behave as ListPage does, even with a "plugin_name" posted.
  for (auto page : {ListPage, Edit}) {
    tk::Result r = page(f.ctx, f.rec, {{"plugin_name", "x"}});
    EXPECT_EQ(r.Title, "Инструменты");
    EXPECT_TRUE(Has(Html(r), "alert alert-secondary") && Has(Html(r), "Нет установленных модулей инструментов"));
    EXPECT_TRUE(r.Controls.empty());
    EXPECT_FALSE(r.BackAction);
  }
}

// One row a plug-in; only a plug-in with pages of its own gets the panel
// button; descriptions are escaped inside the bold label.
TEST(ToolsPage, RowsOfThePlugins) {
  Fixture f;
  f.Add("plain", std::string("Plain ") + kProbe, false);
  // The counts below rest on this pair: two tools, of which one has pages.
  f.Add("panel", "With panel", true);
  for (auto page : {ListPage, Edit}) {
    const std::string h = Html(page(f.ctx, f.rec, {}));
    EXPECT_FALSE(Has(h, "<img")) << h;
    EXPECT_TRUE(Has(h, "<b>Plain &lt;img src=x onerror=alert(1)&gt;</b>")) << h;
    EXPECT_TRUE(Has(h, "<b>With panel</b>"));
    EXPECT_TRUE(Has(h, "class=\"table w-auto\""));
    // Form fields as "name=value" strings, so that hidden values can be counted without depending
    // on the markup around them.
    std::vector<std::string> fields = th::Fields(h);
    auto count = [&](const std::string& fv) { return std::count(fields.begin(), fields.end(), fv); };
    // One description button for each of the two tools.
    EXPECT_EQ(count("action=edit_misc"), 2);
    EXPECT_EQ(count("plugin_name=plain"), 1);
    EXPECT_EQ(count("plugin_name=panel"), 1);
    // One panel button in all, and the next lines tie it to "panel" and its "main" page.
    EXPECT_EQ(count("action=misc_ctl"), 1);
    EXPECT_EQ(count("PluginName=panel"), 1);
    EXPECT_EQ(count("sub_action=main"), 1);
    EXPECT_EQ(count("PluginName=plain"), 0);
  }
}

TEST(ToolsPage, FailingDescriptionGivesTheErrorPage) {
  Fixture f;
  // Add returns the registered object itself, so the flag takes effect on the tool in the pool.
  f.Add("a", "A", false)->descFails = true;
  EXPECT_TRUE(IsErrorPage(ListPage(f.ctx, f.rec, {})));
}

TEST(ToolsPage, OwnPages) {
  Fixture f;
  auto t = f.Add("panel", "With panel", true);
  // "x" is an extra field that should reach the plug-in untouched.
  tk::Result r = Ctl(f.ctx, f.rec, {{"sub_action", "main"}, {"PluginName", "panel"}, {"x", "1"}});
  EXPECT_EQ(r.Title, "tool main");
  EXPECT_TRUE(Has(Html(r), "TOOL-BLOCK") && Has(Html(r), "tool main"));
  // The back action became the "Назад" control.
  ASSERT_FALSE(r.Controls.empty());
  EXPECT_TRUE(Has(el::Render(r.Controls.back()), "Назад"));
  // "sub_action" is gone because Ctl took it out, while "PluginName" is still passed along.
  EXPECT_EQ(t->seen, (orvotypes::FormParams{{"PluginName", "panel"}, {"x", "1"}}));
  EXPECT_EQ(t->seenId, "");

  // Each row breaks one step of Ctl: reading the action, finding the plug-in, the plug-in's own
  // run, or the type of its result.
  struct Case {
    const char* name;
    Params params;
  } cases[] = {
      {"no sub_action", {{"PluginName", "panel"}}},
      {"unknown plug-in", {{"sub_action", "main"}, {"PluginName", "nothere"}}},
      {"no plug-in name", {{"sub_action", "main"}}},
      {"the plug-in fails", {{"sub_action", "fail"}, {"PluginName", "panel"}}},
      {"not a page", {{"sub_action", "text"}, {"PluginName", "panel"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsErrorPage(Ctl(f.ctx, f.rec, c.params)));
  }
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::misc
