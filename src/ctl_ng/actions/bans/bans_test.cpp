// Tests of the banned-address page on a real SQLite settings store, pressing the buttons the page renders.
#include "ctl_ng/actions/bans/bans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "cfg/defaults/defaults.h"
#include "ctl_ng/actions/listpage/testforms.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "security/security.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"
#include "util/sqlite/sqlite.h"

namespace orvo::ctl_ng::actions::bans {
namespace {

namespace sdb = plugins::modules::settingsdb::sqlite;
namespace sq = util::sqlite;
namespace tf = listpage::testforms;
using Strs = std::vector<std::string>;
using Page = pagekit::tk::Result;

// Runs the two ban actions against a real SQLite store and presses the buttons the page renders.
// Bans are made through the store's own ban list, and a second connection to the same database
// then rewrites their times, which gives the tests a fixed newest-first order. Results are checked
// on the page and by asking the security service what is still banned.
constexpr const char* kProbe = "<img src=x onerror=alert(1)>";

const Registry& Actions() {
  static const Registry r{{"banned_ips", ListPage}, {"unban_ip", UnBan}};
  return r;
}

// 25 addresses 203.0.113.0-24 and 5 addresses 198.51.100.0-4, banned one
// second apart, newest first in that order.
class BanPage : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(db->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = db;
    // The fixture opens its second connection from the same directory, so both connections work on
    // one database.
    cv->DataDir = dir.path();
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    // Needs the settings already in the context, hence its place after SetCtxParams.
    ASSERT_TRUE(cfg::InitSettings(ctx));
    auto r = sq::Db::Open(sdb::DbPath(dir.path()));
    ASSERT_TRUE(r) << r.error().Text();
    raw = std::move(*r);
  }
  void TearDown() override { (void)db->Close(ctx); }

  static Strs All() {
    Strs out;
    for (int i = 0; i < 25; ++i) out.push_back(fmt::format("203.0.113.{}", i));
    for (int i = 0; i < 5; ++i) out.push_back(fmt::format("198.51.100.{}", i));
    return out;
  }
  // Bans ips, the first newest, each one second older than the one before.
  void Ban(const Strs& ips, int64_t firstAge = 0) {
    // Each address is banned the regular way first, so the update below has a row to change.
    auto bans = db->GetBanList(ctx);
    for (size_t i = 0; i < ips.size(); ++i) {
      ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, ips[i]));
      // The stored times have whole seconds, so bans made in quick succession could tie. Moving
      // each one back by its own number of seconds makes the order certain.
      auto s = raw.Prepare("update banned set banned_at = datetime(current_timestamp, ?) where ip = ?");
      ASSERT_TRUE(s);
      // With firstAge 10 the third address gets "-12 seconds". Binding the values also lets the
      // markup test ban an address that contains quotes.
      s->BindAll(fmt::format("-{} seconds", firstAge + int64_t(i)), ips[i]);
      ASSERT_TRUE(s->Run());
    }
  }
  // Asks for page 0 with a limit of 1000, far above the 30 seeded bans, to get them all in one
  // list, newest first.
  Strs Banned() { return security::GetBannedIPs(ctx, "", 0, 1000)->ips; }
  void LiftAll() { ASSERT_TRUE(security::UnBanIP(ctx, "", "", 0, 1000)); }

  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<sdb::SqliteSettingsDb> db = std::make_shared<sdb::SqliteSettingsDb>();
  // Declared after dir and db, so this connection is closed before the store object and the
  // directory go.
  sq::Db raw;
  tf::Poster web{Actions(), ctx, {}};
};

TEST_F(BanPage, ListsNewestFirstWithFilterAndPager) {
  Ban(All());
  struct Case {
    Params form;
    std::string count;
    Strs rows;  // first and last row
    size_t rowCount;
    Strs pager;
    Strs controls;
  } cases[] = {
      {{}, "Заблокированных IP в списке: 30", {"203.0.113.0", "203.0.113.19"}, 20, {"1", "2"},
       {"Искать", "Удалить на странице", "Удалить все"}},
      {{{"page", "2"}}, "Заблокированных IP в списке: 30", {"203.0.113.20", "198.51.100.4"}, 10, {"1", "2"},
       {"Искать", "Удалить на странице", "Удалить все"}},
      {{{"page", "0"}}, "Заблокированных IP в списке: 30", {"203.0.113.0", "203.0.113.19"}, 20, {"1", "2"},
       {"Искать", "Удалить на странице", "Удалить все"}},
      {{{"page", "3"}}, "Заблокированных IP в списке: 30", {}, 0, {"1", "2"}, {"Искать"}},
      {{{"search", "203.0.113.1"}}, "Найдено заблокированных IP: 11", {"203.0.113.1", "203.0.113.19"}, 11, {},
       {"Искать", "Сбросить фильтр", "Удалить на странице", "Удалить все"}},
      {{{"search", "nomatch"}}, "Найдено заблокированных IP: 0", {}, 0, {}, {"Искать", "Сбросить фильтр"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto page = web.Post("banned_ips", c.form);
    EXPECT_EQ(page.Title, "Заблокированные IP");
    EXPECT_EQ(tf::Count(page), c.count);
    auto rows = tf::Posted(page, "unban_ip", "ip");
    EXPECT_EQ(rows.size(), c.rowCount);
    // front() and back() need at least one row, and the failed count check above would not stop
    // the test.
    if (!rows.empty()) {
      EXPECT_EQ((Strs{rows.front(), rows.back()}), c.rows);
    }
    EXPECT_EQ(tf::Posted(page, "banned_ips", "page"), c.pager);
    // No add button is expected in any case: bans arise from failed logins, not from this page.
    EXPECT_EQ(tf::ControlButtons(page), c.controls);
  }
  // Covers the truly empty list, where the removal buttons must be gone; the case with no match
  // still had bans stored.
  LiftAll();
  auto empty = web.Post("banned_ips", {});
  EXPECT_EQ(tf::Count(empty), "Заблокированных IP в списке: 0");
  EXPECT_EQ(tf::ControlButtons(empty), Strs{"Искать"});
  for (const char* bad : {"x", "-1"}) EXPECT_EQ(web.Post("banned_ips", {{"page", bad}}).Title, "Ошибка") << bad;
}

TEST_F(BanPage, LiftsOnlyTheBansItNames) {
  const Strs all = All();
  const std::string errorTitle = "Ошибка";
  using Step = std::function<Page(BanPage&)>;
  // An empty title stands for the normal page, which must then show the unfiltered count.
  struct Case {
    const char* name;
    Step step;
    Strs lifted;
    std::string title;
  } cases[] = {
      {"a row's button lifts that ban",
       [](BanPage& t) { return t.web.Press(t.web.Post("banned_ips", {{"page", "2"}}), "Разблокировать", 1); },
       {"203.0.113.21"}, ""},
      {"an empty address lifts nothing", [](BanPage& t) { return t.web.Post("unban_ip", {{"ip", ""}}); }, {}, ""},
      {"page 0 alone lifts nothing",
       [](BanPage& t) { return t.web.Post("unban_ip", {{"page", "0"}, {"search", "203"}}); }, {}, ""},
      {"an empty page alone lifts nothing", [](BanPage& t) { return t.web.Post("unban_ip", {{"page", ""}}); }, {},
       ""},
      {"an address not banned lifts nothing",
       [](BanPage& t) { return t.web.Post("unban_ip", {{"ip", "203.0.113"}}); }, {}, ""},
      {"a page of no number is the error page",
       [](BanPage& t) { return t.web.Post("unban_ip", {{"ip", "203.0.113.1"}, {"page", "x"}}); }, {}, errorTitle},
      {"rows that are no list are the error page",
       [](BanPage& t) { return t.web.Post("unban_ip", {{"delete", "page"}, {"rows", "{\"ip\":1}"}}); }, {},
       errorTitle},
      {"page 2 of a filter lifts the bans shown there",
       [](BanPage& t) {
         // The filter leaves 25 bans, so its page 2 holds .20 to .24, and the 198.51.100 bans must
         // survive.
         return t.web.Press(t.web.Post("banned_ips", {{"search", "203.0.113"}, {"page", "2"}}), "Удалить на странице");
       },
       {"203.0.113.20", "203.0.113.21", "203.0.113.22", "203.0.113.23", "203.0.113.24"}, ""},
      {"a ban set after the page was shown stays",
       [](BanPage& t) {
         // The page is rendered before the new ban. Its button posts the rows it showed, so .19 is
         // lifted even though the new ban has pushed it to page 2.
         auto page = t.web.Post("banned_ips", {});
         EXPECT_TRUE(t.db->GetBanList(t.ctx)->BanOrUpdateBanTime(t.ctx, "192.0.2.99"));  // newest: the page shifts
         return t.web.Press(page, "Удалить на странице");
       },
       {"203.0.113.0",  "203.0.113.1",  "203.0.113.2",  "203.0.113.3",  "203.0.113.4",  "203.0.113.5",  "203.0.113.6",
        "203.0.113.7",  "203.0.113.8",  "203.0.113.9",  "203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13",
        "203.0.113.14", "203.0.113.15", "203.0.113.16", "203.0.113.17", "203.0.113.18", "203.0.113.19"},
       ""},
      {"delete all with a filter shown lifts every ban",
       [](BanPage& t) { return t.web.Press(t.web.Post("banned_ips", {{"search", "198.51"}}), "Удалить все"); }, All(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, including the extra address one case bans.
    LiftAll();
    // Starting ten seconds in the past leaves room for a ban set during a case to be clearly the
    // newest.
    Ban(all, 10);
    auto shown = c.step(*this);
    if (c.title.empty()) {
      EXPECT_EQ(shown.Title, "Заблокированные IP");
      // Afterwards always page 1 without filter.
      EXPECT_EQ(tf::Count(shown).rfind("Заблокированных IP в списке: ", 0), 0u) << tf::Count(shown);
    } else {
      EXPECT_EQ(shown.Title, c.title);
    }
    Strs want;
    for (const auto& ip : all)
      if (std::find(c.lifted.begin(), c.lifted.end(), ip) == c.lifted.end()) want.push_back(ip);
    Strs got = Banned();
    // Just one case bans this address; removing it lets all cases share the same comparison.
    std::erase(got, "192.0.2.99");
    EXPECT_EQ(got, want);
  }
}

TEST_F(BanPage, LiftedAddressIsNoLongerRefused) {
  // Failed logins up to the limit ban the address as the server counts them.
  bool banned = false;
  // Stops at the first login that triggers the ban. The cap of 20 makes a limit that is never
  // reached fail at the next line instead of looping on.
  for (int i = 0; i < 20 && !banned; ++i) banned = security::AuthFailed(ctx, "192.0.2.7").value();
  ASSERT_TRUE(banned);
  ASSERT_TRUE(security::IsBanned(ctx, "192.0.2.7").value());
  auto page = web.Post("banned_ips", {});
  // Shows that the login counter and the page work on the same list of bans.
  EXPECT_EQ(tf::Posted(page, "unban_ip", "ip"), Strs{"192.0.2.7"});
  web.Press(page, "Разблокировать");
  EXPECT_FALSE(security::IsBanned(ctx, "192.0.2.7").value());
}

TEST_F(BanPage, MarkupInAddressesAndFilterShowsAsText) {
  // Bans the probe text directly, as no login would supply it. The second entry adds quotes and an
  // ampersand.
  Ban({kProbe, "a\"b'c&d"});
  auto page = web.Post("banned_ips", {{"search", "<img"}});
  const std::string html = tf::Content(page) + tf::Controls(page);
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(tf::Posted(page, "unban_ip", "ip"), Strs{kProbe});
  EXPECT_EQ(tf::Press(tf::Controls(page), "Искать").at("search"), "<img");
  // The filter "<img" shows just the probe, so exactly that entry has to go and the other one
  // stay.
  web.Press(page, "Удалить на странице");
  EXPECT_EQ(Banned(), Strs{"a\"b'c&d"});
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::bans
