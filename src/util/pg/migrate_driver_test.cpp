#include "util/pg/migrate_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/pgtest/pgtest.h"
#include "util/pg/pool.h"

namespace orvo::util::pg {
namespace {

using testing::pgtest::Server;

class MigrateDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_PGTEST_SERVER(srv);
    auto db = srv->CreateDatabase("migrate");
    ASSERT_TRUE(db) << db.error().Text();
    params_ = srv->Params(*db);
  }
  Result<std::pair<int64_t, bool>> Recorded() {
    auto c = ORVO_TRY(Conn::Open(ctx_, params_));
    auto rows = ORVO_TRY(c->Query(ctx_, "select version, dirty from schema_migrations"));
    if (rows.Count() != 1) return commerr::Fail(fmt::format("{} version rows", rows.Count()));
    return std::pair<int64_t, bool>{*rows.Int(0, 0), *rows.Bool(0, 1)};
  }
  Context ctx_ = Context::Background();
  ConnParams params_;
};

TEST_F(MigrateDriverTest, AppliesInOrderOnceAndMarksAHalfwayFailureDirty) {
  std::map<std::string, std::string_view> files = {
      {"00000001_a.up.sql", "create table a(x int); insert into a values (1);"},
      {"00000002_b.up.sql", "begin; create table b(y int); commit;"},
  };
  auto src = migrate::EmbeddedSource(files);
  ASSERT_TRUE(MigrateUp(ctx_, params_, *src));
  EXPECT_EQ(*Recorded(), (std::pair<int64_t, bool>{2, false}));
  // Nothing new: success, nothing run twice.
  ASSERT_TRUE(MigrateUp(ctx_, params_, *src));
  auto c = *Conn::Open(ctx_, params_);
  EXPECT_EQ(*c->Query(ctx_, "select count(*) from a")->Int(0, 0), 1);

  // A third migration fails in its second statement: its first is undone,
  // the version is left dirty and later runs are refused.
  files["00000003_c.up.sql"] = "begin; create table c(z int); insert into c values ('not a number'); commit;";
  auto src3 = migrate::EmbeddedSource(files);
  auto st = MigrateUp(ctx_, params_, *src3);
  ASSERT_FALSE(st);
  EXPECT_EQ(SqlState(st.error()), "22P02");
  EXPECT_EQ(*Recorded(), (std::pair<int64_t, bool>{3, true}));
  EXPECT_EQ(*c->Query(ctx_, "select count(*) from pg_tables where tablename = 'c'")->Int(0, 0), 0);
  auto again = MigrateUp(ctx_, params_, *src3);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("is dirty"), std::string::npos);
}

TEST_F(MigrateDriverTest, LockIsDatabaseWideAndWaitsHonourTheContext) {
  for (auto mode : {LockMode::kAdvisory, LockMode::kTable}) {
    SCOPED_TRACE(mode == LockMode::kTable ? "table" : "advisory");
    auto first = MigrateDriver::Open(ctx_, params_, mode);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->Lock());
    // The deadline also covers the driver's connect: long enough for a slow
    // connect under load, so that it ends during the lock wait.
    auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(2));
    auto second = MigrateDriver::Open(tctx, params_, mode);
    ASSERT_TRUE(second);
    auto st = (*second)->Lock();
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(commerr::Is(st.error(), ErrDeadlineExceeded()));
    ASSERT_TRUE((*first)->Unlock());
  }
}

// The lock row: a second run waits until the first lets go; a row older
// than kStaleLock (its run died) is taken over; no row is left after a run,
// also after a failed one.
TEST_F(MigrateDriverTest, TableLockSerialisesRunsAndTakesOverStaleRows) {
  auto first = MigrateDriver::Open(ctx_, params_, LockMode::kTable);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Lock());
  std::atomic<bool> locked{false};
  Status second;
  std::thread t([&] {
    auto d = MigrateDriver::Open(ctx_, params_, LockMode::kTable);
    if (!d) {
      second = std::unexpected(d.error());
      return;
    }
    second = (*d)->Lock();
    locked = true;
    if (second) second = (*d)->Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(locked) << "two runs held the lock at once";
  ASSERT_TRUE((*first)->Unlock());
  t.join();
  EXPECT_TRUE(second) << second.error().Text();

  auto c = *Conn::Open(ctx_, params_);
  auto rows = [&] { return *c->Query(ctx_, "select count(*) from schema_lock")->Int(0, 0); };
  EXPECT_EQ(rows(), 0);
  const int64_t key = MigrateDriver::LockKey(params_.dbname);
  struct Case {
    int64_t age;
    bool takenOver;
  } cases[] = {{MigrateDriver::kStaleLock.count() + 60, true}, {60, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.age);
    ASSERT_TRUE(
        c->Exec(ctx_, "insert into schema_lock (lock_id, taken_at) values ($1, extract(epoch from now())::bigint - $2)",
                {Param(key), Param(k.age)}));
    auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(2));
    auto d = MigrateDriver::Open(tctx, params_, LockMode::kTable);
    ASSERT_TRUE(d);
    auto st = (*d)->Lock();
    cancel();
    EXPECT_EQ(bool(st), k.takenOver) << (st ? "" : st.error().Text());
    if (st) { ASSERT_TRUE((*d)->Unlock()); }
    ASSERT_TRUE(c->Exec(ctx_, "delete from schema_lock"));
  }

  std::map<std::string, std::string_view> files = {{"00000001_a.up.sql", "create table t1(x int)"},
                                                   {"00000002_b.up.sql", "select 1/0"}};
  auto src = migrate::EmbeddedSource(files);
  EXPECT_FALSE(MigrateUp(ctx_, params_, *src, LockMode::kTable));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(*Recorded(), (std::pair<int64_t, bool>{2, true}));
}

// A run that holds the lock row longer than the stale age, even inside one
// long statement, keeps it: its row's taken_at is refreshed while it runs,
// so a second run waits for it instead of taking the lock over.
TEST_F(MigrateDriverTest, TableLockOfALongRunIsNotTakenOver) {
  MigrateDriver::SetStaleLock(std::chrono::seconds(2));
  struct Restore {
    ~Restore() { MigrateDriver::SetStaleLock(MigrateDriver::kStaleLock); }
  } restore;
  auto first = MigrateDriver::Open(ctx_, params_, LockMode::kTable);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Lock());
  Status second;
  std::thread t([&] {
    auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(5));
    auto d = MigrateDriver::Open(tctx, params_, LockMode::kTable);
    second = d ? (*d)->Lock() : Status(std::unexpected(d.error()));
    if (second) (void)(*d)->Unlock();
    cancel();
  });
  // Three stale ages in one statement on the first run's connection.
  auto st = (*first)->Run("select pg_sleep(6)");
  t.join();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(second) << "a second run took over the lock of a live run";
  EXPECT_TRUE(commerr::Is(second.error(), ErrDeadlineExceeded())) << second.error().Text();
  ASSERT_TRUE((*first)->Unlock());

  // Once the first lets go, the next run gets the lock at once.
  auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(2));
  auto next = MigrateDriver::Open(tctx, params_, LockMode::kTable);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->Lock());
  EXPECT_TRUE((*next)->Unlock());
  cancel();
  auto c = *Conn::Open(ctx_, params_);
  EXPECT_EQ(*c->Query(ctx_, "select count(*) from schema_lock")->Int(0, 0), 0);
}

// Named version tables (quoted: the name may begin with a digit) keep their
// own versions, and the lock is per table: a run on another table goes on
// while one table is locked, a run on the same table waits.
TEST_F(MigrateDriverTest, VersionTablesAreNamedAndLockedEachOnItsOwn) {
  const std::string ta = "0a1b_schema_migrations", tb = "9f_schema_migrations";
  std::map<std::string, std::string_view> files = {{"00000001_a.up.sql", "create table if not exists t(x int)"},
                                                   {"00000001_a.down.sql", "drop table t"}};
  auto src = migrate::EmbeddedSource(files);
  ASSERT_TRUE(MigrateUp(ctx_, params_, *src, LockMode::kAdvisory, ta));
  auto c = *Conn::Open(ctx_, params_);
  auto count = [&](const std::string& sql) { return *c->Query(ctx_, sql)->Int(0, 0); };
  EXPECT_EQ(count("select version from \"" + ta + "\""), 1);
  EXPECT_EQ(count("select count(*) from pg_tables where tablename in ('schema_migrations', '" + tb + "')"), 0);
  ASSERT_TRUE(MigrateDown(ctx_, params_, *src, LockMode::kAdvisory, ta));
  EXPECT_EQ(count("select count(*) from \"" + ta + "\""), 0) << "no version left after a full down";
  EXPECT_EQ(count("select count(*) from pg_tables where tablename = 't'"), 0);
  EXPECT_NE(MigrateDriver::LockKey(params_.dbname, ta), MigrateDriver::LockKey(params_.dbname, tb));
  EXPECT_NE(MigrateDriver::LockKey(params_.dbname, ta), MigrateDriver::LockKey(params_.dbname + "x", ta));

  for (auto mode : {LockMode::kAdvisory, LockMode::kTable}) {
    SCOPED_TRACE(mode == LockMode::kTable ? "table" : "advisory");
    auto first = MigrateDriver::Open(ctx_, params_, mode, ta);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->Lock());
    struct Case {
      std::string table;
      bool waits;
    } cases[] = {{tb, false}, {MigrateDriver::kDefaultTable, false}, {ta, true}};
    for (const auto& k : cases) {
      SCOPED_TRACE(k.table);
      // Generous for a connect under load; a waiting Lock ends with it.
      auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(3));
      auto d = MigrateDriver::Open(tctx, params_, mode, k.table);
      ASSERT_TRUE(d);
      auto st = (*d)->Lock();
      cancel();
      EXPECT_EQ(bool(st), !k.waits) << (st ? "" : st.error().Text());
      if (st) {
        ASSERT_TRUE((*d)->Unlock());
      }
    }
    ASSERT_TRUE((*first)->Unlock());
  }
}

}  // namespace
}  // namespace orvo::util::pg
