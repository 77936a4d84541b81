/*
 * Checks the migration runner on an in-memory file map and on real SQLite databases. The first
 * test covers ordering and misses of the embedded source alone. The others share a fixture that
 * opens one database file in a temporary directory, run Up or Down through a SqliteDriver, and
 * then look at the recorded version and at which tables exist. The migration texts are written to
 * fail if they run twice or out of order, so a plain success already says much.
 */
#include "util/migrate/migrate.h"

#include <future>

#include <gtest/gtest.h>

#include "testing/testctx.h"
#include "util/migrate/sqlite_driver.h"

namespace orvo::util::migrate {
namespace {

using Files = std::map<std::string, std::string_view>;

TEST(EmbeddedSource, OrdersVersionsNumericallyAndIgnoresOtherNames) {
  // Version 3 has only a down file yet still counts as a version. "4_four.sql" names no direction,
  // so 4 stays unknown.
  const Files files = {
      {"10_ten.up.sql", "ten"},   {"2_two.up.sql", "two"},     {"2_two.down.sql", "two down"},
      {"0003_three.down.sql", "x"}, {"README.md", "no"},        {"4_four.sql", "no"},
      {"x_five.up.sql", "no"},
  };
  auto src = EmbeddedSource(files);
  // 999 stands in for a miss, so an unexpected error shows up as a wrong number instead of reading
  // an empty result.
  EXPECT_EQ(src->First().value_or(999), 2u);
  EXPECT_EQ(src->Next(2).value_or(999), 3u);
  EXPECT_EQ(src->Next(3).value_or(999), 10u);
  // 5 is not a version; the search goes on to the next one above it.
  EXPECT_EQ(src->Next(5).value_or(999), 10u);
  EXPECT_EQ(src->Prev(10).value_or(999), 3u);
  EXPECT_EQ(src->ReadUp(2)->text, "two");
  EXPECT_EQ(src->ReadUp(2)->identifier, "2_two.up.sql");
  EXPECT_EQ(src->ReadDown(2)->text, "two down");
  // Holds the error by value, since the results it is taken from are temporaries.
  struct Miss {
    const char* what;
    Error err;
  };
  const std::vector<Miss> misses = {
      {"next after last", src->Next(10).error()},
      {"prev before first", src->Prev(2).error()},
      {"up of a down-only version", src->ReadUp(3).error()},
      {"unknown version", src->ReadUp(4).error()},
      {"first of empty", EmbeddedSource({})->First().error()},
  };
  for (const auto& m : misses) EXPECT_TRUE(commerr::Is(m.err, ErrNotExist())) << m.what;
}

// googletest builds a new fixture for each test, so every test starts with its own directory and
// no database file.
class SqliteMigrate : public ::testing::Test {
 protected:
  // Each call is a separate connection to the same file, which lets a test act as a later start or
  // as a rival run. It throws because ASSERT macros need a function returning void.
  sqlite::Db Open() {
    auto db = sqlite::Db::Open(dir_.path() + "/m.db");
    if (!db) throw std::runtime_error(db.error().Text());
    return std::move(*db);
  }
  // Reads through a driver of its own without taking the lock. This creates schema_migrations when
  // it is missing, so it is not a pure read.
  static std::pair<int64_t, bool> Version(sqlite::Db& db) {
    SqliteDriver d(db);
    return *d.Version();
  }
  static bool HasTable(sqlite::Db& db, const std::string& name) {
    auto s = db.Prepare("select count(*) from sqlite_master where type = 'table' and name = ?");
    s->Bind(1, name);
    (void)s->Step();
    return s->Int(0) > 0;
  }
  orvo::testing::TempDir dir_;
};

TEST_F(SqliteMigrate, AppliesInOrderThenOnlyWhatIsNew) {
  auto db = Open();
  // The second file depends on the first: order matters.
  Files files = {{"00000002_b.up.sql", "insert into a values(2); create table b(x);"},
                 {"00000001_a.up.sql", "create table a(x); insert into a values(1);"}};
  SqliteDriver drv(db);
  ASSERT_TRUE(Up(*EmbeddedSource(files), drv));
  EXPECT_EQ(Version(db), (std::pair<int64_t, bool>{2, false}));
  ASSERT_TRUE(Up(*EmbeddedSource(files), drv)) << "nothing to apply is success";

  // Above the recorded 2, so only this file runs; running version 1 again would fail on "create
  // table a".
  files["00000010_c.up.sql"] = "insert into a values(10);";
  ASSERT_TRUE(Up(*EmbeddedSource(files), drv));
  EXPECT_EQ(Version(db), (std::pair<int64_t, bool>{10, false}));
  auto s = db.Prepare("select group_concat(x) from a");
  ASSERT_TRUE(s->Step());
  EXPECT_EQ(s->Text(0), "1,2,10");
  // The index comes from the driver's own table setup, not from a migration file.
  auto idx = db.Prepare("select count(*) from sqlite_master where type = 'index' and name = 'version_unique'");
  ASSERT_TRUE(idx->Step());
  EXPECT_EQ(idx->Int(0), 1);
}

// Version 1 applies, version 2 fails at its second statement and version 3 is not reached. What
// has to survive is version 1's table and the dirty mark on 2.
TEST_F(SqliteMigrate, FailureLeavesDirtyAndLaterRunsRefuse) {
  auto db = Open();
  const Files files = {{"1_ok.up.sql", "create table ok(x);"},
                       {"2_bad.up.sql", "create table half(x); insert into nosuch values(1);"},
                       {"3_never.up.sql", "create table never(x);"}};
  SqliteDriver drv(db);
  auto st = Up(*EmbeddedSource(files), drv);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("no such table: nosuch"), std::string::npos) << st.error().Text();
  // The failed run still went through Unlock, which committed and closed the transaction.
  EXPECT_FALSE(db.InTransaction());
  // The mark was written in a savepoint of its own before the text ran, so rolling back the text
  // does not remove it.
  EXPECT_EQ(Version(db), (std::pair<int64_t, bool>{2, true}));
  EXPECT_TRUE(HasTable(db, "ok"));
  EXPECT_FALSE(HasTable(db, "half")) << "the failed migration is rolled back whole";
  EXPECT_FALSE(HasTable(db, "never"));

  // Another connection (a later start) refuses the dirty version.
  auto db2 = Open();
  SqliteDriver drv2(db2);
  auto again = Up(*EmbeddedSource(files), drv2);
  ASSERT_FALSE(again);
  EXPECT_EQ(commerr::UnTrace(again.error()).Text(),
            "database version 2 is dirty: a migration failed halfway; repair schema_migrations");
  EXPECT_FALSE(HasTable(db2, "never"));
}

TEST_F(SqliteMigrate, ConcurrentRunsApplyEachMigrationOnce) {
  // Each file fails when run twice: no "if not exists".
  const Files files = {{"1_a.up.sql", "create table a(x);"}, {"2_b.up.sql", "create table b(x);"}};
  // Four runs compete for one file. Whichever gets the lock first applies both versions; the
  // others then read version 2 and find nothing to do.
  std::vector<std::future<Status>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      // Every thread needs its own connection, as the lock being tested is a SQLite transaction
      // between connections. The file map is shared but only read.
      auto db = Open();
      SqliteDriver drv(db);
      return Up(*EmbeddedSource(files), drv);
    }));
  }
  for (auto& r : runs) {
    // get() also rethrows an exception from Open, so a failed open is not lost in its thread.
    auto st = r.get();
    EXPECT_TRUE(st) << st.error().Text();
  }
  auto db = Open();
  EXPECT_EQ(Version(db), (std::pair<int64_t, bool>{2, false}));
}

// Down undoes from the recorded version to none, in reverse order (each
// down file depends on the one above it having run), passes over a version
// without a down file, and leaves a failed version dirty, refused later.
TEST_F(SqliteMigrate, DownRunsInReverseToNoneAndMarksAFailureDirty) {
  auto db = Open();
  SqliteDriver drv(db);
  // Version 4's down inserts into b, which version 2's down drops, so a wrong order fails. The
  // record goes from 4 to 3, then 2, 1 and -1, with version 3 passed over as it has no down file.
  const Files files = {
      {"1_a.up.sql", "create table a(x);"},
      {"1_a.down.sql", "drop table a;"},
      {"2_b.up.sql", "create table b(x); insert into a values(2);"},
      {"2_b.down.sql", "delete from a; drop table b;"},
      {"3_up_only.up.sql", "insert into a values(3);"},
      {"4_c.up.sql", "create table c(x);"},
      {"4_c.down.sql", "insert into b values(4); drop table c;"},
  };
  ASSERT_TRUE(Down(*EmbeddedSource(files), drv)) << "nothing recorded is success";
  EXPECT_EQ(Version(db), (std::pair<int64_t, bool>{-1, false}));

  ASSERT_TRUE(Up(*EmbeddedSource(files), drv));
  ASSERT_TRUE(Down(*EmbeddedSource(files), drv));
  EXPECT_EQ(Version(db), (std::pair<int64_t, bool>{-1, false}));
  for (const char* t : {"a", "b", "c"}) EXPECT_FALSE(HasTable(db, t)) << t;
  // Works only if the full down left no table behind and recorded -1, from which Up starts at the
  // first version.
  ASSERT_TRUE(Up(*EmbeddedSource(files), drv)) << "up again after a full down";
  EXPECT_EQ(Version(db), (std::pair<int64_t, bool>{4, false}));

  // Version 2's down fails: 4 and 3 are undone, 2 stays, dirty, and the
  // next run (up or down) is refused.
  Files bad = files;
  // The drop succeeds before the insert fails, so finding b afterwards proves that the drop was
  // undone.
  bad["2_b.down.sql"] = "drop table b; insert into nosuch values(1);";
  ASSERT_FALSE(Down(*EmbeddedSource(bad), drv));
  EXPECT_EQ(Version(db), (std::pair<int64_t, bool>{2, true}));
  // The undoing of version 4 is kept although a later step of the same run failed.
  EXPECT_FALSE(HasTable(db, "c"));
  EXPECT_TRUE(HasTable(db, "b")) << "the failed down file is rolled back whole";
  // Uses the good files again, so the refusal comes from the recorded mark and not from the broken
  // text.
  for (auto run : {Up, Down}) {
    auto st = run(*EmbeddedSource(files), drv);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("is dirty"), std::string::npos) << st.error().Text();
  }
}

}  // namespace
}  // namespace orvo::util::migrate
