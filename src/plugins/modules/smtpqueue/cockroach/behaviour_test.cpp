// Behaviour of the CockroachDB queue store: on the test PostgreSQL, and on
// the cluster named by ORVO_TEST_COCKROACH_URL when it is set. Set-up
// statements are plain SQL that both servers take.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "plugins/modules/smtpqueue/cockroach/console.h"
#include "plugins/modules/smtpqueue/cockroach/testenv.h"
#include "testing/memsettings/env.h"

namespace orvo::plugins::modules::smtpqueue::cockroach {
namespace {

using testing::memsettings::SettingsEnv;
using Strings = std::vector<std::string>;

enum class Target { kStandIn, kCluster };

std::string Id(int n) { return fmt::format("{:032d}", n); }

class CockroachQueueBehaviour : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    if (GetParam() == Target::kStandIn) {
      ORVO_PGTEST_SERVER(srv);
      auto f = testenv::OpenOnFreshDatabase(env_.ctx, *srv);
      ASSERT_TRUE(f) << f.error().Text();
      fresh_ = *f;
    } else {
      auto url = testing::pgtest::ParamsFromEnvUrl(testenv::kClusterUrlVar);
      ASSERT_TRUE(url) << url.error().Text();
      if (!*url) GTEST_SKIP() << testenv::kClusterUrlVar << " names no cluster";
      cluster_ = **url;
      auto f = testenv::OpenOnCluster(env_.ctx, cluster_);
      ASSERT_TRUE(f) << f.error().Text();
      fresh_ = *f;
    }
    store_ = fresh_.store;
    auto c = util::pg::Conn::Open(env_.ctx, fresh_.params);
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    auto p = store_->Guard(env_.ctx);
    ASSERT_TRUE(p) << p.error().Text();
    pool_ = *p;
  }
  void TearDown() override {
    conn_.reset();
    pool_.reset();
    if (store_) (void)store_->Close(env_.ctx);
    if (GetParam() == Target::kCluster && store_) (void)testenv::DropOnCluster(cluster_, fresh_.params.dbname);
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(conn_->ExecScript(env_.ctx, sql)) << sql; }
  int64_t Int(const std::string& sql) {
    auto r = conn_->Query(env_.ctx, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    return r ? *r->Int(0, 0) : -1;
  }
  Strings Texts(const std::string& sql) {
    auto r = conn_->Query(env_.ctx, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    Strings out;
    for (int i = 0; r && i < r->Count(); ++i) out.emplace_back(r->Text(i, 0));
    return out;
  }
  // An item received recvAgo seconds ago, last tried lastAgo seconds ago.
  void Add(int n, int recvAgo, int retry, int lastAgo, const std::string& sender = "s@x",
           const std::string& rcpt = "r@x") {
    Exec(
        fmt::format("insert into smtp_queue (id, retry_count, last_try_time, recv_time, message_id, helo, ip, tls,"
                    " sender_email, rcpt_email) values ('{}', {}, extract(epoch from now())::integer - {},"
                    " extract(epoch from now())::integer - {}, 'm{}', 'helo', '127.0.0.1', true, '{}', '{}')",
                    Id(n), retry, lastAgo, recvAgo, n, sender, rcpt));
  }
  Strings Ids(const tools::Items& items) {
    Strings out;
    for (const auto& it : items) out.push_back(it->QId);
    return out;
  }
  Strings Taken() {
    auto items = store_->GetQueueItems(env_.ctx);
    EXPECT_TRUE(items) << items.error().Text();
    return items ? Ids(*items) : Strings{"failed"};
  }
  Strings Marks() { return Texts("select message_id from in_progress order by message_id"); }

  SettingsEnv env_;
  util::pg::ConnParams cluster_;
  testenv::Fresh fresh_;
  std::shared_ptr<cockroachQ> store_;
  std::shared_ptr<util::pg::Pool> pool_;
  std::unique_ptr<util::pg::Conn> conn_;
};

// Due items by the delay list 0, s1, s2 ...: element retry_count + 1 of it
// after the last try; a count past the list is never due. The boundaries
// stay a few seconds away from "now" where a tick of the clock between the
// set-up and the selection would change the outcome.
TEST_P(CockroachQueueBehaviour, DueSelectionFollowsTheRetryStrategy) {
  struct Item {
    int retry, lastAgo;
    bool due;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> strategy;
    std::vector<Item> items;
  } cases[] = {
      {"60 and 300",
       {60, 300},
       {{0, 0, true}, {1, 50, false}, {1, 60, true}, {2, 290, false}, {2, 300, true}, {3, 100000, false}}},
      {"empty", {}, {{0, 0, true}, {1, 100000, false}, {2, 100000, false}}},
      {"negative count", {60}, {{-1, 100000, false}, {0, 5, true}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from smtp_queue; delete from in_progress");
    ASSERT_TRUE(env_.db->SetIntList(env_.ctx, "SMTPRetryStrategy", c.strategy));
    Strings due;
    for (size_t i = 0; i < c.items.size(); ++i) {
      Add(++n, int(100 - i), c.items[i].retry, c.items[i].lastAgo);
      if (c.items[i].due) due.push_back(Id(n));
    }
    EXPECT_EQ(Taken(), due);
    EXPECT_EQ(Marks(), due);
  }
}

// MaxQueueItems 0 (or never stored) takes 20; a limit takes the oldest
// receipts first, and of one receipt time the lowest ids. A second selection gets nothing: every item is marked.
TEST_P(CockroachQueueBehaviour, LimitOrderAndMarks) {
  struct Case {
    std::optional<int64_t> max;
    int queued;
    int taken;
  } cases[] = {{0, 25, 20}, {std::nullopt, 25, 20}, {5, 8, 5}, {-3, 21, 20}, {30, 25, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max ? std::to_string(*c.max) : "never stored");
    Exec("delete from smtp_queue; delete from in_progress");
    if (c.max)
      ASSERT_TRUE(env_.db->SetInt(env_.ctx, SdbPluginRoot() + "|MaxQueueItems", *c.max));
    else
      ASSERT_TRUE(env_.db->Del(env_.ctx, SdbPluginRoot() + "|MaxQueueItems"));
    // The higher the id, the older the receipt: the order is recv_time's.
    for (int n = 1; n <= c.queued; ++n) Add(n, 10 + 2 * n, 0, 1000);
    Strings oldest;
    for (int i = 0; i < c.taken; ++i) oldest.push_back(Id(c.queued - i));
    EXPECT_EQ(Taken(), oldest);
    if (c.taken == c.queued) { EXPECT_EQ(Taken(), Strings{}); }
  }
  // Receipts of one second go by id, wherever their rows lie: without the
  // index of the due order they are read as stored, highest id first here.
  Exec("delete from smtp_queue; delete from in_progress; drop index if exists smtp_queue_recv_time_idx");
  ASSERT_TRUE(env_.db->SetInt(env_.ctx, SdbPluginRoot() + "|MaxQueueItems", 2));
  for (int n = 5; n >= 1; --n) Add(n, 100, 0, 1000);
  Exec("update smtp_queue set recv_time = 1000");
  EXPECT_EQ(Taken(), (Strings{Id(1), Id(2)}));
  EXPECT_EQ(Taken(), (Strings{Id(3), Id(4)}));
  // Nothing due: no mark; a marked item is not taken however long it is due.
  Exec("delete from smtp_queue; delete from in_progress");
  EXPECT_EQ(Taken(), Strings{});
  EXPECT_EQ(Marks(), Strings{});
  Add(1, 100000, 0, 100000);
  Exec(fmt::format("insert into in_progress (message_id) values ('{}')", Id(1)));
  EXPECT_EQ(Taken(), Strings{});
}

// A unit that fails after its select (a mark the database refuses) takes
// nothing and marks nothing.
TEST_P(CockroachQueueBehaviour, AFailedSelectionMarksNothing) {
  Add(1, 20, 0, 20);
  Add(2, 10, 0, 10);
  Exec(fmt::format("alter table in_progress add constraint no_two check (message_id <> '{}')", Id(2)));
  auto items = store_->GetQueueItems(env_.ctx);
  ASSERT_FALSE(items);
  EXPECT_EQ(Marks(), Strings{});
  Exec("alter table in_progress drop constraint no_two");
  EXPECT_EQ(Taken(), (Strings{Id(1), Id(2)}));
}

// Deletion takes the body and the mark; a retry keeps the body, clears the
// mark and records node, count and time; unknown ids are no failure.
TEST_P(CockroachQueueBehaviour, DeleteRetryAndStoredBody) {
  ASSERT_TRUE(store_->Init(env_.ctx));  // the node id of the run record
  Add(1, 10, 0, 10);
  Add(2, 5, 0, 5);
  const std::string body("Subject: x\r\n\r\n\x00\xff body", 19);
  Exec(fmt::format(
      "insert into message_payload (smtp_queue_id, data) values ('{}', '\\x{}'::bytea), ('{}', 'b'::bytea)", Id(1),
      [&] {
        std::string h;
        for (unsigned char ch : body) h += fmt::format("{:02x}", ch);
        return h;
      }(),
      Id(2)));
  ASSERT_EQ(Taken(), (Strings{Id(1), Id(2)}));

  auto rw = store_->GetQueueItemReaderWriter(env_.ctx, Id(1));
  ASSERT_TRUE(rw) << rw.error().Text();
  ASSERT_NE(*rw, nullptr);
  auto got = (*rw)->ReadAll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, body);
  auto none = store_->GetQueueItemReaderWriter(env_.ctx, Id(99));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  ASSERT_TRUE(store_->UpdateQueueRetry(env_.ctx, Id(2), 3, 1234567));
  EXPECT_EQ(Texts(fmt::format("select nodeid || ' ' || retry_count::text || ' ' || last_try_time::text from "
                              "smtp_queue where id = '{}'",
                              Id(2))),
            Strings{store_->NodeId() + " 3 1234567"});
  EXPECT_EQ(Int("select count(*) from message_payload"), 2);
  EXPECT_EQ(Marks(), Strings{Id(1)});

  ASSERT_TRUE(store_->DeleteQueueItem(env_.ctx, Id(1)));
  EXPECT_EQ(Texts("select id from smtp_queue"), Strings{Id(2)});
  EXPECT_EQ(Int("select count(*) from message_payload"), 1);
  EXPECT_EQ(Marks(), Strings{});
  EXPECT_TRUE(store_->DeleteQueueItem(env_.ctx, Id(99)));
  EXPECT_TRUE(store_->UpdateQueueRetry(env_.ctx, Id(99), 1, 1));

  // The record of a delivery and the deletion go together.
  Exec(fmt::format("insert into in_progress (message_id) values ('{}')", Id(2)));
  ASSERT_TRUE(store_->MarkAsSeenAndDelete(env_.ctx, "<mid>", "R@X", Id(2)));
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 0);
  EXPECT_EQ(Marks(), Strings{});
  EXPECT_TRUE(*store_->IsSeen(env_.ctx, "<mid>", "r@x"));
}

// The duplicate guard: the recipient in any letter case, the Message-ID
// exactly; a pair recorded twice stays one row; records older than a week
// go before the look-up.
TEST_P(CockroachQueueBehaviour, DuplicateGuard) {
  ASSERT_TRUE(store_->MarkAsSeen(env_.ctx, "<Mid@x>", "Rcpt@Example.COM"));
  ASSERT_TRUE(store_->MarkAsSeen(env_.ctx, "<Mid@x>", "rcpt@example.com"));
  EXPECT_EQ(Int("select count(*) from id_rcpt_map"), 1);
  struct Case {
    const char *mid, *rcpt;
    bool seen;
  } cases[] = {{"<Mid@x>", "rcpt@example.com", true},
               {"<Mid@x>", "RCPT@example.com", true},
               {"<mid@x>", "rcpt@example.com", false},
               {"<Mid@x>", "other@example.com", false}};
  for (const auto& c : cases) {
    auto seen = store_->IsSeen(env_.ctx, c.mid, c.rcpt);
    ASSERT_TRUE(seen) << seen.error().Text();
    EXPECT_EQ(*seen, c.seen) << c.mid << " " << c.rcpt;
  }
  // Six days old stays, eight days old goes.
  ASSERT_TRUE(store_->MarkAsSeen(env_.ctx, "<old>", "r@x"));
  Exec("update id_rcpt_map set time = extract(epoch from now())::integer - 6 * 86400 where id = '<Mid@x>'");
  Exec("update id_rcpt_map set time = extract(epoch from now())::integer - 8 * 86400 where id = '<old>'");
  EXPECT_FALSE(*store_->IsSeen(env_.ctx, "<old>", "r@x"));
  EXPECT_TRUE(*store_->IsSeen(env_.ctx, "<Mid@x>", "rcpt@example.com"));
  EXPECT_EQ(Texts("select id from id_rcpt_map"), Strings{"<Mid@x>"});
}

// The console's search takes an item only when its sender and its
// recipient both match; counts, pages and the search-based operations act
// on exactly those items.
TEST_P(CockroachQueueBehaviour, ConsoleSearchNeedsSenderAndRecipient) {
  Add(1, 50, 2, 100, "alice@shop.example", "bob@home.example");
  Add(2, 40, 1, 100, "carol@home.example", "dave@shop.example");
  Add(3, 30, 0, 100, "dave@shop.example", "erin@shop.example");
  Add(4, 20, 3, 100, "A_B@Shop.Example", "aXb@SHOP.example");
  struct Case {
    const char* search;
    Strings found;
  } cases[] = {
      {"shop", {Id(3), Id(4)}},  // 1 and 2 have it on one side only
      {"home", {}},
      {"example", {Id(1), Id(2), Id(3), Id(4)}},
      {"  shop   example ", {Id(3), Id(4)}},
      {"SHOP.EX", {Id(3), Id(4)}},
      {"_@", {Id(1), Id(2), Id(3), Id(4)}},
      {"a_b", {Id(4)}},  // "_" is any one character
      {"", {Id(1), Id(2), Id(3), Id(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto n = console::searchItemsCount(env_.ctx, *pool_, c.search);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, int64_t(c.found.size()));
    auto page = console::getSearchItemsChunk(env_.ctx, *pool_, c.search, 0, 50);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(Ids(*page), c.found);
  }
  // Found items with retry_count > 0 become due at once; the others stay.
  ASSERT_TRUE(console::retryAllSearchItems(env_.ctx, *pool_, "shop", 2));
  EXPECT_EQ(Texts("select id || ':' || retry_count::text || ':' || (last_try_time = 0)::text from smtp_queue"
                  " order by id"),
            (Strings{Id(1) + ":2:false", Id(2) + ":1:false", Id(3) + ":0:false", Id(4) + ":2:true"}));
  ASSERT_TRUE(console::clearAllSearchItems(env_.ctx, *pool_, "shop", 2));
  EXPECT_EQ(Texts("select id from smtp_queue order by id"), (Strings{Id(1), Id(2)}));
}

// The queue's counts; making waiting items due; the two clearings.
TEST_P(CockroachQueueBehaviour, ConsoleStatusRetryAndClear) {
  auto empty = console::queueStatus(env_.ctx, *pool_);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(std::tuple(empty->All, empty->New, empty->Waiting), std::tuple(0, 0, 0));
  Add(1, 30, 0, 30);
  Add(2, 20, 3, 20);
  Add(3, 10, 1, 10);
  auto st = console::queueStatus(env_.ctx, *pool_);
  ASSERT_TRUE(st);
  EXPECT_EQ(std::tuple(st->All, st->New, st->Waiting), std::tuple(3, 1, 2));
  EXPECT_EQ(*console::itemsCount(env_.ctx, *pool_), 3);

  // One item: retry_count 3 becomes 2 with last_try_time 0; a new item
  // (retry_count 0) and an unknown id change nothing.
  ASSERT_TRUE(console::retryItem(env_.ctx, *pool_, Id(2)));
  ASSERT_TRUE(console::retryItem(env_.ctx, *pool_, Id(1)));
  ASSERT_TRUE(console::retryItem(env_.ctx, *pool_, Id(99)));
  const std::string rows =
      "select id || ':' || retry_count::text || ':' || (last_try_time = 0)::text "
      "from smtp_queue order by id";
  EXPECT_EQ(Texts(rows), (Strings{Id(1) + ":0:false", Id(2) + ":2:true", Id(3) + ":1:false"}));
  ASSERT_TRUE(console::retryAll(env_.ctx, *pool_));
  EXPECT_EQ(Texts(rows), (Strings{Id(1) + ":0:false", Id(2) + ":1:true", Id(3) + ":0:true"}));

  ASSERT_TRUE(console::clearQueue(env_.ctx, *pool_, false));
  EXPECT_EQ(Texts("select id from smtp_queue order by id"), (Strings{Id(1), Id(3)}));
  ASSERT_TRUE(console::clearItem(env_.ctx, *pool_, Id(3)));
  ASSERT_TRUE(console::clearItem(env_.ctx, *pool_, Id(99)));
  EXPECT_EQ(Texts("select id from smtp_queue order by id"), (Strings{Id(1)}));
  Add(4, 5, 2, 5);
  ASSERT_TRUE(console::clearQueue(env_.ctx, *pool_, true));
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 0);
}

// Page-wise operations on a search with 120 matches: a page is 50 items in
// receipt order.
TEST_P(CockroachQueueBehaviour, ConsolePagesOfASearch) {
  std::string values;
  for (int i = 1; i <= 130; ++i) {
    bool match = i <= 120;
    values += fmt::format("{}('{}', 1, 7, {}, 'm', 'h', 'ip', false, '{}', '{}')", i > 1 ? ", " : "", Id(i), 1000 + i,
                          match ? "s@hit.example" : "s@miss.example", match ? "r@hit.example" : "r@x.example");
  }
  Exec(
      "insert into smtp_queue (id, retry_count, last_try_time, recv_time, message_id, helo, ip, tls, sender_email,"
      " rcpt_email) values " +
      values);
  auto page2 = console::getSearchItemsChunk(env_.ctx, *pool_, "hit", 50, 50);
  ASSERT_TRUE(page2);
  ASSERT_EQ(page2->size(), 50u);
  EXPECT_EQ((*page2)[0]->QId, Id(51));
  EXPECT_EQ((*page2)[49]->QId, Id(100));

  ASSERT_TRUE(console::retryPageSearchItems(env_.ctx, *pool_, "hit", 3));
  EXPECT_EQ(Int("select count(*) from smtp_queue where last_try_time = 0"), 20);
  EXPECT_EQ(Int("select min(recv_time) from smtp_queue where last_try_time = 0"), 1101);

  ASSERT_TRUE(console::clearPageSearchItems(env_.ctx, *pool_, "hit", 2));
  EXPECT_EQ(Int("select count(*) from smtp_queue where recv_time between 1051 and 1100"), 0);
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 80);
  ASSERT_TRUE(console::clearAllSearchItems(env_.ctx, *pool_, "hit", 70));
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 10);
  EXPECT_EQ(*console::searchItemsCount(env_.ctx, *pool_, "hit"), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, CockroachQueueBehaviour, ::testing::Values(Target::kStandIn, Target::kCluster),
                         [](const auto& info) { return info.param == Target::kStandIn ? "StandIn" : "Cluster"; });

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::cockroach
