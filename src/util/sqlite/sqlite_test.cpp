/*
 * Exercises the SQLite layer against real databases, in memory or in a temporary directory,
 * together with the WalMark change marker. Expected failures are checked by result code and by
 * message text or wrapped error. Locking, cancellation and pool tests run a second thread and rely
 * on sleeps and time bounds, so their margins are part of what they check. The tables of cases in
 * the locking and mark tests reuse the same connections from case to case, so data written by one
 * case is there for the next.
 */
#include "util/sqlite/sqlite.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/testctx.h"
#include "util/sqlite/walmark.h"

namespace orvo::util::sqlite {
namespace {

using namespace std::chrono_literals;

// Throws instead of returning an error, so that a test can use the connection at once; GoogleTest
// reports the exception as a failure of that test.
Db MustOpen(const std::string& path, OpenOptions opt = {}) {
  auto db = Db::Open(path, opt);
  if (!db) throw std::runtime_error(db.error().Text());
  return std::move(*db);
}

OpenOptions Wal() {
  OpenOptions o;
  o.pragmas = {"journal_mode=WAL"};
  return o;
}

// Inserts extreme and awkward values through one cached statement and reads them back in rowid
// order, which here is the order of insertion.
TEST(SqliteStmt, BindsAndReadsEveryTypeAndReusesCachedStatements) {
  Db db = MustOpen(":memory:");
  ASSERT_TRUE(db.Exec("create table t(i integer, f real, s text, n text)"));
  struct Row {
    int64_t i;
    double f;
    std::string s;
  };
  // The explicit length 10 keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "nul". The last row checks that empty text comes back as empty text.
  const std::vector<Row> rows = {
      {INT64_MAX, 1e300, std::string("nul\0inside", 10)}, {INT64_MIN, -0.5, "ключ 'q' \"dq\""}, {0, 0, ""}};
  Stmt* ins = nullptr;
  for (const auto& r : rows) {
    auto s = db.Cached("insert into t(i, f, s, n) values(?, ?, ?, ?)");
    ASSERT_TRUE(s) << s.error().Text();
    if (ins) {
      EXPECT_EQ(*s, ins) << "a cached statement is prepared once";
    }
    ins = *s;
    // Resets the statement at the end of each round, so the next Cached call finds it idle and
    // without the old bindings.
    ResetGuard g(**s);
    (*s)->BindAll(r.i, r.f, r.s).BindNull(4);
    ASSERT_TRUE((*s)->Run());
  }
  auto sel = db.Cached("select i, f, s, n from t order by rowid");
  ASSERT_TRUE(sel);
  ResetGuard g(**sel);
  for (const auto& r : rows) {
    // value_or(false) turns an error into a failed check as well; after the last row,
    // value_or(true) does the same for the opposite expectation.
    ASSERT_TRUE((*sel)->Step().value_or(false));
    EXPECT_EQ((*sel)->Int(0), r.i);
    EXPECT_EQ((*sel)->Float(1), r.f);
    EXPECT_EQ((*sel)->Text(2), r.s);
    EXPECT_TRUE((*sel)->IsNull(3));
    // NULL reads as an empty view, so only IsNull separates it from the empty string in column 2
    // of the last row.
    EXPECT_EQ((*sel)->TextView(3), "");
  }
  EXPECT_FALSE((*sel)->Step().value_or(true));
}

// Each case returns the Status of one failing call, and the loop compares its code exactly and its
// text by substring.
TEST(SqliteErrors, CarrySqlitesMessageAndResultCode) {
  Db db = MustOpen(":memory:");
  ASSERT_TRUE(db.Exec("create table u(k text primary key)"));
  struct Case {
    const char* name;
    std::function<Status()> run;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"syntax", [&]() -> Status { ORVO_TRY(db.Prepare("selec 1")); return Ok(); }, SQLITE_ERROR, "syntax error"},
      {"unique",
       [&]() -> Status {
         ORVO_TRY(db.Exec("insert into u values('a')"));
         // The first insert succeeds and the bound one repeats its key. The expected code is the
         // extended 1555, not the plain SQLITE_CONSTRAINT (19), so this also checks that extended
         // codes are switched on.
         auto s = ORVO_TRY(db.Prepare("insert into u values(?)"));
         s.Bind(1, "a");
         return s.Run();
       },
       SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: u.k"},
      {"bind range",
       [&]() -> Status {
         auto s = ORVO_TRY(db.Prepare("select ?"));
         // The statement has one parameter, so position 7 is out of range. Bind itself returns no
         // error; the kept code surfaces when Run takes its first step.
         s.Bind(7, int64_t(1));
         return s.Run();
       },
       SQLITE_RANGE, "bind"},
      {"open missing dir", [&]() -> Status { ORVO_TRY(Db::Open("/nonexistent-dir/x.db")); return Ok(); },
       SQLITE_CANTOPEN, "unable to open database file: /nonexistent-dir/x.db: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(Code(st.error()), c.code);
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
  }
}

// A file that cannot be used names itself and the system's reason, whether
// the open or a later step (the switch to WAL, a read) meets the problem.
TEST(SqliteErrors, FileFailuresNameThePathAndTheReason) {
  orvo::testing::TempDir tmp;
  const std::string plain = tmp.path() + "/plain";
  ASSERT_TRUE(MustOpen(plain).Exec("create table t(x)"));  // a regular file, and a database
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> setup;
    std::string path;
    OpenOptions opt;
    std::string want;  // after "<path>: "
  };
  const std::vector<Case> cases = {
      {"missing directory", nullptr, tmp.path() + "/no/x.db", {}, "No such file or directory"},
      {"a file in place of the directory", nullptr, plain + "/x.db", {}, "Not a directory"},
      {"the database is a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       tmp.path() + "/dir.db", {}, "Is a directory"},
      {"a directory where the WAL goes",
       [](const std::string& p) {
         // The database is first made in the default journal mode, so that no -wal file exists yet
         // and a directory can take its name. The connection is closed again before the case opens
         // the path in WAL mode.
         ASSERT_TRUE(MustOpen(p).Exec("create table t(x)"));
         std::filesystem::create_directory(p + "-wal");
       },
       tmp.path() + "/wal.db", Wal(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(c.path);
    auto db = Db::Open(c.path, c.opt);
    // Depending on the case the problem shows up in Open or only in the read, so both outcomes are
    // folded into one Status.
    Status st = db ? Status(db->Exec("select count(*) from t")) : Status(std::unexpected(db.error()));
    ASSERT_FALSE(st);
    // The low byte is compared because SQLite may return an extended form: SQLITE_CANTOPEN_ISDIR
    // is 526, and 526 & 0xff is 14, SQLITE_CANTOPEN.
    EXPECT_EQ(Code(st.error()) & 0xff, SQLITE_CANTOPEN) << st.error().Text();
    // In the WAL case the message is still expected to name the database file, not the "-wal" path
    // that is in the way.
    EXPECT_NE(st.error().Text().find(c.path + ": " + c.want), std::string::npos) << st.error().Text();
  }
}

TEST(SqliteTx, RollsBackUnlessCommitted) {
  Db db = MustOpen(":memory:");
  ASSERT_TRUE(db.Exec("create table t(x)"));
  {
    // No commit follows, so leaving this block destroys the Tx and has to undo the insert of 1.
    auto tx = Tx::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("insert into t values(1)"));
  }
  {
    auto tx = Tx::Begin(db, TxMode::kDeferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("insert into t values(2)"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_FALSE(db.InTransaction());
  auto s = db.Prepare("select group_concat(x) from t");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Step());
  // With the first insert undone only 2 is left; had it survived, both values would be in the
  // joined text.
  EXPECT_EQ(s->Text(0), "2");
}

// A second connection's BEGIN IMMEDIATE waits for the first writer; it
// gives up when its context ends or its busy timeout passes.
TEST(SqliteTx, ImmediateWaitsForTheOtherWriter) {
  orvo::testing::TempDir dir;
  const std::string path = dir.path() + "/w.db";
  Db a = MustOpen(path, Wal());
  ASSERT_TRUE(a.Exec("create table t(x)"));

  // release_after is the longest time the first writer holds its lock once any cancellation has
  // been sent. The two failing cases set it to 1500 ms, far beyond the 100 ms after which the
  // second writer should give up.
  struct Case {
    const char* name;
    std::chrono::milliseconds busy_timeout;
    std::chrono::milliseconds cancel_after;  // 0: never
    std::chrono::milliseconds release_after;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"waits until the lock clears", 5000ms, 0ms, 300ms, true},
      {"context ends first", 5000ms, 100ms, 1500ms, false},
      {"busy timeout passes", 100ms, 0ms, 1500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the write lock before the second connection tries for it, so the wait is certain and
    // not a matter of timing.
    auto txa = Tx::Begin(a);
    ASSERT_TRUE(txa);
    ASSERT_TRUE(a.Exec("insert into t values(1)"));
    OpenOptions o = Wal();
    o.busy_timeout = c.busy_timeout;
    Db b = MustOpen(path, o);
    auto [ctx, cancel] = WithCancel(Context::Background());
    b.BindContext(ctx);
    auto started = std::chrono::steady_clock::now();
    // Begin blocks in the busy handler, so it runs on another thread while this one cancels or
    // commits.
    auto fut = std::async(std::launch::async, [&] { return Tx::Begin(b); });
    if (c.cancel_after.count()) {
      std::this_thread::sleep_for(c.cancel_after);
      cancel();
    }
    // Returns as soon as the second writer finishes, so a failing case does not sit out the full
    // 1500 ms.
    auto st = fut.wait_for(c.release_after);
    if (c.ok) {
      EXPECT_EQ(st, std::future_status::timeout) << "the second writer must wait";
    }
    // Frees the lock before fut.get(), which in the first case could otherwise not succeed.
    ASSERT_TRUE(txa->Commit());
    auto txb = fut.get();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(txb.has_value(), c.ok) << (txb ? "" : txb.error().Text());
    if (!c.ok) {
      // A cancelled wait still reports SQLITE_BUSY, because the busy handler merely declines to go
      // on; the cancellation shows up as the wrapped error, and only in the case that cancels.
      EXPECT_EQ(Code(txb.error()), SQLITE_BUSY);
      // Below the 1500 ms hold time, so passing means the second writer gave up by itself and was
      // not released by the first.
      EXPECT_LT(took, 1400ms);
      EXPECT_EQ(commerr::Is(txb.error(), ErrCanceled()), c.cancel_after.count() > 0);
    } else {
      ASSERT_TRUE(txb->Commit());
    }
    b.BindContext(std::nullopt);
  }
}

// Cancels the bound context without calling Interrupt, so the progress handler alone has to stop
// the statement.
TEST(SqliteDb, ContextEndInterruptsARunningStatement) {
  Db db = MustOpen(":memory:");
  auto [ctx, cancel] = WithCancel(Context::Background());
  db.BindContext(ctx);
  // The recursion has no end condition, so the count can never finish and Step returns only
  // through an interruption or another error.
  auto s = db.Prepare("with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c");
  ASSERT_TRUE(s);
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = s->Step();
  // Joined before any assertion that could leave the test early, since destroying a joinable
  // thread ends the program.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), SQLITE_INTERRUPT);
  EXPECT_TRUE(commerr::Is(r.error(), ErrCanceled()));
}

// Assigning over an open connection closes it: its transaction and lock go.
TEST(SqliteDb, MoveAssignmentClosesTheConnectionItReplaces) {
  orvo::testing::TempDir dir;
  const std::string a = dir.path() + "/a.db", b = dir.path() + "/b.db";
  auto first = Db::Open(a);
  ASSERT_TRUE(first);
  Db db = std::move(*first);
  // The transaction stays open and holds an exclusive lock on a.db, which only closing the
  // connection will release here.
  ASSERT_TRUE(db.Exec("begin exclusive; create table t(x)"));
  auto second = Db::Open(b);
  ASSERT_TRUE(second);
  db = std::move(*second);
  auto again = Db::Open(a);
  ASSERT_TRUE(again);
  // If the replaced connection were still open, this write would wait out the default 30 second
  // busy timeout and then fail.
  auto w = again->Exec("create table v(z)");
  EXPECT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(db.Exec("create table u(y)"));
}

TEST(SqliteDb, CreateModeAppliesToTheFileAndItsWal) {
  orvo::testing::TempDir dir;
  const std::string path = dir.path() + "/m.db";
  OpenOptions o = Wal();
  o.create_mode = 0600;
  ::umask(0);
  // The URI form with a query checks that the path is extracted before the file is created. With
  // the umask at 0, nothing but create_mode can account for the 0600 checked below.
  Db db = MustOpen("file:" + path + "?cache=private", o);
  ::umask(022);
  ASSERT_TRUE(db.Exec("create table t(x); insert into t values(1)"));
  // The connection is still open here, which matters because SQLite normally removes the -wal file
  // when the last connection closes.
  for (const auto& p : {path, path + "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

// Two connections serve the whole test: both are lent, one comes back and is lent again, and the
// other is still out when Close is called.
TEST(SqlitePool, AcquireWaitsUntilTheContextEndsAndCloseWaitsForLeases) {
  orvo::testing::TempDir dir;
  auto pool = Pool::Open(dir.path() + "/p.db", Wal(), 2, "PRAGMA foreign_keys = on;");
  ASSERT_TRUE(pool) << pool.error().Text();
  auto bg = Context::Background();
  auto l1 = (*pool)->Acquire(bg);
  auto l2 = (*pool)->Acquire(bg);
  ASSERT_TRUE(l1 && l2);
  {
    auto s = l1->db().Prepare("pragma foreign_keys");
    ASSERT_TRUE(s && s->Step());
    EXPECT_EQ(s->Int(0), 1) << "init SQL runs on every connection";
  }
  // All lent: a third caller waits until its deadline.
  auto [ctx, cancel] = WithTimeout(bg, 150ms);
  auto t0 = std::chrono::steady_clock::now();
  auto l3 = (*pool)->Acquire(ctx);
  ASSERT_FALSE(l3);
  EXPECT_TRUE(commerr::Is(l3.error(), ErrPoolEmpty()));
  // Allows 10 ms less than the 150 ms timeout, to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);

  // A waiter gets a connection as soon as one comes back.
  auto waiter = std::async(std::launch::async, [&] { return (*pool)->Acquire(bg).has_value(); });
  // Gives the waiter time to block, so that the lease returned next has to wake it.
  std::this_thread::sleep_for(50ms);
  { auto drop = std::move(*l2); }
  EXPECT_TRUE(waiter.get());

  // Close interrupts the statement of a lent connection and waits for it.
  auto runner = std::async(std::launch::async, [&] {
    int code = 0;
    {
      // The statement lives in the inner block, so it is finalised before the lease goes back; a
      // live one would make the pool's Close fail with SQLITE_BUSY.
      auto s = l1->db().Prepare("with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c");
      auto r = s->Step();
      code = r ? 0 : Code(r.error());
    }
    { auto drop = std::move(*l1); }
    return code;
  });
  // Lets the endless query start, so that Close meets a running statement.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*pool)->Close());
  EXPECT_EQ(runner.get(), SQLITE_INTERRUPT);
  // The background context does not end, so the call can return only because the pool is closed.
  auto after = (*pool)->Acquire(bg);
  ASSERT_FALSE(after);
  EXPECT_TRUE(commerr::Is(after.error(), ErrPoolEmpty()));
}


// The mark moves with every commit, whoever makes it (this connection,
// another one, another process), and with nothing that only reads.
TEST(SqliteWalMark, MovesWithEveryCommitAndOnlyThen) {
  orvo::testing::TempDir dir;
  const std::string path = dir.path() + "/m.db";
  Db db = MustOpen(path, Wal());
  ASSERT_TRUE(db.Exec("create table t(v integer)"));
  Db other = MustOpen(path, Wal());
  auto opened = WalMark::Open(path, OpenOptions{});
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE(opened->has_value());
  // Refers into opened, through the Result and the optional, so opened has to outlive it.
  const WalMark& mark = **opened;
  // Runs sql in a forked process on a fresh handle, because SQLite connections must not be carried
  // across fork. The child leaves through _exit, which skips the destructors and exit handlers
  // inherited from the test, and passes its result on as the exit status.
  auto by_child = [&](const char* sql) {
    pid_t pid = ::fork();
    if (pid == 0) {
      sqlite3* c = nullptr;
      int rc = sqlite3_open(path.c_str(), &c);
      if (rc == SQLITE_OK) rc = sqlite3_exec(c, sql, nullptr, nullptr, nullptr);
      sqlite3_close(c);
      ::_exit(rc == SQLITE_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"a commit of this connection", [&] { ASSERT_TRUE(db.Exec("insert into t values(1)")); }, true},
      {"a commit of another connection", [&] { ASSERT_TRUE(other.Exec("insert into t values(2)")); }, true},
      {"a commit of another process", [&] { by_child("insert into t values(3)"); }, true},
      {"a transaction of two writes", [&] {
         // Only a difference before and after is checked, not how far the mark moves for two
         // writes in one commit.
         ASSERT_TRUE(other.Exec("begin immediate; insert into t values(4); update t set v = v + 1; commit"));
       }, true},
      {"reads of every connection", [&] {
         ASSERT_TRUE(db.Exec("select count(*) from t"));
         ASSERT_TRUE(other.Exec("select * from t"));
         by_child("select count(*) from t");
       }, false},
      {"a rolled back write", [&] { ASSERT_TRUE(other.Exec("begin immediate; delete from t; rollback")); }, false},
      {"a checkpoint that restarts the log, then a commit", [&] {
         // After a restarting checkpoint the next writer begins the log again from its start; the
         // mark must differ even then.
         ASSERT_TRUE(db.Exec("pragma wal_checkpoint(restart)"));
         ASSERT_TRUE(other.Exec("insert into t values(5)"));
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = mark.Read();
    ASSERT_TRUE(before);
    c.act();
    const auto after = mark.Read();
    ASSERT_TRUE(after);
    // Marks are compared for equality only; the test assumes no order between them.
    EXPECT_EQ(*before != *after, c.moves);
  }
}

TEST(SqliteWalMark, NoMarkOutsideWalMode) {
  orvo::testing::TempDir dir;
  const std::string path = dir.path() + "/rollback.db";
  Db db = MustOpen(path);
  ASSERT_TRUE(db.Exec("create table t(v integer)"));
  auto opened = WalMark::Open(path, OpenOptions{});
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_FALSE(opened->has_value());
  EXPECT_FALSE(std::filesystem::exists(path + "-shm")) << "the check must not make an index for a rollback journal";
}

}  // namespace
}  // namespace orvo::util::sqlite
