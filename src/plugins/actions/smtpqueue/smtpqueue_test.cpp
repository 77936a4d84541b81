/*
 * Tests the queue facade with a scripted plug-in that records what reaches it and answers what the
 * test sets. The fixture supplies in-memory settings, where the facade keeps its choice, and a
 * plug-in pool holding only that queue. Tests select the queue through SetSmtpQueue or SaveQueue,
 * or place it in cv->Queue for the calls that need an open store. The last test swaps in the real
 * SQLite store to check that its own error passes through the facade.
 */
#include "plugins/actions/smtpqueue/smtpqueue.h"

#include <gtest/gtest.h>

#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::actions::smtpqueue {
namespace {

// A queue store that records its settings and Do calls and can fail them.
class ScriptedQueue : public testing::FakeSmtpQueue {
 public:
  ScriptedQueue() : FakeSmtpQueue("scriptedQueue") {}
  Status SetSettings(const Context&, const std::string& id, const orvotypes::FormParams& options) override {
    settingsWrites.push_back({id, options});
    return Ok();
  }
  // Recording comes before the failure switch, so a test can see that a command arrived even when
  // it was made to fail.
  Result<std::any> Do(const Context&, const std::string& cmd, const orvotypes::DoArgs& args) override {
    calls.push_back(cmd);
    lastArgs = args;
    // Unlike a failure tied to one command, this one hits every Do call until it is switched off.
    if (failDo) return commerr::Fail("store unreachable");
    if (cmd == "get_check_block") return checkBlock;
    if (cmd == "get_host") return hostAnswer;
    if (cmd == "items_count") return countAnswer;
    return std::any{};
  }
  std::vector<std::pair<std::string, orvotypes::FormParams>> settingsWrites;
  std::vector<std::string> calls;
  orvotypes::DoArgs lastArgs;
  bool failDo = false;
  std::any checkBlock;
  std::any hostAnswer = std::string("db.example");
  // The braces fix the type at int64_t; a plain 3 would store an int, which the facade's any_cast
  // need not accept.
  std::any countAnswer = int64_t{3};
};

struct Fixture : testing::memsettings::SettingsEnv {
  // An alias for the base's db, not a second store, so operations seen through it are the ones the
  // facade caused.
  std::shared_ptr<testing::memsettings::MemSettings>& settings = db;
  std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
  Fixture() {
    auto pool = std::make_shared<types::PluginPool>();
    (void)pool->Set(ctx, "scriptedQueue", orvotypes::kSmtpQueue, queue);
    // Replaces the pool in the context values, so "scriptedQueue" is the only name that resolves
    // unless a test adds another.
    cv->Plugins = pool;
  }
};

TEST(QueueFacade, NothingConfigured) {
  Fixture f;
  journal::CaptureSink sink;
  // Both functions share one signature, so the same expectations run over each.
  for (auto get : {&GetQueue, &GetQueueNoOpen}) {
    auto q = get(f.ctx);
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(*q, nullptr);
  }
  FinishProcess(f.ctx);
  EXPECT_TRUE(f.queue->calls.empty());
  // With nothing configured, FinishProcess must stay silent as well as idle: this state is not a
  // failure and leaves no debug line.
  EXPECT_TRUE(sink.Lines().empty());
  // A run without an open store: no config, empty host.
  auto conf = GetConfig(f.ctx);
  ASSERT_TRUE(conf);
  EXPECT_FALSE(conf->has_value());
  auto host = GetHost(f.ctx);
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "");
  auto msg = GetAsImapMessage(f.ctx, "Subject: x\r\n\r\nbody");
  ASSERT_FALSE(msg);
  EXPECT_TRUE(commerr::Is(msg.error(), orvoerrors::ErrSmtpQueueNoQueue()));
}

TEST(QueueFacade, OpensOnlyThroughGetQueue) {
  Fixture f;
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(f.ctx, {"scriptedQueue"}));
  auto noOpen = GetQueueNoOpen(f.ctx);
  ASSERT_TRUE(noOpen);
  // Comparing addresses shows that the registered object itself is returned, not a copy.
  EXPECT_EQ(noOpen->get(), f.queue.get());
  EXPECT_EQ(f.queue->counters.opens, 0);
  auto q = GetQueue(f.ctx);
  ASSERT_TRUE(q);
  EXPECT_EQ(f.queue->counters.opens, 1);
  // An unknown configured name is the registry's error.
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(f.ctx, {"missingQueue"}));
  auto missing = GetQueue(f.ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(commerr::UnTrace(missing.error()).Text(), "plugin not found");
}

TEST(QueueFacade, SaveWritesChoiceOnlyWhenChanged) {
  Fixture f;
  ASSERT_TRUE(SaveQueue(f.ctx, "scriptedQueue", {{"SMTPQueueDir", "/var/q"}}));
  ASSERT_EQ(f.queue->settingsWrites.size(), 1u);
  EXPECT_EQ(f.queue->settingsWrites[0].first, "");
  EXPECT_EQ(f.queue->settingsWrites[0].second.at("SMTPQueueDir"), "/var/q");
  EXPECT_EQ((*orvofuncs::GetSmtpQueue(f.ctx))->PluginName, "scriptedQueue");
  // Forgets the writes of the first save, so the check below sees only what the second one caused.
  f.settings->ClearOps();
  ASSERT_TRUE(SaveQueue(f.ctx, "scriptedQueue", {{"SMTPQueueDir", "/var/q2"}}));
  EXPECT_EQ(f.queue->settingsWrites.size(), 2u);
  // The second save names the same plug-in: settingsWrites grows from 1 to 2, while no key of the
  // settings store is written.
  EXPECT_TRUE(f.settings->WrittenKeys().empty());
  // An unknown plug-in changes nothing.
  ASSERT_FALSE(SaveQueue(f.ctx, "missingQueue", {}));
  // The failed look-up ends SaveQueue before either write, so the earlier choice survives.
  EXPECT_EQ((*orvofuncs::GetSmtpQueue(f.ctx))->PluginName, "scriptedQueue");
}

TEST(QueueFacade, CheckAndCheckBlock) {
  Fixture f;
  ASSERT_TRUE(CheckSettings(f.ctx, "scriptedQueue", {{"SMTPQueueDir", "/tmp/x"}}));
  EXPECT_EQ(f.queue->calls.back(), "check");
  EXPECT_EQ(std::any_cast<std::string>(f.queue->lastArgs.at("SMTPQueueDir")), "/tmp/x");
  // An empty element list is still the right type and must be accepted; only the string set
  // further down is refused.
  f.queue->checkBlock = pagekit::elements::Els{};
  EXPECT_TRUE(GetCheckSettingsBlock(f.ctx, "scriptedQueue"));
  f.queue->checkBlock = std::string("not elements");
  auto bad = GetCheckSettingsBlock(f.ctx, "scriptedQueue");
  ASSERT_FALSE(bad);
  EXPECT_EQ(commerr::UnTrace(bad.error()).Text(), "unknown result type");
  f.queue->failDo = true;
  auto failed = CheckSettings(f.ctx, "scriptedQueue", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(commerr::UnTrace(failed.error()).Text(), "store unreachable");
}

// The configured store counts its items; none configured holds none.
TEST(QueueFacade, ItemsCountOfTheConfiguredStore) {
  Fixture f;
  auto none = QueueItemsCount(f.ctx);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // The zero comes from the facade itself; the unselected queue is not asked.
  EXPECT_TRUE(f.queue->calls.empty());
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(f.ctx, {"scriptedQueue"}));
  auto n = QueueItemsCount(f.ctx);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  // Counting must work on a store that has not been opened.
  EXPECT_EQ(f.queue->counters.opens, 0);
  // Text that looks like a number is not converted: the answer must hold an int64_t.
  f.queue->countAnswer = std::string("3");
  EXPECT_FALSE(QueueItemsCount(f.ctx));
  f.queue->failDo = true;
  EXPECT_FALSE(QueueItemsCount(f.ctx));
}

TEST(QueueFacade, FinishProcessNeverFails) {
  Fixture f;
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(f.ctx, {"scriptedQueue"}));
  FinishProcess(f.ctx);
  // Comparing the whole vector also rules out extra commands, such as a second notice.
  EXPECT_EQ(f.queue->calls, std::vector<std::string>{"finish_process"});
  EXPECT_TRUE(f.queue->lastArgs.empty());
  // Created after the successful pass, since only the failures below are expected to log.
  journal::CaptureSink sink;
  f.queue->failDo = true;
  FinishProcess(f.ctx);
  EXPECT_TRUE(sink.Contains("store unreachable"));
  // The second failure arises earlier, in the registry look-up, and must be swallowed in the same
  // way.
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(f.ctx, {"missingQueue"}));
  FinishProcess(f.ctx);
  EXPECT_TRUE(sink.Contains("plugin not found"));
}

TEST(QueueFacade, OpenStoreAnswersConfigAndHost) {
  Fixture f;
  // GetHost and GetConfig read this field and ignore the stored choice, so no SetSmtpQueue is
  // needed.
  f.cv->Queue = f.queue;
  auto host = GetHost(f.ctx);
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "db.example");
  f.queue->hostAnswer = int64_t{5};
  EXPECT_FALSE(GetHost(f.ctx));
  EXPECT_TRUE(GetConfig(f.ctx));
  EXPECT_EQ(f.queue->calls.back(), "get_config");
}

// The SQLite queue store keeps no database host.
TEST(QueueFacade, SqliteStoreHasNoHost) {
  Fixture f;
  testing::TempDir dir;
  namespace sf = plugins::modules::smtpqueue::sqlitefiles;
  auto store = std::make_shared<sf::SqliteFilesQueue>();
  ASSERT_TRUE(f.cv->Plugins->Set(f.ctx, "sqliteFilesSmtpQueue", orvotypes::kSmtpQueue, store));
  // Goes through the facade so that the directory setting and the choice are both stored before
  // GetQueue opens the store.
  ASSERT_TRUE(SaveQueue(f.ctx, "sqliteFilesSmtpQueue", {{"SMTPQueueDir", dir.path() + "/q"}}));
  auto q = GetQueue(f.ctx);
  ASSERT_TRUE(q) << q.error().Text();
  // The fixture was declared before dir and so outlives it while still holding the store; hence
  // the explicit Close at the end, while dir still exists.
  f.cv->Queue = *q;
  auto host = GetHost(f.ctx);
  ASSERT_FALSE(host);
  // The store's error keeps its identity on the way through GetHost; it is not turned into an
  // empty host.
  EXPECT_TRUE(commerr::Is(host.error(), orvoerrors::ErrDoActionNotFound()));
  EXPECT_TRUE(GetConfig(f.ctx));
  (void)(*q)->Close(f.ctx);
}

}  // namespace
}  // namespace orvo::plugins::actions::smtpqueue
