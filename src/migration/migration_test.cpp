#include "migration/migration.h"

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::migration {
namespace {

struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  Fixture() {
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
};

TEST(Migration, EnabledReadsSwitchAndFailureCountsAsOff) {
  Fixture f;
  EXPECT_FALSE(Enabled(f.ctx));  // unset
  ASSERT_TRUE(f.db->SetBool(f.ctx, "MigrationMode", true));
  EXPECT_TRUE(Enabled(f.ctx));
  f.db->FailRead("MigrationMode");
  journal::CaptureSink sink;
  EXPECT_FALSE(Enabled(f.ctx));
  EXPECT_TRUE(sink.Contains("[DEBUG] injected failure"));
}

TEST(Migration, DomByVirtual) {
  Fixture f;
  ASSERT_TRUE(f.db->SetString(f.ctx, "MigrationMode|Virtual2Dom|virt.example", "real.example"));
  ASSERT_TRUE(f.db->SetString(f.ctx, "MigrationMode|Virtual2Dom|blank.example", ""));
  EXPECT_EQ(DomByVirtual(f.ctx, "virt.example"), std::optional<std::string>("real.example"));
  // Key text is used as written: no case folding.
  EXPECT_EQ(DomByVirtual(f.ctx, "VIRT.example"), std::nullopt);
  EXPECT_EQ(DomByVirtual(f.ctx, "blank.example"), std::nullopt);
  EXPECT_EQ(DomByVirtual(f.ctx, "none.example"), std::nullopt);
  f.db->FailRead("MigrationMode|Virtual2Dom|virt.example");
  journal::CaptureSink sink;
  EXPECT_EQ(DomByVirtual(f.ctx, "virt.example"), std::nullopt);
  EXPECT_TRUE(sink.Contains("[DEBUG] injected failure"));
}

}  // namespace
}  // namespace orvo::migration
