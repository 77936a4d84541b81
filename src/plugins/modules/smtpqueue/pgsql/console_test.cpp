// The console back ends of the PostgreSQL store against the test server.
#include "plugins/modules/smtpqueue/pgsql/console.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "plugins/modules/smtpqueue/pgsql/pgsql.h"
#include "plugins/modules/smtpqueue/pgsql/queue_suite.h"
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::console {
namespace {

using suite::Row;

class PgsqlConsoleTest : public suite::SqlQueueSuite {
 protected:
  void SetUp() override {
    SqlQueueSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pool_ = std::dynamic_pointer_cast<pgsqlQ>(q_)->CurrentPool();
    ASSERT_NE(pool_, nullptr);
  }
  const Context& ctx() const { return env_.ctx; }
  util::pg::Pool& pool() { return *pool_; }
  WriteFn write() const {
    return [](const Context& c, util::pg::Pool& p, const std::function<Status(util::pg::Tx&)>& fn) {
      return tools::RunWrite(c, p, fn);
    };
  }
  // n items of distinct receipt times, oldest first, with the sender and
  // recipient that name(i) gives.
  std::vector<std::string> InsertMany(int n, const std::function<Row(int)>& row) {
    std::vector<std::string> ids;
    int64_t now = DbNow();
    for (int i = 0; i < n; ++i) {
      Row r = row(i);
      r.recvAgo = 100000 - i;
      ids.push_back(Insert(r, now));
    }
    return ids;
  }
  std::vector<std::string> Remaining() { return Texts("select id from smtp_queue order by recv_time, id"); }
  // Logs every deletion from smtp_queue: per statement the rows deleted and
  // the transaction, per row the id, in order.
  void LogDeletions() {
    ASSERT_TRUE(Sql("create table del_stmt (seq serial, n bigint, tx bigint)"));
    ASSERT_TRUE(Sql("create table del_row (seq serial, id text)"));
    ASSERT_TRUE(Sql("create function log_stmt() returns trigger language plpgsql as $$ begin"
                    " insert into del_stmt (n, tx) select count(*), txid_current() from old_rows; return null; end $$"));
    ASSERT_TRUE(Sql("create function log_row() returns trigger language plpgsql as $$ begin"
                    " insert into del_row (id) values (old.id); return null; end $$"));
    ASSERT_TRUE(Sql("create trigger log_stmt after delete on smtp_queue referencing old table as old_rows"
                    " for each statement execute function log_stmt()"));
    ASSERT_TRUE(Sql("create trigger log_row after delete on smtp_queue for each row execute function log_row()"));
  }
  std::vector<std::string> DeletedIds() { return Texts("select id from del_row order by seq"); }
  // Refuses the deletion of one id.
  void RefuseDeletion(const std::string& id) {
    ASSERT_TRUE(Sql(fmt::format("create function refuse() returns trigger language plpgsql as $$ begin"
                                " if old.id = '{}' then raise exception 'refused'; end if; return old; end $$",
                                id)));
    ASSERT_TRUE(Sql("create trigger refuse before delete on smtp_queue for each row execute function refuse()"));
  }

  std::shared_ptr<util::pg::Pool> pool_;
};

INSTANTIATE_TEST_SUITE_P(Pgsql, PgsqlConsoleTest,
                         ::testing::Values(suite::OnTestServer("pgsql", SdbPluginRoot(), [] { return New(); })),
                         suite::MemberName);

std::vector<std::string> IdsOf(const Result<Items>& r) {
  EXPECT_TRUE(r) << r.error().Text();
  std::vector<std::string> out;
  if (r)
    for (const auto& it : *r) out.push_back(it->QId);
  return out;
}

std::vector<std::string> Slice(const std::vector<std::string>& v, size_t from, size_t to) {
  return {v.begin() + long(from), v.begin() + long(std::min(to, v.size()))};
}

TEST(PgsqlConsoleSearch, PatternJoinsTheWordsWithPercent) {
  struct Case {
    const char* search;
    const char* pattern;
  } cases[] = {{"", "%%"},          {"  \t ", "%%"},          {"a", "%a%"},
               {" a  b ", "%a%b%"}, {"a\tb\nc", "%a%b%c%"}, {"x_y 50%", "%x_y%50%%"}};
  for (const auto& c : cases) EXPECT_EQ(SearchPattern(c.search), c.pattern) << "[" << c.search << "]";
  for (auto [count, pages] : {std::pair{0, 0}, {1, 1}, {50, 1}, {51, 2}, {120, 3}, {-3, 0}})
    EXPECT_EQ(Pages(count), pages) << count;
}

TEST_P(PgsqlConsoleTest, CountsOfAllNewAndWaitingItems) {
  auto empty = QueueStatus(ctx(), pool());
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ((std::tuple{empty->All, empty->New, empty->Waiting}), (std::tuple{0, 0, 0}));
  for (int64_t rc : {0, 0, 1, 3, 9}) Insert({.retryCount = rc});
  auto c = QueueStatus(ctx(), pool());
  ASSERT_TRUE(c);
  EXPECT_EQ((std::tuple{c->All, c->New, c->Waiting}), (std::tuple{5, 2, 3}));
  EXPECT_EQ(*ItemsCount(ctx(), pool()), 5);
}

// Sender or recipient matches, in any letter case; words match in their
// order with anything between them; "_" stands for one character and "%"
// for any run; the text is bound, never SQL.
TEST_P(PgsqlConsoleTest, SearchMatchesSenderOrRecipientByPattern) {
  struct Addr {
    const char* sender;
    const char* rcpt;
  } addrs[] = {
      {"Alice.Brown@example.org", "z@x.example"},  // 0
      {"carol@x.example", "ALBERT@home"},          // 1
      {"dave@x.example", "eve@y.example"},         // 2
      {"bea@x.example", "z@x.example"},            // 3: b before a only
      {"o'neil@x.example", "q@x.example"},         // 4
  };
  std::vector<std::string> ids;
  for (const auto& a : addrs) ids.push_back(Insert({.sender = a.sender, .rcpt = a.rcpt}));
  struct Case {
    const char* search;
    std::vector<int> want;
  } cases[] = {
      {"a  b", {0, 1}}, {"b a", {0, 3}},     {"ALICE", {0}}, {"_", {0, 1, 2, 3, 4}},
      {"", {0, 1, 2, 3, 4}}, {"o'neil", {4}}, {"e_e", {2}},   {"nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    std::vector<std::string> want;
    for (int i : c.want) want.push_back(ids[size_t(i)]);
    auto n = SearchItemsCount(ctx(), pool(), c.search);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, int64_t(want.size()));
    EXPECT_EQ(IdsOf(GetSearchItemsChunk(ctx(), pool(), c.search, 0, 50)), want);
  }
}

// Chunks are windows of the receipt order; a negative offset is refused.
TEST_P(PgsqlConsoleTest, ChunksAreWindowsOfTheReceiptOrder) {
  auto ids = InsertMany(120, [](int i) { return Row{.sender = i % 2 ? "odd@x" : "even@x"}; });
  EXPECT_EQ(IdsOf(GetItemsChunk(ctx(), pool(), 50, 50)), Slice(ids, 50, 100));
  EXPECT_EQ(IdsOf(GetItemsChunk(ctx(), pool(), 100, 50)), Slice(ids, 100, 120));
  EXPECT_EQ(IdsOf(GetItemsChunk(ctx(), pool(), 150, 50)), std::vector<std::string>{});
  std::vector<std::string> odd;
  for (size_t i = 1; i < ids.size(); i += 2) odd.push_back(ids[i]);
  EXPECT_EQ(IdsOf(GetSearchItemsChunk(ctx(), pool(), "odd", 10, 5)), Slice(odd, 10, 15));
  EXPECT_FALSE(GetItemsChunk(ctx(), pool(), -50, 50));
}

// Processing an item lowers a positive retry_count by one and makes its
// last try 0, so that the next pass takes it; retry_count 0 stays as it is.
TEST_P(PgsqlConsoleTest, RetryMakesWaitingItemsDueAtOnce) {
  struct Case {
    int64_t retry;
    int64_t wantRetry;
    bool lastTryZero;
  } cases[] = {{3, 2, true}, {1, 0, true}, {0, 0, false}};
  struct Op {
    const char* name;
    std::function<Status(const std::string& id)> run;
  } ops[] = {
      {"item", [&](const std::string& id) { return RetryItem(ctx(), pool(), write(), id); }},
      {"all", [&](const std::string&) { return RetryAll(ctx(), pool(), write()); }},
  };
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} with retry_count {}", op.name, c.retry));
      Clear();
      auto id = Insert({.retryCount = c.retry, .lastTryAgo = 10});
      int64_t lastTry = Int("select last_try_time from smtp_queue");
      ASSERT_TRUE(Sql("insert into in_progress (message_id, created_at) values ($1, 7)", {id}));
      ASSERT_TRUE(op.run(id));
      EXPECT_EQ(Int("select retry_count from smtp_queue"), c.wantRetry);
      EXPECT_EQ(Int("select last_try_time from smtp_queue"), c.lastTryZero ? 0 : lastTry);
      // Marks are not the console's business.
      EXPECT_EQ(Int("select created_at from in_progress where message_id = $1", {id}), 7);
      // Once its mark is gone, the next pass takes it (under the default
      // strategy, last try 0 is longer ago than any delay).
      ASSERT_TRUE(Sql("delete from in_progress"));
      EXPECT_EQ(Take(*q_), std::vector<std::string>{id});
    }
  }
  EXPECT_TRUE(RetryItem(ctx(), pool(), write(), std::string(32, 'a')));
}

// Clearing deletes 1000 rows a statement until one deletes none, all in one
// transaction; the stored messages go with their items.
TEST_P(PgsqlConsoleTest, ClearQueueDeletesInBatchesInOneTransaction) {
  ASSERT_TRUE(Sql("insert into smtp_queue (id, retry_count, message_id, helo, ip, tls, sender_email, rcpt_email)"
                  " select lpad(to_hex(g), 32, '0'), case when g <= 2500 then 1 + g % 3 else 0 end, 'm', 'h', 'ip', false,"
                  " 's', 'r' from generate_series(1, 2700) g"));
  ASSERT_TRUE(Sql("insert into message_payload (smtp_queue_id, data) select id, 'x' from smtp_queue"));
  LogDeletions();
  struct Case {
    bool all;
    std::vector<int64_t> batches;
    int64_t left;
  } cases[] = {{false, {1000, 1000, 500, 0}, 200}, {true, {200, 0}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.all);
    ASSERT_TRUE(Sql("delete from del_stmt"));
    ASSERT_TRUE(ClearQueue(ctx(), pool(), write(), c.all));
    std::vector<int64_t> batches;
    auto r = Sql("select n from del_stmt order by seq");
    ASSERT_TRUE(r);
    for (int i = 0; i < r->Count(); ++i) batches.push_back(*r->Int(i, 0));
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(Int("select count(distinct tx) from del_stmt"), 1);
    EXPECT_EQ(Int("select count(*) from smtp_queue"), c.left);
    EXPECT_EQ(Int("select count(*) from smtp_queue where retry_count > 0"), 0);
    EXPECT_EQ(Int("select count(*) from message_payload"), c.left);
  }
}

TEST_P(PgsqlConsoleTest, ClearItemDeletesOneItemAndItsMessage) {
  auto keep = Insert({.body = "keep"});
  auto gone = Insert({.body = "gone"});
  ASSERT_TRUE(ClearItem(ctx(), pool(), write(), gone));
  ASSERT_TRUE(ClearItem(ctx(), pool(), write(), std::string(32, 'b')));
  EXPECT_EQ(Remaining(), std::vector<std::string>{keep});
  EXPECT_EQ(Int("select count(*) from message_payload"), 1);
}

// The page-wise and all-results operations act on the matches in receipt
// order and leave the items that do not match.
TEST_P(PgsqlConsoleTest, SearchResultsAreDeletedByPageOrAll) {
  auto ids = InsertMany(130, [](int i) { return Row{.rcpt = i % 13 == 12 ? "other@y" : "match@x"}; });
  std::vector<std::string> matches, others;
  for (size_t i = 0; i < ids.size(); ++i) (i % 13 == 12 ? others : matches).push_back(ids[i]);
  ASSERT_EQ(matches.size(), 120u);
  LogDeletions();

  ASSERT_TRUE(ClearPageSearchItems(ctx(), pool(), write(), "MATCH", 2));
  EXPECT_EQ(DeletedIds(), Slice(matches, 50, 100));
  EXPECT_EQ(*SearchItemsCount(ctx(), pool(), "match"), 70);

  ASSERT_TRUE(ClearAllSearchItems(ctx(), pool(), write(), "match", 70));
  EXPECT_EQ(*SearchItemsCount(ctx(), pool(), "match"), 0);
  EXPECT_EQ(Remaining(), others);
  EXPECT_EQ(Int("select count(distinct tx) from del_stmt"), 120);  // one transaction per item

  // An empty search matches every item.
  ASSERT_TRUE(ClearPageSearchItems(ctx(), pool(), write(), "", 1));
  EXPECT_EQ(Remaining(), std::vector<std::string>{});
}

// Each match with retry_count > 0 is processed once, the rest untouched.
TEST_P(PgsqlConsoleTest, SearchResultsAreProcessedByPageOrAll) {
  auto ids = InsertMany(
      110, [](int i) { return Row{.retryCount = i % 3, .lastTryAgo = 5, .sender = i % 11 ? "m@x" : "o@y"}; });
  auto retries = [&] {
    std::vector<int64_t> out;
    auto r = Sql("select retry_count from smtp_queue order by recv_time, id");
    EXPECT_TRUE(r);
    for (int i = 0; r && i < r->Count(); ++i) out.push_back(*r->Int(i, 0));
    return out;
  };
  std::vector<int64_t> want;
  std::vector<size_t> matches;
  for (int i = 0; i < 110; ++i) {
    want.push_back(i % 3);
    if (i % 11) matches.push_back(size_t(i));
  }
  ASSERT_EQ(matches.size(), 100u);

  ASSERT_TRUE(RetryPageSearchItems(ctx(), pool(), write(), "m@", 2));
  for (size_t k = 50; k < 100; ++k)
    if (want[matches[k]] > 0) --want[matches[k]];
  EXPECT_EQ(retries(), want);

  ASSERT_TRUE(RetryAllSearchItems(ctx(), pool(), write(), "m@", 100));
  for (size_t k : matches)
    if (want[k] > 0) --want[k];
  EXPECT_EQ(retries(), want);
  int64_t processed = 0;
  for (size_t k : matches) processed += k % 3 > 0;
  EXPECT_EQ(Int("select count(*) from smtp_queue where last_try_time = 0"), processed);
  EXPECT_EQ(Int("select count(*) from smtp_queue where last_try_time = 0 and sender_email <> 'm@x'"), 0);
}

// A failure stops an operation: one transaction for the whole clear (so
// nothing is deleted), one per item for the search results (so the items
// before the failing one stay deleted).
TEST_P(PgsqlConsoleTest, AFailureStopsTheOperation) {
  auto ids = InsertMany(5, [](int) { return Row{}; });
  RefuseDeletion(ids[2]);
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::vector<std::string> left;
  } cases[] = {
      {"clear queue", [&] { return ClearQueue(ctx(), pool(), write(), true); }, ids},
      {"clear item", [&] { return ClearItem(ctx(), pool(), write(), ids[2]); }, ids},
      {"clear page", [&] { return ClearPageSearchItems(ctx(), pool(), write(), "", 1); }, Slice(ids, 2, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("refused"), std::string::npos) << st.error().Text();
    EXPECT_EQ(Remaining(), c.left);
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::pgsql::console
