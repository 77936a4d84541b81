/*
 * Exercises SqliteSettingsDb on real files in temporary directories: first through the store
 * contract that Factory plugs it into, then through tests of what belongs to SQLite, namely the
 * file and its schema, the daily vacuum, the value cache and the locks. The fixture SqliteStore
 * opens one store before a test and closes it afterwards, and Raw gives a separate connection to
 * the same file. The cache tests share one path: empty the key, write a starting value, read it so
 * that it is cached, change it by some route, then compare the text from Render with an expected
 * string.
 */
#include "plugins/modules/settingsdb/sqlite/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pagekit/elements/elements.h"
#include "plugins/modules/settingsdb/contract/contract.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvotypes/settingsscope.h"
#include "testing/proc/proc.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::settingsdb::sqlite {
namespace {

namespace fs = std::filesystem;
namespace sq = orvo::util::sqlite;
using namespace std::chrono_literals;

// A plain connection to a store's file, for looking at and changing it
// behind the store's back.
sq::Db Raw(const std::string& path) {
  // Without SQLITE_OPEN_CREATE, a path that the store has not created fails here instead of
  // becoming a new empty database that a test would then inspect.
  sq::OpenOptions o;
  o.flags = SQLITE_OPEN_READWRITE;
  auto db = sq::Db::Open(path, o);
  // The helper returns a bare connection, so a failure has no other way out; GoogleTest reports
  // the exception as a failure of the running test.
  if (!db) throw std::runtime_error(db.error().Text());
  return std::move(*db);
}

// Gives the first column of the first row, or -1 when the query yields no row, which keeps "no
// row" apart from a count of 0. Errors in preparing or stepping throw.
int64_t QueryInt(sq::Db& db, const std::string& sql) {
  auto s = db.Prepare(sql);
  if (!s) throw std::runtime_error(s.error().Text());
  auto row = s->Step();
  if (!row) throw std::runtime_error(row.error().Text());
  return *row ? s->Int(0) : -1;
}

// Callers pass several statements in one string, separated by semicolons. A failure throws, so a
// test never goes on with a change that was not made.
void MustExec(sq::Db& db, const std::string& sql) {
  auto st = db.Exec(sql);
  if (!st) throw std::runtime_error(st.error().Text());
}

// Whole seconds since the epoch, the unit in which the tests write and compare `vacuum_time`.
int64_t Now() { return int64_t(std::time(nullptr)); }

// Brings results with different value types down to a plain Error, so that they fit in one list. A
// success becomes an empty Error, which the callers' ASSERT_TRUE(e) then reports.
template <typename R>
Error ErrOf(const R& r) {
  return r ? Error{} : r.error();
}

// The closures share one holder: the outer shared_ptr is copied into each of them, while the
// unique_ptr inside is swapped by `fresh_database`. All of them therefore see the current
// directory. `fresh_database` must run before `params`, `open` or `age`, and again after
// `drop_database`, because those three dereference the holder.
contract::StoreFactory Factory() {
  auto dir = std::make_shared<std::unique_ptr<orvo::testing::TempDir>>();
  contract::StoreFactory f;
  f.name = "Sqlite";
  f.fresh_database = [dir] { *dir = std::make_unique<orvo::testing::TempDir>(); };
  f.params = [dir] { return std::map<std::string, std::string>{{"DatabaseDir", (*dir)->path()}}; };
  // `params` is captured as a copy because `f` is a local that is returned from this function; a
  // reference to it could dangle once the factory is in use.
  f.open = [dir, params = f.params](const Context& ctx) -> std::shared_ptr<orvotypes::SettingsDbPlugin> {
    auto s = std::make_shared<SqliteSettingsDb>();
    s->Init(ctx);
    auto st = s->Open(ctx, params());
    if (!st) {
      // ADD_FAILURE and a null return stand in for ASSERT_TRUE, which can only be used in
      // functions returning void.
      ADD_FAILURE() << st.error().Text();
      return nullptr;
    }
    return s;
  };
  // Makes a list entry look older by moving its timestamp back. With seconds = 90 the bound
  // modifier is "-90 seconds", so SQLite computes the time 90 seconds before its own current time.
  // The two tables name the column differently, hence two whole statements.
  f.age = [dir](contract::ListTable t, const std::string& ip, int64_t seconds) {
    sq::Db db = Raw(DbPath((*dir)->path()));
    auto s = db.Prepare(t == contract::ListTable::kBanned
                            ? "update banned set banned_at = datetime(current_timestamp, ?) where ip = ?"
                            : "update failed_auth set last_attempt_at = datetime(current_timestamp, ?) where ip = ?");
    s->BindAll(fmt::format("-{} seconds", seconds), ip);
    ASSERT_TRUE(s->Run());
    // An update that matches no row still succeeds, so the count is what shows that ip was in the
    // table and really was aged.
    ASSERT_EQ(db.Changes(), 1) << ip;
  };
  f.drop_database = [dir] { dir->reset(); };
  f.one_list_per_key = true;
  return f;
}

}  // namespace
}  // namespace orvo::plugins::modules::settingsdb::sqlite

namespace orvo::plugins::modules::settingsdb::contract {
// SettingsStoreContract and FactoryName are written unqualified, so the instantiation stands in
// their namespace rather than in that of the SQLite store.
INSTANTIATE_TEST_SUITE_P(Sqlite, SettingsStoreContract, ::testing::Values(sqlite::Factory()), FactoryName);
}  // namespace orvo::plugins::modules::settingsdb::contract

namespace orvo::plugins::modules::settingsdb::sqlite {
namespace {

// A store opened on a temporary directory.
class SqliteStore : public ::testing::Test {
 protected:
  // DataDir is deliberately different from the directory that is opened: IdentityAndSettingsForm
  // can then tell the default proposed for a new form from the directory in use.
  void SetUp() override {
    ctx_ = orvo::testing::CtxWithValues(&cv_, true);
    cv_->DataDir = "/data/dir";
    ASSERT_TRUE(store_.Open(ctx_, {{"DatabaseDir", dir_.path()}}));
    // The context needs a shared_ptr, but the store is a member of the fixture, so the deleter
    // does nothing. With the default deleter the last reference would delete an object that was
    // not allocated with new.
    cv_->Settings = std::shared_ptr<orvotypes::SettingsDbPlugin>(&store_, [](auto*) {});
  }
  // The context lets go of the store before it is closed. The result of Close is ignored because a
  // test may have closed the store already.
  void TearDown() override {
    cv_->Settings.reset();
    (void)store_.Close(ctx_);
  }
  std::string Path() const { return DbPath(dir_.path()); }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file. Keep the directory declared first.
  orvo::testing::TempDir dir_;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv_;
  Context ctx_ = Context::Background();
  SqliteSettingsDb store_;
};

// Each case opens the same directory twice with a write in between, so the second Open meets a
// file that already has its schema. A repeated seeding would show as a second row in `system`.
TEST(SqliteOpen, CreatesOwnerOnlyFileWithSchemaOnceWhereverTheDirIsWritten) {
  struct Case {
    const char* name;
    std::string subdir;  // created under the temporary directory
    std::string param;   // DatabaseDir relative to the temporary directory
  };
  // The second path cleans to "d". In the third, '?', '#' and "%20" have a meaning in SQLite's URI
  // file names: taken as a URI, the path would end at the '?' and the database would appear under
  // another name than the one tested below.
  const std::vector<Case> cases = {
      {"plain", "d", "d"},
      {"uncleaned path", "d", "d/./x/../"},
      {"uri characters", "a?b#c%20", "a?b#c%20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvo::testing::TempDir tmp;
    fs::create_directories(tmp.path() + "/" + c.subdir);
    // The uncleaned path passes through d/x before its "..", so that directory exists and the path
    // is valid before cleaning too.
    fs::create_directories(tmp.path() + "/d/x");
    const std::string file = tmp.path() + "/" + c.subdir + "/settingsdb.sqlite3";
    auto ctx = orvo::testing::CtxWithValues(nullptr, true);
    for (int open = 0; open < 2; ++open) {
      SqliteSettingsDb store;
      ASSERT_TRUE(store.Open(ctx, {{"DatabaseDir", tmp.path() + "/" + c.param}}));
      ASSERT_TRUE(store.SetString(ctx, "k", "v"));
      ASSERT_TRUE(store.Close(ctx));
    }
    ASSERT_TRUE(fs::exists(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sq::Db db = Raw(file);
    // A migration left marked dirty would match no row and give -1, so this one value covers both
    // the version and the clean flag.
    EXPECT_EQ(QueryInt(db, "select version from schema_migrations where dirty = 0"), 2);
    EXPECT_EQ(QueryInt(db, "select count(*) from system"), 1) << "seeded once";
    // The seeded time must be about now, with five seconds of slack. A time left at 0, or a
    // missing row read as -1, would be off by the whole epoch.
    EXPECT_LE(std::abs(QueryInt(db, "select vacuum_time from system") - Now()), 5);
    auto mode = db.Prepare("pragma journal_mode");
    ASSERT_TRUE(mode && mode->Step().value_or(false));
    EXPECT_EQ(mode->Text(0), "wal");
  }
}

// Both cases must fail without leaving anything behind: the last check finds the temporary
// directory still empty, so neither a database file nor the missing directory was created.
TEST(SqliteOpen, RefusesMissingParameterAndUnusableDirectories) {
  orvo::testing::TempDir tmp;
  auto ctx = orvo::testing::CtxWithValues(nullptr, true);
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no DatabaseDir", {{"Dir", tmp.path()}}, "global plugin parameter not set"},
      {"missing directory", {{"DatabaseDir", tmp.path() + "/nope"}},
       "unable to open database file: " + tmp.path() + "/nope/settingsdb.sqlite3: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteSettingsDb store;
    auto st = store.Open(ctx, c.params);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    // A store whose Open failed behaves like a closed one: operations answer with the empty pool
    // error.
    auto r = store.GetString(ctx, "k");
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), EmptyPoolErr()));
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(SqliteOpen, FailedMigrationLeavesDirtyAndLaterOpensRefuse) {
  orvo::testing::TempDir tmp;
  auto ctx = orvo::testing::CtxWithValues(nullptr, true);
  {
    SqliteSettingsDb store;
    ASSERT_TRUE(store.Open(ctx, {{"DatabaseDir", tmp.path()}}));
    ASSERT_TRUE(store.Close(ctx));
  }
  {
    // Back to version 1 with a table in the way of migration 2.
    sq::Db db = Raw(DbPath(tmp.path()));
    // `banned` comes back with a different shape and the recorded version drops to 1, so the next
    // Open runs migration 2 and trips over the existing table.
    MustExec(db, "drop table banned; drop table failed_auth; create table banned(x);"
                 "update schema_migrations set version = 1");
  }
  // The same Open is tried twice with different outcomes. The first attempt runs migration 2,
  // fails and leaves version 2 marked dirty; the second stops at that mark, so its message speaks
  // of the dirty version and no longer of the table.
  for (const char* want : {"table banned already exists", "database version 2 is dirty"}) {
    SqliteSettingsDb store;
    auto st = store.Open(ctx, {{"DatabaseDir", tmp.path()}});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(want), std::string::npos) << st.error().Text();
  }
  sq::Db db = Raw(DbPath(tmp.path()));
  EXPECT_EQ(QueryInt(db, "select count(*) from sqlite_master where name = 'failed_auth'"), 0)
      << "the failed migration is rolled back";
}

TEST_F(SqliteStore, IdentityAndSettingsForm) {
  EXPECT_EQ(store_.GetName(ctx_).value_or(""), "sqliteSettingsDB");
  EXPECT_EQ(store_.GetDesc(ctx_).value_or(""), "SQLite settings database");
  EXPECT_EQ(store_.GetVersion(ctx_).value_or(""), "1.0.0");
  EXPECT_EQ(store_.GetPType(ctx_).value_or(0), 4);
  EXPECT_FALSE(store_.IsShared(ctx_));
  EXPECT_FALSE(store_.WebExists(ctx_));
  EXPECT_TRUE(store_.Init(ctx_));
  // The call succeeds but changes nothing: GetSettings below still answers with the directory that
  // was opened, not with "/elsewhere".
  EXPECT_TRUE(store_.SetSettings(ctx_, "x", {{"DatabaseDir", "/elsewhere"}}));
  for (const Error& e : {ErrOf(store_.DelSettings(ctx_, "x")), ErrOf(store_.Web(ctx_, "", "", {}))}) {
    ASSERT_TRUE(e);
    // The trace is stripped first because the text is compared whole.
    EXPECT_EQ(commerr::UnTrace(e).Text(), "not implemented");
  }
  using J = nlohmann::json;
  // The empty form proposes the context's DataDir, whereas GetSettings, next, gives the directory
  // of the last Open whatever id it is asked for.
  EXPECT_EQ(J(*store_.GetEmptySettings(ctx_)), J::parse(R"([[1,"DatabaseDir","Путь до каталога с БД параметров","/data/dir"]])"));
  EXPECT_EQ(J(*store_.GetSettings(ctx_, "any")),
            J::array({J::array({1, "DatabaseDir", "Путь до каталога с БД параметров", dir_.path()})}));
}

TEST_F(SqliteStore, DoAnswersConfigAndTheCheckActions) {
  auto cfg = store_.Do(ctx_, "get_config", {{"ignored", 1}});
  ASSERT_TRUE(cfg);
  // any_cast needs the exact type, so this also pins down that the answer is an nlohmann::json and
  // not the parameter struct.
  EXPECT_EQ(std::any_cast<nlohmann::json>(*cfg), nlohmann::json({{"DatabaseDir", dir_.path()}}));

  // The upper-case name shows that action names are matched with their case.
  for (const char* name : {"GET_CONFIG", "no_such_action"}) {
    auto r = store_.Do(ctx_, name, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrDoActionNotFound())) << name;
  }

  auto block = store_.Do(ctx_, "get_check_block", {});
  ASSERT_TRUE(block);
  // The reference points into the any held by `block`, which must therefore outlive it. Another
  // element type would throw here.
  const auto& els = std::any_cast<const std::vector<pagekit::elements::El>&>(*block);
  ASSERT_EQ(els.size(), 1u);
  const std::string html = pagekit::elements::Render(els[0]);
  for (const char* part : {"<tr", "<td", "<button", "btn btn-outline-success btn-block", "Проверить доступность",
                           "getElementById(&#39;form&#39;)", "settingsdb_check", "submit()"})
    EXPECT_NE(html.find(part), std::string::npos) << part << " in " << html;

  orvo::testing::TempDir other;
  struct Case {
    const char* name;
    orvotypes::DoArgs args;
    std::string error;  // empty: success
  };
  // The order matters: the second case repeats the first on purpose, to show that a check also
  // succeeds when the file of an earlier check is still there.
  const std::vector<Case> cases = {
      {"writable directory", {{"DatabaseDir", other.path()}}, ""},
      {"again on the left file", {{"DatabaseDir", other.path()}}, ""},
      {"missing directory", {{"DatabaseDir", other.path() + "/nope"}}, "unable to open database file"},
      {"no DatabaseDir", {}, "global plugin parameter not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_.Do(ctx_, "check", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
  }
  // The check works on its own file and must not create a settings database in a directory the
  // user is merely trying out.
  EXPECT_TRUE(fs::exists(other.path() + "/temp.sqlite3"));
  EXPECT_FALSE(fs::exists(other.path() + "/settingsdb.sqlite3"));
  sq::Db db = Raw(other.path() + "/temp.sqlite3");
  EXPECT_EQ(QueryInt(db, "select count(*) from sqlite_master"), 0) << "the check leaves an empty database";
}

// The limit is strict: 86400 seconds, exactly a day, must not trigger the vacuum, while 86401
// must. The sign that it ran is the renewed `vacuum_time`.
TEST_F(SqliteStore, VacuumRunsOnlyWhenMoreThanADayHasPassed) {
  struct Case {
    int64_t age;
    bool runs;
  };
  for (const auto& c : std::vector<Case>{{86400, false}, {86401, true}, {100, false}}) {
    SCOPED_TRACE(c.age);
    // An open store remembers the last `vacuum_time` it saw, so a value changed in the file counts
    // after a new Open.
    ASSERT_TRUE(store_.Close(ctx_));
    // Start early in a second, so that "now" holds for the whole case.
    auto now = std::chrono::system_clock::now();
    // Started at 10.300, the test wakes at 11.020 and has 980 ms before the second changes.
    // Without this, a tick between writing the row and the check would turn an age of 86400 into
    // 86401 and run the vacuum in the case that forbids it.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 20ms);
    sq::Db db = Raw(Path());
    const int64_t set = Now() - c.age;
    MustExec(db, fmt::format("update system set vacuum_time = {}", set));
    // The restart's Open runs the check; operations within the day do not read the row again.
    ASSERT_TRUE(store_.Open(ctx_, {{"DatabaseDir", dir_.path()}}));
    ASSERT_TRUE(store_.GetInt(ctx_, "k"));
    const int64_t after = QueryInt(db, "select vacuum_time from system");
    if (c.runs) {
      EXPECT_GE(after, Now() - 1);
    } else {
      EXPECT_EQ(after, set);
    }
  }
}

// The damage adds up, as the store stays open and nothing is restored: the second case runs with
// both tables gone, and its error then names `names`.
TEST_F(SqliteStore, FailedReadsReturnTheirErrors) {
  ASSERT_TRUE(store_.StrListAppend(ctx_, "k", "v"));
  struct Case {
    const char* name;
    const char* sabotage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"values table gone", "drop table param_values", "no such table: param_values"},
      {"keys table gone", "drop table names", "no such table: names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      sq::Db db = Raw(Path());
      MustExec(db, c.sabotage);
    }
    auto s = store_.GetString(ctx_, "k");
    auto l = store_.GetStringList(ctx_, "k");
    auto i = store_.GetInt(ctx_, "k");
    auto b = store_.GetBool(ctx_, "k");
    auto h = store_.Has(ctx_, "k");
    for (const Error& e : {ErrOf(s), ErrOf(l), ErrOf(i), ErrOf(b), ErrOf(h)}) {
      ASSERT_TRUE(e) << "a failed read must not look like a missing key";
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
    }
    // This method returns a plain bool and cannot carry an error, so a failed read comes out as
    // "not contained".
    EXPECT_FALSE(store_.StrListContains(ctx_, "k", "v"));
  }
}

// The two list objects are taken while the store is open and used after it is closed. They must
// report the empty pool as well, rather than keep working on connections of their own.
TEST_F(SqliteStore, AfterCloseEveryOperationFailsWithPoolIsEmpty) {
  auto bl = store_.GetBanList(ctx_);
  auto fl = store_.GetFailedAuthList(ctx_);
  ASSERT_TRUE(bl->BanOrUpdateBanTime(ctx_, "1.1.1.1"));
  ASSERT_TRUE(store_.Close(ctx_));
  std::vector<Error> errs = {ErrOf(store_.GetString(ctx_, "k")), ErrOf(store_.SetInt(ctx_, "k", 1)),
                             ErrOf(store_.StrListAppend(ctx_, "k", "x")), ErrOf(bl->IsBanned(ctx_, "1.1.1.1")),
                             ErrOf(bl->UnBan(ctx_, "1.1.1.1")), ErrOf(fl->IncreaseCount(ctx_, "1.1.1.1"))};
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(commerr::Is(e, EmptyPoolErr())) << e.Text();
  }
  EXPECT_FALSE(store_.IntListContains(ctx_, "k", 1));
}

// Every view of one key as text, read through store: the cache must give
// what the file holds.
std::string Render(SqliteSettingsDb& store, const Context& ctx, const std::string& key) {
  // An error is written into the text, so a failed read shows up as a mismatch instead of passing
  // for an empty value.
  auto text = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error().Text();
    return fmt::format("{}", *r);
  };
  // The fallbacks "error" and -99 keep a failed list read apart from an empty list. The contains
  // probes are fixed at "b", 2 and 2.5, and the test data is chosen around them. fmt::join refers
  // to the temporary vectors, which live until this whole expression ends, so the joins must not
  // be moved into variables.
  return fmt::format("has={} s={} sl=[{}] i={} il=[{}] f={} fl=[{}] b={} sc={} ic={} fc={}", text(store.Has(ctx, key)),
                     text(store.GetString(ctx, key)),
                     fmt::join(store.GetStringList(ctx, key).value_or(std::vector<std::string>{"error"}), ","),
                     text(store.GetInt(ctx, key)),
                     fmt::join(store.GetIntList(ctx, key).value_or(std::vector<int64_t>{-99}), ","),
                     text(store.GetFloat(ctx, key)),
                     fmt::join(store.GetFloatList(ctx, key).value_or(std::vector<double>{-99}), ","),
                     text(store.GetBool(ctx, key)), store.StrListContains(ctx, key, "b"),
                     store.IntListContains(ctx, key, 2), store.FloatListContains(ctx, key, 2.5));
}

using Op = std::function<Status(SqliteSettingsDb&, const Context&)>;

// Empties "k", runs before (when set) and reads the key once, which fills
// the cache; gives what was read.
std::string Prime(SqliteSettingsDb& store, const Context& ctx, const Op& before) {
  // Without a `before` step the key stays absent, and the reads below then cache that absence,
  // which a later write must also undo.
  EXPECT_TRUE(store.Del(ctx, "k"));
  if (before) {
    EXPECT_TRUE(before(store, ctx));
  }
  return Render(store, ctx, "k");
}

TEST_F(SqliteStore, EveryWriteIsSeenByTheNextReadOfTheSameObject) {
  // An absent key and a key holding other types give the same scalars; `has` and the lists tell
  // them apart. After SetInt(2) the text has fl=[0], one element without a float, while an absent
  // key has fl=[].
  const std::string kAbsent = "has=false s= sl=[] i=0 il=[] f=0 fl=[] b=false sc=false ic=false fc=false";
  struct Case {
    const char* name;
    Op before;  // run first; null for a key never written
    Op op;
    std::string want;
  };
  // Each row of a key appears in all three list views, with empty values for the types it does not
  // hold: SetIntList {1, 2} gives il=[1,2], fl=[0,0] and sl=[,], which is two empty strings.
  // Excluding removes every equal element, so {b, a, b} without b leaves [a], and excluding the
  // last one removes the key itself.
  const std::vector<Case> cases = {
      {"SetString on an absent key", nullptr, [](auto& s, auto& c) { return s.SetString(c, "k", "b"); },
       "has=true s=b sl=[b] i=0 il=[0] f=0 fl=[0] b=false sc=true ic=false fc=false"},
      {"SetString replaces", [](auto& s, auto& c) { return s.SetStringList(c, "k", {"x", "y"}); },
       [](auto& s, auto& c) { return s.SetString(c, "k", "z"); },
       "has=true s=z sl=[z] i=0 il=[0] f=0 fl=[0] b=false sc=false ic=false fc=false"},
      {"SetStringList", [](auto& s, auto& c) { return s.SetString(c, "k", "z"); },
       [](auto& s, auto& c) { return s.SetStringList(c, "k", {"a", "b"}); },
       "has=true s=a sl=[a,b] i=0 il=[0,0] f=0 fl=[0,0] b=false sc=true ic=false fc=false"},
      {"SetInt", nullptr, [](auto& s, auto& c) { return s.SetInt(c, "k", 2); },
       "has=true s= sl=[] i=2 il=[2] f=0 fl=[0] b=false sc=false ic=true fc=false"},
      {"SetIntList", [](auto& s, auto& c) { return s.SetInt(c, "k", 5); },
       [](auto& s, auto& c) { return s.SetIntList(c, "k", {1, 2}); },
       "has=true s= sl=[,] i=1 il=[1,2] f=0 fl=[0,0] b=false sc=false ic=true fc=false"},
      {"SetFloat", nullptr, [](auto& s, auto& c) { return s.SetFloat(c, "k", 2.5); },
       "has=true s= sl=[] i=0 il=[0] f=2.5 fl=[2.5] b=false sc=false ic=false fc=true"},
      {"SetFloatList", [](auto& s, auto& c) { return s.SetFloatList(c, "k", {2.5}); },
       [](auto& s, auto& c) { return s.SetFloatList(c, "k", {0.5, 1.5}); },
       "has=true s= sl=[,] i=0 il=[0,0] f=0.5 fl=[0.5,1.5] b=false sc=false ic=false fc=false"},
      {"SetBool true", nullptr, [](auto& s, auto& c) { return s.SetBool(c, "k", true); },
       "has=true s= sl=[] i=0 il=[0] f=0 fl=[0] b=true sc=false ic=false fc=false"},
      {"SetBool false", [](auto& s, auto& c) { return s.SetBool(c, "k", true); },
       [](auto& s, auto& c) { return s.SetBool(c, "k", false); },
       "has=true s= sl=[] i=0 il=[0] f=0 fl=[0] b=false sc=false ic=false fc=false"},
      {"StrListAppend", [](auto& s, auto& c) { return s.SetString(c, "k", "a"); },
       [](auto& s, auto& c) { return s.StrListAppend(c, "k", "b"); },
       "has=true s=a sl=[a,b] i=0 il=[0,0] f=0 fl=[0,0] b=false sc=true ic=false fc=false"},
      {"StrListExclude", [](auto& s, auto& c) { return s.SetStringList(c, "k", {"b", "a", "b"}); },
       [](auto& s, auto& c) { return s.StrListExclude(c, "k", "b"); },
       "has=true s=a sl=[a] i=0 il=[0] f=0 fl=[0] b=false sc=false ic=false fc=false"},
      {"IntListAppend on an absent key", nullptr, [](auto& s, auto& c) { return s.IntListAppend(c, "k", 2); },
       "has=true s= sl=[] i=2 il=[2] f=0 fl=[0] b=false sc=false ic=true fc=false"},
      {"IntListExclude", [](auto& s, auto& c) { return s.SetIntList(c, "k", {2, 3}); },
       [](auto& s, auto& c) { return s.IntListExclude(c, "k", 2); },
       "has=true s= sl=[] i=3 il=[3] f=0 fl=[0] b=false sc=false ic=false fc=false"},
      {"FloatListAppend", [](auto& s, auto& c) { return s.SetFloatList(c, "k", {1}); },
       [](auto& s, auto& c) { return s.FloatListAppend(c, "k", 2.5); },
       "has=true s= sl=[,] i=0 il=[0,0] f=1 fl=[1,2.5] b=false sc=false ic=false fc=true"},
      {"FloatListExclude of the last value", [](auto& s, auto& c) { return s.SetFloatList(c, "k", {2.5}); },
       [](auto& s, auto& c) { return s.FloatListExclude(c, "k", 2.5); }, kAbsent},
      {"Del", [](auto& s, auto& c) { return s.SetStringList(c, "k", {"a", "b"}); },
       [](auto& s, auto& c) { return s.Del(c, "k"); }, kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read inside Prime is essential: without a cached old value, a write that failed to drop
    // the key from the cache would go unnoticed.
    const std::string was = Prime(store_, ctx_, c.before);
    ASSERT_TRUE(c.op(store_, ctx_));
    EXPECT_EQ(Render(store_, ctx_, "k"), c.want) << "before the write: " << was;
  }
  // The object's own answers agree with a fresh object on the file.
  SqliteSettingsDb other;
  // A second object has a cache of its own, so it answers from the file and not from what the
  // first one remembers.
  ASSERT_TRUE(other.Open(ctx_, {{"DatabaseDir", dir_.path()}}));
  EXPECT_EQ(Render(other, ctx_, "k"), Render(store_, ctx_, "k"));
  ASSERT_TRUE(other.Close(ctx_));
}

TEST_F(SqliteStore, ChangesByOtherConnectionsAreSeenAtTheNextRead) {
  // The second object lives in the same process but shares neither pool nor cache with the first,
  // so to the first one its commits are those of another connection.
  SqliteSettingsDb second;
  ASSERT_TRUE(second.Open(ctx_, {{"DatabaseDir", dir_.path()}}));
  using Change = std::function<void(SqliteSettingsDb& second, sq::Db& raw)>;
  struct Case {
    const char* name;
    Op before;
    Change change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"second object sets a cached value", [](auto& s, auto& c) { return s.SetString(c, "k", "a"); },
       [&](auto& o, auto&) { ASSERT_TRUE(o.SetString(ctx_, "k", "b")); },
       "has=true s=b sl=[b] i=0 il=[0] f=0 fl=[0] b=false sc=true ic=false fc=false"},
      {"second object appends to a cached list", [](auto& s, auto& c) { return s.SetIntList(c, "k", {1}); },
       [&](auto& o, auto&) { ASSERT_TRUE(o.IntListAppend(ctx_, "k", 2)); },
       "has=true s= sl=[,] i=1 il=[1,2] f=0 fl=[0,0] b=false sc=false ic=true fc=false"},
      {"second object sets a key cached as absent", nullptr,
       [&](auto& o, auto&) { ASSERT_TRUE(o.SetBool(ctx_, "k", true)); },
       "has=true s= sl=[] i=0 il=[0] f=0 fl=[0] b=true sc=false ic=false fc=false"},
      {"raw update of one element", [](auto& s, auto& c) { return s.SetStringList(c, "k", {"a", "x"}); },
       [](auto&, auto& raw) { MustExec(raw, "update param_values set str_value = 'b' where str_value = 'x'"); },
       "has=true s=a sl=[a,b] i=0 il=[0,0] f=0 fl=[0,0] b=false sc=true ic=false fc=false"},
      {"raw delete of the key", [](auto& s, auto& c) { return s.SetFloat(c, "k", 2.5); },
       [](auto&, auto& raw) { MustExec(raw, "delete from names where name = 'k'"); },
       "has=false s= sl=[] i=0 il=[] f=0 fl=[] b=false sc=false ic=false fc=false"},
      {"raw insert of a key cached as absent", nullptr,
       [](auto&, auto& raw) {
         // The second statement looks up the id of the row that the first has just inserted. The
         // value 2 is the one Render probes for, hence ic=true.
         MustExec(raw, "insert into names(name) values('k');"
                       "insert into param_values(name_id, seq, int_value) select id, 0, 2 from names where name = 'k'");
       },
       "has=true s= sl=[] i=2 il=[2] f=0 fl=[0] b=false sc=false ic=true fc=false"},
  };
  sq::Db raw = Raw(Path());
  // SQLite enforces foreign keys per connection, so this one has to ask for it as the store's
  // connections do. The raw delete touches `names` alone and leaves the rows in `param_values` to
  // the constraint.
  MustExec(raw, "pragma foreign_keys = on");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.Del(ctx_, "k"));
    if (c.before) {
      ASSERT_TRUE(c.before(store_, ctx_));
    }
    const std::string was = Render(store_, ctx_, "k");
    ASSERT_EQ(Render(second, ctx_, "k"), was);  // the second object caches the old value too
    c.change(second, raw);
    EXPECT_EQ(Render(store_, ctx_, "k"), c.want) << "before the change: " << was;
    // After a raw change both objects are stale; after a change by the second object this checks
    // that it sees its own write.
    EXPECT_EQ(Render(second, ctx_, "k"), c.want);
  }
  ASSERT_TRUE(second.Close(ctx_));
}

// Writes by another program on the same file (the sqlite3 shell here) are
// seen by the very next read of a cached key.
TEST_F(SqliteStore, ChangesByAnotherProcessAreSeenAtTheNextRead) {
  struct Case {
    const char* name;
    Op before;
    const char* sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"update of a cached value", [](auto& s, auto& c) { return s.SetString(c, "k", "a"); },
       "update param_values set str_value = 'b' where name_id = (select id from names where name = 'k');",
       "has=true s=b sl=[b] i=0 il=[0] f=0 fl=[0] b=false sc=true ic=false fc=false"},
      {"insert of a key cached as absent", nullptr,
       "insert into names(name) values('k');"
       "insert into param_values(name_id, seq, int_value) select id, 0, 7 from names where name = 'k';",
       "has=true s= sl=[] i=7 il=[7] f=0 fl=[0] b=false sc=false ic=false fc=false"},
      {"delete of a cached key", [](auto& s, auto& c) { return s.SetIntList(c, "k", {1, 2}); },
       "pragma foreign_keys = on; delete from names where name = 'k';",
       "has=false s= sl=[] i=0 il=[] f=0 fl=[] b=false sc=false ic=false fc=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string was = Prime(store_, ctx_, c.before);
    const std::string log = dir_.path() + "/sqlite3.log";
    // The shell process is a true outsider: it shares no memory with the test, so the store can
    // learn of the change through the database files alone.
    pid_t pid = orvo::testing::proc::Spawn({"sqlite3", Path(), c.sql}, log);
    ASSERT_GT(pid, 0) << "sqlite3 shell not found";
    // Waiting for a clean exit guarantees that the change is committed before the next read;
    // otherwise an old value could be a correct answer.
    ASSERT_EQ(orvo::testing::proc::Wait(pid), 0) << orvo::testing::proc::Tail(log);
    EXPECT_EQ(Render(store_, ctx_, "k"), c.want) << "before the change: " << was;
  }
}

// While nothing is committed to the file, cached keys are answered with no
// statement at all (the WAL mark stands). After a commit by another
// connection the cache asks data_version once, and then trusts the mark
// again; under a read scope it asks once per batch.
TEST_F(SqliteStore, CachedKeysCostAStatementOnlyAfterACommit) {
  // The StoreDb is put together by hand because the test needs the cache and its check counter,
  // which SqliteSettingsDb keeps private. The fixture's store merely writes the keys.
  StoreDb sdb;
  sdb.pool = OpenPool(Path()).value();
  // Left at 0, the time would look more than a day old and call for the vacuum check. The current
  // time keeps that extra work out of the test.
  sdb.vacuum_time = Now();
  ASSERT_TRUE(sdb.cache.Open(Path()));
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  for (const auto& k : keys) ASSERT_TRUE(store_.SetString(ctx_, k, "v" + k));
  for (const auto& k : keys) ASSERT_TRUE(sdb.cache.Get(sdb, ctx_, k));  // cached now
  sq::Db raw = Raw(Path());
  struct Case {
    const char* name;
    std::function<Context()> ctx_of_read;
    bool commit_per_round;  // another connection commits before each of the three rounds
    uint64_t want;
  };
  // These two scopes are made once, outside the cases, so that all 15 reads of a case, three
  // rounds of five keys, run under the same scope.
  const Context batch = orvotypes::WithSettingsReadScope(ctx_);
  const Context batch2 = orvotypes::WithSettingsReadScope(ctx_);
  // With a commit per round, the first of the five reads finds the mark moved and checks, and the
  // other four find it standing: 3 checks in three rounds. Under one scope the check made in round
  // one also serves the later rounds: 1.
  const std::vector<Case> cases = {
      {"no scope, nothing committed", [&] { return ctx_; }, false, 0},
      {"a scope per read, nothing committed", [&] { return orvotypes::WithSettingsReadScope(ctx_); }, false, 0},
      {"one scope, nothing committed", [&] { return batch2; }, false, 0},
      {"no scope, a commit per round", [&] { return ctx_; }, true, 3},
      {"a scope per read, a commit per round", [&] { return orvotypes::WithSettingsReadScope(ctx_); }, true, 3},
      {"one scope, a commit per round", [&] { return batch; }, true, 1},
  };
  int64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = sdb.cache.VersionChecks();
    for (int round = 0; round < 3; ++round) {
      if (c.commit_per_round) {
        // Adding 1 and taking it away in turn makes each commit a real change, while the stored
        // time never drifts by more than a second. The keys themselves stay as they are, so their
        // values can be compared even where a scope skips the check.
        MustExec(raw, "update system set vacuum_time = vacuum_time + " + std::to_string(++n % 2 ? 1 : -1));
      }
      for (const auto& k : keys) {
        auto v = sdb.cache.Get(sdb, c.ctx_of_read(), k);
        ASSERT_TRUE(v) << v.error().Text();
        ASSERT_EQ((*v)->rows.size(), 1u);
        EXPECT_EQ((*v)->rows[0].str, "v" + k);
      }
    }
    // The counter runs from the opening of the cache and includes the checks of the earlier reads,
    // so the difference is what counts.
    EXPECT_EQ(sdb.cache.VersionChecks() - before, c.want);
  }
  sdb.cache.Close();
  ASSERT_TRUE(sdb.pool->Close());
}

// A scope shares one check among its reads, but never hides a commit from
// the next batch: a change by another connection (a raw one, another
// process alike) is seen by the first read of the next scope, and by a read
// without one; a write through the store itself is seen inside the batch.
TEST_F(SqliteStore, ChangesByOthersAreSeenByTheNextReadScope) {
  sq::Db raw = Raw(Path());
  ASSERT_TRUE(store_.SetString(ctx_, "k", "a"));
  ASSERT_TRUE(store_.SetString(ctx_, "other", "x"));
  const Context first = orvotypes::WithSettingsReadScope(ctx_);
  // These reads put both keys in the cache, so the later reads have something stale to fall for.
  EXPECT_EQ(store_.GetString(first, "k").value_or("?"), "a");
  EXPECT_EQ(store_.GetString(first, "other").value_or("?"), "x");

  MustExec(raw, "update param_values set str_value = 'b' where name_id = (select id from names where name = 'k')");
  const Context second = orvotypes::WithSettingsReadScope(ctx_);
  EXPECT_EQ(store_.GetString(second, "k").value_or("?"), "b");
  // This commit comes after the check of the second scope. The next read has no scope, so it
  // checks for itself and must find 'c'.
  MustExec(raw, "update param_values set str_value = 'c' where name_id = (select id from names where name = 'k')");
  EXPECT_EQ(store_.GetString(ctx_, "k").value_or("?"), "c");

  // The store's own write inside a batch that checked already.
  EXPECT_EQ(store_.GetString(second, "other").value_or("?"), "x");
  // The second scope has made its check and will not ask again, so the new value can be seen only
  // because the write drops the key from the cache.
  ASSERT_TRUE(store_.SetString(second, "other", "y"));
  EXPECT_EQ(store_.GetString(second, "other").value_or("?"), "y");
  MustExec(raw, "delete from names where name = 'other'");
  // The fallback is true, so a failed read cannot pass for the expected absence.
  EXPECT_EQ(store_.Has(orvotypes::WithSettingsReadScope(ctx_), "other").value_or(true), false);
}

// SQLite keeps its own locks on the -shm file for as long as a connection is
// open; other processes rely on them (a process that finds none rebuilds the
// file under the open connections). Nothing the store does may drop them, as
// closing any descriptor of that file in this process would.
TEST_F(SqliteStore, SqliteKeepsItsLocksOnTheSharedMemoryFile) {
  // One write and one read make both the pool's and the cache's connections use the file before
  // the locks are examined.
  ASSERT_TRUE(store_.SetString(ctx_, "k", "v"));
  ASSERT_TRUE(store_.GetString(ctx_, "k"));
  SqliteSettingsDb second;
  ASSERT_TRUE(second.Open(ctx_, {{"DatabaseDir", dir_.path()}}));
  ASSERT_TRUE(second.GetString(ctx_, "k"));
  // Locks of this process are seen only from another one.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Record locks are not inherited across fork, so the child counts as another process. It leaves
  // through _exit, which skips the exit handlers and the fixture's destructors that belong to the
  // parent.
  if (pid == 0) {
    int fd = ::open((Path() + "-shm").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    // The zeroed l_start and l_len, together with SEEK_SET, span from the first byte to the end of
    // the file, however long it is.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;  // the whole file
    // F_GETLK takes no lock but tells which one would stand in the way. Asking for a write lock
    // makes shared locks conflict too; l_type comes back as F_UNLCK when there is no conflict,
    // which becomes exit code 1. Codes 2 and 3 mean that the probe itself failed.
    if (::fcntl(fd, F_GETLK, &lk) != 0) ::_exit(3);
    ::_exit(lk.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no lock left on the -shm file";
  ASSERT_TRUE(second.Close(ctx_));
}

// Readers racing a writer never see a value older than one whose write had
// already returned when the read began.
TEST_F(SqliteStore, ConcurrentReadsNeverGoBackBehindAFinishedWrite) {
  constexpr int kWrites = 150;
  std::atomic<int64_t> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // The floor must be read before the two reads. `written` is raised after SetInt has
        // returned, so anything from the floor upwards is correct and a newer value is fine; below
        // it, the answer is stale.
        const int64_t floor = written.load();
        auto v = store_.GetInt(ctx_, "counter");
        auto l = store_.GetIntList(ctx_, "counter");
        if (!v || !l) {
          if (failed++ == 0) ADD_FAILURE() << (v ? l.error() : v.error()).Text();
        } else if (*v < floor || (floor > 0 && (l->empty() || l->front() < floor))) {
          ++stale;
        }
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_TRUE(store_.SetInt(ctx_, "counter", i));
    written = i;
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(store_.GetInt(ctx_, "counter").value_or(0), kWrites);
}

// A read-then-write waits for another connection's write transaction
// instead of failing, and gives up when its context ends.
// A write lock that another connection keeps makes writes fail as
// unavailable after the store's bounded wait, not after the client gave up;
// reads go on meanwhile.
TEST_F(SqliteStore, WritesBehindALongLockFailAsUnavailableAfterABoundedWait) {
  ASSERT_TRUE(store_.SetString(ctx_, "before", "x"));
  sq::Db other = Raw(Path());
  // An immediate transaction takes the write lock at once, without having to write anything.
  auto tx = sq::Tx::Begin(other, sq::TxMode::kImmediate);
  ASSERT_TRUE(tx);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = store_.SetString(ctx_, "during", "y");
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(commerr::Is(st.error(), ErrUnavailable())) << st.error().Text();
  // With a wait of 3000 ms the failure must come between 2900 ms and 13 s. The lower bound shows
  // that the store did wait, the upper one that the wait is bounded.
  EXPECT_GE(waited, kBusyWait - 100ms);
  EXPECT_LT(waited, kBusyWait + 10s);
  EXPECT_EQ(store_.GetString(ctx_, "before").value_or(""), "x");
  // Once the lock is released the same write succeeds, so the failed attempt has not left the
  // store's connections unusable.
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(store_.SetString(ctx_, "during", "y"));
}

TEST_F(SqliteStore, AppendsWaitForAnotherWriter) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool ok;
  };
  // The other writer holds its transaction for about 400 ms, which lies between the two deadlines:
  // 5000 ms outlasts it, 150 ms runs out first. It is also well inside the store's own wait of
  // 3000 ms, so that limit plays no part.
  const std::vector<Case> cases = {{"waits", 5000ms, true}, {"deadline first", 150ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sq::Db other = Raw(Path());
    auto tx = sq::Tx::Begin(other);
    ASSERT_TRUE(tx);
    // The insert makes the open transaction a writing one, so it holds the write lock until the
    // commit below.
    MustExec(other, fmt::format("insert into names(name) values('holder {}')", c.name));
    auto [ctx, cancel] = WithTimeout(ctx_, c.deadline);
    // The context is copied by an init-capture because C++17 does not let a lambda capture a
    // structured binding directly. The async policy forces a thread; a deferred call would not
    // start before get(), when the lock is already gone.
    auto append = std::async(std::launch::async, [&, ctx = ctx] { return store_.StrListAppend(ctx, "waiting", "x"); });
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(tx->Commit());
    auto st = append.get();
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (!c.ok) {
      EXPECT_TRUE(commerr::Is(st.error(), ErrDeadlineExceeded())) << st.error().Text();
    }
    cancel();
  }
  // A single "x" shows that the append which ran into its deadline left nothing behind.
  EXPECT_EQ(store_.GetStringList(ctx_, "waiting").value_or(std::vector<std::string>{}), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace orvo::plugins::modules::settingsdb::sqlite
