/*
 * Checks the lists through their public functions, mostly by writing a list under its raw settings
 * key, making a call and reading the key back. The Lists fixture runs against a SQLite database in
 * a temporary directory and covers normal behaviour. The ListErrors tests use the memsettings
 * environment instead, whose database can be told to fail chosen reads and writes, to pin down
 * what remains after a half-finished change.
 */
#include "smtpacl/smtpacl.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"

namespace orvo::smtpacl {
namespace {

namespace sdb = plugins::modules::settingsdb::sqlite;
namespace ms = testing::memsettings;
using Strs = std::vector<std::string>;

// Spelled out instead of taken from IPListKey, so that a changed key in smtpacl.cpp, which would
// orphan stored lists, makes these tests fail.
constexpr const char* kWhiteIP = "smtp_whitelist|ip";
constexpr const char* kBlackIP = "smtp_blacklist|ip";
constexpr const char* kWhiteSender = "smtp_whitelist|sender";
constexpr const char* kBlackSender = "smtp_blacklist|sender";

// A real SQLite settings file.
class Lists : public ::testing::Test {
 protected:
  // The database must be open and placed in cv before a test runs, because the functions under
  // test find it through the context. ctx is then replaced by the one that also carries the
  // settings object.
  void SetUp() override {
    ASSERT_TRUE(db->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
  void TearDown() override { (void)db->Close(ctx); }
  Strs Get(const std::string& key) { return db->GetStringList(ctx, key).value(); }
  // A failed ASSERT leaves only this helper, not the calling test, which runs on with the failure
  // recorded.
  void Put(const std::string& key, const Strs& v) { ASSERT_TRUE(db->SetStringList(ctx, key, v)); }

  testing::TempDir dir;
  // Must be declared before ctx, whose initializer receives its address and fills it; members are
  // initialized in declaration order.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<sdb::SqliteSettingsDb> db = std::make_shared<sdb::SqliteSettingsDb>();
};

// Each row gives both lists before and after one add, so a change to the opposite list shows as
// well. The "host.example" row pins down that adding does not validate: it is no IP address, yet
// it is accepted as listed.
TEST_F(Lists, AddingMovesBetweenWhiteAndBlack) {
  using Fn = std::function<Status(const Context&, const std::string&)>;
  struct Case {
    const char* name;
    Fn add;
    std::string value;
    Strs whiteBefore, blackBefore, whiteAfter, blackAfter;
    // The key pair is part of the row, which lets IP and sender rows share one loop.
    const char *whiteKey, *blackKey;
  } cases[] = {
      {"prefix moves to white", WhitelistIP, "192.0.2.0/24", {}, {"192.0.2.0/24", "198.51.100.1"},
       {"192.0.2.0/24"}, {"198.51.100.1"}, kWhiteIP, kBlackIP},
      {"address moves to black", BlacklistIP, "2001:DB8::1", {"2001:DB8::1"}, {}, {}, {"2001:DB8::1"}, kWhiteIP,
       kBlackIP},
      {"IP stored as typed, not repeated", WhitelistIP, "host.example", {"host.example"}, {}, {"host.example"}, {},
       kWhiteIP, kBlackIP},
      {"empty IP changes nothing", BlacklistIP, "", {"192.0.2.1"}, {"192.0.2.2"}, {"192.0.2.1"}, {"192.0.2.2"},
       kWhiteIP, kBlackIP},
      {"sender lower-cased", WhitelistSender, "*@EXAMPLE.COM", {}, {}, {"*@example.com"}, {}, kWhiteSender,
       kBlackSender},
      {"sender moves to black by its lower case", BlacklistSender, "Bulk@Spam.Example", {"bulk@spam.example"},
       {}, {}, {"bulk@spam.example"}, kWhiteSender, kBlackSender},
      {"sender already listed", BlacklistSender, "x@y.example", {}, {"x@y.example"}, {}, {"x@y.example"},
       kWhiteSender, kBlackSender},
      {"empty sender changes nothing", WhitelistSender, "", {}, {"a@b.example"}, {}, {"a@b.example"},
       kWhiteSender, kBlackSender},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are overwritten for each row, so no row depends on what the one before it left.
    Put(c.whiteKey, c.whiteBefore);
    Put(c.blackKey, c.blackBefore);
    ASSERT_TRUE(c.add(ctx, c.value));
    EXPECT_EQ(Get(c.whiteKey), c.whiteAfter);
    EXPECT_EQ(Get(c.blackKey), c.blackAfter);
  }
}

TEST_F(Lists, IPTestsMatchAddressesAndPrefixesAndSkipBadEntries) {
  journal::CaptureSink sink;
  Put(kWhiteIP, {"mail.example.org", "192.0.2.0/24", "2001:db8::1", "198.51.100.7", "10.0.0.0/99"});
  Put(kBlackIP, {"203.0.113.0/28"});
  struct Case {
    std::string ip;
    bool white, black;
  } cases[] = {
      {"192.0.2.200", true, false},   {"192.0.3.1", false, false},   {"2001:db8::1", true, false},
      {"2001:db8::2", false, false},  {"198.51.100.7", true, false}, {"198.51.100.8", false, false},
      {"203.0.113.15", false, true},  {"203.0.113.16", false, false}, {"mail.example.org", false, false},
      {"10.1.1.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsIPWhitelisted(ctx, c.ip), c.white);
    EXPECT_EQ(IsIPBlacklisted(ctx, c.ip), c.black);
  }
  // The bad entry is skipped but not silently: its text must reach the journal.
  EXPECT_TRUE(sink.Contains("mail.example.org"));
}

// Patterns are matched against the whole sender without regard to case, so "*@example.com" must
// not match a longer domain that merely contains it. The "*" row works although SenderEntry
// refuses that entry, because adding does not consult it.
TEST_F(Lists, SenderPatterns) {
  struct Case {
    std::string pattern, sender;
    bool match;
  } cases[] = {
      {"*@example.com", "John.Doe@EXAMPLE.com", true},
      {"*@example.com", "john@sub.example.com.evil", false},
      {"*bulk*", "news-BULK-1@lists.example", true},
      {"*bulk*", "news@lists.example", false},
      {"news@*", "News@anything.example", true},
      {"news@*", "xnews@anything.example", false},
      {"exact@x.example", "EXACT@X.example", true},
      {"exact@x.example", "exact@x.example.org", false},
      {"*", "anyone@anywhere.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.sender);
    Put(kWhiteSender, {});
    Put(kBlackSender, {});
    ASSERT_TRUE(WhitelistSender(ctx, c.pattern));
    EXPECT_EQ(IsSenderWhitelisted(ctx, c.sender), c.match);
    EXPECT_FALSE(IsSenderBlacklisted(ctx, c.sender));
    // Adding the same pattern to the other list moves it, so one row checks both lists and finds
    // the whitelist empty again afterwards.
    ASSERT_TRUE(BlacklistSender(ctx, c.pattern));
    EXPECT_EQ(IsSenderBlacklisted(ctx, c.sender), c.match);
    EXPECT_FALSE(IsSenderWhitelisted(ctx, c.sender));
  }
  EXPECT_FALSE(IsSenderWhitelisted(ctx, "a@b.example"));  // an empty list matches nothing
}

TEST_F(Lists, PagesAreSortedFilteredAndCut) {
  Strs entries;
  for (int i = 1; i <= 45; ++i) entries.push_back(fmt::format("10.0.{}.0/24", i));
  entries.push_back("2001:DB8::/32");
  entries.push_back("192.0.2.1");
  Put(kBlackIP, entries);
  Strs sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  const Strs first20(sorted.begin(), sorted.begin() + 20);
  const Strs third(sorted.begin() + 40, sorted.end());
  struct Case {
    std::string search;
    int64_t num, size;
    Strs want;
    int64_t total;
  } cases[] = {
      {"", 1, 20, first20, 47},
      {"", 3, 20, third, 47},
      {"", 4, 20, {}, 47},
      {"", 0, 20, sorted, 47},
      {"", 1, 0, {}, 47},
      {"", 1'000'000'000'000, 1'000'000'000, {}, 47},
      {"db8", 1, 20, {"2001:DB8::/32"}, 1},
      {"10.0.4", 1, 20, {"10.0.4.0/24", "10.0.40.0/24", "10.0.41.0/24", "10.0.42.0/24", "10.0.43.0/24",
                         "10.0.44.0/24", "10.0.45.0/24"}, 7},
      {"10.0.4", 2, 5, {"10.0.44.0/24", "10.0.45.0/24"}, 7},
      {"nomatch", 1, 20, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.search, c.num, c.size));
    auto p = BlacklistedIPs(ctx, c.search, c.num, c.size);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->entries, c.want);
    EXPECT_EQ(p->total, c.total);
  }
  // Byte order: capitals before small letters.
  EXPECT_EQ(sorted.front(), "10.0.1.0/24");
  EXPECT_LT(std::find(sorted.begin(), sorted.end(), "2001:DB8::/32"), sorted.end());
  for (auto [num, size] : {std::pair<int64_t, int64_t>{-1, 20}, {1, -1}})
    EXPECT_FALSE(BlacklistedIPs(ctx, "", num, size));
  EXPECT_FALSE(ListedIPs(ctx, "grey", "", 1, 20));
  // The name is checked even when the empty value asks for a removal by page.
  EXPECT_FALSE(UnListIP(ctx, "", "grey", "", 0, 20));
  // A known list that was never written is an empty page, not an error.
  auto byName = ListedSenders(ctx, kBlack, "", 0, 20);
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->total, 0);
}

TEST_F(Lists, RemovingByValueOrByPage) {
  Strs senders;
  for (int i = 0; i < 50; ++i) senders.push_back(fmt::format("user{:02}@example.org", i));
  senders.push_back("other@example.net");
  senders.push_back("user07@example.org");  // a copy, as two racing adds leave
  Put(kWhiteSender, senders);

  // The value is given in capitals and must remove both stored copies. The search and page would
  // select nothing, which shows that they are ignored when a value is present.
  ASSERT_TRUE(UnWhitelistSender(ctx, "USER07@Example.ORG", "ignored", 1, 20));
  EXPECT_EQ(WhitelistedSenders(ctx, "user07", 0, 20)->total, 0);
  ASSERT_TRUE(UnWhitelistSender(ctx, "absent@example.org", "", 0, 20));

  // Keeps what the page shows before the removal below uses the same arguments; exactly these 20
  // entries must be gone afterwards.
  auto shown = WhitelistedSenders(ctx, "example.org", 2, kConsolePageSize);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->entries.size(), 20u);
  ASSERT_TRUE(UnWhitelistSender(ctx, "", "example.org", 2, kConsolePageSize));
  auto left = WhitelistedSenders(ctx, "", 0, 0);
  ASSERT_TRUE(left);
  // Of 51 distinct senders, user07 and the 20 of the page are gone, which leaves 30.
  EXPECT_EQ(left->total, 51 - 1 - 20);
  for (const auto& e : shown->entries) EXPECT_EQ(std::count(left->entries.begin(), left->entries.end(), e), 0);

  // Page 0 removes every match whatever the page size, here the remaining 29, and the search
  // ignores case.
  ASSERT_TRUE(UnWhitelistSender(ctx, "", "EXAMPLE.ORG", 0, kConsolePageSize));
  EXPECT_EQ(Get(kWhiteSender), Strs{"other@example.net"});
  ASSERT_TRUE(UnWhitelistSender(ctx, "", "", 1, 0));  // page size 0: nothing
  EXPECT_EQ(Get(kWhiteSender), Strs{"other@example.net"});

  Put(kWhiteIP, {"192.0.2.1", "192.0.2.2"});
  Put(kBlackIP, {"192.0.2.3"});
  // An empty value, an empty search and page 0 together clear the whole list.
  ASSERT_TRUE(UnBlacklistIP(ctx, "", "", 0, 20));
  ASSERT_TRUE(UnWhitelistIP(ctx, "192.0.2.2", "", 0, 20));
  EXPECT_EQ(Get(kWhiteIP), Strs{"192.0.2.1"});
  EXPECT_EQ(Get(kBlackIP), Strs{});
}

TEST(ListErrors, StoreFailures) {
  journal::CaptureSink sink;
  {
    SCOPED_TRACE("a failing read: tests answer false with a debug line, pages fail");
    ms::SettingsEnv env;
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kWhiteIP, "192.0.2.1"));
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kBlackSender, "*"));
    env.db->FailRead(kWhiteIP);
    env.db->FailRead(kBlackSender);
    EXPECT_FALSE(IsIPWhitelisted(env.ctx, "192.0.2.1"));
    EXPECT_FALSE(IsSenderBlacklisted(env.ctx, "a@b.example"));
    EXPECT_TRUE(sink.Contains("[DEBUG] injected failure"));
    auto p = WhitelistedIPs(env.ctx, "", 1, 20);
    ASSERT_FALSE(p);
    // The store's own error must stay recognizable after passing through PageOf.
    EXPECT_TRUE(commerr::Is(p.error(), ms::ErrInjected()));
    // Removal by page has to read the list first, so a failing read fails it too.
    EXPECT_FALSE(UnWhitelistIP(env.ctx, "", "", 0, 20));
  }
  {
    SCOPED_TRACE("removal from the opposite list fails: nothing is added");
    ms::SettingsEnv env;
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kBlackIP, "192.0.2.1"));
    env.db->FailWrite(kBlackIP);
    EXPECT_FALSE(WhitelistIP(env.ctx, "192.0.2.1"));
    EXPECT_EQ(env.db->GetStringList(env.ctx, kWhiteIP).value(), Strs{});
  }
  {
    SCOPED_TRACE("the append fails after the removal: the removal stays");
    ms::SettingsEnv env;
    ASSERT_TRUE(env.db->StrListAppend(env.ctx, kWhiteSender, "a@b.example"));
    env.db->FailWrite(kBlackSender);
    // The capitals show that the removal used the lower-cased value. The address ends up on
    // neither list, as nothing puts it back.
    EXPECT_FALSE(BlacklistSender(env.ctx, "A@B.example"));
    EXPECT_EQ(env.db->GetStringList(env.ctx, kWhiteSender).value(), Strs{});
  }
  {
    SCOPED_TRACE("page removal stops at the first failure");
    ms::SettingsEnv env;
    ASSERT_TRUE(env.db->SetStringList(env.ctx, kWhiteIP, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    // The count starts here, after the setup write: the first exclusion succeeds, the second fails
    // and the third is not tried, so two entries remain.
    env.db->FailNthWrite(2);
    EXPECT_FALSE(UnWhitelistIP(env.ctx, "", "", 0, 20));
    EXPECT_EQ(env.db->GetStringList(env.ctx, kWhiteIP).value(), (Strs{"192.0.2.2", "192.0.2.3"}));
  }
}

// Changes and listings report the missing database as an error, while the membership tests, which
// can only answer yes or no, must answer false and not crash.
TEST(ListErrors, NoOpenSettingsDatabase) {
  ms::SettingsEnv env;
  env.cv->Settings = nullptr;
  EXPECT_FALSE(WhitelistIP(env.ctx, "192.0.2.1"));
  EXPECT_FALSE(UnBlacklistSender(env.ctx, "", "", 0, 20));
  EXPECT_FALSE(WhitelistedSenders(env.ctx, "", 0, 20));
  EXPECT_FALSE(IsIPWhitelisted(env.ctx, "192.0.2.1"));
  EXPECT_FALSE(IsSenderBlacklisted(env.ctx, "a@b.example"));
}

}  // namespace
}  // namespace orvo::smtpacl
