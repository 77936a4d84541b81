// The queue items of the PostgreSQL store: the shared behaviour suite, and
// what only this member's statements decide.
#include "plugins/modules/smtpqueue/pgsql/items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "plugins/modules/smtpqueue/pgsql/console.h"
#include "plugins/modules/smtpqueue/pgsql/pgsql.h"
#include "plugins/modules/smtpqueue/pgsql/queue_suite.h"
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "testing/pgtest/pgtest.h"

namespace orvo::plugins::modules::smtpqueue::pgsql {
namespace {

using suite::Row;
using suite::SqlQueuePages;
using suite::SqlQueueSuite;

suite::Member PgsqlMember() {
  return suite::OnTestServer("pgsql", SdbPluginRoot(), [] { return New(); });
}

INSTANTIATE_TEST_SUITE_P(Pgsql, SqlQueueSuite, ::testing::Values(PgsqlMember()), suite::MemberName);
INSTANTIATE_TEST_SUITE_P(Pgsql, SqlQueuePages, ::testing::Values(PgsqlMember()), suite::MemberName);

class PgsqlItemsTest : public SqlQueueSuite {};
INSTANTIATE_TEST_SUITE_P(Pgsql, PgsqlItemsTest, ::testing::Values(PgsqlMember()), suite::MemberName);

std::atomic<bool> observing{false};

// One pass sends one selection, with the delays as one bigint[] parameter,
// and one insert of all its marks, with the ids as one array parameter.
TEST_P(PgsqlItemsTest, APassSendsOneSelectionAndOneInsertOfMarks) {
  SetStrategy({300, 600});
  SetMaxItems(0);
  for (int i = 0; i < 3; ++i) Insert({});
  std::mutex mu;
  std::vector<std::pair<std::string, util::pg::Params>> sent;
  {
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params& params) {
      std::lock_guard lk(mu);
      sent.emplace_back(std::string(sql), params);
    });
    EXPECT_EQ(Take(*q_).size(), 3u);
  }
  int selects = 0, inserts = 0;
  for (const auto& [sql, params] : sent) {
    if (sql.find("for update skip locked") != std::string::npos) {
      ++selects;
      ASSERT_EQ(params.size(), 2u) << sql;
      EXPECT_EQ(params[0].type, util::pg::Param::kInt8Array);
      EXPECT_EQ(params[0].value, "{0,300,600}");
      EXPECT_EQ(params[1].value, "20");
    }
    if (sql.starts_with("insert into in_progress")) {
      ++inserts;
      ASSERT_EQ(params.size(), 1u) << sql;
      EXPECT_EQ(params[0].type, util::pg::Param::kTextArray);
      EXPECT_EQ(std::count(params[0].value->begin(), params[0].value->end(), ','), 2) << *params[0].value;
      EXPECT_NE(sql.find("on conflict (message_id) do update"), std::string::npos) << sql;
    }
  }
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(inserts, 1);
}

// A mark that another node commits for a taken item after the selection
// saw none is renewed, not a failure. The other node's insert runs just
// before the selection's own.
TEST_P(PgsqlItemsTest, AMarkInsertedMeanwhileIsRenewed) {
  auto id = Insert({});
  auto other = Insert({});
  int64_t before = DbNow();
  bool injected = false;
  {
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
      if (!sql.starts_with("insert into in_progress") || observing.exchange(true)) return;
      injected = bool(Sql("insert into in_progress (message_id, created_at) values ($1, 5)", {id}));
      observing = false;
    });
    EXPECT_EQ(Take(*q_), (std::vector<std::string>{id, other}));
  }
  ASSERT_TRUE(injected);
  EXPECT_GE(Int("select created_at from in_progress where message_id = $1", {id}), before);
  EXPECT_EQ(Int("select count(*) from in_progress"), 2);
}

// A session that the server ends in the middle of an operation gives a
// temporary failure, and the operation changes nothing.
TEST_P(PgsqlItemsTest, AConnectionLostMidwayIsATemporaryFailure) {
  ASSERT_TRUE(Sql("create function orvo_end_session() returns trigger language plpgsql as $$"
                  " begin perform pg_terminate_backend(pg_backend_pid()); return null; end $$"));
  const std::string mid = "<lost@x>";
  std::string id;
  struct Case {
    const char* name;
    const char* event;  // "<event> on <table>"
    std::function<Status()> op;
  } cases[] = {
      {"GetQueueItems", "insert on in_progress",
       [&]() -> Status {
         auto r = q_->GetQueueItems(env_.ctx);
         if (!r) return commerr::Fail(r.error());
         return Ok();
       }},
      {"DeleteQueueItem", "delete on smtp_queue", [&] { return q_->DeleteQueueItem(env_.ctx, id); }},
      {"UpdateQueueRetry", "update on smtp_queue", [&] { return q_->UpdateQueueRetry(env_.ctx, id, 1, 5); }},
      {"MarkAsSeen", "insert on id_rcpt_map", [&] { return q_->MarkAsSeen(env_.ctx, mid, "r"); }},
      {"IsSeen", "delete on id_rcpt_map",
       [&]() -> Status {
         auto r = q_->IsSeen(env_.ctx, mid, "r");
         if (!r) return commerr::Fail(r.error());
         return Ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    id = Insert({.body = "kept"});
    ASSERT_TRUE(Sql(fmt::format("create trigger orvo_end after {} for each statement execute function orvo_end_session()",
                                c.event)));
    auto st = c.op();
    ASSERT_TRUE(Sql(fmt::format("drop trigger orvo_end on {}", std::string_view(c.event).substr(
                                                                 std::string_view(c.event).find(" on ") + 4))));
    ASSERT_FALSE(st);
    EXPECT_TRUE(commerr::Is(st.error(), ErrUnavailable())) << st.error().Text();
    EXPECT_EQ(Marked(), std::vector<std::string>{});
    EXPECT_EQ(Int("select retry_count from smtp_queue where id = $1", {id}), 0);
    EXPECT_EQ(Int("select count(*) from message_payload"), 1);
    EXPECT_EQ(Int("select count(*) from id_rcpt_map"), 0);
  }
  // The store goes on with new connections.
  EXPECT_EQ(Take(*q_), std::vector<std::string>{id});
}

// Statements that find an item by its id reach it through an index: an id
// bound as text makes the server compare the char(32) column as text and
// read the whole table for every item.
TEST_P(PgsqlItemsTest, ItemStatementsUseTheIdIndexes) {
  auto* store = dynamic_cast<pgsqlQ*>(q_.get());
  ASSERT_NE(store, nullptr);
  auto pool = store->CurrentPool();
  const std::string id = Insert({.retryCount = 2, .body = "b"});
  std::mutex mu;
  std::vector<std::pair<std::string, util::pg::Params>> sent;
  {
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params& params) {
      std::lock_guard lk(mu);
      sent.emplace_back(std::string(sql), params);
    });
    ASSERT_TRUE(q_->GetQueueItemReaderWriter(env_.ctx, id));
    ASSERT_TRUE(q_->UpdateQueueRetry(env_.ctx, id, 3, 5));
    ASSERT_TRUE(console::RetryItem(env_.ctx, *pool, tools::RunWrite, id));
    ASSERT_TRUE(console::ClearItem(env_.ctx, *pool, tools::RunWrite, id));
    ASSERT_TRUE(q_->DeleteQueueItem(env_.ctx, id));
  }
  ORVO_PGTEST_SERVER(srv);
  auto db = Texts("select current_database()");
  ASSERT_EQ(db.size(), 1u);
  auto conn = util::pg::Conn::Open(env_.ctx, srv->Params(db[0]));
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->ExecScript(env_.ctx, "set enable_seqscan = off"));
  int checked = 0;
  for (const auto& [sql, params] : sent) {
    if (sql.find("id = $") == std::string::npos) continue;
    auto plan = (*conn)->Query(env_.ctx, "explain " + sql, params);
    ASSERT_TRUE(plan) << sql << ": " << plan.error().Text();
    std::string text;
    for (int r = 0; r < plan->Count(); ++r) text += std::string(plan->Text(r, 0)) + "\n";
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << sql << "\n" << text;
    ++checked;
  }
  EXPECT_GE(checked, 7);
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::pgsql
