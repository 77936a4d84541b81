/*
 * Exercises the name, path and SQLite connection helpers of the maildir tools with Google Test.
 * The name tests are tables of inputs with the expected answer, and where a refusal has an error
 * kind of its own they check that kind too. The directory and database tests work on real files
 * below a temporary directory. Connections pass from OpenSideDb to KeepSideDb and back, so those
 * tests depend on each statement being reset and each connection being moved at the right moment.
 * The last test drives several threads, ordered by promises instead of sleeps.
 */
#include "plugins/modules/mailstorage/maildir/tools/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::tools {
namespace {

TEST(CheckPathName, RefusesWhatCouldLeaveTheDirectory) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Only the exact names "." and ".." are reserved, so "..x" passes. The NUL case gives its length
  // explicitly: built from a plain literal, the string would end at the NUL and become the valid
  // name "a". The two long names sit on either side of kMaxNameLen, 255 and 256 bytes.
  const Case cases[] = {
      {"alice", true},
      {"example.com", true},
      {"a.b-c_d+e", true},
      {"..x", true},
      {std::string(255, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    auto st = CheckPathName(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // Callers tell a refused name from other failures by its kind, so the wrapped error must still
    // match ErrBadName() whatever detail text was put around it.
    if (!st) {
      EXPECT_TRUE(commerr::Is(st.error(), ErrBadName())) << c.name;
    }
  }
}

TEST(CheckFolderName, RefusesEmptyAndReservedLevels) {
  struct Case {
    std::string name;
    std::string sep;
    bool ok;
  };
  // Names are split on "/" as well as on sep, which is why "a//b" fails under "." too. "." under
  // "." splits into two empty levels, while ".." under "/" is one reserved level. "^" is refused
  // because it stands for "/" in directory names: "a^b" and "a/b" would otherwise share the
  // directory ".a^b".
  const Case cases[] = {
      {"Work", ".", true},
      {"Work.Projects", ".", true},
      {"a/b", ".", true},
      {"&BB4EMAQ7BDoEMA-", ".", true},
      {"a.b", "/", true},  // a dot is an ordinary character under another separator
      {"", ".", false},
      {".", ".", false},
      {"..", "/", false},
      {"a..b", ".", false},
      {"a.", ".", false},
      {".a", ".", false},
      {"a//b", ".", false},
      {"a/../b", "/", false},
      {"a^b", ".", false},
      {"a\tb", ".", false},
      {std::string("a\0", 2), ".", false},
      {std::string(254, 'x'), ".", true},
      {std::string(255, 'x'), ".", false},  // "." + name is over the limit
  };
  for (const auto& c : cases) {
    auto st = CheckFolderName(c.name, c.sep);
    EXPECT_EQ(st.has_value(), c.ok) << c.name << " sep " << c.sep;
    if (!st) {
      EXPECT_TRUE(commerr::Is(st.error(), orvoerrors::ErrImapMailboxInvalidName())) << c.name;
    }
  }
}

TEST(FolderNames, MapBothWays) {
  struct Case {
    std::string name, dir;
  };
  const Case cases[] = {
      {"Work", ".Work"},
      {"Work.Projects", ".Work.Projects"},
      {"a/b", ".a^b"},
      {"a/b/c", ".a^b^c"},
      {"&BB4EMAQ7BDoEMA-/x", ".&BB4EMAQ7BDoEMA-^x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderDirName(c.name), c.dir);
    // The way back restores the name only when it has no "^" and no leading dot of its own;
    // CheckFolderName with the default separator refuses both.
    EXPECT_EQ(FolderNameFromDirName(c.dir), c.name);
  }
  // Listing: every leading dot goes; a name without one is no folder.
  EXPECT_EQ(FolderNameFromDirName("..x^y"), "x/y");
  EXPECT_EQ(FolderNameFromDirName("cur"), std::nullopt);
  // With only dots there is nothing left once the leading ones are dropped, so the entries "." and
  // ".." of a directory listing are not taken for folders.
  EXPECT_EQ(FolderNameFromDirName(".."), std::nullopt);
  EXPECT_EQ(FolderNameFromDirName(""), std::nullopt);

  EXPECT_EQ(FolderDir("/m/inbox", "a/b").value(), "/m/inbox/.a^b");
  // The default separator is ".", so "a..b" splits into "a", "" and "b", and the empty level is
  // refused before a path is built.
  EXPECT_FALSE(FolderDir("/m/inbox", "a..b").has_value());
}

TEST(InboxPath, SubstitutesExactlyTwoValues) {
  struct Case {
    std::string format, domain, local, want;  // want empty: refused
  };
  // The refused formats fail at different points: a third "%s" finds both values used, a single
  // "%s" is noticed after the loop, and a "%" at the very end has no character after it. The last
  // three rows have good formats but a domain or local part that CheckPathName refuses.
  const Case cases[] = {
      {"%s/%s/.maildir", "example.com", "alice", "example.com/alice/.maildir"},
      {"", "example.com", "alice", "example.com/alice/.maildir"},
      {"%s/100%%/%s", "d", "u", "d/100%/u"},
      {"%s/%s/%s", "d", "u", ""},
      {"%s/.maildir", "d", "u", ""},
      {"%s/%d/%s", "d", "u", ""},
      {"%s/%s%", "d", "u", ""},
      {"%s/%s", "..", "u", ""},
      {"%s/%s", "d", "a/b", ""},
      {"%s/%s", "d", "", ""},
  };
  for (const auto& c : cases) {
    auto got = FillInboxPath(c.format, c.domain, c.local);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.format << " " << c.local;
    } else {
      ASSERT_TRUE(got.has_value()) << c.format << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Values holding "%" sequences are copied as they are, never read as a format.
  EXPECT_EQ(FillInboxPath("%s/%s", "%s", "%n%s").value(), "%s/%n%s");
  EXPECT_EQ(InboxDir("/var/mail", "", "d", "u").value(), "/var/mail/d/u/.maildir");
  // FillInboxPath accepts this format and yields "/d/u"; it is InboxDir that refuses the absolute
  // result. The next line likewise fills to "d/../u" and fails on its ".." level.
  EXPECT_FALSE(InboxDir("/var/mail", "/%s/%s", "d", "u").has_value());
  EXPECT_FALSE(InboxDir("/var/mail", "%s/../%s", "d", "u").has_value());
}

TEST(MsgFileNames, SplitAndBuild) {
  struct Case {
    std::string name, mid, letters;
  };
  // The mid ends at the first ":" and the letters run from the first "," after it to the next ",".
  // A later ":" is therefore part of the letters, as in "S:x", and a name with no "," after the
  // colon has none.
  const Case cases[] = {
      {"1700000000.5-abc:2,FS", "1700000000.5-abc", "FS"},
      {"1700000000.5-abc:2,", "1700000000.5-abc", ""},
      {"1700000000.5-abc", "1700000000.5-abc", ""},
      {"1700000000.5-abc:2", "1700000000.5-abc", ""},
      {"1700000000.5-abc:2,ST,x", "1700000000.5-abc", "ST"},
      {"m:1,S", "m", "S"},  // the "2" is not looked at
      {"m:2,S:x", "m", "S:x"},
  };
  for (const auto& c : cases) {
    // The parts are views into c.name and copy nothing, so the name has to outlive them.
    auto p = SplitFileName(c.name);
    EXPECT_EQ(p.mid, c.mid) << c.name;
    EXPECT_EQ(p.letters, c.letters) << c.name;
  }
  EXPECT_EQ(MsgFileName("m", "FS"), "m:2,FS");
  EXPECT_EQ(MsgFileName("m", ""), "m:2,");
}

TEST(MsgFileNames, TimeFromMid) {
  EXPECT_EQ(MidTime("1700000000.123-abcd").value(), 1700000000);
  EXPECT_EQ(MidTime("42").value(), 42);
  // Each fails for its own reason: no digits before the dot, a negative value, digits followed by
  // other text ("12a" stops at the "a"), or a number too large for int64_t.
  for (std::string bad : {"", "x.1", "-5.1", ".1", "12a.3", "99999999999999999999999.1"})
    EXPECT_FALSE(MidTime(bad).has_value()) << bad;
  EXPECT_TRUE(IsMsgFileName("1700000000.1.host:2,S"));
  // Without a "." the whole name is the mid, and it is not a number. ".hidden" has an empty part
  // before its first dot, so it is refused as well.
  EXPECT_FALSE(IsMsgFileName("dovecot-uidlist"));
  EXPECT_FALSE(IsMsgFileName(".hidden"));
}

TEST(MsgFileNames, ZoneInMid) {
  const std::string mid = "1700000000.123-abcd";
  // Whole hours, a half hour west and zero. For -90 the size is 90, which gives 01 hours and 30
  // minutes, so "_w0130", read back as -(1 * 60 + 30). Zero is written as "_e0000" and reads back
  // as 0, not as a missing offset.
  for (int off : {0, 120, -300, -90, 840, -720}) {
    std::string z = MidWithOffset(mid, off);
    EXPECT_EQ(MidOffset(z), off) << z;
    // The offset is appended at the end, after the first ".", so the seconds in front still read
    // the same.
    EXPECT_EQ(MidTime(z).value(), 1700000000) << z;
    EXPECT_TRUE(IsMsgFileName(MsgFileName(z, "S"))) << z;
  }
  EXPECT_EQ(MidWithOffset(mid, 120), mid + "_e0200");
  EXPECT_EQ(MidWithOffset(mid, -330), mid + "_w0530");
  // Mids without a zone (stored before it was kept) and malformed ones.
  for (std::string none : {mid, std::string("42"), mid + "_e020", mid + "_x0200", mid + "_e02a0", mid + "_e0260",
                           mid + "_e0200x"})
    EXPECT_FALSE(MidOffset(none).has_value()) << none;
}

TEST(Dirs, MakeDirsAndOpenUnderRefuseSymlinks) {
  testing::TempDir tmp;
  std::string deep = tmp.path() + "/d/u/.maildir";
  ASSERT_TRUE(MakeDirs(deep, 0750).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // The mode is exact whatever the umask of the test run, because MakeDirs sets it again with
  // chmod after each mkdir.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(MakeDirs(deep, 0750).has_value());  // existing is fine

  std::string file = tmp.path() + "/plain";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  // mkdir answers EEXIST for the regular file, but it is not a directory, so MakeDirs stops there
  // and never tries "x".
  EXPECT_FALSE(MakeDirs(file + "/x").has_value());

  // Only the last element is opened with the caller's flags, so O_CREAT makes the file but not
  // "u", which exists from the MakeDirs call above.
  auto fd = OpenUnder(tmp.path() + "/d", "u/orvo_rules.json", O_CREAT | O_WRONLY, 0640);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  ::close(*fd);

  // A link anywhere below the base is not followed.
  ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp.path() + "/d/link").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), (tmp.path() + "/d/u/filelink").c_str()), 0);
  // The link points at the temporary directory, so following it would reach the existing file
  // "plain". These refusals therefore cannot come from a missing target.
  EXPECT_FALSE(OpenUnder(tmp.path() + "/d", "link/plain", O_RDONLY).has_value());
  EXPECT_FALSE(OpenUnder(tmp.path() + "/d", "u/filelink", O_RDONLY).has_value());
  EXPECT_FALSE(OpenUnder(tmp.path() + "/d", "../plain", O_RDONLY).has_value());
}

TEST(SideDb, UriCharactersInPathsChooseNoOptions) {
  testing::TempDir tmp;
  // A folder directory whose name would read as URI syntax.
  std::string dir = tmp.path() + "/.a?mode=ro#%41";
  ASSERT_TRUE(MakeDirs(dir).has_value());
  // The "%" is encoded too: left alone, "%41" would be decoded to "A" and name another directory.
  EXPECT_EQ(DbUri(dir, "f.sqlite3"), "file:" + tmp.path() + "/.a%3fmode=ro%23%2541/f.sqlite3");
  auto db = OpenSideDb(dir, "f.sqlite3", true);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_TRUE(db->Exec("create table t (x)").has_value());  // writable: mode=ro was not applied
  struct stat st{};
  // Looking the file up by its plain path shows that SQLite decoded the URI back to this very
  // directory.
  ASSERT_EQ(::stat((dir + "/f.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A side file that cannot be opened is named, with the system's reason.
TEST(SideDb, OpenFailureNamesTheFileAndWhy) {
  testing::TempDir tmp;
  const std::string plain = tmp.path() + "/plain";
  { std::ofstream(plain) << "x"; }
  auto db = OpenSideDb(plain, "f.sqlite3", false);  // its folder is a regular file
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().Text().find(plain + "/f.sqlite3: Not a directory"), std::string::npos) << db.error().Text();
}

TEST(SideDb, LockHeldTooLongIsTemporary) {
  testing::TempDir tmp;
  auto a = OpenSideDb(tmp.path(), "f.sqlite3", false);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->Exec("create table t (x)").has_value());
  // Takes the write lock at once and holds it to the end of the test, so the other connection's
  // insert cannot go through.
  ASSERT_TRUE(a->Exec("begin immediate").has_value());
  ASSERT_TRUE(a->Exec("insert into t values (1)").has_value());

  auto b = OpenSideDb(tmp.path(), "f.sqlite3", false);
  ASSERT_TRUE(b.has_value());
  // A cancelled context ends the wait at once, as the end of the timeout would.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Without the cancelled context the insert would wait for the full kBusyTimeoutMs, 30 seconds.
  b->BindContext(ctx);
  auto st = b->Exec("insert into t values (2)");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsTemporary(st.error())) << st.error().Text();
  EXPECT_FALSE(IsTemporary(commerr::New("other")));
}

// A kept connection taken again has the foreign key setting asked for, and
// keeps its statements prepared unless the setting had to change.
TEST(SideDb, KeptConnectionTakenAgainKeepsItsStatements) {
  testing::TempDir tmp;
  struct { bool first, again; int recompiled; } cases[] = {
      {true, true, 0}, {false, false, 0}, {true, false, 1}, {false, true, 1}};
  for (const auto& c : cases) {
    auto count = [](sqlite::Db& db) {
      auto st = db.Cached("select count(*) from t");
      EXPECT_TRUE(st.has_value());
      // The guard resets the query on return. KeepSideDb closes a connection with a statement
      // still running, and the next open would then get a new one with nothing prepared.
      sqlite::ResetGuard g(**st);
      EXPECT_TRUE((*st)->Step().has_value());
      // Counts how often SQLite had to compile this statement again by itself. The count belongs
      // to the cached statement, so it carries over when the connection is kept and taken again.
      return sqlite3_stmt_status((*st)->handle(), SQLITE_STMTSTATUS_REPREPARE, 0);
    };
    auto db = OpenSideDb(tmp.path(), "f.sqlite3", c.first);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE(db->Exec("create table if not exists t (x)").has_value());
    EXPECT_EQ(count(*db), 0);
    // The connection is moved away here, so db must not be used below. The one taken back is not
    // kept again and closes at the end of the pass, so the next pass starts with a new connection.
    KeepSideDb(tmp.path(), "f.sqlite3", std::move(*db));
    auto again = OpenSideDb(tmp.path(), "f.sqlite3", c.again);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(count(*again), c.recompiled) << c.first << " then " << c.again;
    auto fk = again->Prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.has_value());
    ASSERT_TRUE(fk->Step().value_or(false));
    EXPECT_EQ(fk->Int(0) != 0, c.again) << c.first << " then " << c.again;
  }
}

// Also when the same savepoints run again (their statements are kept), the
// second time inside a transaction of the caller's.
TEST(Savepoint, RollsBackAFailedStepOnly) {
  testing::TempDir tmp;
  auto db = OpenSideDb(tmp.path(), "f.sqlite3", false);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->Exec("create table t (x integer unique)").has_value());
  auto rows = [&] {
    auto* q = db->Cached("select group_concat(x) from t").value();
    sqlite::ResetGuard g(*q);
    EXPECT_TRUE(q->Step().value());
    return q->Text(0);
  };
  for (const int x : {1, 3}) {
    SCOPED_TRACE(x);
    const bool outer = x == 3;
    if (outer) {
      ASSERT_TRUE(db->Exec("BEGIN").has_value());
    }
    ASSERT_TRUE(
        InSavepoint(*db, "ok", [&]() -> Status { return db->Exec(fmt::format("insert into t values ({})", x)); })
            .has_value());
    // The unique violation undoes only its own insert; the 2 before it would stay if InSavepoint
    // did not roll back to the savepoint.
    auto st = InSavepoint(*db, "bad", [&]() -> Status {
      ORVO_TRY(db->Exec("insert into t values (2)"));
      return db->Exec("insert into t values (1)");  // unique violation
    });
    EXPECT_FALSE(st.has_value());
    // On the first pass the savepoint opened the transaction itself, so its release ends it. On
    // the second pass the caller's transaction must survive the failed step.
    EXPECT_EQ(db->InTransaction(), outer);
    if (outer) {
      ASSERT_TRUE(db->Exec("COMMIT").has_value());
    }
    EXPECT_EQ(rows(), outer ? "1,3" : "1");
    EXPECT_FALSE(db->InTransaction());
  }
}

// Two write transactions of one file in this process: the second waits for
// the first's end and goes on (the connection here has no busy wait at all,
// so SQLite's lock alone would refuse it at once); one of another file does
// not wait for either.
TEST(WriteTx, WritersOfOneFileTakeTurnsOthersDoNotWait) {
  testing::TempDir tmp;
  std::vector<sqlite::Db> dbs;
  for (const char* file : {"f.sqlite3", "f.sqlite3", "g.sqlite3"}) {
    auto db = OpenSideDb(tmp.path(), file, false);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->Exec("create table if not exists t (x)").has_value());
    sqlite3_busy_timeout(db->handle(), 0);
    dbs.push_back(std::move(*db));
  }
  // The first promise reports that the first transaction holds its turn and the write lock; the
  // second lets it end.
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::thread first([&] {
    auto st = InWriteTx(dbs[0], "first", [&]() -> Status {
      ORVO_TRY(dbs[0].Exec("insert into t values (1)"));
      inside.set_value();
      released.wait();
      return Ok();
    });
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  });
  // Without this wait the second writer could get the turn before the first one and finish early.
  inside.get_future().wait();
  // Another file: done while the first transaction is still open.
  auto other = std::async(std::launch::async, [&] {
    return InWriteTx(dbs[2], "other", [&]() -> Status { return dbs[2].Exec("insert into t values (3)"); });
  });
  // The first transaction is released only further down, so being ready here means the other file
  // did not wait for it. The 20 seconds are only an upper limit for a slow machine.
  EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The same file: waits for its turn.
  auto second = std::async(std::launch::async, [&] {
    return InWriteTx(dbs[1], "second", [&]() -> Status { return dbs[1].Exec("insert into t values (2)"); });
  });
  // Still pending means it waits for its turn: with the busy timeout at 0, SQLite's lock would
  // have ended the call at once with an error.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  // The first connection is used again below, so its thread has to be finished with it: side
  // connections are opened without a mutex.
  first.join();
  auto st = second.get();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  auto* q = dbs[0].Cached("select group_concat(x) from t").value();
  ASSERT_TRUE(q->Step().value());
  EXPECT_EQ(q->Text(0), "1,2");
  q->Reset();
  EXPECT_TRUE(other.get().has_value());
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::tools
