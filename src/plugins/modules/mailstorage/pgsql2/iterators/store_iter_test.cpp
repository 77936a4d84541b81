// The STORE iterator against the test PostgreSQL server.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "plugins/modules/mailstorage/pgsql2/fetch/store.h"
#include "plugins/modules/mailstorage/pgsql2/iterators/itertest.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {
namespace {

const std::string kMsg = "From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n";

class StoreIterTest : public IterTest {
 protected:
  using Vals = std::vector<std::pair<uint64_t, std::string>>;
  // A STORE run to its end and closed; the rows in number order.
  Result<Vals> Store(const std::string& set, const std::string& mode, std::vector<std::string> flags,
                     bool uid = false, bool silent = false) {
    auto it = ORVO_TRY(NewStoreFlagsIter(ctx_, box_, set, mode, uid, flags, silent, pool_));
    EXPECT_TRUE(it);
    Vals out;
    while (it->Next(ctx_)) {
      auto v = it->Val(ctx_);
      if (!v) {
        (void)it->Close(ctx_);
        return std::unexpected(v.error());
      }
      out.emplace_back(v->Num, v->Items);
    }
    ORVO_TRY(it->Close(ctx_));
    std::sort(out.begin(), out.end());
    return out;
  }
  Vals MustStore(const std::string& set, const std::string& mode, std::vector<std::string> flags, bool uid = false,
                 bool silent = false) {
    auto r = Store(set, mode, std::move(flags), uid, silent);
    EXPECT_TRUE(r) << set << " " << mode << ": " << r.error().Text();
    return r ? *r : Vals{};
  }
  int64_t FlagRows() {
    auto r = db_->pool().Query(ctx_, "select count(*) from " + T("flag"));
    EXPECT_TRUE(r);
    return r ? r->Int(0, 0).value_or(-1) : -1;
  }
};

TEST_F(StoreIterTest, NothingSelectedChangesNothing) {
  // Empty folder, then a set beyond the end: no flag is made, nothing is stored.
  const int64_t before = FlagRows();
  EXPECT_EQ(MustStore("1:*", "+", {"NewWord"}), Vals{});
  EXPECT_EQ(MustStore("1:*", "+", {"NewWord"}, true), Vals{});
  const uint64_t u = Add(kMsg);
  EXPECT_EQ(MustStore("2:5", "", {"NewWord"}), Vals{});
  EXPECT_EQ(MustStore(std::to_string(u + 1), "", {"NewWord"}, true), Vals{});
  EXPECT_EQ(FlagRows(), before);
  EXPECT_TRUE(FlagNames(u).empty());
}

TEST_F(StoreIterTest, ModesAndReports) {
  const uint64_t u1 = Add(kMsg, {"\\Seen"});
  const uint64_t u2 = Add(kMsg);
  const uint64_t u3 = Add(kMsg, {"\\Answered"});
  Exec("delete from " + T("message") + " where id = $1", {int64_t(u1)});
  struct Step {
    std::string set, mode;
    std::vector<std::string> flags;
    bool uid, silent;
    Vals want;
    std::vector<std::string> flags2, flags3;  // stored afterwards
  };
  const std::vector<Step> steps = {
      {"1:*", "+", {"\\Flagged"}, false, false,
       {{1, "FLAGS (\\Flagged)"}, {2, "FLAGS (\\Answered \\Flagged)"}}, {"\\Flagged"}, {"\\Flagged", "\\Answered"}},
      // Adding what every message has changes nothing and reports nothing.
      {"1:*", "+", {"\\flagged"}, false, false, {{1, ""}, {2, ""}}, {"\\Flagged"}, {"\\Flagged", "\\Answered"}},
      // UID STORE reports the UID; the number is the sequence number.
      {std::to_string(u3), "-", {"\\Flagged"}, true, false, {{2, fmt::format("UID {} FLAGS (\\Answered)", u3)}},
       {"\\Flagged"}, {"\\Answered"}},
      // Removing the last flag stores the empty set.
      {"1", "-", {"\\Flagged", "\\Draft"}, false, false, {{1, "FLAGS ()"}}, {}, {"\\Answered"}},
      // A silent store changes and tells nothing.
      {"1:2", "", {"\\Deleted", "\\Seen"}, false, true, {{1, ""}, {2, ""}}, {"\\Deleted", "\\Seen"},
       {"\\Deleted", "\\Seen"}},
      // Replacing with no names clears every selected message.
      {"*", "", {}, false, false, {{2, "FLAGS ()"}}, {"\\Deleted", "\\Seen"}, {}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(MustStore(s.set, s.mode, s.flags, s.uid, s.silent), s.want) << s.set << " " << s.mode;
    EXPECT_EQ(FlagNames(u2), s.flags2) << s.set << " " << s.mode;
    EXPECT_EQ(FlagNames(u3), s.flags3) << s.set << " " << s.mode;
  }
}

TEST_F(StoreIterTest, KeywordsKeepTheirFirstLettersAndStaySorted) {
  const uint64_t u = Add(kMsg);
  EXPECT_EQ(MustStore("1", "+", {"Work", "\\Seen"}), (Vals{{1, "FLAGS (Work \\Seen)"}}));
  // The same keyword in other letters is the same flag, named as first used.
  EXPECT_EQ(MustStore("1", "", {"WORK", "\\seen", "work", "Urgent", "\\Seen"}),
            (Vals{{1, "FLAGS (Urgent Work \\Seen)"}}));
  auto ids = FlagIds(u);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  auto r = db_->pool().Query(ctx_, "select count(*) from " + T("flag") + " where lower(name) = 'work'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Int(0, 0).value_or(-1), 1);
}

// Two sessions make the same new keyword at once: the second waits for the
// first's row and takes its id, instead of failing on the unique name.
TEST_F(StoreIterTest, AKeywordMadeByTwoSessionsAtOnceIsOneFlag) {
  auto first = db_->pool().Begin(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  auto mine = pgsql2::fetch::FlagIds(*first, prefix_, {"$Both"});
  ASSERT_TRUE(mine) << mine.error().Text();
  Result<std::vector<int64_t>> theirs = std::vector<int64_t>{};
  std::thread other([&] {
    Status st = db_->InTx(ctx_, db_->pool(), [&](util::pg::Tx& tx) -> Status {
      theirs = pgsql2::fetch::FlagIds(tx, prefix_, {"$BOTH"});
      if (!theirs) return std::unexpected(theirs.error());
      return Ok();
    });
    if (!st) theirs = std::unexpected(st.error());
  });
  // The other session's insert now waits for this transaction.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(first->Commit());
  other.join();
  ASSERT_TRUE(theirs) << theirs.error().Text();
  EXPECT_EQ(*theirs, *mine);
  auto r = db_->pool().Query(ctx_, "select count(*) from " + T("flag") + " where lower(name) = '$both'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Int(0, 0).value_or(-1), 1);
}

// A change of a message's flags beside another session's uncommitted change
// of them waits for it and starts from what it committed: the \Deleted the
// other session adds stays, whether this one's STORE removes \Seen or its
// FETCH of a body sets \Seen.
TEST_F(StoreIterTest, AChangeBesideAnotherSessionsKeepsWhatItCommitted) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::function<void(uint64_t)> change;
    std::vector<std::string> want;  // sorted
  };
  const std::vector<Case> cases = {
      {"STORE -FLAGS (\\Seen)",
       {"\\Seen"},
       [&](uint64_t u) {
         EXPECT_EQ(MustStore(std::to_string(u), "-", {"\\Seen"}, true, true).size(), 1u);
       },
       {"\\Deleted"}},
      {"FETCH setting \\Seen",
       {},
       [&](uint64_t u) {
         Status st = db_->InTx(ctx_, db_->pool(), [&](util::pg::Tx& tx) -> Status {
           ORVO_TRY(tx.Query("select " + T("imap_fetch_flags") + "($1, true, true, '\\Seen')", {int64_t(u)}));
           return Ok();
         });
         EXPECT_TRUE(st) << st.error().Text();
       },
       {"\\Deleted", "\\Seen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t u = Add(kMsg, c.before);
    auto first = db_->pool().Begin(ctx_);
    ASSERT_TRUE(first) << first.error().Text();
    auto deleted = pgsql2::fetch::FlagIds(*first, prefix_, {"\\Deleted"});
    ASSERT_TRUE(deleted) << deleted.error().Text();
    auto added = first->Query("select " + T("imap_change_flags") + "($1, '+', $2::integer[])",
                              {int64_t(u), util::pg::Param(*deleted)});
    ASSERT_TRUE(added) << added.error().Text();
    std::thread other([&] { c.change(u); });
    // The other change now waits for this transaction.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(first->Commit());
    other.join();
    auto names = FlagNames(u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(StoreIterTest, RefusedNamesChangeNothing) {
  const uint64_t u = Add(kMsg, {"\\Seen"});
  const int64_t before = FlagRows();
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"\\Foo"}, {"Fine", "bad(name"}, {"a\"b"}, {std::string("nul\0x", 5)}, {"sp ace"}, {"caf\xc3\xa9"}}) {
    auto r = Store("1", "", flags);
    ASSERT_FALSE(r) << flags.back();
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrImapSyntaxError())) << flags.back() << ": " << r.error().Text();
  }
  EXPECT_EQ(FlagRows(), before);
  EXPECT_EQ(FlagNames(u), (std::vector<std::string>{"\\Seen"}));
  // \Recent is the server's: never stored, never made a flag.
  EXPECT_EQ(MustStore("1", "+", {"\\Recent"}), (Vals{{1, ""}}));
  EXPECT_EQ(MustStore("1", "", {"\\Recent", "\\Draft"}), (Vals{{1, "FLAGS (\\Draft)"}}));
  auto rec = db_->pool().Query(ctx_, "select count(*) from " + T("flag") + " where lower(name) = '\\recent'");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Int(0, 0).value_or(-1), 0);
}

TEST_F(StoreIterTest, NamesAreBoundNeverWritten) {
  // The folder's name too: quotes, a semicolon, a backslash, a comment mark.
  const std::string folder = "In'box\";--\\x";
  Exec("insert into " + T("folder") + " (name) values ($1)", {folder});
  box_ = std::make_shared<TestBox>(*db_, prefix_, folder);
  sql::NewMsg m;
  m.size = 4;
  m.body = "A: b\r\n\r\nx";
  ASSERT_TRUE(sql::AddMsg(ctx_, *db_, "example.org", prefix_, folder, m));
  std::mutex mu;
  std::vector<std::string> sent;
  util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
    std::lock_guard l(mu);
    sent.emplace_back(sql);
  });
  // Quotes, semicolons and comment marks are atom characters.
  const std::string evil = "it's;drop--table'";
  EXPECT_EQ(MustStore("1", "+", {evil}), (Vals{{1, "FLAGS (" + evil + ")"}}));
  auto it = NewFetchResIter(ctx_, box_, "1:*", "(FLAGS BODY[])", false, pool_);
  ASSERT_TRUE(it) << it.error().Text();
  ASSERT_TRUE((*it)->Next(ctx_));
  auto v = (*it)->Val(ctx_);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Items, "FLAGS (\\Seen " + evil + ") BODY[] {9}\r\nA: b\r\n\r\nx");
  ASSERT_TRUE((*it)->Close(ctx_));
  std::lock_guard l(mu);
  ASSERT_FALSE(sent.empty());
  for (const auto& q : sent) {
    EXPECT_EQ(q.find("it's"), std::string::npos) << q;
    EXPECT_EQ(q.find("In'box"), std::string::npos) << q;
  }
}

// The change commits before the iterator is handed out: another connection
// sees it before any answer and no transaction stays open while the answers
// are written.
// A STORE whose flags all have their rows (in any letter case) is one
// statement outside a transaction; one that names a flag without a row
// makes it in the transaction that runs after that statement changed
// nothing.
TEST_F(StoreIterTest, FlagsThatHaveRowsAreStoredInOneStatement) {
  const uint64_t u = Add(kMsg, {"\\Seen"});
  struct Case {
    std::string mode;
    std::vector<std::string> flags;
    bool one;                       // one statement, no transaction
    std::vector<std::string> want;  // sorted
  } cases[] = {
      {"-", {"\\Seen"}, true, {}},
      {"+", {"$Brand"}, false, {"$Brand"}},
      {"", {"$brand", "\\seen"}, true, {"$Brand", "\\Seen"}},
      {"", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + (c.flags.empty() ? std::string("()") : c.flags[0]));
    std::vector<std::string> sent;
    {
      util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) { sent.emplace_back(sql); });
      EXPECT_EQ(MustStore("1", c.mode, c.flags, false, true).size(), 1u);
    }
    // The numbering this folder object (it keeps no client's) reads first.
    std::erase_if(sent, [](const std::string& q) { return q.starts_with("select array(select m.id from"); });
    const bool began = std::any_of(sent.begin(), sent.end(), [](const std::string& q) { return q == "begin"; });
    EXPECT_EQ(sent.size() == 1 && !began, c.one) << sent.size() << " statements";
    auto names = FlagNames(u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(StoreIterTest, CommittedBeforeTheAnswers) {
  const uint64_t u1 = Add(kMsg);
  const uint64_t u2 = Add(kMsg);
  auto it = NewStoreFlagsIter(ctx_, box_, "1:2", "+", false, {"\\Flagged"}, false, pool_);
  ASSERT_TRUE(it) << it.error().Text();
  EXPECT_EQ(FlagNames(u1), (std::vector<std::string>{"\\Flagged"}));
  EXPECT_EQ(FlagNames(u2), (std::vector<std::string>{"\\Flagged"}));
  EXPECT_EQ(OpenTransactions(), 0);
  ASSERT_TRUE((*it)->Next(ctx_));
  ASSERT_TRUE((*it)->Val(ctx_));
  ASSERT_TRUE((*it)->Close(ctx_));
}

// A commit the server refuses is the STORE's error before any answer: no
// flag changed, no flag name made.
TEST_F(StoreIterTest, RefusedCommitIsTheStoresError) {
  if (db_->OnCluster()) GTEST_SKIP() << "failures are injected with triggers";
  const uint64_t u = Add(kMsg);
  FailFlagCommits();
  auto it = NewStoreFlagsIter(ctx_, box_, "1", "+", false, {"Fresh"}, false, pool_);
  ASSERT_FALSE(it);
  EXPECT_NE(it.error().Text().find("injected commit failure"), std::string::npos) << it.error().Text();
  EXPECT_TRUE(FlagNames(u).empty());
  auto r = db_->pool().Query(ctx_, "select count(*) from " + T("flag") + " where name = 'Fresh'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Int(0, 0).value_or(-1), 0);
}

// A conflict the server reports (SQLSTATE 40001, injected by a trigger on
// the first two flag writes): where the dialect retries conflicts, the STORE
// runs again and answers what it stored; otherwise it fails, changing nothing.
TEST_F(StoreIterTest, ConflictingFlagWrites) {
  if (db_->OnCluster()) GTEST_SKIP() << "failures are injected with triggers";
  const bool early = db_->Cockroach();
  const uint64_t u = Add(kMsg);
  auto exec = [&](const std::string& q) {
    auto r = db_->pool().Exec(ctx_, q);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
  };
  exec("create sequence store_conflicts");
  exec(R"(create function store_conflict() returns trigger language plpgsql as $$
    begin
      if nextval('store_conflicts') <= 2 then raise exception 'injected conflict' using errcode = '40001'; end if;
      return new;
    end $$)");
  exec("create trigger conflict before update on " + T("message_flag") +
       " for each row execute function store_conflict()");
  auto it = NewStoreFlagsIter(ctx_, box_, "1", "+", false, {"\\Seen"}, false, pool_);
  if (!early) {
    ASSERT_FALSE(it);
    EXPECT_NE(it.error().Text().find("injected conflict"), std::string::npos) << it.error().Text();
    EXPECT_TRUE(FlagNames(u).empty());
    return;
  }
  ASSERT_TRUE(it) << it.error().Text();
  ASSERT_TRUE((*it)->Next(ctx_));
  auto v = (*it)->Val(ctx_);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Items, "FLAGS (\\Seen)");
  EXPECT_FALSE((*it)->Next(ctx_));
  ASSERT_TRUE((*it)->Close(ctx_));
  EXPECT_EQ(FlagNames(u), (std::vector<std::string>{"\\Seen"}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
