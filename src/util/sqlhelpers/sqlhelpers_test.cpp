/*
 * Tests the transaction runner and the SQL fragments, the runner against a PostgreSQL server.
 * Set-up scripts create tables, triggers and sequences that make a failure happen at a chosen
 * point: in an insert, at COMMIT or while COMMIT waits. The tests then compare the number of
 * closure runs with the rows left behind, which shows both where a retry took place and that
 * failed runs wrote nothing. The fragment tests compare rendered text and parameters without a
 * server, except the last one, which executes them.
 */
#include "util/sqlhelpers/sqlhelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/pgtest/pgtest.h"
#include "util/pg/pool.h"

namespace orvo::util::sqlhelpers {
namespace {

using namespace std::chrono_literals;
using pg::Param;

// Holds the connection parameters as well as the pool, so that a test can open a second pool with
// other session settings. Each test that creates tables drops them first, so leftovers under the
// same names do not disturb it.
class SqlHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_PGTEST_SERVER(srv);
    srv_ = srv;
    auto db = srv->SuiteDatabase();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which would otherwise
    // use a null pool.
    ASSERT_TRUE(db) << db.error().Text();
    params_ = srv->Params(*db);
    pool_ = NewPool(params_);
  }
  // Returns null after recording the failure, so a caller must check the pointer before using it.
  static std::shared_ptr<pg::Pool> NewPool(const pg::ConnParams& params) {
    auto p = pg::Pool::New(params, pg::PoolConfig{4, 10s, 5s});
    EXPECT_TRUE(p);
    return p ? *p : nullptr;
  }
  // Runs a script of statements (set-up with function bodies).
  void Script(const std::string& sql) {
    auto c = pool_->Acquire(ctx_);
    // A failed ASSERT leaves only this helper; the test that called it goes on and fails in its
    // later checks.
    ASSERT_TRUE(c) << c.error().Text();
    auto st = (*c)->ExecScript(ctx_, sql);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The table name is joined into the SQL text, so it must be a name written in the test. A failed
  // query gives -1, which no real count can equal.
  int64_t Count(const std::string& table) {
    auto r = pool_->Query(ctx_, "select count(*) from " + table);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r->Int(0, 0) : -1;
  }

  Context ctx_ = Context::Background();
  testing::pgtest::Server* srv_ = nullptr;
  pg::ConnParams params_;
  std::shared_ptr<pg::Pool> pool_;
};

// Errors from the closure without an SQLSTATE: only the retry texts start a
// further attempt, and the writes of a failed attempt are gone.
TEST_F(SqlHelpersTest, RetryTextsRepeatTheWholeClosure) {
  struct Case {
    const char* name;
    const char* text;  // the closure's error text
    int fails;         // runs that fail before one succeeds
    bool ok;
    int runs;
  };
  // With two failures the third run succeeds, hence 3 runs. 99 is more than the runner ever tries
  // here: these errors have no code, so each run takes a whole attempt and the limit is kAttempts
  // = 16, not 16 * 5. The last error matches neither check and stops after one run.
  const Case cases[] = {
      {"write too old twice", "kv: WriteTooOldError: write for key /x at timestamp 1", 2, true, 3},
      {"refresh error every time", "restart transaction: TransactionRetryWithProtoRefreshError: aborted", 99, false,
       kAttempts},
      {"other error", "duplicate key value", 99, false, 1},
  };
  Script("drop table if exists retry_text; create table retry_text(run int)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("truncate retry_text");
    int runs = 0;
    auto st = ExecWithRetry(ctx_, *pool_, [&](pg::Tx& tx) -> Status {
      ++runs;
      // The insert comes before the failure, so that each failed run has a write that must be
      // undone. The row stores the run's number, which later shows whose write survived.
      ORVO_TRY(tx.Exec("insert into retry_text(run) values($1)", {Param(runs)}));
      if (runs <= c.fails) return commerr::Fail(fmt::format("{} (run {})", c.text, runs));
      return Ok();
    });
    EXPECT_EQ(runs, c.runs);
    ASSERT_EQ(bool(st), c.ok) << (st ? "" : st.error().Text());
    if (c.ok) {
      // Only the successful run's row is left.
      auto r = pool_->Query(ctx_, "select run from retry_text");
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->Count(), 1);
      EXPECT_EQ(*r->Int(0, 0), c.runs);
    } else {
      EXPECT_EQ(Count("retry_text"), 0);
      // The last run's error, traced here.
      EXPECT_NE(st.error().Text().find(fmt::format("{} (run {})", c.text, c.runs)), std::string::npos);
      // The last trace entry must come from ExecWithRetry itself, which adds it when it returns
      // the final error.
      auto* t = commerr::TracedRec(st.error());
      ASSERT_NE(t, nullptr);
      EXPECT_NE(t->trace.back().find("ExecWithRetry"), std::string::npos) << st.error().Text();
    }
  }
}

// A trigger fails the first `fails` inserts with SQLSTATE 40001 (counted by
// a sequence, which a rollback does not undo). The failure is retried within
// one transaction from the savepoint, then by further attempts.
TEST_F(SqlHelpersTest, SerializationFailureFromTheServerIsRetried) {
  // runs counts calls of the closure and transactions counts distinct transaction ids, so the two
  // together tell a repeat from the savepoint from a new attempt.
  struct Case {
    const char* name;
    int fails;
    bool wrap;  // the closure wraps and traces the error itself
    bool ok;
    int runs;
    size_t transactions;
  };
  // In the third case 5 + 2 = 7 inserts fail: five use up the first transaction, two fail in the
  // second, and run 8 succeeds there. The last case sets more failures than the 16 * 5 = 80 runs
  // possible, so every attempt is used.
  const Case cases[] = {
      {"twice, inside one transaction", 2, false, true, 3, 1},
      {"wrapped and traced by the closure", 1, true, true, 2, 1},
      {"beyond one attempt", kRunsPerAttempt + 2, false, true, kRunsPerAttempt + 3, 2},
      {"always", 1000, false, false, kAttempts * kRunsPerAttempt, kAttempts},
  };
  // The message must not contain "could not serialize access", or SnapshotBound would end each
  // transaction after one run and the counts would differ. The function may name a sequence that
  // does not exist yet, since plpgsql looks it up only when the statement runs.
  Script(R"(
    drop table if exists injected;
    create table injected(v text);
    drop table if exists injected_conf;
    create table injected_conf(fails int);
    create or replace function injected_fail() returns trigger language plpgsql as $$
    begin
      if nextval('injected_seq') <= (select fails from injected_conf) then
        raise exception 'injected conflict' using errcode = 'serialization_failure';
      end if;
      return new;
    end $$;
    create trigger injected_fail before insert on injected for each row execute function injected_fail();
  )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sequence starts at 1 again, so the number of failures is counted afresh for each case.
    Script(fmt::format("truncate injected, injected_conf; insert into injected_conf values({}); "
                       "drop sequence if exists injected_seq; create sequence injected_seq",
                       c.fails));
    int runs = 0;
    std::set<std::string> txids;
    auto st = ExecWithRetry(ctx_, *pool_, [&](pg::Tx& tx) -> Status {
      ++runs;
      // The id stays the same after a rollback to the savepoint and changes with a new
      // transaction.
      auto id = ORVO_TRY(tx.Query("select txid_current()::text"));
      txids.insert(std::string(id.Text(0, 0)));
      auto ins = tx.Exec("insert into injected(v) values($1)", {Param("once")});
      // The wrapped error must still be recognised as a serialization failure, so this case
      // expects a second run.
      if (!ins && c.wrap) return commerr::Fail(commerr::Wrap(ins.error(), "saving the value"));
      ORVO_TRY(std::move(ins));
      return Ok();
    });
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(txids.size(), c.transactions);
    ASSERT_EQ(bool(st), c.ok) << (st ? "" : st.error().Text());
    EXPECT_EQ(Count("injected"), c.ok ? 1 : 0);
    if (!c.ok) {
      // The code can still be read after the runner has added its trace.
      EXPECT_EQ(pg::SqlState(st.error()), "40001");
    }
  }
}

// Two SERIALIZABLE transactions that each read the table and then insert
// conflict for certain; the loser is run again and both rows are kept.
TEST_F(SqlHelpersTest, RealSerializationConflictIsResolved) {
  Script("drop table if exists skew; create table skew(id int)");
  auto params = params_;
  // The option sets the default for each session of this pool, so the runner's plain transactions
  // become SERIALIZABLE; pool_ keeps the server's default for the final check.
  params.extra["options"] = "-c default_transaction_isolation=serializable";
  auto pool = NewPool(params);
  ASSERT_TRUE(pool);

  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  std::atomic<int> runs{0};
  auto worker = [&](int id, Status* out) {
    // Belongs to the worker and not to one run, so a repeated run neither counts nor waits again.
    bool first = true;
    *out = ExecWithRetry(ctx_, *pool, [&](pg::Tx& tx) -> Status {
      ++runs;
      ORVO_TRY(tx.Query("select count(*) from skew"));
      if (first) {
        // Both have read before either writes.
        first = false;
        // The lock lasts only to the end of this block, so the inserts are not serialised by the
        // test itself.
        std::unique_lock lk(mu);
        ++waiting;
        cv.notify_all();
        // The time limit keeps the test from hanging when the other worker fails before it gets
        // here.
        cv.wait_for(lk, 20s, [&] { return waiting >= 2; });
      }
      ORVO_TRY(tx.Exec("insert into skew(id) values($1)", {Param(id)}));
      return Ok();
    });
  };
  Status a, b;
  // Each thread writes to its own Status, which is read only after both joins.
  std::thread ta(worker, 1, &a), tb(worker, 2, &b);
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // Two first runs and at least one repeat by the loser.
  EXPECT_GE(runs.load(), 3);
  auto r = pool_->Query(ctx_, "select id from skew order by id");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Count(), 2);
  EXPECT_EQ(*r->Int(0, 0), 1);
  EXPECT_EQ(*r->Int(1, 0), 2);
}

// Six SERIALIZABLE writers of one counter row (what concurrent COPYs into
// one folder are to its next UID), each adding 1 thirty times: every run
// ends committed and no addition is lost. Without the pause between
// attempts the same losers meet again at once and run out of attempts.
TEST_F(SqlHelpersTest, ContendedSerializableWritersAllCommit) {
  Script("drop table if exists counter; create table counter(id int primary key, n int); "
         "insert into counter values (1, 0)");
  auto params = params_;
  params.extra["options"] = "-c default_transaction_isolation=serializable";
  auto pool = pg::Pool::New(params, pg::PoolConfig{6, 10s, 5s});
  ASSERT_TRUE(pool);
  constexpr int kWriters = 6, kEach = 30;
  std::atomic<int> failed{0};
  std::string firstError;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto st = ExecWithRetry(ctx_, **pool, [&](pg::Tx& tx) -> Status {
          // The sum is made in the client from a value read earlier, so two writers that read the
          // same n would lose an addition if both could commit.
          auto r = ORVO_TRY(tx.Query("select n from counter where id = 1"));
          auto n = ORVO_TRY(r.Int(0, 0));
          ORVO_TRY(tx.Exec("update counter set n = $1 where id = 1", {Param(n + 1)}));
          return Ok();
        });
        if (!st) {
          ++failed;
          // Several writers may fail at once and a string needs the lock; after the joins it is
          // read without one.
          std::lock_guard lk(mu);
          if (firstError.empty()) firstError = st.error().Text();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0) << firstError;
  auto r = pool_->Query(ctx_, "select n from counter where id = 1");
  ASSERT_TRUE(r) << r.error().Text();
  // Without failures this is 6 * 30 = 180. Failed additions are subtracted, so the check still
  // finds a lost update when some writers gave up.
  EXPECT_EQ(*r->Int(0, 0), kWriters * kEach - failed.load());
}

// A commit that fails is an error, run once, with nothing written.
TEST_F(SqlHelpersTest, CommitFailureIsReported) {
  // The deferred foreign key is checked only at COMMIT, so the insert without a parent row
  // succeeds inside the closure. child is dropped before parent because it refers to it.
  Script(R"(
    drop table if exists child; drop table if exists parent;
    create table parent(id int primary key);
    create table child(pid int references parent deferrable initially deferred);
  )");
  int runs = 0;
  auto st = ExecWithRetry(ctx_, *pool_, [&](pg::Tx& tx) -> Status {
    ++runs;
    ORVO_TRY(tx.Exec("insert into child(pid) values(7)"));
    return Ok();
  });
  ASSERT_FALSE(st);
  // 23503 is a foreign key violation. It is a definite answer from the server but no serialization
  // failure, so no further attempt follows.
  EXPECT_EQ(pg::SqlState(st.error()), "23503") << st.error().Text();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Count("child"), 0);
}

// A serialization failure raised by COMMIT itself (as SERIALIZABLE does) is
// a definite failure: a further attempt runs and the row is written once.
TEST_F(SqlHelpersTest, SerializationFailureAtCommitStartsAnotherAttempt) {
  // The deferred constraint trigger fires at COMMIT, after the savepoint has been released. The
  // first commit draws 1 from the sequence and fails; the second draws 2 and passes, as the
  // rollback does not give the number back. Dropping the table also drops its trigger, so the same
  // name can be created again.
  Script(R"(
    drop table if exists commit_conflict;
    create table commit_conflict(v int);
    drop sequence if exists commit_conflict_seq;
    create sequence commit_conflict_seq;
    create or replace function commit_conflict_fail() returns trigger language plpgsql as $$
    begin
      if nextval('commit_conflict_seq') <= 1 then
        raise exception 'injected conflict at commit' using errcode = 'serialization_failure';
      end if;
      return null;
    end $$;
    create constraint trigger commit_conflict_fail after insert on commit_conflict
      deferrable initially deferred for each row execute function commit_conflict_fail();
  )");
  int runs = 0;
  auto st = ExecWithRetry(ctx_, *pool_, [&](pg::Tx& tx) -> Status {
    ++runs;
    ORVO_TRY(tx.Exec("insert into commit_conflict(v) values(1)"));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Count("commit_conflict"), 1);
}

// A COMMIT cut short (here: cancelled while a deferred trigger runs) has an
// unknown outcome: it is reported as such and not tried again.
TEST_F(SqlHelpersTest, InterruptedCommitSaysTheOutcomeIsUnknown) {
  // The sleep of 60 s is longer than the canceller waits at most, so COMMIT is still running when
  // the cancel arrives.
  Script(R"(
    drop table if exists slow_commit;
    create table slow_commit(v int);
    create or replace function slow_commit_wait() returns trigger language plpgsql as $$
    begin perform pg_sleep(60); return null; end $$;
    create constraint trigger slow_commit_wait after insert on slow_commit
      deferrable initially deferred for each row execute function slow_commit_wait();
  )");
  auto [ctx, cancel] = WithCancel(ctx_);
  std::atomic<bool> stop{false};
  // The thread queries with ctx_ and not with the context it cancels, and it keeps its own copy of
  // cancel.
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the commit is waiting in the trigger.
    for (int i = 0; i < 600 && !stop; ++i) {
      // The view covers the sessions of the whole server, so a sleep in some other session would
      // be taken for the trigger's.
      auto r = pool_->Query(ctx_, "select count(*) from pg_stat_activity where wait_event = 'PgSleep'");
      if (r && *r->Int(0, 0) > 0) break;
      std::this_thread::sleep_for(50ms);
    }
    // Runs also when no sleep was seen after 600 rounds of 50 ms, about 30 s, so the commit is not
    // left waiting for its full time.
    cancel();
  });
  int runs = 0;
  auto st = ExecWithRetry(ctx, *pool_, [&](pg::Tx& tx) -> Status {
    ++runs;
    ORVO_TRY(tx.Exec("insert into slow_commit(v) values(1)"));
    return Ok();
  });
  // Ends the polling early if the runner returned before the sleep was seen. The join has to come
  // before the first ASSERT, because leaving the test with a joinable thread would terminate the
  // program.
  stop = true;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("outcome is unknown"), std::string::npos) << st.error().Text();
  EXPECT_EQ(runs, 1);
}

// ---- fragments ----

TEST(SqlFragments, Render) {
  // One day and one hour after the epoch plus 250 ms, which is rendered as 1970-01-02
  // 01:00:00.250000+00.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(86400 + 3600)) + 250ms;
  struct Case {
    const char* name;
    Expr e;
    std::string sql;
    std::vector<std::optional<std::string>> params;
  };
  // Values with quotes or SQL in them must turn up in params and not in the text. In "? = any(?)"
  // the first argument is a column expression without a value, so the second one becomes $1. The
  // nested case checks that values keep their order from left to right across inner calls.
  const Case cases[] = {
      {"value", V("it's"), "$1", {"it's"}},
      {"column", Expr(Col("bookings.start")), "bookings.start", {}},
      {"odd identifier", Expr(Col("My \"Tab\".x")), "\"My \"\"Tab\"\"\".x", {}},
      {"function of values", F("coalesce", {Col("a"), "x'); drop table t; --", int64_t(5)}), "coalesce(a, $1, $2)",
       {"x'); drop table t; --", "5"}},
      {"literal with arguments", L("? = any(?)", {Lower(Col("u.email")), V(Param(std::vector<std::string>{"a"}))}),
       "lower(u.email) = any($1)", {"{\"a\"}"}},
      {"literal, unmatched question mark stays", L("a = ? and b = ?", {1}), "a = $1 and b = ?", {"1"}},
      {"date_trunc of a column", DateTrunc("day", Col("start")), "date_trunc('day', start)", {}},
      {"date_trunc unit any case", DateTrunc("Month", t), "date_trunc('month', $1)", {"1970-01-02 01:00:00.250000+00"}},
      {"count", Count1(), "count(1)", {}},
      {"now", Now(), "now()", {}},
      {"array_agg", ArrayAgg(Col("e.tag")), "array_agg(e.tag)", {}},
      {"array_append text", ArrayAppend(Col("tags"), "x"), "array_append(tags, $1)", {"x"}},
      {"array_remove int", ArrayRemove(Col("ids"), int64_t(-4)), "array_remove(ids, $1)", {"-4"}},
      {"array_append float", ArrayAppend(Col("w"), 0.5), "array_append(w, $1)", {"0.5"}},
      {"nested keeps order", F("f", {V(1), F("g", {V(2), V(3)}), V(4)}), "f($1, g($2, $3), $4)",
       {"1", "2", "3", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.e.Render();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->sql, c.sql);
    std::vector<std::optional<std::string>> got;
    for (auto& p : s->params) got.push_back(p.value);
    EXPECT_EQ(got, c.params);
  }
  // Numbering continues after the parameters of an enclosing statement.
  auto s = F("f", {V(1), V(2)}).Render(3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sql, "f($3, $4)");
}

TEST(SqlFragments, DateTruncRefusesUnknownUnits) {
  // The whole string must equal a unit, so a valid name followed by a quote or more SQL is
  // refused, as is the empty one.
  for (const char* unit : {"", "dya", "day'", "day', now()) --", "'day'"}) {
    SCOPED_TRACE(unit);
    // The refused fragment is wrapped in another call to show that its error passes through Append
    // to the outer expression. Building it does not fail; Render does.
    auto e = F("f", {DateTrunc(unit, Col("start"))});
    auto s = e.Render();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find("unknown date_trunc unit"), std::string::npos);
  }
}

TEST(SqlFragments, ColName) {
  EXPECT_EQ(ColName(Col("bookings.start")), "start");
  // With several dots only the part after the last one counts.
  EXPECT_EQ(ColName(Col("s.bookings.start")), "start");
  EXPECT_EQ(ColName(Col("start")), "start");
}

// The rendered fragments run as the server expects.
TEST_F(SqlHelpersTest, FragmentsRunOnTheServer) {
  Script("drop table if exists frag; create table frag(tags text[], ids bigint[], at timestamptz)");
  ASSERT_TRUE(pool_->Exec(ctx_, "insert into frag values('{a,b}', '{1,2}', '2026-03-04 15:16:17+00')"));
  // The same instant as in the row, so both sides of the date_trunc comparison give the same day
  // in any session time zone.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1772637377));  // 2026-03-04 15:16:17
  Expr e;
  // The statement is put together from separate fragments, yet its values are numbered in one run:
  // the text is $1, the integer $2 and the time $3.
  e.Append("update frag set tags = ")
      .Append(ArrayAppend(Col("tags"), "it's"))
      .Append(", ids = ")
      .Append(ArrayRemove(Col("ids"), int64_t(1)))
      .Append(" where ")
      .Append(DateTrunc("day", Col("frag.at")))
      .Append(" = ")
      .Append(DateTrunc("day", t));
  auto s = e.Render();
  ASSERT_TRUE(s) << s.error().Text();
  auto n = pool_->Exec(ctx_, s->sql, s->params);
  ASSERT_TRUE(n) << n.error().Text() << "\n" << s->sql;
  // One changed row shows that the where clause matched, and so that the time parameter was
  // understood as a timestamptz.
  EXPECT_EQ(*n, 1);
  // Of the three arguments only the innermost text "AB" is a value, so the query has a single
  // parameter, inside lower($1).
  auto q = L("select ?, ?, ? <= now() from frag", {Count1(), ArrayAgg(Lower(V("AB"))), Now()}).Render();
  ASSERT_TRUE(q);
  auto got = pool_->Query(ctx_, q->sql, q->params);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got->Int(0, 0), 1);
  EXPECT_EQ(got->Text(0, 1), "{ab}");
  EXPECT_EQ(*got->Bool(0, 2), true);
  auto rows = pool_->Query(ctx_, "select tags::text, ids::text from frag");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Text(0, 0), "{a,b,it's}");
  EXPECT_EQ(rows->Text(0, 1), "{2}");
}

}  // namespace
}  // namespace orvo::util::sqlhelpers
