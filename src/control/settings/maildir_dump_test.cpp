// The real maildir storage plug-in, configured with a smart-host password,
// dumps no password.
#include <gtest/gtest.h>

#include "control/control.h"
#include "ctlwire/tools/tools.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::control::settings {
namespace {

// Follows a relay password from a storage's settings to the finished response and checks that it
// is gone. A sqlite settings store in a temporary directory and the maildir plug-in are put into
// the run's values, the plug-in is configured for one mail domain, and then the dump is built and
// converted with the same two calls that the control service makes.
TEST(MaildirDump, SmartHostPasswordIsBlank) {
  constexpr const char* kSecret = "Maildir-Relay-S3cret";
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  auto sdb = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  ASSERT_TRUE(sdb->Open(ctx, {{"DatabaseDir", dir.path()}}));
  cv->Settings = sdb;
  ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  auto md = std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>();
  auto pool = std::make_shared<types::PluginPool>();
  ASSERT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage, md));
  cv->Plugins = pool;
  // The password goes in as part of one text, user:password@host:port; the checks below expect it
  // split into User, Host and Pass.
  auto st = md->SetSettings(ctx, "example.org",
                            {{"MailDirRoot", dir.path() + "/mail"},
                             {"smart_host", fmt::format("relay-user:{}@relay.example:587", kSecret)},
                             {"DefaultUserQuota", "100"},
                             {"TrashAdditionalQuota", "10"},
                             {"QuotaNotifyThreshold", "90"}});
  ASSERT_TRUE(st) << st.error().Text();
  // The dump asks for a storage's configuration by mail domain, so this domain must be the one
  // given to SetSettings.
  ASSERT_TRUE(orvofuncs::SetMailStorage(
      ctx, {.MailDomain = "example.org", .PluginName = "maildirStorage", .PluginDesc = "Maildir storage"}));

  auto c = BuildConfig(ctx);
  ASSERT_TRUE(c) << c.error().Text();
  auto r = ctlwire::tools::ToResponse(*c);
  ASSERT_TRUE(r);
  // Searches the whole response text, so a copy of the password under another key would be found
  // too.
  EXPECT_EQ(r->data().find(kSecret), std::string::npos) << r->data();
  auto j = nlohmann::json::parse(r->data());
  ASSERT_EQ(j["MailStorages"].size(), 1u);
  const auto& conf = j["MailStorages"][0]["Config"];
  // The other fields must keep their values, which shows that Pass alone was emptied and the
  // record was not dropped.
  EXPECT_EQ(conf["SmartHost"]["User"], "relay-user");
  EXPECT_EQ(conf["SmartHost"]["Host"], "relay.example");
  EXPECT_EQ(conf["SmartHost"]["Pass"], "");
  EXPECT_EQ(conf["DefaultUserQuota"], 100);
}

}  // namespace
}  // namespace orvo::control::settings
