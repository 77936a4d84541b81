/*
 * Runs the miscellaneous facade first on an empty plug-in pool and then on one holding a single
 * fake. The same context serves both stages, so the later calls also show that a plug-in added to
 * the pool is found without further setup.
 */
#include "plugins/actions/misc/misc.h"

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "testing/fakes/fakes.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::actions::misc {
namespace {

class FakeMisc : public testing::FakePluginBase, public orvotypes::MiscPlugin {
 public:
  explicit FakeMisc(std::string name) : FakePluginBase(std::move(name), orvotypes::kMisc) {}
  Result<std::any> Web(const Context&, const std::string& id, const std::string& action,
                       const orvotypes::FormParams&) override {
    // Echoes the id and action, so the test can see what the facade passed: an empty id and "main"
    // give "|main".
    return std::any(id + "|" + action);
  }
};

TEST(MiscFacade, EmptyRegistryAndLookups) {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  cv->Plugins = std::make_shared<types::PluginPool>();
  auto list = GetMiscList(ctx);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto missing = Web(ctx, "tool", "main", {});
  ASSERT_FALSE(missing);
  // The trace is taken off first, so the comparison sees the bare message.
  EXPECT_EQ(commerr::UnTrace(missing.error()).Text(), "plugin not found");

  ASSERT_TRUE(cv->Plugins->Set(ctx, "tool", orvotypes::kMisc, std::make_shared<FakeMisc>("tool")));
  auto page = Web(ctx, "tool", "main", {});
  ASSERT_TRUE(page);
  EXPECT_EQ(std::any_cast<std::string>(*page), "|main");  // one set of settings: the empty id
  list = GetMiscList(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace orvo::plugins::actions::misc
