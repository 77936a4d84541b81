// Test helpers of the console's login: the INI administrator password for a test, and a settings database with a
// JSON-file user database of one mail user.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cfg/defaults/defaults.h"
#include "cfg/ini.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "web/server.h"

namespace orvo::ctl_ng::views::testenv {

inline constexpr const char* kClient = "10.1.2.3";
inline constexpr const char* kAdminPassword = "s3cret";

// The INI administrator password for the test's lifetime.
struct IniPassword {
  explicit IniPassword(std::string pw) {
    cfg::Ini ini = saved;
    ini.AdminPassword = std::move(pw);
    cfg::SetIni(ini);
  }
  ~IniPassword() { cfg::SetIni(saved); }
  cfg::Ini saved = cfg::GetIni();
};

// A settings database with the defaults and a JSON-file user database for
// local.test holding alice (password "pw-alice"). The client is not whitelisted.
struct DbEnv : orvo::testing::memsettings::SettingsEnv {
  orvo::testing::TempDir dir;
  DbEnv() {
    auto pool = std::make_shared<types::PluginPool>();
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB,
                          std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>()));
    cv->Plugins = pool;
    auto init = cfg::InitSettings(ctx);
    EXPECT_TRUE(init) << init.error().Text();
    auto pr = plugins::actions::userdb::CreateProvider(ctx, "users", "local.test", true, "jsonFileUserDB",
                                                       {{"Dir", dir.path()}, {"MasterUsersGroup", "masters"}});
    EXPECT_TRUE(pr) << pr.error().Text();
    auto providers = orvofuncs::GetUserProviders(ctx);
    EXPECT_TRUE(providers && providers->size() == 1);
    if (!providers || providers->empty()) return;
    file = dir.path() + "/" + plugins::modules::userdb::jsonfile::udb::FileName(providers->front()->SourceID);
    SetAlice("pw-alice");
  }
  // Alice's password from now on; none: alice is gone. (The source is read
  // again when its file's time stamps change: a write waits for a new tick.)
  void SetAlice(const std::optional<std::string>& password) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string users =
        password ? R"({"Uid":"u1","Email":"alice@local.test","Password":")" +
                       plugins::modules::userdb::jsonfile::udb::Sha512Hex(*password) + R"("})"
                 : "";
    std::ofstream(file, std::ios::trunc) << R"({"Users":[)" << users << R"(],"Groups":[]})";
  }
  std::string file;
  Context Req(const std::string& client = kClient) const { return WithValue(ctx, web::kRemoteAddr, client); }
};

}  // namespace orvo::ctl_ng::views::testenv
