// Test settings of the queue store: a context over an in-memory settings
// database whose SMTPQueueDir names a directory below a fresh temporary one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles {

struct QueueTestEnv {
  testing::TempDir tmp;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  std::shared_ptr<testing::memsettings::MemSettings> settings = std::make_shared<testing::memsettings::MemSettings>();
  std::shared_ptr<orvosettings::Settings> params;
  Context ctx = testing::CtxWithValues(&cv, false);
  std::string root = (std::filesystem::path(tmp.path()) / "q").string();

  QueueTestEnv() {
    cv->Settings = settings;
    params = orvosettings::New(cv);
    ctx = ctx_funcs::SetCtxParams(ctx, params);
    EXPECT_TRUE(settings->SetString(ctx, SettingsRoot() + "|SMTPQueueDir", root));
  }
};

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles
