/*
 * Tests failed-login counting and bans, mostly on two nodes that open the same SQLite settings
 * file, so that what one node stores must show on the other. A third, raw connection reads the
 * tables directly and moves row times into the past, which replaces waiting for windows to pass.
 * Expiry runs are limited in frequency by the store, so tests that need one clear the remembered
 * run times first. The last two tests use in-memory settings to provoke read errors and a missing
 * database.
 */
#include "security/security.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cfg/defaults/defaults.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"
#include "util/sqlite/sqlite.h"

namespace orvo::security {
namespace {

namespace sdb = plugins::modules::settingsdb::sqlite;
namespace sq = util::sqlite;
using Strs = std::vector<std::string>;

// One server process on a shared settings file.
struct Node {
  // Must be declared before ctx: the initializer of ctx fills this pointer, and members are
  // initialised in declaration order.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<sdb::SqliteSettingsDb> db = std::make_shared<sdb::SqliteSettingsDb>();
  explicit Node(const std::string& dir) {
    EXPECT_TRUE(db->Open(ctx, {{"DatabaseDir", dir}}));
    // The database has to be in the context values before settings are read through them, as the
    // security functions take it from there.
    cv->Settings = db;
    cv->DataDir = dir;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
  ~Node() { (void)db->Close(ctx); }
  const orvosettings::auth::Security& Sec() const { return *ctx_funcs::GetCtxParams(ctx)->Auth->Security; }
};

// Two nodes sharing one SQLite settings file with the default settings, and
// a raw connection to age rows, since the store compares its own clock.
class Bans : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run through node a only; node b finds the same defaults in the shared file.
    ASSERT_TRUE(cfg::InitSettings(a.ctx));
    auto r = sq::Db::Open(sdb::DbPath(dir.path()));
    ASSERT_TRUE(r) << r.error().Text();
    raw = std::move(*r);
  }

  // Moves the row's time of ip seconds into the past.
  void Age(const std::string& table, const std::string& ip, int64_t seconds) {
    // Any table name other than "banned" is treated as the failed-login table.
    const std::string col = table == "banned" ? "banned_at" : "last_attempt_at";
    // Table and column names cannot be bound as parameters, so they are formatted in; the time
    // shift and the address are bound. The new time counts from now, not from the old value:
    // ageing by 59 and then 61 minutes leaves the row 61 minutes old.
    auto s = raw.Prepare(fmt::format("update {} set {} = datetime(current_timestamp, ?) where ip = ?", table, col));
    ASSERT_TRUE(s);
    s->BindAll(fmt::format("-{} seconds", seconds), ip);
    ASSERT_TRUE(s->Run());
  }
  // The stored failure count of ip; 0 without a row.
  int64_t Attempts(const std::string& ip) {
    auto s = raw.Prepare("select attempts from failed_auth where ip = ?");
    EXPECT_TRUE(s);
    s->Bind(1, ip);
    auto row = s->Step();
    EXPECT_TRUE(row);
    // Two levels: row is false when the query failed, *row is false when the address has no row.
    return row && *row ? s->Int(0) : 0;
  }
  // Counts stored rows directly, including bans that IsBanned would ignore.
  int64_t BanRows() {
    auto s = raw.Prepare("select count() from banned");
    EXPECT_TRUE(s && s->Step());
    return s->Int(0);
  }
  // Forgets the last expiry runs, so that the next call may run expiry at once.
  void AllowExpiry() {
    // A last run at time 0 lies far enough back for the store to accept a new run. Without this,
    // an expiry shortly after another one is skipped.
    ASSERT_TRUE(a.db->SetInt(a.ctx, "security|clean_expired_banned_last_job_time", 0));
    ASSERT_TRUE(a.db->SetInt(a.ctx, "security|clean_expired_failed_auth_last_job_time", 0));
  }
  bool Banned(Node& n, const std::string& ip) {
    auto r = IsBanned(n.ctx, ip);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed call is already reported above; value_or lets the test go on without dereferencing
    // an error.
    return r.value_or(false);
  }
  bool Fail(Node& n, const std::string& ip) {
    auto r = AuthFailed(n.ctx, ip);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(false);
  }

  journal::CaptureSink sink;
  // Declared before the nodes and the raw connection: they need its path when built, and they are
  // destroyed before it, so the connections close before the directory object goes.
  testing::TempDir dir;
  Node a{dir.path()}, b{dir.path()};
  sq::Db raw;
};

TEST_F(Bans, ThirdFailureBansOnEveryNodeAndCountingRestartsAfterTheBan) {
  const std::string ip = "203.0.113.5";
  // The first two failures go to different nodes, so the third one bans only if both added to one
  // shared counter.
  EXPECT_FALSE(Fail(a, ip));
  EXPECT_FALSE(Fail(b, ip));
  EXPECT_FALSE(Banned(a, ip));
  EXPECT_EQ(Attempts(ip), 2);
  EXPECT_TRUE(Fail(a, ip));
  EXPECT_TRUE(sink.Has(journal::kWarning, "[Security] Client IP 203.0.113.5 banned."));
  EXPECT_TRUE(Banned(a, ip));
  EXPECT_TRUE(Banned(b, ip));
  EXPECT_FALSE(Banned(b, "203.0.113.6"));
  // The ban removed the counter: the next failure is the first of a new count.
  EXPECT_EQ(Attempts(ip), 0);
  // Node b reports this failure although node a set the ban, and it still starts from 1. Being
  // banned does not stop the counting itself.
  EXPECT_FALSE(Fail(b, ip));
  EXPECT_EQ(Attempts(ip), 1);
}

TEST_F(Bans, WhitelistedAddressesAreNeverCountedNorBanned) {
  struct Case {
    Strs whitelist;
    std::string ip;
    bool exempt;
  } cases[] = {
      {{"127.0.0.1", "::1"}, "127.0.0.1", true},
      {{"127.0.0.1", "::1"}, "::1", true},
      {{"127.0.0.1", "::1"}, "127.0.0.2", false},
      {{"10.0.0.0/8"}, "10.200.3.4", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      // An entry that does not parse is skipped; the others still count.
      {{"mail.example.org", "198.51.100.0/24"}, "198.51.100.77", true},
      {{"mail.example.org"}, "198.51.100.77", false},
  };
  // With a limit of 1 a single failure bans, so the result of Fail shows directly whether the
  // address was exempt.
  ASSERT_TRUE(a.Sec().MaxFailedAuthAttempts->Set(a.ctx, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    ASSERT_TRUE(a.Sec().FailedAuthWhitelist->Set(a.ctx, c.whitelist));
    // An empty address with an empty search and page 0 lifts all bans, so BanRows starts each case
    // at 0.
    ASSERT_TRUE(UnBanIP(a.ctx, "", "", 0, kConsolePageSize));
    EXPECT_EQ(Fail(a, c.ip), !c.exempt);
    EXPECT_EQ(BanRows(), c.exempt ? 0 : 1);
    // A ban stored for an exempt address is ignored, and stays stored.
    ASSERT_TRUE(a.db->GetBanList(a.ctx)->BanOrUpdateBanTime(a.ctx, c.ip));
    EXPECT_EQ(Banned(b, c.ip), !c.exempt);
    // One row in both kinds of case: for an exempt address the direct call above added it, for the
    // others it renewed the ban that Fail had stored.
    EXPECT_EQ(BanRows(), 1);
  }
}

TEST_F(Bans, LimitOfOneOrLessBansAtTheFirstFailure) {
  struct Case {
    int64_t max;
    int bannedAt;
  } cases[] = {{1, 1}, {0, 1}, {-5, 1}, {2, 2}, {4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    ASSERT_TRUE(a.Sec().MaxFailedAuthAttempts->Set(a.ctx, c.max));
    const std::string ip = fmt::format("192.0.2.{}", c.max + 10);
    // Counts the failures before the banning one, alternating between the nodes. With limit 4,
    // three calls return false and the fourth bans, so failures is 3 and bannedAt is 4. The cap of
    // 10 ends the loop if no ban comes.
    int failures = 0;
    while (!Fail(failures % 2 ? a : b, ip) && failures < 10) ++failures;
    EXPECT_EQ(failures + 1, c.bannedAt);
  }
}

TEST_F(Bans, SwitchOffTouchesNoListAndOldBansReturnWhenSwitchedOn) {
  const std::string ip = "198.51.100.9";
  ASSERT_TRUE(a.Sec().MaxFailedAuthAttempts->Set(a.ctx, 1));
  ASSERT_TRUE(Fail(a, ip));
  ASSERT_TRUE(a.Sec().Enable->Set(a.ctx, false));
  // False although the ban of this address is still stored: with the switch off AuthFailed returns
  // before it reads a counter or ban.
  EXPECT_FALSE(Fail(a, ip));
  EXPECT_FALSE(Fail(b, "198.51.100.10"));
  EXPECT_EQ(Attempts("198.51.100.10"), 0);
  EXPECT_FALSE(Banned(a, ip));
  EXPECT_EQ(BanRows(), 1);
  ASSERT_TRUE(a.Sec().Enable->Set(a.ctx, true));
  // The stored ban applies again without a new failure, and on the other node too.
  EXPECT_TRUE(Banned(b, ip));
}

TEST_F(Bans, WindowRunsFromTheLastFailure) {
  struct Case {
    int64_t ageSeconds;  // of the previous failure
    // True when the earlier failure still counts, so that the second one reaches the limit of 2.
    // The ages 59 and 61 minutes lie on either side of the 60-minute default window.
    bool secondBans;
  } cases[] = {{30 * 60, true}, {59 * 60, true}, {61 * 60, false}, {5 * 3600, false}};
  ASSERT_TRUE(a.Sec().MaxFailedAuthAttempts->Set(a.ctx, 2));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ageSeconds);
    const std::string ip = fmt::format("203.0.113.{}", ++n);
    EXPECT_FALSE(Fail(a, ip));
    Age("failed_auth", ip, c.ageSeconds);
    // The first Fail already ran the expiry, so the second would otherwise skip it and still find
    // the aged counter.
    AllowExpiry();
    EXPECT_EQ(Fail(b, ip), c.secondBans);
    // A ban removes the counter, leaving 0. When the old counter expired, the second failure
    // opened a new one at 1.
    EXPECT_EQ(Attempts(ip), c.secondBans ? 0 : 1);
  }
}

TEST_F(Bans, BanEndsAtTheFirstExpiryRunPastBanTime) {
  const std::string ip = "203.0.113.50";
  ASSERT_TRUE(a.Sec().MaxFailedAuthAttempts->Set(a.ctx, 1));
  ASSERT_TRUE(Fail(a, ip));
  EXPECT_TRUE(Banned(a, ip));  // this check ran the expiry
  // One minute short of the ban time, so the expiry allowed next must keep the row.
  Age("banned", ip, 59 * 60);
  AllowExpiry();
  EXPECT_TRUE(Banned(b, ip));
  // Past the ban time, but expiry already ran within the minute: still banned.
  Age("banned", ip, 61 * 60);
  EXPECT_TRUE(Banned(b, ip));
  AllowExpiry();
  EXPECT_FALSE(Banned(b, ip));
  // The row itself is gone, unlike a ban that is merely ignored for an exempt address.
  EXPECT_EQ(BanRows(), 0);
}

TEST_F(Bans, ConsolePagesAndLiftsBans) {
  // Ban times one minute apart: 10.0.0.1 oldest ... 10.0.0.5 newest, plus
  // 192.0.2.1 newest of all.
  const Strs ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "192.0.2.1"};
  auto bans = a.db->GetBanList(a.ctx);
  for (size_t i = 0; i < ips.size(); ++i) {
    ASSERT_TRUE(bans->BanOrUpdateBanTime(a.ctx, ips[i]));
    // Index 0 is moved back 6 minutes and index 5 one minute. This gives distinct times for the
    // newest-first order while all stay well inside the ban time.
    Age("banned", ips[i], int64_t(ips.size() - i) * 60);
  }
  struct Page {
    std::string search;
    int64_t num, size;
    Strs want;
    int64_t total;
  } pages[] = {
      {"", 1, 20, {"192.0.2.1", "10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}, 6},
      {"", 0, 2, {"192.0.2.1", "10.0.0.5"}, 6},
      {"10.0", 2, 2, {"10.0.0.3", "10.0.0.2"}, 5},
      {"10.0", 4, 2, {}, 5},
      {"nomatch", 1, 20, {}, 0},
  };
  // Total counts all matches, not those on the page: "10.0" matches five addresses, and page 2 of
  // size 2 holds the third and fourth newest. A page past the end is empty but keeps the total,
  // and page 0 lists like page 1.
  for (const auto& p : pages) {
    SCOPED_TRACE(p.search + "/" + std::to_string(p.num));
    auto got = GetBannedIPs(b.ctx, p.search, p.num, p.size);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->ips, p.want);
    EXPECT_EQ(got->total, p.total);
  }
  // Page 0 with size 100 is large enough to show all remaining bans.
  auto left = [&] { return GetBannedIPs(a.ctx, "", 0, 100)->ips; };
  ASSERT_TRUE(UnBanIP(a.ctx, "", "10.0", 2, 2));  // the page shown above: .3 and .2
  EXPECT_EQ(left(), (Strs{"192.0.2.1", "10.0.0.5", "10.0.0.4", "10.0.0.1"}));
  // With an address given, search and page play no part; the text "ignored" matches no ban.
  ASSERT_TRUE(UnBanIP(a.ctx, "10.0.0.4", "ignored", 1, 20));
  EXPECT_EQ(left(), (Strs{"192.0.2.1", "10.0.0.5", "10.0.0.1"}));
  // Page 0 means something else when lifting: both remaining "10.0" matches go, not just one page
  // of them.
  ASSERT_TRUE(UnBanIP(b.ctx, "", "10.0", 0, 20));
  EXPECT_EQ(left(), (Strs{"192.0.2.1"}));
  ASSERT_TRUE(UnBanIP(b.ctx, "", "", 0, 20));
  EXPECT_EQ(left(), Strs{});
}

TEST_F(Bans, GetBannedIPsDropsExpiredBansAndIgnoresTheSwitch) {
  auto bans = a.db->GetBanList(a.ctx);
  ASSERT_TRUE(bans->BanOrUpdateBanTime(a.ctx, "127.0.0.1"));  // whitelisted, still listed
  ASSERT_TRUE(bans->BanOrUpdateBanTime(a.ctx, "192.0.2.7"));
  // Two hours is past the ban time, so this row must vanish from the listing, while the fresh
  // whitelisted one stays.
  Age("banned", "192.0.2.7", 2 * 3600);
  // With the switch off IsBanned would skip the expiry; the listing must run it all the same.
  ASSERT_TRUE(a.Sec().Enable->Set(a.ctx, false));
  AllowExpiry();
  auto got = GetBannedIPs(b.ctx, "", 1, kConsolePageSize);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ips, Strs{"127.0.0.1"});
  EXPECT_EQ(got->total, 1);
}

TEST_F(Bans, SimultaneousFailuresAreAllCounted) {
  // High enough that no thread triggers a ban, which would remove the counter in the middle of the
  // test.
  ASSERT_TRUE(a.Sec().MaxFailedAuthAttempts->Set(a.ctx, 1000));
  const std::string ip = "2001:db8::77";
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      Node& n = t % 2 ? a : b;
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(AuthFailed(n.ctx, ip));
    });
  for (auto& t : ts) t.join();
  // 8 threads with 10 failures each, four threads per node. A lost update between threads or nodes
  // would leave fewer than 80.
  EXPECT_EQ(Attempts(ip), 80);
  // One more failure makes 81, so the ban also confirms the count through the normal path.
  ASSERT_TRUE(a.Sec().MaxFailedAuthAttempts->Set(a.ctx, 81));
  EXPECT_TRUE(Fail(a, ip));
  EXPECT_TRUE(Banned(b, ip));
}

// Store failures, shown on the in-memory settings whose reads can be made to fail.
TEST(BansErrors, SettingsFailuresAreReturnedAndEarlierStepsStay) {
  struct Case {
    std::string key;
    bool authFailed, isBanned, list;  // which operations read the key
  } cases[] = {
      {"AuthSecurity", true, true, false},
      {"FailedAuthWhitelist", true, true, false},
      {"FailedAuthLookupMinutes", true, false, false},
      {"MaxFailedAuthAttempts", true, false, false},
      {"BanTimeMinutes", false, true, true},
  };
  // Each key fails alone in a fresh environment. The comparison works both ways: operations that
  // read the key must fail, and those that do not must still succeed. Keys after the first two are
  // reached only because the switch is on by default and the address is not whitelisted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::memsettings::SettingsEnv env;
    ASSERT_TRUE(cfg::InitSettings(env.ctx));
    env.db->FailRead(c.key);
    EXPECT_EQ(!AuthFailed(env.ctx, "192.0.2.1").has_value(), c.authFailed);
    EXPECT_EQ(!IsBanned(env.ctx, "192.0.2.1").has_value(), c.isBanned);
    EXPECT_EQ(!GetBannedIPs(env.ctx, "", 1, 20).has_value(), c.list);
  }
  // A failure after the count was increased leaves the increase in place.
  testing::memsettings::SettingsEnv env;
  ASSERT_TRUE(cfg::InitSettings(env.ctx));
  // The limit is read after the count was raised, so this call fails with one failure already
  // stored.
  env.db->FailRead("MaxFailedAuthAttempts");
  auto r = AuthFailed(env.ctx, "192.0.2.1");
  ASSERT_FALSE(r);
  // The injected error itself must come back, not a general one in its place.
  EXPECT_TRUE(commerr::Is(r.error(), testing::memsettings::ErrInjected()));
  env.db->ClearFailures();
  ASSERT_TRUE(ctx_funcs::GetCtxParams(env.ctx)->Auth->Security->MaxFailedAuthAttempts->Set(env.ctx, 2));
  auto second = AuthFailed(env.ctx, "192.0.2.1");
  ASSERT_TRUE(second) << second.error().Text();
  // The limit is now 2 and this is the second count. Had the failed call undone its increase, the
  // count would be 1 and no ban would follow.
  EXPECT_TRUE(*second);
}

TEST(BansErrors, NoOpenSettingsDatabaseIsAnError) {
  testing::memsettings::SettingsEnv env;
  // Settings stays null in the context, the state in which all four operations must return an
  // error instead of using the pointer.
  env.cv->Settings = nullptr;
  EXPECT_FALSE(AuthFailed(env.ctx, "192.0.2.1"));
  EXPECT_FALSE(IsBanned(env.ctx, "192.0.2.1"));
  EXPECT_FALSE(GetBannedIPs(env.ctx, "", 1, 20));
  EXPECT_FALSE(UnBanIP(env.ctx, "192.0.2.1", "", 0, 20));
}

}  // namespace
}  // namespace orvo::security
