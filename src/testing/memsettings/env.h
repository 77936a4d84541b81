// A test context over an in-memory settings database: the run record with
// its Settings set and the settings tree under "ctx_params". Tests that use
// it link orvo_memsettings and orvo_orvosettings.
#pragma once

#include <memory>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::testing::memsettings {

struct SettingsEnv {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx;
  std::shared_ptr<MemSettings> db = std::make_shared<MemSettings>();
  explicit SettingsEnv(bool debug = true) : ctx(testing::CtxWithValues(&cv, debug)) {
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
};

}  // namespace orvo::testing::memsettings
