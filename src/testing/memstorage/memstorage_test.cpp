/*
 * Checks the in-memory mail storage from the outside: dispatch of Do actions, settings with
 * injected method failures, and the typed answers. Each test builds its own storage, so the call
 * counts at the end cover just the calls made in that test. The last one reaches the storage
 * through a plug-in pool, as code above it would.
 */
#include "testing/memstorage/memstorage.h"

#include <gtest/gtest.h>

#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::testing::memstorage {
namespace {

TEST(MemStorage, DoDispatchesRecordsAndAnswersNotFound) {
  auto ctx = CtxWithValues();
  MemStorage st;
  st.On("echo", [](const Context&, const orvotypes::DoArgs& a) -> Result<std::any> {
    // The argument is dereferenced unchecked, so echo must be called with a string mail_domain.
    return std::any(*Arg<std::string>(a, "mail_domain") + "!");
  });
  st.Answer("count", int64_t{7});
  st.FailAction("broken", commerr::New("boom"));

  auto r = st.Do(ctx, "echo", {{"mail_domain", std::string("a.example")}, {"n", int64_t{1}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::any_cast<std::string>(*r), "a.example!");
  EXPECT_EQ(std::any_cast<int64_t>(*st.Do(ctx, "count", {})), 7);
  EXPECT_EQ(st.Do(ctx, "broken", {}).error().Text(), "boom");
  auto nf = st.Do(ctx, "missing", {});
  ASSERT_FALSE(nf);
  EXPECT_TRUE(nf.error().Same(orvoerrors::ErrDoActionNotFound()));
  st.Off("count");
  // Once its handler is gone, count fails like an action that was never registered.
  EXPECT_FALSE(st.Do(ctx, "count", {}));

  auto echo = st.DoCalls("echo");
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].id, "a.example");
  EXPECT_EQ(Arg<int64_t>(echo[0].args, "n"), std::optional<int64_t>(1));
  EXPECT_EQ(Arg<std::string>(echo[0].args, "n"), std::nullopt);  // wrong type
  // Five calls: echo, count, broken, missing, and count again after Off. The failed ones count
  // too.
  EXPECT_EQ(st.CallsOf("Do").size(), 5u);
}

TEST(MemStorage, SettingsPerIdAndMethodFailures) {
  auto ctx = CtxWithValues();
  MemStorage st;
  ASSERT_TRUE(st.SetSettings(ctx, "a.example", {{"Host", "h"}, {"Db", "d"}}));
  auto rows = st.GetSettings(ctx, "a.example");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Host was given first, but the rows come sorted by key, so Db leads.
  EXPECT_EQ((*rows)[0], (orvotypes::ParamRow{1, "Db", "Db", "d"}));
  EXPECT_TRUE(st.GetSettings(ctx, "other")->empty());

  st.FailMethod("DelSettings", commerr::New("locked"));
  EXPECT_FALSE(st.DelSettings(ctx, "a.example"));
  EXPECT_TRUE(st.SettingsOf("a.example"));  // a failed delete keeps the settings
  // The empty error lifts the injected failure, and the next delete goes through.
  st.FailMethod("DelSettings", {});
  ASSERT_TRUE(st.DelSettings(ctx, "a.example"));
  EXPECT_FALSE(st.SettingsOf("a.example"));
  EXPECT_EQ(st.CallsOf("DelSettings").size(), 2u);  // failed calls are recorded too
}

TEST(MemStorage, TypedAnswersAndRegistry) {
  auto ctx = CtxWithValues();
  auto st = std::make_shared<MemStorage>("memA");
  st->SetDefaultQuota(100);
  st->SetSmartHost(std::make_shared<orvotypes::SmartHost>(orvotypes::SmartHost{.Host = "relay", .Port = 587, .User = "", .Pass = ""}));
  types::PluginPool pool;
  ASSERT_TRUE(pool.Set(ctx, "memA", orvotypes::kMailstorage, st));
  // The cast yields null if the pool hands back a plug-in of another kind, which the next
  // assertion catches.
  auto p = std::dynamic_pointer_cast<orvotypes::MailstoragePlugin>(*pool.Get(ctx, "memA", orvotypes::kMailstorage));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->GetDefaultQuota(ctx, "a.example"), 100);
  EXPECT_EQ((*p->GetSmartHost(ctx, "a.example"))->Host, "relay");
  EXPECT_EQ(*p->GetDesc(ctx), "memA description");
  // No inbox was set, so the result is a success that holds a null pointer; only the success is
  // checked.
  ASSERT_TRUE(p->GetInbox(ctx, "a.example", "bob"));
  auto inbox = st->CallsOf("GetInbox");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].id, "a.example");
  EXPECT_EQ(inbox[0].action, "bob");
}

}  // namespace
}  // namespace orvo::testing::memstorage
