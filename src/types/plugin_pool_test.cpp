#include "types/plugin_pool.h"

#include <gtest/gtest.h>

#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/fakes/fakes.h"
#include "testing/testctx.h"

namespace orvo::types {
namespace {

using testing::FakeMailstorage;
using testing::FakeSmtpQueue;
using testing::FakeUserDB;

class FailingName : public FakeUserDB {
 public:
  using FakeUserDB::FakeUserDB;
  Result<std::string> GetName(const Context&) override { return commerr::Fail("no name"); }
};

TEST(PluginPool, GetByNameAndKind) {
  auto ctx = testing::CtxWithValues();
  PluginPool pool;
  auto storage = std::make_shared<FakeMailstorage>("maildirStorage");
  ASSERT_TRUE(pool.Set(ctx, "maildirStorage", orvotypes::kMailstorage, storage));
  auto got = pool.Get(ctx, "maildirStorage", orvotypes::kMailstorage);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), static_cast<orvotypes::Plugin*>(storage.get()));
  for (int64_t kind : {int64_t(1), int64_t(3), int64_t(7)}) {
    auto wrong = pool.Get(ctx, "maildirStorage", kind);
    ASSERT_FALSE(wrong) << kind;
    EXPECT_TRUE(commerr::Is(wrong.error(), orvoerrors::ErrPluginsNoSuchPlugin()));
    EXPECT_TRUE(commerr::IsTracedError(wrong.error()));
  }
  pool.Unset("maildirStorage", orvotypes::kMailstorage);
  pool.Unset("nothing", 42);
  EXPECT_FALSE(pool.Get(ctx, "maildirStorage", orvotypes::kMailstorage));
}

TEST(PluginPool, KindsOutsideTheFive) {
  auto ctx = testing::CtxWithValues();
  PluginPool pool;
  EXPECT_TRUE(pool.Set(ctx, "x", 7, std::make_shared<FakeUserDB>("x")));
  EXPECT_EQ(pool.UserDBPluginCount(ctx), 0);
  auto all7 = pool.GetAll(ctx, 7);
  ASSERT_FALSE(all7);
  EXPECT_TRUE(commerr::Is(all7.error(), orvoerrors::ErrPluginsNoSuchPlugin()));
  auto names7 = pool.GetPluginNamesDesc(ctx, 7);
  ASSERT_TRUE(names7);
  EXPECT_TRUE(names7->empty());
  auto all99 = pool.GetAll(ctx, 99);
  ASSERT_TRUE(all99);
  EXPECT_TRUE(all99->empty());
  EXPECT_TRUE(pool.GetPluginNamesDesc(ctx, 99)->empty());
  EXPECT_EQ(pool.MiscPluginCount(ctx), 0);
}

TEST(PluginPool, NamesSortedAndFailingNamesSkipped) {
  auto ctx = testing::CtxWithValues();
  PluginPool pool;
  for (const char* n : {"zeta", "alpha", "mid"})
    ASSERT_TRUE(pool.Set(ctx, n, orvotypes::kUserDB, std::make_shared<FakeUserDB>(n)));
  ASSERT_TRUE(pool.Set(ctx, "broken", orvotypes::kUserDB, std::make_shared<FailingName>("broken")));
  auto names = pool.GetPluginNamesDesc(ctx, orvotypes::kUserDB);
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (auto& [n, d] : *names) got.push_back(n);
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ((*names)[0].second, "alpha description");
}

TEST(PluginPool, SetRefusesWrongInterfaceAndInitCallsAll) {
  auto ctx = testing::CtxWithValues();
  PluginPool pool;
  EXPECT_THROW((void)pool.Set(ctx, "q", orvotypes::kUserDB, std::make_shared<FakeSmtpQueue>("q")), std::logic_error);
  auto u = std::make_shared<FakeUserDB>("u");
  auto q = std::make_shared<FakeSmtpQueue>("q");
  ASSERT_TRUE(pool.Set(ctx, "u", orvotypes::kUserDB, u));
  ASSERT_TRUE(pool.Set(ctx, "q", orvotypes::kSmtpQueue, q));
  pool.Init(ctx);
  pool.Init(ctx);
  EXPECT_EQ(u->counters.inits, 2);
  EXPECT_EQ(q->counters.inits, 2);
  EXPECT_EQ(pool.SmtpQueuePluginCount(ctx), 1);
}

}  // namespace
}  // namespace orvo::types
