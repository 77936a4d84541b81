/*
 * Runs the settings-store facade against an in-memory store registered as "formDB". Each test
 * builds its own Fixture, which points the cfg state at a temporary directory and clears the
 * current choice before any facade call. The tests then look at up to three places: the last Do
 * call recorded by the store, the choice held by cfg, and the file at cfg::CfgPath(). Comparing
 * memory with the file shows whether a save, or a refused save, left the two in step.
 */
#include "plugins/actions/settingsdb/settingsdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cfg/cfg.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::actions::settingsdb {
namespace {

// A settings store with a password field whose Do answers what the test sets.
class FormStore : public testing::memsettings::MemSettings {
 public:
  Result<orvotypes::ParamRows> GetEmptySettings(const Context&) override {
    return orvotypes::ParamRows{nlohmann::json::array({1, "Host", "Host", ""}),
                                nlohmann::json::array({2, "Pass", "Password", ""})};
  }
  // The call is recorded before an answer is picked, so a failing check still leaves its command
  // and arguments to inspect. A command not listed here succeeds with an empty any.
  Result<std::any> Do(const Context&, const std::string& cmd, const orvotypes::DoArgs& args) override {
    lastCmd = cmd;
    lastArgs = args;
    if (cmd == "check" && checkFails) return commerr::Fail("connection refused");
    // Handed back as it is, so a test can supply a value of the wrong type.
    if (cmd == "get_check_block") return answer;
    if (cmd == "get_config") return std::any(std::string("config"));
    return std::any{};
  }
  std::string lastCmd;
  orvotypes::DoArgs lastArgs;
  bool checkFails = false;
  std::any answer;
};

// cv must be declared before ctx: CtxWithValues fills it through the pointer while ctx is being
// initialised, and a later declaration would reset it afterwards.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<FormStore> store = std::make_shared<FormStore>();
  Fixture() {
    cfg::Ini ini;
    ini.DataDir = dir.path();
    cfg::SetIni(ini);
    // cfg state outlives a Fixture, so a choice saved by one test would otherwise be seen by the
    // next.
    cfg::SetSettingsDB(std::nullopt);
    auto pool = std::make_shared<types::PluginPool>();
    (void)pool->Set(ctx, "formDB", orvotypes::kSettingsDb, store);
    cv->Plugins = pool;
  }
  // A file that cannot be opened reads as an empty string, not as a failure.
  std::string CfgFile() {
    std::ifstream f(cfg::CfgPath());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST(SettingsDbFacade, NoChoiceMeansFirstRunMode) {
  Fixture f;
  auto db = GetSettingsDb(f.ctx);
  ASSERT_TRUE(db);
  // Having no choice is a success holding a null pointer, so the Result and the pointer are
  // checked separately.
  EXPECT_EQ(*db, nullptr);
  auto conf = GetConfig(f.ctx);
  ASSERT_TRUE(conf);
  EXPECT_FALSE(conf->has_value());
}

TEST(SettingsDbFacade, SaveWritesChoiceAndKeepsStoredPassword) {
  Fixture f;
  ASSERT_TRUE(SaveSettingsDb(f.ctx, "formDB", {{"Host", "db1"}, {"Pass", "s3cret"}}));
  EXPECT_EQ(cfg::GetSettingsDB()->Params.at("Pass"), "s3cret");
  // The form comes back without the password: an empty field keeps it.
  ASSERT_TRUE(SaveSettingsDb(f.ctx, "formDB", {{"Host", "db2"}, {"Pass", ""}}));
  // Reading the file back shows that the kept password was merged into what is written, not just
  // into the choice in memory.
  auto saved = cfg::ReadCfgFile(cfg::CfgPath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->SettingsDB->Params.at("Host"), "db2");
  EXPECT_EQ(saved->SettingsDB->Params.at("Pass"), "s3cret");
  ASSERT_TRUE(SaveSettingsDb(f.ctx, "formDB", {{"Host", "db2"}, {"Pass", "new"}}));
  EXPECT_EQ(cfg::GetSettingsDB()->Params.at("Pass"), "new");
}

TEST(SettingsDbFacade, UnknownPluginChangesNothing) {
  Fixture f;
  ASSERT_TRUE(SaveSettingsDb(f.ctx, "formDB", {{"Host", "db1"}}));
  std::string before = f.CfgFile();
  auto r = SaveSettingsDb(f.ctx, "nosuchDB", {{"Host", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrPluginsNoSuchPlugin()));
  // Comparing the whole text catches any change to the file, not only one to the plug-in name.
  EXPECT_EQ(f.CfgFile(), before);
  EXPECT_EQ(cfg::GetSettingsDB()->PluginName, "formDB");
}

TEST(SettingsDbFacade, AFileThatCannotBeWrittenKeepsTheFormerChoice) {
  Fixture f;
  ASSERT_TRUE(SaveSettingsDb(f.ctx, "formDB", {{"Host", "db1"}}));
  // A directory at the file's path makes the write fail.
  std::filesystem::remove(cfg::CfgPath());
  // The file had to go first, since create_directory does not replace an existing file.
  std::filesystem::create_directory(cfg::CfgPath());
  auto r = SaveSettingsDb(f.ctx, "formDB", {{"Host", "db2"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(cfg::GetSettingsDB()->Params.at("Host"), "db1");
  std::filesystem::remove(cfg::CfgPath());
}

TEST(SettingsDbFacade, CheckAndCheckBlockAndConfig) {
  Fixture f;
  // The extra "action" key is expected to reach Do along with the real fields; the facade does not
  // filter the form.
  ASSERT_TRUE(CheckSettings(f.ctx, "formDB", {{"Host", "h"}, {"action", "settingsdb_check"}}));
  EXPECT_EQ(f.store->lastCmd, "check");
  EXPECT_EQ(std::any_cast<std::string>(f.store->lastArgs.at("Host")), "h");
  EXPECT_EQ(std::any_cast<std::string>(f.store->lastArgs.at("action")), "settingsdb_check");
  f.store->checkFails = true;
  auto failed = CheckSettings(f.ctx, "formDB", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(commerr::UnTrace(failed.error()).Text(), "connection refused");

  f.store->answer = std::string("not elements");
  auto bad = GetCheckSettingsBlock(f.ctx, "formDB");
  ASSERT_FALSE(bad);
  EXPECT_EQ(commerr::UnTrace(bad.error()).Text(), "unknown result type");
  f.store->answer = pagekit::elements::Els{pagekit::elements::Text("x")};
  auto good = GetCheckSettingsBlock(f.ctx, "formDB");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 1u);

  // GetConfig asks the run's open store, not a plug-in looked up by name, so the store has to be
  // set in the context values first.
  f.cv->Settings = f.store;
  auto conf = GetConfig(f.ctx);
  ASSERT_TRUE(conf);
  EXPECT_EQ(std::any_cast<std::string>(*conf), "config");
  auto names = GetSettingsDbPluginNamesDesc(f.ctx);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
}

}  // namespace
}  // namespace orvo::plugins::actions::settingsdb
