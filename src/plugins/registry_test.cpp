/*
 * Tests loading with fake plug-ins, and the built-in list by the names and kinds it reports. The
 * failing cases feed lists that lack one or more kinds and compare errors by identity; the full
 * set is loaded twice on one context to show what is renewed and what is shared. The built-in test
 * only asks for names and kinds and initialises nothing.
 */
#include "plugins/registry.h"

#include <gtest/gtest.h>

#include "errobjs/errobjs.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::plugins {
namespace {

using namespace orvo::testing;

class FakeSettings : public FakeSmtpQueue {};  // placeholder kind-3 for counting

// One fake for each kind but settings, so that even the fullest list built from a Kit still fails
// the last check.
struct Kit {
  std::shared_ptr<FakeUserDB> udb = std::make_shared<FakeUserDB>("jsonFileUserDB");
  std::shared_ptr<FakeMailstorage> ms = std::make_shared<FakeMailstorage>("maildirStorage");
  std::shared_ptr<FakeSmtpQueue> q = std::make_shared<FakeSmtpQueue>("sqliteFilesSmtpQueue");
};

// Each list gets one kind further than the one before, in the order LoadPlugins checks them. The
// third puts storage before the user database, showing that list order has no influence on which
// error is returned.
TEST(LoadPlugins, FirstEmptyKindStopsWithItsError) {
  Kit k;
  struct Case {
    PluginList list;
    const Error* want;
  } cases[] = {
      {{}, &errobjs::ErrPluginsUserDBNotLoadedAny()},
      {{k.udb}, &errobjs::ErrPluginsMailstorageNotLoadedAny()},
      {{k.ms, k.udb}, &errobjs::ErrPluginsSmtpQueueNotLoadedAny()},
      {{k.udb, k.ms, k.q}, &errobjs::ErrPluginsSettingsDbNotLoadedAny()},
  };
  for (auto& c : cases) {
    // A new context for each case keeps a pool from an earlier case out of the next one.
    auto ctx = CtxWithValues();
    auto r = LoadPlugins(ctx, c.list);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Same(*c.want)) << r.error().Text();  // untraced
  }
  // The same fake sits in three of the four lists, so this one counter covers all of those failed
  // loads.
  EXPECT_EQ(k.udb->counters.inits, 0);  // Init only after the checks pass
}

}  // namespace
}  // namespace orvo::plugins

namespace orvo::plugins {
namespace {

TEST(LoadPlugins, FullSetIsFiledAndInitialisedEveryRun) {
  testing::memsettings::MemSettings* raw = nullptr;
  auto settings = std::make_shared<testing::memsettings::MemSettings>();
  raw = settings.get();
  auto udb = std::make_shared<testing::FakeUserDB>("jsonFileUserDB");
  auto ms = std::make_shared<testing::FakeMailstorage>("maildirStorage");
  auto q = std::make_shared<testing::FakeSmtpQueue>("sqliteFilesSmtpQueue");
  PluginList list{udb, ms, q, settings};
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  auto ctx = testing::CtxWithValues(&cv);
  ASSERT_TRUE(LoadPlugins(ctx, list));
  // Holding the first pool keeps it alive, so the second can't be given the same address and the
  // pointer comparison below stays meaningful.
  auto first = cv->Plugins;
  ASSERT_TRUE(LoadPlugins(ctx, list));
  EXPECT_NE(cv->Plugins.get(), first.get());  // a new registry per run
  // The pools differ but the plug-in objects are the same, so the two loads add up to two calls on
  // one counter.
  EXPECT_EQ(udb->counters.inits, 2);
  EXPECT_EQ(q->counters.inits, 2);
  auto name = raw->GetName(ctx);
  ASSERT_TRUE(name);
  auto got = cv->Plugins->Get(ctx, *name, orvotypes::kSettingsDb);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), static_cast<orvotypes::Plugin*>(settings.get()));
  // A lookup needs both name and kind to match: this name is filed, but as mail storage.
  EXPECT_FALSE(cv->Plugins->Get(ctx, "maildirStorage", orvotypes::kUserDB));
}

// The built-ins in the registry's order (the members not built yet are left out).
TEST(Registry, BuiltInsAnswerTheirNamesAndKinds) {
  auto ctx = testing::CtxWithValues();
  // The comparison includes order, so adding or moving a built-in means changing this list in step
  // with Registry().
  std::vector<std::pair<std::string, int64_t>> want = {{"sqliteSettingsDB", 4},
                                                       {"sqliteFilesSmtpQueue", 3},
                                                       {"maildirStorage", 2},
                                                       {"jsonFileUserDB", 1},
                                                       {"ldapUserDB", 1},
                                                       {"pgsqlSettingsDB", 4},
                                                       {"pgsqlSmtpQueue", 3},
                                                       {"cockroachSettingsDB", 4},
                                                       {"cockroachSmtpQueue", 3},
                                                       {"pgStorage", 2},
                                                       {"cockroachDbStorage", 2}};
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& p : Registry()) got.emplace_back(*p->GetName(ctx), *p->GetPType(ctx));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace orvo::plugins
