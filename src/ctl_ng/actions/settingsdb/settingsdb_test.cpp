// Tests of the settings-database pages over a registry of two form-only settings stores.
#include "ctl_ng/actions/settingsdb/settingsdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cfg/cfg.h"
#include "plugins/actions/settingsdb/settingsdb.h"
#include "ctl_ng/actions/actions.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "pagekit/tk/testhtml.h"
#include "types/plugin_pool.h"

namespace orvo::ctl_ng::actions::settingsdb {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

// A settings store with two form rows whose check fails while told to.
class FormStore : public testing::memsettings::MemSettings {
 public:
  FormStore(std::string name, std::string desc) : name_(std::move(name)), desc_(std::move(desc)) {}
  Result<std::string> GetName(const Context&) override { return name_; }
  Result<std::string> GetDesc(const Context&) override { return desc_; }
  // The last item of a row is the value the form starts with. It differs from the one in
  // GetSettings, so a test can tell from the page which of the two methods supplied the rows.
  Result<orvotypes::ParamRows> GetEmptySettings(const Context&) override {
    return orvotypes::ParamRows{nlohmann::json::array({1, "Host", "Host", "default-host"}),
                                nlohmann::json::array({2, "Pass", "Password", ""})};
  }
  Result<orvotypes::ParamRows> GetSettings(const Context&, const std::string&) override {
    return orvotypes::ParamRows{nlohmann::json::array({1, "Host", "Host", "db.in.use"})};
  }
  // "check" is counted before it may fail, so checks holds the number of attempts, not of
  // successes. "get_check_block" returns rows that Edit appends to the form, and other commands
  // succeed with an empty value.
  Result<std::any> Do(const Context&, const std::string& cmd, const orvotypes::DoArgs&) override {
    if (cmd == "check") {
      ++checks;
      if (checkFails) return commerr::Fail("connection refused <db>");
      return std::any{};
    }
    if (cmd == "get_check_block") return std::any(el::Els{el::Tr({el::Td({el::Text("CHECK-ROW")})})});
    return std::any{};
  }
  // The title repeats the action and the parameter "x", which shows what Ctl passed through. The
  // action "text" returns a plain string to exercise Ctl's test of the result type.
  Result<std::any> Web(const Context&, const std::string&, const std::string& action,
                       const orvotypes::FormParams& p) override {
    if (action == "text") return std::any(std::string("not a page"));
    tk::Result r;
    r.Title = "own page " + action + " " + (p.count("x") ? p.at("x") : "");
    r.Block = el::Text("OWN-BLOCK");
    return std::any(r);
  }
  bool WebExists(const Context&) override { return webExists; }

  // Tests read the counter and set the two flags directly. By default checks pass and the store
  // has no page of its own.
  int checks = 0;
  bool checkFails = false;
  bool webExists = false;

 private:
  std::string name_, desc_;
};

// A fresh data directory, context and plug-in pool for each test. The member order matters: ctx's
// initialiser fills cv through the pointer, so cv must be declared, and thus constructed, before
// it. The directory comes first and is therefore destroyed last.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<FormStore> a = std::make_shared<FormStore>("aDB", "Store <A>");
  std::shared_ptr<FormStore> b = std::make_shared<FormStore>("bDB", "Store B");
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  structs::Session rec;
  // bDB is registered in either case and aDB only when both is true, which gives the case of a
  // single plug-in. No database is open until Open is called.
  explicit Fixture(bool both = true) {
    cfg::Ini ini;
    ini.DataDir = dir.path();
    cfg::SetIni(ini);
    // The configuration is reached through free functions and outlives a fixture, so a choice
    // saved by an earlier test is cleared here.
    cfg::SetSettingsDB(std::nullopt);
    (void)pool->Set(ctx, "bDB", orvotypes::kSettingsDb, b);
    if (both) (void)pool->Set(ctx, "aDB", orvotypes::kSettingsDb, a);
    cv->Plugins = pool;
    // Save's restart request is observed through this signal.
    cv->Restart = std::make_shared<orvotypes::RestartSignal>();
  }
  void Open(std::shared_ptr<FormStore> s) { cv->Settings = s; }
  // Reads the configuration file as text, so tests can compare it before and after a save. A file
  // that cannot be opened gives an empty string.
  std::string CfgFile() {
    std::ifstream f(cfg::CfgPath());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// Renders the block alone. The title, controls, style and back action are separate members of the
// result and are tested on their own.
std::string Html(const tk::Result& r) { return el::Render(r.Block); }
std::string Controls(const tk::Result& r) {
  std::string out;
  for (const auto& c : r.Controls) out += el::Render(c);
  return out;
}
bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

TEST(SettingsDbPages, TypeChoiceWithoutADatabase) {
  Fixture f;
  // With no database open, Page hands over to SelectType, so both must give the same page.
  for (auto page : {Page, SelectType}) {
    tk::Result r = page(f.ctx, f.rec, {});
    EXPECT_EQ(r.Title, "Выбор типа БД параметров");
    const std::string h = Html(r);
    // Sorted by name: aDB first and preselected.
    ASSERT_TRUE(Has(h, "Store &lt;A&gt;")) << h;
    EXPECT_LT(h.find("value=\"aDB\""), h.find("value=\"bDB\""));
    // Cuts out the text from the first option tag to its end, so "selected" is looked for in the
    // first option only.
    EXPECT_TRUE(Has(h.substr(h.find("<option"), h.find("</option>") - h.find("<option")), "selected"));
    EXPECT_TRUE(Has(h, "name=\"settingsdb_type\"") && Has(h, "value=\"edit_settingsdb\"") && Has(h, "Далее"));
    // The choice posts new=true, which makes Edit offer an empty form for the chosen type even
    // while another database is open.
    EXPECT_TRUE(Has(h, "name=\"new\"") && Has(h, "value=\"true\""));
  }
}

TEST(SettingsDbPages, OverviewOfTheOpenDatabase) {
  Fixture f;
  f.Open(f.a);
  tk::Result r = Page(f.ctx, f.rec, {});
  EXPECT_EQ(r.Title, "БД параметров");
  EXPECT_TRUE(Has(Html(r), "Изменить параметры  <sub>(Store &lt;A&gt;)</sub>")) << Html(r);
  // The link to the store's own page depends on WebExists, which is false at first and is switched
  // on below.
  EXPECT_FALSE(Has(Html(r), "settingsdb_ctl"));
  f.a->webExists = true;
  r = Page(f.ctx, f.rec, {});
  EXPECT_TRUE(Has(Html(r), "settingsdb_ctl") && Has(Html(r), "Панель управления") && Has(Html(r), "value=\"aDB\""));
}

TEST(SettingsDbPages, FormOfANewOrTheCurrentDatabase) {
  // Each entry in fields is a whole "name=value" pair that the form must contain. The texts must
  // occur somewhere in the HTML and the absent strings must not, which shows that the values of
  // the other branch did not leak in. changeType tells whether the button for another type is
  // expected.
  struct Case {
    const char* name;
    bool open, both;
    Params params;
    std::string title;
    std::vector<std::string> fields, texts, absent;
    bool changeType;
  } cases[] = {
      {"first run without new", false, true, {{"settingsdb_type", "bDB"}}, "Настройка новой БД параметров",
       {"Host=default-host", "plugin_name=bDB", "settingsdb_type=bDB", "new="}, {"Store B", "CHECK-ROW"},
       {"db.in.use"}, false},
      {"posted values stay", false, true, {{"settingsdb_type", "aDB"}, {"new", "true"}, {"Host", ""}},
       "Настройка новой БД параметров", {"Host=", "new=true", "plugin_name=aDB"}, {}, {"default-host"}, false},
      {"current", true, true, {}, "Настройка текущей БД параметров", {"Host=db.in.use", "plugin_name=aDB"},
       {"Store &lt;A&gt;"}, {"default-host"}, true},
      {"current, one plug-in", true, false, {}, "Настройка текущей БД параметров", {"Host=db.in.use"}, {}, {},
       false},
      {"new while open", true, true, {{"new", "true"}, {"settingsdb_type", "bDB"}}, "Настройка новой БД параметров",
       {"Host=default-host", "plugin_name=bDB"}, {}, {"db.in.use"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.both);
    // With a single plug-in only bDB is registered, so the open store has to be b for its name to
    // be found in the pool.
    if (c.open) f.Open(c.both ? f.a : f.b);
    tk::Result r = Edit(f.ctx, f.rec, c.params);
    EXPECT_EQ(r.Title, c.title);
    const std::string h = Html(r);
    const auto fields = tk::testhtml::Fields(h);
    for (const auto& want : c.fields)
      EXPECT_NE(std::find(fields.begin(), fields.end(), want), fields.end()) << want << "\n" << h;
    EXPECT_NE(std::find(fields.begin(), fields.end(), "action=save_settingsdb"), fields.end());
    for (const auto& t : c.texts) EXPECT_TRUE(Has(h, t)) << t;
    for (const auto& t : c.absent) EXPECT_FALSE(Has(h, t)) << t;
    auto forms = tk::testhtml::TagsNamed(h, "form");
    // An ASSERT, since the lines below index the first form.
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].At("id"), "form");
    EXPECT_EQ(forms[0].At("action"), "/ctl");
    // The save button must carry the restart warning. One input with both the label and the
    // confirmation text is enough, so the results are combined with or.
    bool confirmed = false;
    for (const auto& in : tk::testhtml::TagsNamed(h, "input"))
      confirmed |= in.At("value") == "Сохранить параметры" && in.At("data-confirm") == "Сервер будет перезапущен";
    EXPECT_TRUE(confirmed) << h;
    ASSERT_TRUE(r.BackAction);
    EXPECT_EQ(r.BackAction->Action, "settingsdb");
    // The button is a side control and not part of the block, hence the separate rendering.
    EXPECT_EQ(Has(Controls(r), "Сменить тип БД параметров"), c.changeType);
    ASSERT_TRUE(r.CSS);
    EXPECT_TRUE(Has(el::Render(r.CSS), "min-width: 40ch"));
  }
}

TEST(SettingsDbPages, UnknownOrMissingTypeIsTheErrorPage) {
  Fixture f;
  // Both an empty type and an unregistered one fail at the description lookup in Edit, before a
  // form is built.
  for (const char* type : {"", "nosuchDB"}) {
    tk::Result r = Edit(f.ctx, f.rec, {{"settingsdb_type", type}, {"new", "true"}});
    EXPECT_EQ(r.Title, "Ошибка") << type;
  }
}

TEST(SettingsDbPages, CheckShowsTheOutcomeAboveTheTypedForm) {
  Fixture f;
  f.a->checkFails = true;
  // No database is open, so Edit takes the branch for a new one although "new" is not posted. The
  // typed Host must survive the failed check.
  tk::Result r = CheckSettings(f.ctx, f.rec, {{"plugin_name", "aDB"}, {"settingsdb_type", "aDB"}, {"Host", "typed"}});
  std::string h = Html(r);
  // The store's own text, escaped, without the trace.
  EXPECT_TRUE(Has(h, "alert-danger") && Has(h, "connection refused &lt;db&gt;")) << h;
  // A trace would name the source file, so its absence shows that only the plain error text
  // reached the page.
  EXPECT_FALSE(Has(h, "settingsdb.cpp"));
  EXPECT_TRUE(Has(h, "typed"));

  f.a->checkFails = false;
  // An empty err_msg counts as no message, so the success text is shown.
  h = Html(CheckSettings(f.ctx, f.rec, {{"plugin_name", "aDB"}, {"settingsdb_type", "aDB"}, {"err_msg", ""}}));
  EXPECT_TRUE(Has(h, "alert-success") && Has(h, "Проверка пройдена")) << h;

  // The check goes by plugin_name, while the form is built from settingsdb_type. An unknown
  // plug-in therefore fails the check, yet the form for aDB still appears with the error above it.
  h = Html(CheckSettings(f.ctx, f.rec, {{"plugin_name", "nosuchDB"}, {"settingsdb_type", "aDB"}}));
  EXPECT_TRUE(Has(h, "alert-danger") && Has(h, "plugin not found")) << h;

  // When both messages are present, the error wins.
  h = Html(Edit(f.ctx, f.rec, {{"settingsdb_type", "aDB"}, {"ok_msg", "fine"}, {"err_msg", "bad"}}));
  EXPECT_TRUE(Has(h, "bad") && !Has(h, "fine"));
}

TEST(SettingsDbPages, SaveStoresTheCheckedChoiceAndRestarts) {
  Fixture f;
  tk::Result r = Save(f.ctx, f.rec,
                      {{"plugin_name", "bDB"}, {"new", "true"}, {"settingsdb_type", "bDB"}, {"Host", "h1"}});
  EXPECT_TRUE(Has(Html(r), "БД параметров настроена")) << Html(r);
  // The store is tried exactly once per save.
  EXPECT_EQ(f.b->checks, 1);
  auto db = cfg::GetSettingsDB();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->PluginName, "bDB");
  // plugin_name is missing here because Save removes it from the parameters. The other posted
  // values, "new" and settingsdb_type included, are stored as they came.
  EXPECT_EQ(db->Params, (std::map<std::string, std::string>{{"new", "true"}, {"settingsdb_type", "bDB"}, {"Host", "h1"}}));
  EXPECT_TRUE(Has(f.CfgFile(), "h1"));
  // Allows up to five seconds for the restart request to arrive.
  EXPECT_TRUE(f.cv->Restart->WaitFor(std::chrono::seconds(5)));
}

TEST(SettingsDbPages, RefusedSavesChangeNothing) {
  // The title tells the ways of refusal apart: the first two cases end on the error page, and the
  // failed check returns to the form. That form is titled as new because no database is open.
  struct Case {
    const char* name;
    Params params;
    bool checkFails;
    std::string want;
  } cases[] = {
      {"no plugin_name", {{"Host", "h"}}, false, "Ошибка"},
      {"unknown plug-in", {{"plugin_name", "nosuchDB"}}, false, "Ошибка"},
      {"check fails", {{"plugin_name", "bDB"}, {"settingsdb_type", "bDB"}, {"Host", "h"}}, true,
       "Настройка новой БД параметров"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Stores a former choice first, so that there is something a refused save could overwrite.
    ASSERT_TRUE(orvo::plugins::actions::settingsdb::SaveSettingsDb(f.ctx, "aDB", {{"Host", "old"}}));
    const std::string before = f.CfgFile();
    f.b->checkFails = c.checkFails;
    tk::Result r = Save(f.ctx, f.rec, c.params);
    EXPECT_EQ(r.Title, c.want);
    if (c.checkFails) { EXPECT_TRUE(Has(Html(r), "connection refused")) << Html(r); }
    EXPECT_EQ(f.CfgFile(), before);
    EXPECT_EQ(cfg::GetSettingsDB()->PluginName, "aDB");
    // This wait has to run its full time to show that no restart was requested, so the three cases
    // take about 4.5 seconds together.
    EXPECT_FALSE(f.cv->Restart->WaitFor(std::chrono::milliseconds(1500)));
  }
}

TEST(SettingsDbPages, ThePlugInsOwnPage) {
  Fixture f;
  f.Open(f.a);
  // The posted PluginName matches no store and the page still comes from the open one. "main 1" in
  // the title shows that sub_action and x arrived.
  tk::Result r = Ctl(f.ctx, f.rec, {{"sub_action", "main"}, {"PluginName", "whatever"}, {"x", "1"}});
  EXPECT_EQ(r.Title, "own page main 1");
  EXPECT_TRUE(Has(Html(r), "OWN-BLOCK"));
  // In turn: sub_action is missing, PluginName is missing, and the store returns a string instead
  // of a page.
  struct Case {
    Params params;
  } refused[] = {{{{"PluginName", "aDB"}}}, {{{"sub_action", "main"}}}, {{{"sub_action", "text"}, {"PluginName", "aDB"}}}};
  for (const auto& c : refused) EXPECT_EQ(Ctl(f.ctx, f.rec, c.params).Title, "Ошибка");
}

TEST(Registries, NamesAreExactAndPerConsole) {
  Fixture f;
  structs::Session rec;
  // A successful call also takes the session's domain from mail_domain.
  auto r = Do(f.ctx, rec, "settingsdb_type", {{"mail_domain", "d.org"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(rec.Domain, "d.org");
  rec.Domain = "kept";
  // Names are matched exactly, so a difference in case or a trailing space is an unknown action. A
  // refused call must leave the session's domain as it was.
  for (const char* name : {"SettingsDB", "settingsdb ", "no_such"}) {
    auto bad = Do(f.ctx, rec, name, {{"mail_domain", "x"}});
    ASSERT_FALSE(bad) << name;
    EXPECT_TRUE(commerr::Is(bad.error(), ErrNoSuchAction()));
    EXPECT_EQ(rec.Domain, "kept");
  }
  // An admin page is not a user page.
  EXPECT_FALSE(UserDo(f.ctx, rec, "settingsdb", {}));
  // A valid action without mail_domain clears the domain, unlike the refused calls above.
  ASSERT_TRUE(Do(f.ctx, rec, "main", {}));
  EXPECT_EQ(rec.Domain, "");
  EXPECT_TRUE(UserDo(f.ctx, rec, "main", {}));
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::settingsdb
