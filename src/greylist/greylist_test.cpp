/*
 * Tests the greylist against real SQLite files shared by two nodes and against in-memory stores
 * that log, fail or hold single operations. The package clock is replaced by one the tests move by
 * hand, so timestamps and expiry limits can be checked to the second. The SMTP check is imitated
 * by Refused, which calls the service in its intended order. The concurrency tests stop one thread
 * at a chosen store operation and run others past it.
 */
#include "greylist/greylist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cfg/defaults/defaults.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"

namespace orvo::greylist {
namespace {

namespace sdb = plugins::modules::settingsdb::sqlite;
namespace ms = testing::memsettings;
using Strs = std::vector<std::string>;

constexpr int64_t kT0 = 1'800'000'000;
constexpr int64_t kHour = 3600;

// The package clock, set by the test.
class Clock {
 public:
  Clock() {
    // The lambda captures this, so the destructor must put the system clock back before the object
    // goes away.
    SetClock([this] { return now.load(); });
  }
  ~Clock() { SetClock({}); }
  // Atomic because the service reads it from several threads while a test may move it.
  std::atomic<int64_t> now{kT0};
};

// One server node: its own context and its own database handle on the file in dir. Two nodes with
// the same dir see each other's writes.
struct Node {
  // Must stay declared before ctx, whose initialiser fills it in.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<sdb::SqliteSettingsDb> db = std::make_shared<sdb::SqliteSettingsDb>();
  explicit Node(const std::string& dir) {
    EXPECT_TRUE(db->Open(ctx, {{"DatabaseDir", dir}}));
    cv->Settings = db;
    cv->DataDir = dir;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
  ~Node() { (void)db->Close(ctx); }
  Strs List(const std::string& key) { return db->GetStringList(ctx, key).value(); }
  int64_t Int(const std::string& key) { return db->GetInt(ctx, key).value(); }
  bool Has(const std::string& key) { return db->Has(ctx, key).value(); }
};

// What the SMTP sender check does with the service: true when the message is
// refused for now.
bool Refused(const Context& ctx, const std::string& ip, const std::string& sender) {
  auto g = NewGreylist(ctx);
  EXPECT_TRUE(g) << g.error().Text();
  if (g->Whitelisted(ctx, ip, sender)) {
    EXPECT_TRUE(g->RefreshWhitelist(ctx, ip, sender));
    return false;
  }
  if (!g->Greylisted(ctx, ip, sender)) {
    EXPECT_TRUE(g->AddInGrey(ctx, ip, sender));
    return true;
  }
  EXPECT_TRUE(g->MoveToWhitelist(ctx, ip, sender));
  return false;
}

// Two nodes sharing one SQLite settings file with the default settings.
class Shared : public ::testing::Test {
 protected:
  // The defaults are written through node a alone; node b finds them in the shared file.
  void SetUp() override { ASSERT_TRUE(cfg::InitSettings(a.ctx)); }
  Clock clock;
  testing::TempDir dir;
  // Declared after dir, so both databases are closed before the directory object is destroyed.
  Node a{dir.path()}, b{dir.path()};
};

TEST(Entry, IsAddressCommaLowerCasedSender) {
  // The whole sender is lower-cased, the part before the @ included.
  EXPECT_EQ(Entry("192.0.2.1", "John.Doe@Example.COM"), "192.0.2.1,john.doe@example.com");
  EXPECT_EQ(GreyTimestampKey("192.0.2.1,a@b.c"), "greylist|greylisted|192.0.2.1,a@b.c|timestamp");
  EXPECT_EQ(WhiteTimestampKey("192.0.2.1,a@b.c"), "greylist|whitelisted|192.0.2.1,a@b.c|timestamp");
}

TEST_F(Shared, FirstAttemptRefusedRetryOnOtherNodePassesAndLaterOnesRefresh) {
  const std::string ip = "198.51.100.20", sender = "Alice@Example.NET";
  const std::string e = "198.51.100.20,alice@example.net";
  EXPECT_TRUE(Refused(a.ctx, ip, sender));
  EXPECT_EQ(a.List(kGreyListKey), Strs{e});
  // Read through the other node to show that the entry is really shared.
  EXPECT_EQ(b.Int(GreyTimestampKey(e)), kT0);
  EXPECT_EQ(a.List(kWhiteListKey), Strs{});

  // One second is enough: the service asks for no minimum wait between the first attempt and the
  // retry.
  clock.now = kT0 + 1;
  // The sender is now written in lower case and must still map to the same entry.
  EXPECT_FALSE(Refused(b.ctx, ip, "alice@example.net"));
  EXPECT_EQ(a.List(kGreyListKey), Strs{});
  EXPECT_FALSE(a.Has(GreyTimestampKey(e)));
  EXPECT_EQ(a.List(kWhiteListKey), Strs{e});
  EXPECT_EQ(a.Int(WhiteTimestampKey(e)), kT0 + 1);

  // 500 hours is within the 720-hour white-list lifetime, so the clean-up keeps the entry and the
  // attempt renews its time.
  clock.now = kT0 + 500 * kHour;
  EXPECT_FALSE(Refused(a.ctx, ip, sender));
  EXPECT_EQ(b.List(kWhiteListKey), Strs{e});
  EXPECT_EQ(b.Int(WhiteTimestampKey(e)), kT0 + 500 * kHour);

  // Another address or another sender is a new pair.
  EXPECT_TRUE(Refused(b.ctx, "198.51.100.21", sender));
  EXPECT_TRUE(Refused(a.ctx, ip, "bob@example.net"));
  // New entries are appended, so the list shows them in the order of the attempts.
  EXPECT_EQ(a.List(kGreyListKey), (Strs{"198.51.100.21,alice@example.net", "198.51.100.20,bob@example.net"}));
}

TEST_F(Shared, OperationsOnlyActInTheirState) {
  Greylist g;
  const std::string ip = "192.0.2.9", s = "x@example.org", e = Entry(ip, s);
  // Neither grey nor white: moving and refreshing do nothing.
  ASSERT_TRUE(g.MoveToWhitelist(a.ctx, ip, s));
  ASSERT_TRUE(g.RefreshWhitelist(a.ctx, ip, s));
  EXPECT_EQ(a.List(kWhiteListKey), Strs{});
  // Refreshing must not leave a timestamp behind for a pair that is on no list.
  EXPECT_FALSE(a.Has(WhiteTimestampKey(e)));
  // Adding again keeps one entry and renews its time.
  ASSERT_TRUE(g.AddInGrey(a.ctx, ip, s));
  clock.now = kT0 + 60;
  ASSERT_TRUE(g.AddInGrey(b.ctx, ip, s));
  EXPECT_EQ(a.List(kGreyListKey), Strs{e});
  EXPECT_EQ(a.Int(GreyTimestampKey(e)), kT0 + 60);
  // Grey and white at once (two connections raced): moving does nothing.
  ASSERT_TRUE(a.db->StrListAppend(a.ctx, kWhiteListKey, e));
  // The white entry was added without a timestamp, so its absence afterwards shows that the move
  // stopped before its first write.
  ASSERT_TRUE(g.MoveToWhitelist(b.ctx, ip, s));
  EXPECT_EQ(a.List(kGreyListKey), Strs{e});
  EXPECT_FALSE(a.Has(WhiteTimestampKey(e)));
}

// Uses the default lifetimes, 24 hours for grey and 720 hours for white entries, with seeds on
// both sides of each limit. An age of 24 hours less one second is kept, and exactly 24 hours is
// dropped.
TEST_F(Shared, CleanUpDropsEntriesAtTheirLifetime) {
  struct Seed {
    std::string list;  // kGreyListKey or kWhiteListKey
    std::string entry;
    int64_t age;  // seconds before the clean-up; < 0: no timestamp
    bool kept;
  } seeds[] = {
      {kGreyListKey, "192.0.2.1,fresh@a.example", 23 * kHour, true},
      {kGreyListKey, "192.0.2.2,edge@a.example", 24 * kHour - 1, true},
      {kGreyListKey, "192.0.2.3,old@a.example", 24 * kHour, false},
      {kGreyListKey, "192.0.2.4,notime@a.example", -1, false},
      {kWhiteListKey, "192.0.2.5,recent@a.example", 719 * kHour, true},
      {kWhiteListKey, "192.0.2.6,stale@a.example", 720 * kHour, false},
      {kWhiteListKey, "192.0.2.7,older@a.example", 2000 * kHour, false},
  };
  clock.now = kT0 + 1000 * kHour;
  for (const auto& s : seeds) {
    ASSERT_TRUE(a.db->StrListAppend(a.ctx, s.list, s.entry));
    const std::string key = s.list == kGreyListKey ? GreyTimestampKey(s.entry) : WhiteTimestampKey(s.entry);
    // The seed with age -1 gets no timestamp and must be treated as expired.
    if (s.age >= 0) { ASSERT_TRUE(a.db->SetInt(a.ctx, key, clock.now - s.age)); }
  }
  // Node b cleans what node a wrote. No earlier clean-up is recorded, so this one is due at once.
  ASSERT_TRUE(NewGreylist(b.ctx));
  Strs grey, white;
  for (const auto& s : seeds) {
    SCOPED_TRACE(s.entry);
    // Kept entries are collected in seed order, which the clean-up must preserve in the stored
    // lists.
    if (s.kept) (s.list == kGreyListKey ? grey : white).push_back(s.entry);
    const std::string key = s.list == kGreyListKey ? GreyTimestampKey(s.entry) : WhiteTimestampKey(s.entry);
    EXPECT_EQ(a.Has(key), s.kept);
  }
  EXPECT_EQ(a.List(kGreyListKey), grey);
  EXPECT_EQ(a.List(kWhiteListKey), white);
  EXPECT_EQ(a.Int(kLastCleanKey), clock.now.load());
  EXPECT_EQ(a.Int(kCleanLockKey), 0);
  // An expired pair is a first attempt again.
  EXPECT_TRUE(Refused(a.ctx, "192.0.2.3", "old@a.example"));
}

TEST_F(Shared, CleanUpRunsAtMostOncePerIntervalAcrossNodes) {
  Greylist g;
  ASSERT_TRUE(NewGreylist(a.ctx));  // the first clean-up, at kT0
  // Added after the first clean-up, so that a later one has something to remove.
  ASSERT_TRUE(g.AddInGrey(a.ctx, "192.0.2.1", "s@example.org"));
  clock.now = kT0 + 25 * kHour;  // the entry has expired
  // Sets the last run to 299 seconds ago, one second short of the default interval of 300.
  ASSERT_TRUE(a.db->SetInt(a.ctx, kLastCleanKey, clock.now - 299));
  ASSERT_TRUE(NewGreylist(b.ctx));
  // Still listed although its 24 hours are over, since no clean-up was due.
  EXPECT_TRUE(g.Greylisted(a.ctx, "192.0.2.1", "s@example.org"));
  // Now exactly 300 seconds have passed and the clean-up runs.
  clock.now += 1;
  ASSERT_TRUE(NewGreylist(b.ctx));
  EXPECT_FALSE(g.Greylisted(a.ctx, "192.0.2.1", "s@example.org"));
}

// The lock and last-run gate, on the in-memory store whose log shows the lock
// being taken and released.
TEST(CleanUpGate, LockAndLastRun) {
  // The two results differ because the last-run mark is checked after the lock is taken: a recent
  // run means that the lock is written and released but nothing is cleaned.
  struct Case {
    const char* name;
    // An offset of 0 leaves the key unset, which stands for a free lock or for no earlier run.
    int64_t lock, lastClean;  // relative to now; 0 stays 0
    bool lockTaken, cleaned;
  } cases[] = {
      {"no lock, never cleaned", 0, 0, true, true},
      {"lock younger than the interval", -10, 0, false, false},
      {"lock exactly one interval old", -300, 0, true, true},
      {"stale lock", -4000, 0, true, true},
      {"last clean within the interval", 0, -100, true, false},
      {"last clean in the future", 0, +1000, true, false},
      {"last clean one interval ago", 0, -300, true, true},
  };
  Clock clock;
  const int64_t now = kT0 + 100 * kHour;
  clock.now = now;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ms::SettingsEnv env;
    ASSERT_TRUE(cfg::InitSettings(env.ctx));
    const std::string old = "192.0.2.1,old@example.org";
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kGreyListKey, old));  // no timestamp: expired
    if (c.lock) { ASSERT_TRUE(env.db->SetInt(env.ctx, kCleanLockKey, now + c.lock)); }
    if (c.lastClean) { ASSERT_TRUE(env.db->SetInt(env.ctx, kLastCleanKey, now + c.lastClean)); }
    // Forgets the writes of the set-up, so that the log holds just what the clean-up does.
    env.db->ClearOps();
    ASSERT_TRUE(NewGreylist(env.ctx));
    Strs lockWrites;
    for (const auto& op : env.db->Ops())
      if (op.write && op.key == kCleanLockKey) lockWrites.push_back(op.value);
    // Taking the lock writes the current time and releasing it writes 0; a blocked call must not
    // write the key at all.
    EXPECT_EQ(lockWrites, c.lockTaken ? (Strs{std::to_string(now), "0"}) : Strs{});
    EXPECT_EQ(env.db->GetStringList(env.ctx, kGreyListKey).value(), c.cleaned ? Strs{} : Strs{old});
    // A finished run records now; a skipped one leaves the earlier mark, or 0 if there was none.
    EXPECT_EQ(env.db->GetInt(env.ctx, kLastCleanKey).value(), c.cleaned ? now : (c.lastClean ? now + c.lastClean : 0));
  }
}

TEST(Failures, StoreFailuresAreReturnedAndTheLockIsReleased) {
  Clock clock;
  const std::string e = Entry("192.0.2.1", "a@example.org");
  Greylist g;
  {
    SCOPED_TRACE("a timestamp read fails during the grey pass");
    ms::SettingsEnv env;
    ASSERT_TRUE(cfg::InitSettings(env.ctx));
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kGreyListKey, e));
    // This read happens after the lock was taken, so the error has to pass through the release.
    env.db->FailRead(GreyTimestampKey(e));
    auto r = NewGreylist(env.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), ms::ErrInjected()));
    EXPECT_EQ(env.db->GetInt(env.ctx, kCleanLockKey).value(), 0);
    // A failed run must not count as done, or the next one would wait a whole interval.
    EXPECT_EQ(env.db->GetInt(env.ctx, kLastCleanKey).value(), 0);
  }
  {
    SCOPED_TRACE("reading the lock fails");
    ms::SettingsEnv env;
    ASSERT_TRUE(cfg::InitSettings(env.ctx));
    env.db->FailRead(kCleanLockKey);
    EXPECT_FALSE(NewGreylist(env.ctx));
  }
  {
    SCOPED_TRACE("releasing the lock fails: success, and the lock goes stale");
    ms::SettingsEnv env;
    ASSERT_TRUE(cfg::InitSettings(env.ctx));
    env.db->FailNthWrite(3);  // lock, lastClean, release
    ASSERT_TRUE(NewGreylist(env.ctx));
    // The failed release leaves the time at which the lock was taken.
    EXPECT_EQ(env.db->GetInt(env.ctx, kCleanLockKey).value(), kT0);
    // Held for one interval, then stale.
    ASSERT_TRUE(env.db->SetInt(env.ctx, kLastCleanKey, 0));
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kGreyListKey, e));
    // The lock is 299 seconds old and still blocks, so the expired entry stays. At 300 seconds it
    // is taken over and the entry goes.
    clock.now = kT0 + 299;
    ASSERT_TRUE(NewGreylist(env.ctx));
    EXPECT_TRUE(g.Greylisted(env.ctx, "192.0.2.1", "a@example.org"));
    clock.now = kT0 + 300;
    ASSERT_TRUE(NewGreylist(env.ctx));
    EXPECT_FALSE(g.Greylisted(env.ctx, "192.0.2.1", "a@example.org"));
    EXPECT_EQ(env.db->GetInt(env.ctx, kCleanLockKey).value(), 0);
    // The clock is shared with the blocks below, so it is set back to the start.
    clock.now = kT0;
  }
  struct Op {
    const char* name;
    // The key whose write fails; each row picks one that the operation must reach from the given
    // lists.
    std::string failKey;
    bool grey, white;  // the entry's lists before the call
    std::function<Status(const Context&)> run;
  } ops[] = {
      {"AddInGrey list", kGreyListKey, false, false, [&](const Context& c) { return g.AddInGrey(c, "192.0.2.1", "a@example.org"); }},
      {"AddInGrey time", GreyTimestampKey(e), true, false,
       [&](const Context& c) { return g.AddInGrey(c, "192.0.2.1", "a@example.org"); }},
      {"MoveToWhitelist", kWhiteListKey, true, false,
       [&](const Context& c) { return g.MoveToWhitelist(c, "192.0.2.1", "a@example.org"); }},
      {"RefreshWhitelist", WhiteTimestampKey(e), false, true,
       [&](const Context& c) { return g.RefreshWhitelist(c, "192.0.2.1", "a@example.org"); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    ms::SettingsEnv env;
    if (op.grey) { ASSERT_TRUE(env.db->StrListAppend(env.ctx, kGreyListKey, e)); }
    if (op.white) { ASSERT_TRUE(env.db->StrListAppend(env.ctx, kWhiteListKey, e)); }
    // Injected after the lists are filled, so that the preparation itself does not fail.
    env.db->FailWrite(op.failKey);
    auto r = op.run(env.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), ms::ErrInjected()));
  }
  {
    SCOPED_TRACE("a failing list read answers false");
    ms::SettingsEnv env;
    // The entry is on both lists, so a working read would answer true and false can come just from
    // the failure.
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kGreyListKey, e));
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kWhiteListKey, e));
    env.db->FailRead(kGreyListKey);
    env.db->FailRead(kWhiteListKey);
    EXPECT_FALSE(g.Greylisted(env.ctx, "192.0.2.1", "a@example.org"));
    EXPECT_FALSE(g.Whitelisted(env.ctx, "192.0.2.1", "a@example.org"));
  }
}

TEST(Failures, NoOpenSettingsDatabase) {
  ms::SettingsEnv env;
  env.cv->Settings = nullptr;
  Greylist g;
  // With no database the must-style calls abort, and the service has to return that as an error.
  // The list tests below answer false instead.
  EXPECT_FALSE(NewGreylist(env.ctx));
  EXPECT_FALSE(g.AddInGrey(env.ctx, "192.0.2.1", "a@example.org"));
  EXPECT_FALSE(g.MoveToWhitelist(env.ctx, "192.0.2.1", "a@example.org"));
  EXPECT_FALSE(g.Greylisted(env.ctx, "192.0.2.1", "a@example.org"));
  EXPECT_FALSE(g.Whitelisted(env.ctx, "192.0.2.1", "a@example.org"));
}

// Holds the first caller of Pass until Release; WaitEntered waits for it.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    // Later callers pass straight through, even while the first is still held.
    if (entered_) return;
    entered_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so others can enter Pass or call Release. The flag is tested
    // first, so a release that came earlier is not missed.
    cv_.wait(lk, [&] { return released_; });
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    // Both kinds of waiter share one condition variable, so all are woken and each tests its own
    // flag.
    cv_.notify_all();
  }

 private:
  // Guards both flags, which are set once and not reset; a gate serves for a single hold.
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// A store that holds the first clean-up inside its grey pass until released.
class GatedStore : public ms::MemSettings, public Gate {
 public:
  Result<std::vector<std::string>> GetStringList(const Context& ctx, const std::string& name) override {
    if (name == kGreyListKey) {
      // Held before the read itself, at a point where the clean-up already owns the lock.
      Pass();
      ++greyReads;
    }
    return MemSettings::GetStringList(ctx, name);
  }
  // Counts grey-list reads that got past the gate, one for each grey pass in the test below.
  std::atomic<int> greyReads = 0;
};

TEST(Concurrency, CallsDuringARunningCleanUpSkipIt) {
  Clock clock;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  auto db = std::make_shared<GatedStore>();
  cv->Settings = db;
  cv->DataDir = "/tmp";
  ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  ASSERT_TRUE(cfg::InitSettings(ctx));
  std::thread first([&] { EXPECT_TRUE(NewGreylist(ctx)); });
  db->WaitEntered();
  // The lock was taken at kT0 and is now 10 seconds old, well under the interval, so the other
  // calls must turn back.
  clock.now = kT0 + 10;
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i) others.emplace_back([&] { EXPECT_TRUE(NewGreylist(ctx)); });
  // Joined before the release: if a skipped call waited for the running clean-up, the test would
  // hang here.
  for (auto& t : others) t.join();
  EXPECT_EQ(db->GetInt(ctx, kCleanLockKey).value(), kT0);
  db->Release();
  first.join();
  // One read means that none of the four other calls started a pass.
  EXPECT_EQ(db->greyReads, 1);
  EXPECT_EQ(db->GetInt(ctx, kCleanLockKey).value(), 0);
  // The run began at kT0 but its end is recorded, and the clock had moved by then.
  EXPECT_EQ(db->GetInt(ctx, kLastCleanKey).value(), kT0 + 10);
}

// A store that holds the first write of one key until released.
class HeldWriteStore : public ms::MemSettings, public Gate {
 public:
  explicit HeldWriteStore(std::string key) : held(std::move(key)) {}
  Status SetInt(const Context& ctx, const std::string& name, int64_t v) override {
    // The clean-up's writes to its lock and last-run keys have other names and are not held.
    if (name == held) Pass();
    return MemSettings::SetInt(ctx, name, v);
  }
  const std::string held;
};

// An entry being added or whitelisted while a clean-up runs is kept.
TEST(Concurrency, CleanUpDuringAnAddKeepsTheEntry) {
  const std::string e = Entry("192.0.2.7", "late@example.org");
  // Run once for a pair being added to the grey list and once for a pair moving to the white list.
  for (const auto& [list, ts] : {std::pair{kGreyListKey, GreyTimestampKey(e)},
                                 std::pair{kWhiteListKey, WhiteTimestampKey(e)}}) {
    SCOPED_TRACE(list);
    Clock clock;
    std::shared_ptr<orvotypes::CtxValuesStruct> cv;
    Context ctx = testing::CtxWithValues(&cv);
    // Holds the timestamp write, which both operations do before they append to the list.
    auto db = std::make_shared<HeldWriteStore>(ts);
    cv->Settings = db;
    cv->DataDir = "/tmp";
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    ASSERT_TRUE(cfg::InitSettings(ctx));
    Greylist g;
    // A move needs a grey entry, and the current timestamp keeps the clean-up from expiring it
    // meanwhile.
    if (list == kWhiteListKey) {
      ASSERT_TRUE(db->StrListAppend(ctx, kGreyListKey, e));
      ASSERT_TRUE(db->SetInt(ctx, GreyTimestampKey(e), kT0));
    }
    std::thread adder([&] {
      EXPECT_TRUE(list == kGreyListKey ? g.AddInGrey(ctx, "192.0.2.7", "late@example.org")
                                       : g.MoveToWhitelist(ctx, "192.0.2.7", "late@example.org"));
    });
    db->WaitEntered();
    // A whole clean-up runs while the adder waits. The pair is not yet on the target list, so
    // there is nothing to drop; with the list written first, an entry without a time would be
    // found and removed.
    EXPECT_TRUE(NewGreylist(ctx));
    db->Release();
    adder.join();
    EXPECT_TRUE(db->StrListContains(ctx, list, e));
    EXPECT_EQ(db->GetInt(ctx, ts).value(), kT0);
  }
}

TEST_F(Shared, SimultaneousCleanUpsAndAttemptsOnTwoNodes) {
  for (int i = 0; i < 20; ++i) {
    const std::string e = fmt::format("203.0.113.{},old@example.org", i);
    ASSERT_TRUE(a.db->StrListAppend(a.ctx, kGreyListKey, e));
    // 48 hours is twice the grey lifetime, so these entries are due for removal.
    ASSERT_TRUE(a.db->SetInt(a.ctx, GreyTimestampKey(e), kT0 - 48 * kHour));
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // Odd threads use node a and even ones node b, so both database handles are busy at once.
      Node& n = t % 2 ? a : b;
      for (int i = 0; i < 5; ++i) {
        auto g = NewGreylist(n.ctx);
        ASSERT_TRUE(g) << g.error().Text();
        // Eight threads add five pairs each, 40 different entries in all, while clean-ups may be
        // running.
        EXPECT_TRUE(g->AddInGrey(n.ctx, fmt::format("198.51.100.{}", t), fmt::format("new{}@example.org", i)));
      }
    });
  for (auto& t : ts) t.join();
  Strs grey = a.List(kGreyListKey);
  // The order of the appends depends on the threads, so both lists are sorted before they are
  // compared.
  std::sort(grey.begin(), grey.end());
  Strs want;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 5; ++i) want.push_back(fmt::format("198.51.100.{},new{}@example.org", t, i));
  std::sort(want.begin(), want.end());
  // Equality shows both things at once: the 20 old entries are gone and no new one was lost.
  EXPECT_EQ(grey, want);
  EXPECT_EQ(a.Int(kCleanLockKey), 0);
  // The clock does not move in this test, so the finish time equals the start value.
  EXPECT_EQ(a.Int(kLastCleanKey), kT0);
}

}  // namespace
}  // namespace orvo::greylist
