// Registry, flags, folders, counts, UIDs, expunge and subscriptions against
// the test PostgreSQL.
#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sqltest.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test {
namespace {

using Strings = std::vector<std::string>;
using Uids = std::vector<uint64_t>;

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Folder names in byte order (the statement orders by the database's collation).
class Names_ : public SqlDb {
 protected:
  Strings Names(const std::string& leaveOut) {
    auto names = GetFolderNames(ctx_, *db_, kDomain, prefix_, leaveOut);
    EXPECT_TRUE(names.has_value());
    return Sorted(names.value_or(Strings{}));
  }
};

class Registry : public SqlDb {};

TEST_F(Registry, CheckAccessProvesCreateAndLeavesNothing) {
  ASSERT_TRUE(CheckAccess(ctx_, *db_, kDomain).has_value());
  EXPECT_EQ(Int("select count(*) from pg_tables where tablename = 'foo_bar'"), 0);
  // A table of that name in the way fails the check, and the check leaves it be.
  Q("create table foo_bar (x int)");
  EXPECT_FALSE(CheckAccess(ctx_, *db_, kDomain).has_value());
  EXPECT_EQ(Int("select count(*) from pg_tables where tablename = 'foo_bar'"), 1);
  Q("drop table foo_bar");
}

TEST_F(Registry, RegisterExistsAndCount) {
  auto& pool = db_->pool();
  const std::string dom = "reg.test", p1 = std::string(40, 'a'), p2 = std::string(40, 'b');
  ASSERT_TRUE(RegisterMbox(ctx_, *db_, pool, dom, "a@reg.test", p1).has_value());
  ASSERT_TRUE(RegisterMbox(ctx_, *db_, pool, dom, "a@reg.test", p1).has_value());  // again: no change
  EXPECT_EQ(MboxCount(ctx_, *db_, dom).value_or(99), 1u);
  // The address is the key: another prefix for it is refused.
  EXPECT_FALSE(RegisterMbox(ctx_, *db_, pool, dom, "a@reg.test", p2).has_value());
  // Found whatever the domain asked for; a look-up is exact.
  EXPECT_TRUE(MboxExists(ctx_, *db_, "other.test", "a@reg.test"));
  EXPECT_FALSE(MboxExists(ctx_, *db_, dom, "A@reg.test"));
  EXPECT_FALSE(MboxExists(ctx_, *db_, dom, "b@reg.test"));
}

TEST_F(Registry, GetMboxesPagesAndFilters) {
  auto& pool = db_->pool();
  const std::string dom = "pages.test";
  for (int i = 0; i < 45; ++i)
    ASSERT_TRUE(RegisterMbox(ctx_, *db_, pool, dom, fmt::format("u{:02}@pages.test", i), fmt::format("{:040}", i)));
  ASSERT_TRUE(RegisterMbox(ctx_, *db_, pool, dom, "Mixed_Case@pages.test", std::string(40, 'c')));
  ASSERT_TRUE(RegisterMbox(ctx_, *db_, pool, dom, "mixedxcase@pages.test", std::string(40, 'd')));
  ASSERT_TRUE(RegisterMbox(ctx_, *db_, pool, dom, "100%\\x@pages.test", std::string(40, 'e')));
  struct Case {
    int64_t page, size;
    std::string search;
    size_t rows;
    int64_t total;
    std::string first;
  } cases[] = {
      {3, 20, "u", 5, 45, "u40@pages.test"},
      {0, 20, "u0", 10, 10, "u00@pages.test"},        // page 0: every match
      {3, 20, "u0", 0, 0, ""},                        // an empty page reports 0
      {1, 5, "MIXED_", 1, 1, "Mixed_Case@pages.test"},  // any case; "_" is itself, no wildcard
      {1, 5, "d_c", 1, 1, "Mixed_Case@pages.test"},
      {1, 5, "u%4", 0, 0, ""},                       // "%" is itself too
      {1, 5, "0%\\", 1, 1, "100%\\x@pages.test"},   // and so is the escape character
      {1, 5, "\\x", 1, 1, "100%\\x@pages.test"},
      {1, 100, "", 48, 48, "100%\\x@pages.test"},
  };
  for (const auto& c : cases) {
    auto page = GetMboxes(ctx_, *db_, dom, c.page, c.size, c.search);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    EXPECT_EQ(page->list.size(), c.rows) << c.page << " " << c.search;
    EXPECT_EQ(page->total, c.total) << c.page << " " << c.search;
    if (!c.first.empty() && !page->list.empty()) {
      EXPECT_EQ(page->list[0].Email, c.first);
    }
  }
  EXPECT_FALSE(GetMboxes(ctx_, *db_, dom, -1, 20, "").has_value());  // negative offset
}

TEST_F(Registry, GetMboxesBindsPagingAndPatternInOrder) {
  std::mutex mu;
  std::vector<pg::Params> seen;
  {
    pg::ObserveStatements watch([&](std::string_view sql, const pg::Params& p) {
      if (sql.find("from mailboxes") == std::string_view::npos) return;
      std::lock_guard lock(mu);
      seen.push_back(p);
    });
    ASSERT_TRUE(GetMboxes(ctx_, *db_, kDomain, 2, 20, "ab").has_value());
    ASSERT_TRUE(GetMboxes(ctx_, *db_, kDomain, 0, 20, "ab").has_value());
  }
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].size(), 4u);
  EXPECT_EQ(seen[0][1].value, "20");
  EXPECT_EQ(seen[0][2].value, "20");
  EXPECT_EQ(seen[0][3].value, "%ab%");
  ASSERT_EQ(seen[1].size(), 2u);
  EXPECT_EQ(seen[1][1].value, "%ab%");
}

TEST_F(Registry, MboxInfoAndUsage) {
  Folder("__RECOVERY__");
  Add("INBOX", Msg({}, {}, 1000));
  Add("INBOX", Msg({}, {}, 2000));
  Add("__RECOVERY__", Msg({}, {}, 500));
  auto info = GetMboxInfo(ctx_, *db_, kDomain, {"", prefix_}, "__RECOVERY__");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->count, 2);
  EXPECT_EQ(info->used, 3000);
  EXPECT_EQ(info->recovery, 500);
  EXPECT_EQ(GetUsage(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(-1), 3000);
  EXPECT_EQ(GetUsage(ctx_, *db_, kDomain, prefix_, "Nowhere").value_or(-1), 0);
  // A mailbox whose only messages are in the recovery folder.
  auto other = NewMailbox();
  Folder("__RECOVERY__", other);
  Add("__RECOVERY__", Msg({}, {}, 700), other);
  auto only = GetMboxInfo(ctx_, *db_, kDomain, {"", other}, "__RECOVERY__");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->count, 0);
  EXPECT_EQ(only->used, 0);
  EXPECT_EQ(only->recovery, 700);
}

TEST_F(Registry, InsertIfAbsentRacesAreNoError) {
  // Another session has inserted the row but not committed: the statement's
  // test cannot see it, its insert waits, and must then change nothing.
  auto p = NewMailbox();
  const std::string reg = std::string(40, 'e');
  Q("delete from \"{p}_flag\" where name = '\\Seen'", {}, p);
  Folder("Sub", p);
  struct Case {
    const char* what;
    std::string holder;
    std::function<Status()> call;
    std::string count;
  } cases[] = {
      {"registration", "insert into mailboxes (email, domain, prefix) values ('race@race.test', 'race.test', '" + reg + "')",
       [&] { return RegisterMbox(ctx_, *db_, db_->pool(), "race.test", "race@race.test", reg); },
       "select count(*) from mailboxes where email = 'race@race.test'"},
      {"default flag", "insert into \"{p}_flag\" (name) values ('\\SEEN')",
       [&] { return CreateDefaultFlags(ctx_, *db_, kDomain, p); },
       "select count(*) from \"{p}_flag\" where lower(name) = '\\seen'"},
      {"folder", "insert into \"{p}_folder\" (name) values ('Race')",
       [&] { return AddFolder(ctx_, *db_, kDomain, p, "Race", false); },
       "select count(*) from \"{p}_folder\" where name = 'Race'"},
      {"subscription",
       "insert into \"{p}_subscription\" (folder_id) select id from \"{p}_folder\" where name = 'Sub'",
       [&] { return Subscribe(ctx_, *db_, kDomain, p, "Sub"); }, "select count(*) from \"{p}_subscription\""},
  };
  for (const auto& c : cases) {
    std::string holderSql = c.holder;
    for (size_t at; (at = holderSql.find("{p}")) != std::string::npos;) holderSql.replace(at, 3, p);
    auto holder = db_->pool().Begin(ctx_);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(holder->Exec(holderSql).has_value()) << c.what;
    Status st;
    std::thread call([&] { st = c.call(); });
    EXPECT_TRUE(AwaitLockWaiter()) << c.what;
    ASSERT_TRUE(holder->Commit().has_value());
    call.join();
    EXPECT_TRUE(st.has_value()) << c.what << ": " << (st ? "" : st.error().Text());
    EXPECT_EQ(Int(c.count, {}, p), 1) << c.what;
  }
}

// Several first opens of one mailbox register it at the same moment: each
// insert meets the others on the primary key as well as on the three-column
// key, and none may fail.
TEST_F(Registry, SimultaneousRegistrationsAreNoError) {
  for (int round = 0; round < 10; ++round) {
    const std::string email = fmt::format("together{}@race.test", round);
    const std::string prefix = fmt::format("{:040}", 900 + round);
    std::vector<Status> st(8);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < st.size(); ++i)
      ts.emplace_back([&, i] { st[i] = RegisterMbox(ctx_, *db_, db_->pool(), "race.test", email, prefix); });
    for (auto& t : ts) t.join();
    for (const auto& s : st) EXPECT_TRUE(s.has_value()) << email << ": " << (s ? "" : s.error().Text());
    EXPECT_EQ(Int("select count(*) from mailboxes where email = '" + email + "'", {}, ""), 1);
  }
}

class Flags : public SqlDb {};

TEST_F(Flags, DefaultFlagsOnceWhateverTheCase) {
  // The fixture's mailbox has them; a second run and a mailbox that already
  // knows "\seen" in lower case add nothing.
  ASSERT_TRUE(CreateDefaultFlags(ctx_, *db_, kDomain, prefix_).has_value());
  auto flags = GetFlags(ctx_, *db_, kDomain, prefix_);
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(Sorted(*flags), Sorted(kDefaultFlags));
  Q("update \"{p}_flag\" set name = '\\seen' where name = '\\Seen'");
  ASSERT_TRUE(CreateDefaultFlags(ctx_, *db_, kDomain, prefix_).has_value());
  EXPECT_EQ(Int("select count(*) from \"{p}_flag\" where lower(name) = '\\seen'"), 1);
  EXPECT_EQ(Int("select count(*) from \"{p}_flag\""), 6);
}

class Folders : public Names_ {};

TEST_F(Folders, AddListAndHide) {
  Folder("Sent");
  Folder("Archive");
  Folder("__RECOVERY__", "", true);
  Folder("Hidden", "", true);
  Folder("Sent", "", true);  // exists: keeps its row and its hide flag
  auto uv = GetUidValidity(ctx_, *db_, kDomain, prefix_, "Sent");
  ASSERT_TRUE(uv.has_value());
  EXPECT_LT(*uv, uint64_t(1) << 32);
  EXPECT_EQ(Names(""), (Strings{"Archive", "Sent"}));
  EXPECT_EQ(Names("Sent"), (Strings{"Archive"}));
  auto missing = GetUidValidity(ctx_, *db_, kDomain, prefix_, "Nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(commerr::Is(missing.error(), pg::ErrNoRows()));
}

TEST_F(Folders, RenameMovesTheSubtreeOnly) {
  for (auto n : {"a", "a.b", "a.b.c", "ab", "b.a"}) Folder(n);
  Add("a.b", Msg());
  auto uv = GetUidValidity(ctx_, *db_, kDomain, prefix_, "a.b").value_or(0);
  ASSERT_TRUE(RenameFolder(ctx_, *db_, kDomain, prefix_, "a", "x", ".").has_value());
  EXPECT_EQ(Names(""),
            (Strings{"ab", "b.a", "x", "x.b", "x.b.c"}));
  EXPECT_EQ(GetUidValidity(ctx_, *db_, kDomain, prefix_, "x.b").value_or(1), uv);
  EXPECT_EQ(Count("x.b"), 1);
  // Without a separator only the folder itself moves.
  ASSERT_TRUE(RenameFolder(ctx_, *db_, kDomain, prefix_, "x", "y", "").has_value());
  EXPECT_EQ(Names(""),
            (Strings{"ab", "b.a", "x.b", "x.b.c", "y"}));
  // A missing folder is no error.
  EXPECT_TRUE(RenameFolder(ctx_, *db_, kDomain, prefix_, "nowhere", "z", ".").has_value());
}

TEST_F(Folders, RenameWithATargetInUseMovesNothing) {
  for (auto n : {"a", "a.b", "a.c", "t.c"}) Folder(n);
  // "a.c" would become "t.c", which exists: nothing moves, "a" and "a.b" included.
  EXPECT_FALSE(RenameFolder(ctx_, *db_, kDomain, prefix_, "a", "t", ".").has_value());
  EXPECT_EQ(Names(""), (Strings{"a", "a.b", "a.c", "t.c"}));
}

TEST_F(Folders, DeleteTakesMessagesAndSubscriptionAlong) {
  Folder("Trash");
  Folder("Trash.Old");
  auto uid = Add("Trash", Msg({"\\Seen"}));
  ASSERT_TRUE(Subscribe(ctx_, *db_, kDomain, prefix_, "Trash").has_value());
  ASSERT_TRUE(DeleteFolder(ctx_, *db_, kDomain, prefix_, "Trash").has_value());
  EXPECT_EQ(Names(""), (Strings{"Trash.Old"}));
  EXPECT_EQ(Subscribed(ctx_, *db_, kDomain, prefix_).value_or(Strings{"x"}), Strings{});
  for (auto t : {"message", "message_payload", "message_flag", "message_header", "envelope", "bodysrtucture",
                 "message_part_tsvector"}) {
    std::string col = std::string(t) == "message" ? "id" : "message_id";
    EXPECT_EQ(Int(fmt::format("select count(*) from \"{{p}}_{}\" where {} = $1", t, col), {int64_t(uid)}), 0) << t;
  }
  EXPECT_TRUE(DeleteFolder(ctx_, *db_, kDomain, prefix_, "Trash").has_value());  // gone already: no error
}

TEST_F(Folders, SubscriptionsOncePerFolder) {
  Folder("Sent");
  Folder("Drafts");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Subscribe(ctx_, *db_, kDomain, prefix_, "Sent").has_value());
  ASSERT_TRUE(Subscribe(ctx_, *db_, kDomain, prefix_, "Drafts").has_value());
  ASSERT_TRUE(Subscribe(ctx_, *db_, kDomain, prefix_, "Nowhere").has_value());
  EXPECT_EQ(Sorted(Subscribed(ctx_, *db_, kDomain, prefix_).value_or(Strings{})), (Strings{"Drafts", "Sent"}));
  EXPECT_EQ(Int("select count(*) from \"{p}_subscription\""), 2);
  ASSERT_TRUE(Unsubscribe(ctx_, *db_, kDomain, prefix_, "Sent").has_value());
  ASSERT_TRUE(Unsubscribe(ctx_, *db_, kDomain, prefix_, "Nowhere").has_value());
  EXPECT_EQ(Subscribed(ctx_, *db_, kDomain, prefix_).value_or(Strings{}), (Strings{"Drafts"}));
}

class Counts : public SqlDb {
 protected:
  // The lock a take of INBOX's recent messages holds to its commit: on the
  // mark's own row where the schema keeps one, else on the folder row.
  std::string LockOfTheMark() {
    const auto mark = detail::recentMark(db_->ServerTraits(), prefix_);
    return fmt::format("select 1 from {} t where t.{} = (select id from {} where name = 'INBOX') for update of t",
                       mark.table, mark.folderKey, Table(prefix_, "folder"));
  }
  // Whether some session of the test database waits for a lock, looked at
  // for up to 10 s or until done.
  bool SomeoneWaits(const std::atomic<bool>& done) {
    for (int i = 0; i < 400 && !done; ++i) {
      if (Int("select count(*) from pg_stat_activity where datname = current_database() "
              "and wait_event_type = 'Lock'") > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST_F(Counts, SeenDeletedAndFirstUnseen) {
  struct Case {
    std::vector<std::vector<std::string>> msgs;
    uint64_t count, unseen, deleted, firstUnseen;
  } cases[] = {
      {{}, 0, 0, 0, 0},
      {{{"\\Seen"}, {"\\SEEN", "\\Deleted"}}, 2, 0, 1, 0},
      {{{"\\Seen"}, {"\\Flagged"}, {}, {"\\deleted"}}, 4, 3, 1, 2},
      {{{}, {"\\Seen"}}, 2, 1, 0, 1},
  };
  for (const auto& c : cases) {
    auto p = NewMailbox();
    for (const auto& flags : c.msgs) Add("INBOX", Msg(flags), p);
    EXPECT_EQ(GetMsgCount(ctx_, *db_, kDomain, p, "INBOX").value_or(99), c.count);
    EXPECT_EQ(GetUnseenCount(ctx_, *db_, kDomain, p, "INBOX").value_or(99), c.unseen);
    EXPECT_EQ(GetDeletedCount(ctx_, *db_, kDomain, p, "INBOX").value_or(99), c.deleted);
    EXPECT_EQ(GetFirstUnseenNum(ctx_, *db_, kDomain, p, "INBOX").value_or(99), c.firstUnseen);
  }
  // A missing folder counts nothing.
  EXPECT_EQ(GetMsgCount(ctx_, *db_, kDomain, prefix_, "Nowhere").value_or(99), 0u);
  EXPECT_EQ(GetFirstUnseenNum(ctx_, *db_, kDomain, prefix_, "Nowhere").value_or(99), 0u);
}

TEST_F(Counts, FirstUnseenIgnoresOtherFolders) {
  Folder("Other");
  Add("Other", Msg());
  Add("INBOX", Msg({"\\Seen"}));
  Add("Other", Msg());
  Add("INBOX", Msg({"\\Seen"}));
  Add("INBOX", Msg());
  EXPECT_EQ(GetFirstUnseenNum(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(99), 3u);
}

TEST_F(Counts, UidNextNeverGoesDownMaxUidFollowsTheFolder) {
  Folder("Other");
  EXPECT_EQ(GetUidNext(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), 1u);
  EXPECT_EQ(GetMaxUid(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(99), 0u);
  EXPECT_EQ(GetUidNext(ctx_, *db_, kDomain, prefix_, "Nowhere").value_or(0), 1u);
  auto a = Add("INBOX", Msg());
  auto b = Add("INBOX", Msg({"\\Deleted"}));
  auto c = Add("Other", Msg());  // a higher UID elsewhere does not count here
  EXPECT_GT(c, b);
  EXPECT_EQ(GetUidNext(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), b + 1);
  EXPECT_EQ(GetMaxUid(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), b);
  ASSERT_TRUE(ExpungeFolder(ctx_, *db_, kDomain, prefix_, "INBOX").has_value());
  EXPECT_EQ(GetUidNext(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), b + 1);
  EXPECT_EQ(GetMaxUid(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), a);
  auto d = Add("INBOX", Msg());
  EXPECT_GT(d, c);
  EXPECT_EQ(GetUidNext(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), d + 1);
}

// Each message is taken as recent once, whatever its date; a take stops
// below the UIDNEXT it is given.
TEST_F(Counts, RecentIsTakenOnce) {
  auto a = Add("INBOX", Msg({}, {}, 0, 100));
  auto b = Add("INBOX", Msg({}, {}, 0, 1));
  auto untaken = [&] { return CountUntakenRecent(ctx_, *db_, kDomain, prefix_, "INBOX", {}).value_or(99); };
  EXPECT_EQ(untaken(), 2u);
  EXPECT_EQ(TakeRecent(ctx_, *db_, kDomain, prefix_, "INBOX", b).value_or(99), 0u);  // a only
  EXPECT_EQ(untaken(), 1u);
  EXPECT_EQ(CountUntakenRecent(ctx_, *db_, kDomain, prefix_, "INBOX", {a}).value_or(99), 2u);
  EXPECT_EQ(TakeRecent(ctx_, *db_, kDomain, prefix_, "INBOX", b + 1).value_or(99), b);
  EXPECT_EQ(untaken(), 0u);
  EXPECT_EQ(TakeRecent(ctx_, *db_, kDomain, prefix_, "INBOX", b + 1).value_or(99), b + 1);  // nothing left
  EXPECT_EQ(GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), b + 1);
}

// Sessions that take at once while another take holds the mark: the first
// after it takes the new messages, the others find them taken.
TEST_F(Counts, RecentTakenAtOnceGoesToOneTaker) {
  Add("INBOX", Msg());
  const uint64_t b = Add("INBOX", Msg());
  const uint64_t from = GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(99);
  ASSERT_LT(from, b + 1);
  auto holder = db_->pool().Begin(ctx_);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->Query(LockOfTheMark()).has_value());
  constexpr int kTakers = 2;  // with the holder and the look at the waits, the pool's four
  std::vector<uint64_t> got(kTakers, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < kTakers; ++i)
    ts.emplace_back([&, i] { got[i] = TakeRecent(ctx_, *db_, kDomain, prefix_, "INBOX", b + 1).value_or(99); });
  EXPECT_TRUE(AwaitLockWaiter(kTakers));
  ASSERT_TRUE(holder->Commit().has_value());
  for (auto& t : ts) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Uids{from, b + 1}));
  EXPECT_EQ(GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), b + 1);
}

// A session whose read of the mark is older than another's take, while a
// writer holds the mark (a third take until its commit): it finds nothing
// left without waiting for that writer.
TEST_F(Counts, RecentTakenMeanwhileIsNotWaitedFor) {
  const uint64_t a = Add("INBOX", Msg());
  const uint64_t stale = GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(99);
  ASSERT_EQ(TakeRecent(ctx_, *db_, kDomain, prefix_, "INBOX", a + 1).value_or(99), stale);
  auto holder = db_->pool().Begin(ctx_);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->Query(LockOfTheMark()).has_value());
  std::atomic<bool> done{false};
  uint64_t got = 0;
  std::thread taker([&] {
    got = TakeRecent(ctx_, *db_, kDomain, prefix_, "INBOX", a + 1, stale).value_or(99);
    done = true;
  });
  EXPECT_FALSE(SomeoneWaits(done));
  ASSERT_TRUE(holder->Commit().has_value());
  taker.join();
  EXPECT_TRUE(done);
  EXPECT_GE(got, a + 1);  // nothing below UIDNEXT left to take
  EXPECT_EQ(GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), a + 1);
}

// Refreshes that take at once while another take holds the mark: each
// statement reads the folder and takes below the UIDNEXT it read; the first
// after the holder takes the new messages, the other finds them taken. A
// refresh that keeps them reads the mark.
TEST_F(Counts, RefreshesTakingAtOnceGiveTheRecentToOne) {
  Add("INBOX", Msg());
  const uint64_t b = Add("INBOX", Msg());
  const std::string email(Q("select email from mailboxes where prefix = $1", {prefix_}).Text(0, 0));
  auto state = [&](bool take) {
    return GetFolderState(ctx_, db_->pool(), db_->ServerTraits(), prefix_, "INBOX", email, std::nullopt, false, false,
                          take ? db_ : nullptr);
  };
  const uint64_t from = GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(99);
  ASSERT_LT(from, b + 1);
  ASSERT_TRUE(state(false).has_value());
  EXPECT_EQ(state(false)->recentFrom, from);
  auto holder = db_->pool().Begin(ctx_);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->Query(LockOfTheMark()).has_value());
  std::vector<uint64_t> got(2, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      auto st = state(true);
      got[i] = st ? st->recentFrom : 99;
    });
  EXPECT_TRUE(AwaitLockWaiter(2));
  ASSERT_TRUE(holder->Commit().has_value());
  for (auto& t : ts) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Uids{from, b + 1}));
  EXPECT_EQ(GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), b + 1);
  EXPECT_EQ(state(false)->recentFrom, b + 1);
  EXPECT_EQ(state(true)->recentFrom, b + 1);  // nothing left: no wait, no write
}

// A writer of the folder row (an APPEND or EXPUNGE until its commit) holds
// up neither a take nor a refresh that takes, where the mark has a row of
// its own: both take the messages committed before, the writer's come to
// the next take after its commit.
TEST_F(Counts, ATakeDoesNotWaitForAWriterOfTheFolder) {
  if (!db_->ServerTraits().recentRow) GTEST_SKIP() << "the mark is on the folder row";
  Add("INBOX", Msg());
  const uint64_t b = Add("INBOX", Msg());
  const uint64_t from = GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(99);
  ASSERT_LT(from, b);
  const std::string email(Q("select email from mailboxes where prefix = $1", {prefix_}).Text(0, 0));
  const std::function<uint64_t()> takes[] = {
      [&] { return TakeRecent(ctx_, *db_, kDomain, prefix_, "INBOX", b).value_or(99); },
      [&] {
        auto st = GetFolderState(ctx_, db_->pool(), db_->ServerTraits(), prefix_, "INBOX", email, std::nullopt, false,
                                 false, db_);
        return st ? st->recentFrom : 99;
      },
  };
  const uint64_t expected[] = {from, b};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "take" : "refresh");
    auto holder = db_->pool().Begin(ctx_);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(holder->Query(fmt::format("update {} set uidnext = uidnext where name = 'INBOX'",
                                          Table(prefix_, "folder")))
                    .has_value());
    std::atomic<bool> done{false};
    uint64_t got = 0;
    std::thread taker([&] {
      got = takes[i]();
      done = true;
    });
    EXPECT_FALSE(SomeoneWaits(done));
    ASSERT_TRUE(holder->Commit().has_value());
    taker.join();
    EXPECT_EQ(got, expected[i]);
  }
  EXPECT_EQ(GetRecentFrom(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), b + 1);
}

class Expunge : public SqlDb {};

TEST_F(Expunge, AnswersTheUidsItRemoved) {
  Folder("Other");
  Add("Other", Msg({"\\Deleted"}));  // not in this folder
  Uids uids;
  for (int i = 1; i <= 6; ++i) uids.push_back(Add("INBOX", Msg(i == 2 || i == 4 || i == 5 ? Strings{"\\DELETED"} : Strings{})));
  // A message without a flag row is not \Deleted, and is numbered.
  Q("delete from \"{p}_message_flag\" where message_id = $1", {int64_t(uids[0])});
  auto gone = ExpungeFolder(ctx_, *db_, kDomain, prefix_, "INBOX", "", true);
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_EQ(gone->uids, (Uids{uids[1], uids[3], uids[4]}));
  EXPECT_EQ(gone->before, uids);
  EXPECT_EQ(Count("INBOX"), 3);
  EXPECT_EQ(Count("Other"), 1);
  EXPECT_EQ(Int("select count(*) from \"{p}_message_payload\" where message_id = any($1::bigint[])",
                {std::vector<int64_t>{int64_t(uids[1]), int64_t(uids[3]), int64_t(uids[4])}}),
            0);
  gone = ExpungeFolder(ctx_, *db_, kDomain, prefix_, "INBOX");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->uids, Uids{});
  EXPECT_EQ(gone->before, Uids{});  // not asked for
}

TEST_F(Expunge, TruncateEmptiesTheFolderOnly) {
  Folder("__RECOVERY__", "", true);
  Add("__RECOVERY__", Msg({"\\Seen"}));
  Add("__RECOVERY__", Msg());
  Add("INBOX", Msg());
  ASSERT_TRUE(TruncateFolder(ctx_, *db_, kDomain, prefix_, "__RECOVERY__").has_value());
  EXPECT_EQ(Count("__RECOVERY__"), 0);
  EXPECT_EQ(Count("INBOX"), 1);
  EXPECT_EQ(Int("select count(*) from \"{p}_folder\" where name = '__RECOVERY__'"), 1);
}

// An expunge and the removal of its folder at once: the expunge holds the
// message rows it deleted while it waits (here for a flag row another
// session holds), the removal then waits for those rows. Once the flag row is
// free both finish: neither may hold what the other waits for next.
TEST_F(Expunge, RemovalOfTheFolderMeanwhileWaitsForIt) {
  Folder("Box");
  Uids uids;
  for (int i = 0; i < 3; ++i) uids.push_back(Add("Box", Msg({"\\Deleted"})));
  auto holder = db_->pool().Begin(ctx_);
  ASSERT_TRUE(holder.has_value());
  const auto lock = fmt::format("select 1 from {} where message_id = $1 for update", Table(prefix_, "message_flag"));
  ASSERT_TRUE(holder->Query(lock, {int64_t(uids[2])}).has_value());
  Result<Expunged> gone = Expunged{};
  Status removed = Ok();
  std::thread expunge([&] { gone = ExpungeFolder(ctx_, *db_, kDomain, prefix_, "Box"); });
  EXPECT_TRUE(AwaitLockWaiter());
  std::thread remove([&] { removed = DeleteFolder(ctx_, *db_, kDomain, prefix_, "Box"); });
  EXPECT_TRUE(AwaitLockWaiter(2));
  ASSERT_TRUE(holder->Commit().has_value());
  expunge.join();
  remove.join();
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_EQ(gone->uids, uids);
  EXPECT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(Int("select count(*) from \"{p}_folder\" where name = 'Box'"), 0);
}

// An expunge and a change of the flags of one of its messages at once: the
// change holds the message's flag row and then writes its message row (the
// flag row's trigger); the expunge waits for that flag row. It may hold no
// message row the change writes meanwhile, or the two deadlock and the
// server rolls one back.
TEST_F(Expunge, ChangeOfFlagsMeanwhileLetsBothFinish) {
  Uids uids;
  for (int i = 0; i < 3; ++i) uids.push_back(Add("INBOX", Msg({"\\Deleted"})));
  const uint64_t kept = Add("INBOX", Msg({"\\Seen"}));
  auto holder = db_->pool().Begin(ctx_);
  ASSERT_TRUE(holder.has_value());
  const auto lock = fmt::format("select 1 from {} where message_id = $1 for update", Table(prefix_, "message_flag"));
  ASSERT_TRUE(holder->Query(lock, {int64_t(uids[1])}).has_value());
  Result<Expunged> gone = Expunged{};
  std::thread expunge([&] { gone = ExpungeFolder(ctx_, *db_, kDomain, prefix_, "INBOX", "", true); });
  EXPECT_TRUE(AwaitLockWaiter());
  const auto change = fmt::format("select {}($1::bigint, '+', array(select id from {} where lower(name) = '\\seen'))",
                                  Table(prefix_, "imap_change_flags"), Table(prefix_, "flag"));
  auto changed = holder->Query(change, {int64_t(uids[1])});
  EXPECT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_TRUE(holder->Commit().has_value());
  expunge.join();
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_EQ(gone->uids, uids);
  EXPECT_EQ(gone->before, (Uids{uids[0], uids[1], uids[2], kept}));
  EXPECT_EQ(Count("INBOX"), 1);
}

TEST_F(Registry, PoolFailureIsReturned) {
  struct NoPool : ifaces::Dialect {
    Result<std::shared_ptr<pg::Pool>> Get(const Context&, const std::string&) override {
      return commerr::Fail("no pool here");
    }
    Status InTx(const Context&, pg::Pool&, const std::function<Status(pg::Tx&)>&) override { return Ok(); }
    Status Retry(const Context&, const std::function<Status()>& fn) override { return fn(); }
    Status MboxMigrate(const Context&, pg::Pool&, const std::string&) override { return Ok(); }
    Status MboxUnMigrate(const Context&, pg::Pool&, const std::string&) override { return Ok(); }
    const std::string& SettingsRoot() const override { return root; }
    const ifaces::Traits& ServerTraits() const override { return traits; }
    std::string root = "r";
    ifaces::Traits traits;
  } none;
  EXPECT_FALSE(MboxExists(ctx_, none, kDomain, "a@b"));
  auto usage = GetUsage(ctx_, none, kDomain, prefix_, "INBOX");
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(Orig(usage.error()), "no pool here");
  EXPECT_FALSE(AddMsg(ctx_, none, kDomain, prefix_, "INBOX", Msg()).has_value());
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test
