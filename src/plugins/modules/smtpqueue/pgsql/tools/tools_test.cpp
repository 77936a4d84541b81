// Group commit of the queue store's writes (RunWrite) against the test PostgreSQL.
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/pgtest/pgtest.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::tools {
namespace {

using namespace std::chrono_literals;
using testing::pgtest::Server;
using util::pg::Pool;
using util::pg::Tx;
using WriteFn = std::function<Status(Tx&)>;

// Rows of w are checked at commit by a deferred trigger: an id starting
// with "late" is refused, "retry" fails with a serialization failure the
// first time the sequence fired is drawn, "kill" ends the session at commit.
constexpr const char* kSchema = R"(
  create table w (id text primary key);
  create sequence fired;
  create function w_check() returns trigger language plpgsql as $$
  begin
    if new.id like 'late%' then raise exception 'refused at commit'; end if;
    if new.id like 'retry%' and nextval('fired') = 1 then
      raise exception 'conflict' using errcode = '40001';
    end if;
    if new.id like 'kill%' then
      perform nextval('fired');
      perform pg_terminate_backend(pg_backend_pid());
      perform pg_sleep(10);
    end if;
    return null;
  end $$;
  create constraint trigger w_check after insert on w deferrable initially deferred
    for each row execute function w_check();
)";

class RunWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One group at a time, so that the callers queued behind a held group
    // form the next one.
    SetConcurrentWriteGroups(1);
    ORVO_PGTEST_SERVER(srv);
    srv_ = srv;
    auto db = srv->CreateDatabase("write");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto pool = Pool::New(srv->Params(db_), util::pg::PoolConfig{4, 10s, 5s});
    ASSERT_TRUE(pool);
    pool_ = *pool;
    ASSERT_TRUE(pool_->Exec(ctx_, "select 1"));
    auto c = util::pg::Conn::Open(ctx_, srv->Params(db_));
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->ExecScript(ctx_, kSchema));
  }
  void TearDown() override {
    SetConcurrentWriteGroups(4);
    if (pool_) pool_->Close();
  }
  static WriteFn Insert(std::string id) {
    return [id](Tx& tx) -> Status {
      ORVO_TRY(tx.Exec("insert into w (id) values ($1)", {id}));
      return Ok();
    };
  }
  std::string Rows() {
    auto r = pool_->Query(ctx_, "select coalesce(string_agg(id, ' ' order by id), '') from w");
    return r ? std::string(r->Text(0, 0)) : r.error().Text();
  }
  int64_t Fired() {
    auto r = pool_->Query(ctx_, "select case when is_called then last_value else 0 end from fired");
    return r ? *r->Int(0, 0) : -1;
  }
  // Runs fns as concurrent callers that form one group (up to the bound):
  // a lone write holds the pool's lane until all of them wait.
  std::vector<Status> Grouped(const std::vector<WriteFn>& fns) {
    std::atomic<bool> leading{false};
    Status leadResult;
    std::thread lead([&] {
      leadResult = RunWrite(ctx_, *pool_, [&](Tx& tx) -> Status {
        leading = true;
        for (int i = 0; i < 2000 && WaitingWrites(*pool_) < fns.size(); ++i) std::this_thread::sleep_for(10ms);
        ORVO_TRY(tx.Exec("insert into w (id) values ('lead')"));
        return Ok();
      });
    });
    for (int i = 0; i < 2000 && !leading; ++i) std::this_thread::sleep_for(5ms);
    std::vector<Status> out(fns.size());
    std::vector<std::thread> members;
    for (size_t i = 0; i < fns.size(); ++i)
      members.emplace_back([&, i] { out[i] = RunWrite(ctx_, *pool_, fns[i]); });
    for (auto& t : members) t.join();
    lead.join();
    EXPECT_TRUE(leadResult) << leadResult.error().Text();
    return out;
  }
  // Counts the transactions begun and the savepoints set while it lives.
  struct Counter {
    std::atomic<int> begins{0}, savepoints{0};
    util::pg::ObserveStatements obs{[this](std::string_view sql, const util::pg::Params&) {
      if (sql == "begin") ++begins;
      if (sql.starts_with("savepoint")) ++savepoints;
    }};
  };

  Server* srv_ = nullptr;
  std::string db_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Pool> pool_;
};

// What each member of one group gets, and what the group leaves stored.
TEST_F(RunWriteTest, OneGroupMembersOutcomes) {
  enum Want { kOk, kOwnError, kCommitError, kUnknown };
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<Want> want;
    std::string rows;
    int64_t fired;
  } cases[] = {
      {"all succeed", {"a", "b", "c"}, {kOk, kOk, kOk}, "a b c lead", 0},
      {"a failing member keeps its error; the others stay",
       {"a", "dup", "b"}, {kOk, kOwnError, kOk}, "a b dup lead", 0},
      {"a failure at commit reaches every member", {"a", "late", "b"}, {kCommitError, kCommitError, kCommitError},
       "lead", 0},
      {"a serialization failure at commit: each member again alone", {"a", "retry", "b"}, {kOk, kOk, kOk},
       "a b lead retry", 2},
      {"a commit without an answer is reported so, not rerun", {"a", "kill", "b"}, {kUnknown, kUnknown, kUnknown},
       "lead", 1},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::exchange(first, false)) SetUp();  // a database of its own: the sequence starts anew
    if (HasFatalFailure()) return;
    if (c.rows.find("dup") != std::string::npos) {
      ASSERT_TRUE(pool_->Exec(ctx_, "insert into w (id) values ('dup')"));
    }
    std::vector<WriteFn> fns;
    for (const auto& id : c.ids) fns.push_back(Insert(id));
    Counter counter;
    auto got = Grouped(fns);
    EXPECT_EQ(counter.savepoints, int(c.ids.size())) << "one group, a savepoint each";
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.ids[i]);
      switch (c.want[i]) {
        case kOk:
          EXPECT_TRUE(got[i]) << got[i].error().Text();
          break;
        case kOwnError:
          ASSERT_FALSE(got[i]);
          EXPECT_EQ(util::pg::SqlState(got[i].error()), "23505") << got[i].error().Text();
          break;
        case kCommitError:
          ASSERT_FALSE(got[i]);
          EXPECT_NE(got[i].error().Text().find("refused at commit"), std::string::npos) << got[i].error().Text();
          break;
        case kUnknown:
          ASSERT_FALSE(got[i]);
          EXPECT_TRUE(commerr::Is(got[i].error(), ErrCommitUnknown())) << got[i].error().Text();
          EXPECT_TRUE(commerr::Is(got[i].error(), ErrUnavailable()));
          break;
      }
    }
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(Fired(), c.fired);
    TearDown();
  }
}

// Groups of one pool run side by side (up to ConcurrentWriteGroups()): a
// write that waits for another one to start is not held up behind it.
TEST_F(RunWriteTest, GroupsRunSideBySide) {
  SetConcurrentWriteGroups(4);
  std::atomic<int> inside{0};
  auto meet = [&](std::string id) -> WriteFn {
    return [&inside, id](Tx& tx) -> Status {
      ++inside;
      for (int i = 0; i < 500 && inside < 2; ++i) std::this_thread::sleep_for(10ms);
      if (inside < 2) return commerr::Fail("ran alone");
      ORVO_TRY(tx.Exec("insert into w (id) values ($1)", {id}));
      return Ok();
    };
  };
  Status a, b;
  std::thread ta([&] { a = RunWrite(ctx_, *pool_, meet("a")); });
  std::thread tb([&] { b = RunWrite(ctx_, *pool_, meet("b")); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(b) << b.error().Text();
  EXPECT_EQ(Rows(), "a b");
}

// A lone caller runs at once in a transaction of its own, without
// savepoints; its commit errors are classed as in a group.
TEST_F(RunWriteTest, LoneCallerRunsAlone) {
  Counter counter;
  EXPECT_TRUE(RunWrite(ctx_, *pool_, Insert("a")));
  EXPECT_EQ(counter.begins, 1);
  EXPECT_EQ(counter.savepoints, 0);
  auto late = RunWrite(ctx_, *pool_, Insert("late"));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Text().find("refused at commit"), std::string::npos);
  auto kill = RunWrite(ctx_, *pool_, Insert("kill"));
  ASSERT_FALSE(kill);
  EXPECT_TRUE(commerr::Is(kill.error(), ErrCommitUnknown())) << kill.error().Text();
  auto own = RunWrite(ctx_, *pool_, Insert("a"));
  ASSERT_FALSE(own);
  EXPECT_EQ(util::pg::SqlState(own.error()), "23505");
  EXPECT_EQ(Rows(), "a");
  EXPECT_TRUE(RunWrite(ctx_, *pool_, Insert("b")));  // the pool goes on after the lost session
  EXPECT_EQ(Rows(), "a b");
}

// More callers than a group holds: groups of at most kMaxWriteGroup.
TEST_F(RunWriteTest, GroupsAreBounded) {
  std::vector<WriteFn> fns;
  for (size_t i = 0; i < kMaxWriteGroup + 6; ++i) fns.push_back(Insert("m" + std::to_string(i)));
  Counter counter;
  for (const auto& st : Grouped(fns)) EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(counter.begins, 3);  // the lead, a full group, the rest
  EXPECT_EQ(counter.savepoints, int(fns.size()));
  EXPECT_EQ(*pool_->Query(ctx_, "select count(*) from w")->Int(0, 0), int64_t(fns.size()) + 1);
}

// Many writers at once: every write lands, every failing one fails alone.
TEST_F(RunWriteTest, ManyConcurrentWritersAllLand) {
  constexpr int kThreads = 24, kEach = 20;
  ASSERT_TRUE(pool_->Exec(ctx_, "insert into w (id) values ('dup')"));
  std::atomic<int> ok{0}, dupRefused{0};
  std::mutex mu;
  std::vector<std::string> other;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool dup = i % 7 == 3;
        auto st = RunWrite(ctx_, *pool_, Insert(dup ? "dup" : fmt::format("t{}-{}", t, i)));
        if (st && !dup) {
          ++ok;
        } else if (!st && dup && util::pg::SqlState(st.error()) == "23505") {
          ++dupRefused;
        } else {
          std::lock_guard lk(mu);
          other.push_back(st ? "a duplicate stored" : st.error().Text());
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(other.empty()) << other.size() << " unexpected, first: " << other.front();
  EXPECT_EQ(dupRefused, kThreads * 3);
  EXPECT_EQ(*pool_->Query(ctx_, "select count(*) from w")->Int(0, 0), int64_t(ok) + 1);
  EXPECT_EQ(ok, kThreads * (kEach - 3));
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::pgsql::tools
