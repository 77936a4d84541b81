// The FETCH iterator against the test PostgreSQL server: the statement, the
// \Seen marks, the body sections and the numbering.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <ctime>
#include <mutex>
#include <thread>

#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"
#include "plugins/modules/mailstorage/pgsql2/iterators/itertest.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {
namespace {

// Line ends of both kinds and spacing a rewriter would change: BODY[] and
// RFC822 must give these bytes back as they are.
const std::string kPlain =
    "From: a@example.org\r\n"
    "To: b@example.org\r\n"
    "Subject:  one  \r\n"
    "X-Note: first\n"
    "\r\n"
    "Hello body\r\n"
    "line two\n";

// The raw body of part 2 of kMulti: its sub-parts with their headers and boundaries.
const std::string kMultiPart2 =
    "--IN\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner plain\r\n"
    "--IN\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>inner html</p>\r\n"
    "--IN--";

const std::string kMulti =
    "From: c@example.org\r\n"
    "Subject: two\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--OUT\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "part one\r\n"
    "--OUT\r\n"
    "Content-Type: multipart/alternative; boundary=\"IN\"\r\n"
    "\r\n" +
    kMultiPart2 + "\r\n--OUT--\r\n";

// A message/rfc822 part that holds a multipart message with another one.
const std::string kForwarded =
    "From: o@example.net\r\nSubject: fwd\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
    "--o\r\nContent-Type: message/rfc822\r\n\r\n"
    "From: a@example.net\r\nSubject: first\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: message/rfc822\r\n\r\n"
    "From: b@example.net\r\nSubject: second\r\n\r\ninner text\r\n--a--\r\n--o--\r\n";

std::string Lit(const std::string& label, const std::string& bytes) {
  return label + " {" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

class FetchIterTest : public IterTest {
 protected:
  // The plan PostgreSQL keeps for a prepared statement (its generic plan),
  // run with these values: "explain (analyze, timing off, costs off)".
  std::string GenericPlan(const std::string& sql, const util::pg::Params& params) {
    auto c = db_->pool().Acquire(ctx_);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return {};
    std::vector<std::string> types, values;
    for (const auto& p : params) {
      types.push_back(p.type == util::pg::Param::kInt8 ? "bigint" : p.type == util::pg::Param::kBool ? "boolean" : "text");
      std::string v = p.value.value_or("");
      for (size_t at = 0; (at = v.find('\'', at)) != std::string::npos; at += 2) v.insert(at, "'");
      values.push_back("'" + v + "'");
    }
    EXPECT_TRUE((*c)->ExecScript(ctx_, "set plan_cache_mode = force_generic_plan"));
    EXPECT_TRUE((*c)->ExecScript(ctx_, fmt::format("prepare range_fetch({}) as {}", fmt::join(types, ", "), sql)));
    auto plan = (*c)->Query(ctx_, fmt::format("explain (analyze, timing off, costs off) execute range_fetch({})",
                                              fmt::join(values, ", ")));
    EXPECT_TRUE(plan) << plan.error().Text();
    EXPECT_TRUE((*c)->ExecScript(ctx_, "deallocate range_fetch; reset plan_cache_mode"));
    std::string text;
    if (plan)
      for (int i = 0; i < plan->Count(); ++i) text += std::string(plan->Text(i, 0)) + "\n";
    return text;
  }
};

// A folder view that is also an IMAP folder, open read-only as after EXAMINE.
class ReadOnlyBox : public TestBox, public orvotypes::ImapFolder {
 public:
  using TestBox::TestBox;
  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override { return TestBox::GetCurrentMsgCount(ctx); }
  Result<uint64_t> GetUidNext(const Context& ctx) override { return TestBox::GetUidNext(ctx); }
  bool IsReadOnly(const Context&) override { return true; }
  bool IsRecovery(const Context&) override { return false; }
  bool Shared(const Context&) override { return false; }
  std::string GetName(const Context&) override { return Name(); }
#define UNUSED_OP(ret, name, ...) \
  ret name(__VA_ARGS__) override { return commerr::Fail("not used"); }
  UNUSED_OP(Status, AddFolder, const Context&, const std::string&)
  UNUSED_OP(Result<std::string>, AddMsg, const Context&, std::shared_ptr<orvotypes::MessageReaderWriter>,
            orvotypes::InternalDate)
  UNUSED_OP(Result<uint64_t>, CheckRecent, const Context&, bool)
  UNUSED_OP(Status, Close, const Context&)
  UNUSED_OP(Status, CopyTo, const Context&, const std::string&, int64_t, int64_t, int64_t,
            std::shared_ptr<orvotypes::ImapFolder>, bool)
  UNUSED_OP(Result<std::vector<std::string>>, ExistingFlags, const Context&)
  UNUSED_OP(Result<std::vector<uint64_t>>, ExpungeReturnNums, const Context&)
  UNUSED_OP(Result<std::shared_ptr<orvotypes::ImapFetchIter>>, GetFetchIter, const Context&, const std::string&,
            const std::string&, bool)
  UNUSED_OP(Result<uint64_t>, GetFirstUnseenNum, const Context&)
  UNUSED_OP(Result<std::shared_ptr<orvotypes::ImapFolder>>, GetFolder, const Context&, const std::string&)
  using NameMap = std::map<std::string, std::string>;
  UNUSED_OP(Result<NameMap>, GetIMAPDefaultFolders, const Context&)
  UNUSED_OP(Result<orvotypes::ImapBodystructure>, GetMsgBodystructure, const Context&,
            std::shared_ptr<orvotypes::ImapMsgInfo>)
  UNUSED_OP(Result<std::string>, GetMsgEnvelopeFields, const Context&, std::shared_ptr<orvotypes::ImapMsgInfo>)
  UNUSED_OP(Result<orvotypes::TimePoint>, GetMsgTime, const Context&, std::shared_ptr<orvotypes::ImapMsgInfo>)
  UNUSED_OP(Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>>, GetParsedRules, const Context&)
  UNUSED_OP(Result<std::shared_ptr<orvotypes::MessageReaderWriter>>, GetReaderWriterForNewMessage, const Context&)
  UNUSED_OP(Result<std::shared_ptr<orvotypes::ImapSearchIter>>, GetSearchIter, const Context&, const std::string&,
            bool)
  UNUSED_OP(Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>>, GetStoreIter, const Context&,
            const std::string&, const std::string&, const std::string&, bool, bool)
  UNUSED_OP(Result<std::shared_ptr<orvotypes::ImapSubscription>>, GetSubscription, const Context&)
  UNUSED_OP(Result<std::vector<std::string>>, GetSystemFolders, const Context&)
  UNUSED_OP(Result<uint64_t>, GetUidValidity, const Context&)
  UNUSED_OP(Result<uint64_t>, GetUnseenCount, const Context&)
  UNUSED_OP(Result<int64_t>, GetUsage, const Context&)
  UNUSED_OP(Result<std::vector<std::string>>, ListFolders, const Context&)
  UNUSED_OP(Status, RemoveFolder, const Context&, const std::string&)
  UNUSED_OP(Status, RenameFolder, const Context&, const std::string&, const std::string&)
  UNUSED_OP(Status, SaveRules, const Context&, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>&)
  UNUSED_OP(Status, SetReadOnly, const Context&, bool)
#undef UNUSED_OP
};

TEST_F(FetchIterTest, NothingSelectedRunsNoStatement) {
  // Only the folder figures are read: no transaction, no statement over messages.
  int statements = 0;
  std::mutex mu;
  util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
    std::lock_guard l(mu);
    if (sql.starts_with("begin") || sql.starts_with("declare") || sql.starts_with("select m.num"))
      ++statements;
  });
  // An empty folder: no responses and no error, even for an invalid item list.
  for (bool uid : {false, true}) {
    for (const char* items : {"(FLAGS)", "(FOO)"}) {
      auto r = Fetch("1:*", items, uid);
      ASSERT_TRUE(r) << items << ": " << r.error().Text();
      EXPECT_TRUE(r->empty());
    }
  }
  Add(kPlain);
  Add(kPlain);
  {
    std::lock_guard l(mu);
    statements = 0;
  }
  // A set wholly beyond the last message selects nothing either.
  auto r = Fetch("3:5", "(FLAGS BODY[])");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());
  auto u = Fetch("7", "(FLAGS)", true);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(u->empty());
  std::lock_guard l(mu);
  EXPECT_EQ(statements, 0);
}

TEST_F(FetchIterTest, RefusedItemListIsTheClientsError) {
  Add(kPlain);
  for (const char* items : {"(FOO)", "BODY[MIME]", "FLAGS UID"}) {
    auto r = Fetch("1", items);
    ASSERT_FALSE(r) << items;
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrImapSyntaxError())) << items << ": " << r.error().Text();
  }
}

TEST_F(FetchIterTest, UidFetchNumbersAndItemOrder) {
  const uint64_t u1 = Add(kPlain, {"\\Flagged"});
  const uint64_t u2 = Add(kPlain);
  const uint64_t u3 = Add(kPlain, {"\\Answered"});
  Exec("delete from " + T("message") + " where id = $1", {int64_t(u1)});
  // The number given with each response is the sequence number.
  auto r = Fetch("1:*", "(FLAGS)", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Rows{{1, fmt::format("UID {} FLAGS ()", u2)}, {2, fmt::format("UID {} FLAGS (\\Answered)", u3)}}));
  // The client's own UID item keeps its place.
  EXPECT_EQ(FetchOne(std::to_string(u3), "(FLAGS UID)", true), fmt::format("FLAGS (\\Answered) UID {}", u3));
  EXPECT_EQ(FetchOne("2", "(UID UID)"), fmt::format("UID {} UID {}", u3, u3));
  // A sequence FETCH of the same message.
  EXPECT_EQ(FetchOne("2", "(UID RFC822.SIZE)"), fmt::format("UID {} RFC822.SIZE {}", u3, kPlain.size()));
}

// FLAGS of messages whose flag sets come back in turns, more sets than the
// item keeps the pieces of and some of them keywords its folder has no name
// for yet: each message shows its own stored flags.
TEST_F(FetchIterTest, FlagsOfManySetsInTurns) {
  const std::vector<std::vector<std::string>> sets = {
      {}, {"\\Seen"}, {"\\Seen", "\\Flagged"}, {"K1"}, {"\\Answered"}, {"K2", "\\Seen"},
      {"\\Draft"}, {"K3"}, {"\\Deleted", "K1"}, {"\\Flagged"}, {"K4", "K5"},
  };
  std::vector<uint64_t> uids;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < sets.size(); ++i) uids.push_back(Add(kPlain, sets[(i * 7 + size_t(round)) % sets.size()]));
  for (const char* items : {"(FLAGS)", "(UID FLAGS RFC822.SIZE)"}) {
    SCOPED_TRACE(items);
    auto r = Fetch("1:*", items);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), uids.size());
    for (size_t i = 0; i < uids.size(); ++i) {
      const std::string flags = fmt::format("FLAGS ({})", fmt::join(FlagNames(uids[i]), " "));
      EXPECT_NE((*r)[i].second.find(flags), std::string::npos) << (*r)[i].second << " for " << flags;
    }
  }
}

TEST_F(FetchIterTest, StarOfAUidSetIsTheLargestUid) {
  Add(kPlain);
  const uint64_t u2 = Add(kPlain);
  const uint64_t u3 = Add(kPlain);
  Exec("delete from " + T("message") + " where id = $1", {int64_t(u3)});
  // UIDNEXT stays above the expunged message; "*" is the largest UID there is.
  auto r = Fetch(fmt::format("{}:*", u3), "(UID)", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Rows{{2, fmt::format("UID {}", u2)}}));
}

TEST_F(FetchIterTest, NumbersOverManyMessagesAndSets) {
  // More messages than one batch of rows, some expunged, over two folders.
  Exec("insert into " + T("folder") + " (name) values ('Other')");
  std::vector<uint64_t> inbox;
  for (int i = 0; i < 300; ++i) {
    if (i % 7 == 3) {
      Exec("insert into " + T("message") + " (folder_id, date, size) select id, 1, 1 from " + T("folder") +
           " where name = 'Other'");
      continue;
    }
    sql::NewMsg m;
    m.date = 1700000000 + i;
    m.size = 5;
    m.body = "A: b\r\n\r\nx";
    auto uid = sql::AddMsg(ctx_, *db_, "example.org", prefix_, "INBOX", m);
    ASSERT_TRUE(uid) << uid.error().Text();
    inbox.push_back(*uid);
  }
  for (size_t i = 0; i < inbox.size(); i += 10)
    Exec("delete from " + T("message") + " where id = $1", {int64_t(inbox[i])});
  std::vector<uint64_t> left;
  for (size_t i = 0; i < inbox.size(); ++i)
    if (i % 10 != 0) left.push_back(inbox[i]);
  ASSERT_GT(left.size(), 200u);

  auto want = [&](auto pick) {
    Rows out;
    for (size_t n = 1; n <= left.size(); ++n)
      if (pick(n, left[n - 1])) out.emplace_back(n, fmt::format("UID {}", left[n - 1]));
    return out;
  };
  struct Case {
    std::string set;
    bool uid;
    std::function<bool(uint64_t, uint64_t)> pick;
  };
  const uint64_t mid = left[100];
  const std::vector<Case> cases = {
      {"1:*", false, [](uint64_t, uint64_t) { return true; }},
      {"5", false, [](uint64_t n, uint64_t) { return n == 5; }},
      {"3:7,200,*", false, [&](uint64_t n, uint64_t) { return (n >= 3 && n <= 7) || n == 200 || n == left.size(); }},
      {"1:*", true, [](uint64_t, uint64_t) { return true; }},
      {std::to_string(mid), true, [&](uint64_t, uint64_t u) { return u == mid; }},
      {fmt::format("{},{}", left[0], left.back()), true,
       [&](uint64_t, uint64_t u) { return u == left[0] || u == left.back(); }},
      {fmt::format("{}:{}", left[50], left[60]), true,
       [&](uint64_t, uint64_t u) { return u >= left[50] && u <= left[60]; }},
      {fmt::format("{}:*", left[200]), true, [&](uint64_t, uint64_t u) { return u >= left[200]; }},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.set, c.uid ? "(FLAGS)" : "(UID)", c.uid);
    ASSERT_TRUE(r) << c.set << ": " << r.error().Text();
    Rows w = want(c.pick);
    if (c.uid)
      for (auto& [n, t] : w) t += " FLAGS ()";
    EXPECT_EQ(*r, w) << c.set << (c.uid ? " (uid)" : "");
  }
  // A FETCH of message bytes over more messages than one batch reads them
  // a batch at a time, numbered alike, and marks every one \\Seen; the
  // session setting of the flag commit is sent only to a server that has it.
  std::mutex mu;
  int reads = 0, settings = 0;
  Result<Rows> all;
  {
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
      std::lock_guard l(mu);
      if (sql.starts_with("select m.id, ") && sql.find(T("message_payload")) != std::string::npos) ++reads;
      if (sql.starts_with("set local")) ++settings;
    });
    all = Fetch("1:*", "(BODY[])");
  }
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(reads, int((left.size() + 63) / 64));
  EXPECT_EQ(settings, int(db_->ServerTraits().asyncFlagCommit));
  ASSERT_EQ(all->size(), left.size());
  for (size_t i = 0; i < all->size(); ++i) {
    EXPECT_EQ((*all)[i].first, i + 1);
    EXPECT_EQ((*all)[i].second, "BODY[] {9}\r\nA: b\r\n\r\nx FLAGS (\\Seen)") << i;
  }
  for (uint64_t u : {left[0], left[130], left.back()}) EXPECT_EQ(FlagNames(u), (std::vector<std::string>{"\\Seen"}));
  // Marked already: no FLAGS piece; a set of several runs is read alike,
  // its batches cut across the runs.
  auto again = Fetch("1:70,72,80:*", "(RFC822.TEXT)");
  ASSERT_TRUE(again) << again.error().Text();
  Rows want2;
  for (size_t n = 1; n <= left.size(); ++n)
    if (n <= 70 || n == 72 || n >= 80) want2.emplace_back(n, "RFC822.TEXT {1}\r\nx");
  EXPECT_EQ(*again, want2);
}

// A FETCH of many messages holds no transaction and no connection while its
// rows are handed out: the \\Seen marks of the whole set are committed
// before the first answer, and each batch is a statement of its own.
TEST_F(FetchIterTest, LargeSetsHoldNothingWhileAnswering) {
  std::vector<uint64_t> uids;
  for (int i = 0; i < 150; ++i) uids.push_back(Add("A: b\r\n\r\nx"));
  Add(kPlain, {"\\Seen"});
  for (const char* items : {"(BODY[])", "(FLAGS BODY[TEXT])"}) {
    const bool flags = std::string(items).find("FLAGS") != std::string::npos;
    auto it = NewFetchResIter(ctx_, box_, "1:*", items, false, pool_);
    ASSERT_TRUE(it) << it.error().Text();
    for (uint64_t u : {uids[0], uids[100], uids.back()})
      EXPECT_EQ(FlagNames(u), (std::vector<std::string>{"\\Seen"})) << items;
    size_t n = 0;
    while ((*it)->Next(ctx_)) {
      auto v = (*it)->Val(ctx_);
      ASSERT_TRUE(v) << v.error().Text();
      ++n;
      if (n % 50 == 1) {
        EXPECT_EQ(OpenTransactions(), 0) << items << " " << n;
        const auto stats = pool_->GetStats();
        EXPECT_EQ(stats.open, stats.idle) << items << " " << n;
      }
      // Where the marks changed the flags the answer says so; the message
      // seen before shows FLAGS only where they are asked for.
      const bool told = v->Items.find("FLAGS (\\Seen)") != std::string::npos;
      EXPECT_EQ(told, flags || n <= uids.size()) << n << " " << v->Items;
    }
    EXPECT_EQ(n, uids.size() + 1);
    ASSERT_TRUE((*it)->Close(ctx_));
  }
}

TEST_F(FetchIterTest, SeenMarks) {
  Add(kPlain, {"\\Flagged"});
  const uint64_t u2 = Add(kPlain);
  // Fetching content marks \Seen and says so after the item; a second time it does not.
  EXPECT_EQ(FetchOne("1", "(BODY[TEXT])"), Lit("BODY[TEXT]", "Hello body\r\nline two\n") + " FLAGS (\\Flagged \\Seen)");
  EXPECT_EQ(FetchOne("1", "(BODY[TEXT])"), Lit("BODY[TEXT]", "Hello body\r\nline two\n"));
  // With FLAGS asked for, FLAGS itself shows \Seen and nothing is added.
  EXPECT_EQ(FetchOne("2", "(FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (X-Note)] RFC822)"),
            "FLAGS (\\Seen) RFC822.SIZE " + std::to_string(kPlain.size()) + " " +
                Lit("BODY[HEADER.FIELDS (X-NOTE)]", "X-Note: first\r\n\r\n") + " " + Lit("RFC822", kPlain));
  EXPECT_EQ(FlagNames(u2), (std::vector<std::string>{"\\Seen"}));

  const uint64_t u3 = Add(kPlain);
  // Items that do not mark: PEEK forms, headers, structures, sizes.
  for (const char* items : {"(BODY.PEEK[] BODY.PEEK[1] BODY.PEEK[TEXT] FLAGS)", "(RFC822.HEADER ENVELOPE BODY)",
                            "(BODYSTRUCTURE INTERNALDATE RFC822.SIZE UID)"}) {
    auto r = Fetch("3", items);
    ASSERT_TRUE(r) << items << ": " << r.error().Text();
    EXPECT_EQ(r->front().second.find("\\Seen"), std::string::npos) << items;
    EXPECT_TRUE(FlagNames(u3).empty()) << items;
  }
  // Each marking item: RFC822.TEXT, RFC822, BODY[HEADER.FIELDS ...].
  for (const char* items : {"(RFC822.TEXT)", "(RFC822)", "(BODY[HEADER.FIELDS (From)])"}) {
    const uint64_t u = Add(kPlain);
    auto r = Fetch(std::to_string(u), items, true);
    ASSERT_TRUE(r) << items << ": " << r.error().Text();
    EXPECT_TRUE(r->front().second.ends_with(" FLAGS (\\Seen)")) << items << ": " << r->front().second;
    EXPECT_EQ(FlagNames(u), (std::vector<std::string>{"\\Seen"})) << items;
  }
}

TEST_F(FetchIterTest, ReadOnlyFolderMarksNothing) {
  const uint64_t u = Add(kPlain);
  box_ = std::make_shared<ReadOnlyBox>(*db_, prefix_, "INBOX");
  EXPECT_EQ(FetchOne("1", "(BODY[TEXT] FLAGS)"), Lit("BODY[TEXT]", "Hello body\r\nline two\n") + " FLAGS ()");
  EXPECT_EQ(FetchOne("1", "(RFC822.TEXT)"), Lit("RFC822.TEXT", "Hello body\r\nline two\n"));
  EXPECT_TRUE(FlagNames(u).empty());
}

// The marks commit before the iterator is handed out (no transaction stays
// open while the answers are written); a commit the server refuses is the
// FETCH's error, marking nothing.
TEST_F(FetchIterTest, SeenIsCommittedBeforeTheAnswers) {
  const uint64_t u = Add(kPlain);
  auto it = NewFetchResIter(ctx_, box_, "1", "(BODY[])", false, pool_);
  ASSERT_TRUE(it) << it.error().Text();
  EXPECT_EQ(FlagNames(u), (std::vector<std::string>{"\\Seen"}));
  EXPECT_EQ(OpenTransactions(), 0);
  ASSERT_TRUE((*it)->Next(ctx_));
  ASSERT_TRUE((*it)->Val(ctx_));
  ASSERT_TRUE((*it)->Close(ctx_));

  if (db_->OnCluster()) return;  // failures are injected with triggers
  const uint64_t u2 = Add(kPlain);
  FailFlagCommits();
  for (const std::string set : {"2", "1:*"}) {
    auto r = Fetch(set, "(BODY[TEXT])");
    ASSERT_FALSE(r) << set;
    EXPECT_NE(r.error().Text().find("injected commit failure"), std::string::npos) << r.error().Text();
    EXPECT_TRUE(FlagNames(u2).empty()) << set;
  }
}

// A conflict the server reports (SQLSTATE 40001, injected by a trigger on
// the first two flag writes): where the dialect retries conflicts, the
// FETCH runs again and answers what it stored; otherwise it fails, marking
// nothing.
TEST_F(FetchIterTest, ConflictingSeenMarks) {
  if (db_->OnCluster()) GTEST_SKIP() << "failures are injected with triggers";
  const bool early = db_->Cockroach();
  const uint64_t u = Add(kPlain);
  for (const std::string& q :
       {std::string("create sequence seen_conflicts"),
        std::string(R"(create function seen_conflict() returns trigger language plpgsql as $$
          begin
            if nextval('seen_conflicts') <= 2 then raise exception 'injected conflict' using errcode = '40001'; end if;
            return new;
          end $$)"),
        "create trigger conflict before update on " + T("message_flag") +
            " for each row execute function seen_conflict()"}) {
    auto r = db_->pool().Exec(ctx_, q);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
  }
  auto r = Fetch("1", "(BODY[TEXT])");
  if (!early) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("injected conflict"), std::string::npos) << r.error().Text();
    EXPECT_TRUE(FlagNames(u).empty());
    return;
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->front().second, Lit("BODY[TEXT]", "Hello body\r\nline two\n") + " FLAGS (\\Seen)");
  EXPECT_EQ(FlagNames(u), (std::vector<std::string>{"\\Seen"}));
}

TEST_F(FetchIterTest, BodySections) {
  Add(kPlain);
  Add(kMulti);
  Add(kForwarded);
  struct Case {
    std::string set, items, want;
  };
  const std::vector<Case> cases = {
      // The stored bytes as they are.
      {"1", "BODY.PEEK[]", Lit("BODY[]", kPlain)},
      {"2", "BODY.PEEK[]", Lit("BODY[]", kMulti)},
      // Parts: a single-part message is its own part 1 (and 0); nothing else.
      // (a part's line ends are sent as CR LF, as BODYSTRUCTURE counts them)
      {"1", "BODY.PEEK[1]", Lit("BODY[1]", "Hello body\r\nline two\r\n")},
      {"1", "BODY.PEEK[0]", Lit("BODY[0]", "Hello body\r\nline two\r\n")},
      {"1", "BODY.PEEK[2]", "BODY[2] {0}\r\n"},
      {"1", "BODY.PEEK[1.TEXT]", "BODY[1.TEXT] {0}\r\n"},
      {"2", "BODY.PEEK[1]", Lit("BODY[1]", "part one")},
      // A multipart part is its raw body, boundaries and sub-part headers included.
      {"2", "BODY.PEEK[2]", Lit("BODY[2]", kMultiPart2)},
      {"2", "BODY.PEEK[2.2]", Lit("BODY[2.2]", "<p>inner html</p>")},
      {"2", "BODY.PEEK[3]", "BODY[3] {0}\r\n"},
      {"2", "BODY.PEEK[TEXT]<0.8>", Lit("BODY[TEXT]<0>", "preamble")},
      {"1", "RFC822.TEXT", Lit("RFC822.TEXT", "Hello body\r\nline two\n") + " FLAGS (\\Seen)"},
      // The message's header section is its stored bytes (line ends sent as
      // CR LF); the fields of HEADER.FIELDS keep their order.
      {"1", "BODY.PEEK[HEADER]",
       Lit("BODY[HEADER]", "From: a@example.org\r\nTo: b@example.org\r\nSubject:  one  \r\nX-Note: first\r\n\r\n")},
      {"1", "BODY.PEEK[HEADER.FIELDS (x-note To FROM)]",
       Lit("BODY[HEADER.FIELDS (X-NOTE TO FROM)]", "From: a@example.org\r\nTo: b@example.org\r\nX-Note: first\r\n\r\n")},
      {"1", "BODY.PEEK[HEADER.FIELDS.NOT (To Subject)]",
       Lit("BODY[HEADER.FIELDS.NOT (TO SUBJECT)]", "From: a@example.org\r\nX-Note: first\r\n\r\n")},
      {"1", "BODY.PEEK[HEADER.FIELDS (Cc)]", "BODY[HEADER.FIELDS (CC)] {2}\r\n\r\n"},
      {"1", "BODY.PEEK[HEADER]<6.7>", Lit("BODY[HEADER]<6>", "a@examp")},
      {"1", "RFC822.HEADER",
       Lit("RFC822.HEADER", "From: a@example.org\r\nTo: b@example.org\r\nSubject:  one  \r\nX-Note: first\r\n\r\n")},
      {"2", "BODY.PEEK[2.MIME]<0.5>",
       Lit("BODY[2.MIME]", "Content-Type: multipart/alternative; boundary=\"IN\"\r\n\r\n")},
      {"2", "BODY.PEEK[2.1.HEADER]", Lit("BODY[2.1.HEADER]", "Content-Type: text/plain\r\n\r\n")},
      {"1", "BODY.PEEK[1.MIME]", "BODY[1.MIME] {0}\r\n"},
      // A part number beyond the parts (and the stored smallint range): none, never another part's.
      {"2", "BODY.PEEK[65537.MIME]", "BODY[65537.MIME] {0}\r\n"},
      {"2", "BODY.PEEK[65537.HEADER]", "BODY[65537.HEADER] {2}\r\n\r\n"},
      // Numbers go on inside a message/rfc822 part; its HEADER and TEXT are
      // those of the message it holds, its MIME its own.
      {"3", "BODY.PEEK[1.1.TEXT]", Lit("BODY[1.1.TEXT]", "inner text")},
      {"3", "BODY.PEEK[1.HEADER.FIELDS (SUBJECT)]", Lit("BODY[1.HEADER.FIELDS (SUBJECT)]", "Subject: first\r\n\r\n")},
      {"3", "BODY.PEEK[1.HEADER.FIELDS.NOT (Content-Type)]<0.25>",
       Lit("BODY[1.HEADER.FIELDS.NOT (CONTENT-TYPE)]<0>", "From: a@example.net\r\nSubj")},
      {"3", "BODY.PEEK[1.1.HEADER]", Lit("BODY[1.1.HEADER]", "From: b@example.net\r\nSubject: second\r\n\r\n")},
      {"3", "BODY.PEEK[1.MIME]", Lit("BODY[1.MIME]", "Content-Type: message/rfc822\r\n\r\n")},
      {"3", "BODY.PEEK[1.2.TEXT]", "BODY[1.2.TEXT] {0}\r\n"},
      {"3", "BODY.PEEK[HEADER.FIELDS (XYZ)]", "BODY[HEADER.FIELDS (XYZ)] {2}\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.set, c.items);
    ASSERT_TRUE(r) << c.items << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << c.items;
    EXPECT_EQ(r->front().second, c.want) << c.set << " " << c.items;
  }
}

TEST_F(FetchIterTest, PartialRangeCutPerMessage) {
  const std::string small = "A: b\r\n\r\n" + std::string(52, 's');  // 60 bytes
  const std::string big = "A: b\r\n\r\n" + std::string(492, 'b');   // 500 bytes
  Add(small);
  Add(big);
  auto r = Fetch("1:2", "(BODY.PEEK[]<0.100>)");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Rows{{1, Lit("BODY[]<0>", small)}, {2, Lit("BODY[]<0>", big.substr(0, 100))}}));
  auto past = Fetch("1:2", "(BODY.PEEK[]<100.10>)");
  ASSERT_TRUE(past) << past.error().Text();
  EXPECT_EQ(*past, (Rows{{1, "BODY[]<60> {0}\r\n"}, {2, Lit("BODY[]<100>", big.substr(100, 10))}}));
}

TEST_F(FetchIterTest, PartHeadersFromTheBytesNotTheRows) {
  Add(kPlain);
  const uint64_t u = Add(kMulti);
  const std::string part2 = Lit("BODY[2.MIME]", "Content-Type: multipart/alternative; boundary=\"IN\"\r\n\r\n");
  // A part's MIME header is read from the message bytes: the header rows
  // stored for the part, other ones or none at all (as for messages stored
  // before) do not change it.
  Exec("delete from " + T("message_header") + " where message_id = $1 and section = '{2}'", {int64_t(u)});
  Exec("call " + T("imap_add_headers") + "($1, '{2}'::smallint[], 'Subject', $2, 'x')",
       {int64_t(u), std::string("a\n b")});
  EXPECT_EQ(FetchOne("2", "(BODY.PEEK[2.MIME])"), part2);
  Exec("delete from " + T("message_header") + " where message_id in (select id from " + T("message") + ")");
  EXPECT_EQ(FetchOne("2", "(BODY.PEEK[2.MIME])"), part2);
  EXPECT_EQ(FetchOne("2", "(BODY.PEEK[2.1.MIME])"), Lit("BODY[2.1.MIME]", "Content-Type: text/plain\r\n\r\n"));
  EXPECT_EQ(FetchOne("1", "(BODY.PEEK[HEADER.FIELDS (Subject)])"),
            Lit("BODY[HEADER.FIELDS (SUBJECT)]", "Subject: one\r\n\r\n"));
}

// Where the message's header section ends: the first empty line, found in
// the first 8 KiB of the message or, for a longer header, in all of it.
TEST_F(FetchIterTest, HeaderSectionEnds) {
  const std::string longField = "X-Long: " + std::string(9000, 'v') + "\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A: 1\nSubject: bare\n\nbody\n\r\nmore\r\n", "A: 1\r\nSubject: bare\r\n\r\n"},
      {"Subject: x\r\n folded\r\n\r\nbody\n\n", "Subject: x\r\n folded\r\n\r\n"},
      {"\r\nSubject: in the body\r\n", "\r\n"},
      {"Subject: no body\r\n", "Subject: no body\r\n"},
      {longField + "Subject: after\r\n\r\nbody\r\n", longField + "Subject: after\r\n\r\n"},
  };
  for (const auto& c : cases) Add(c.first);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(FetchOne(n, "(BODY.PEEK[HEADER])"), Lit("BODY[HEADER]", cases[i].second)) << i;
  }
  EXPECT_EQ(FetchOne("2", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
            Lit("BODY[HEADER.FIELDS (SUBJECT)]", "Subject: x\r\n folded\r\n\r\n"));
  EXPECT_EQ(FetchOne("3", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"), "BODY[HEADER.FIELDS (SUBJECT)] {2}\r\n\r\n");
  EXPECT_EQ(FetchOne("5", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
            Lit("BODY[HEADER.FIELDS (SUBJECT)]", "Subject: after\r\n\r\n"));
}

// The stored header section comes back byte for byte whatever it holds:
// backslashes (also before "x" and digits), 8-bit and zero bytes, bare LFs,
// a field whose colon is on its folded line.
TEST_F(FetchIterTest, HeaderBytesAsStored) {
  const std::string head =
      "From: a\\b@example.org\r\n"
      "Subject: caf\xc3\xa9 \\x41 \\\\ \\101 end\n"
      "X-Bin: \x80\xff\x01\x7f\r\n"
      "To: b@example.org\r\n";
  const uint64_t uid = Add(head + "\r\nbody \\x00\r\n");
  const std::string crlf = helpers::StringCrlf(head) + "\r\n";
  EXPECT_EQ(FetchOne("1", "(BODY.PEEK[HEADER])"), Lit("BODY[HEADER]", crlf));
  EXPECT_EQ(FetchOne("1", "(RFC822.HEADER)"), Lit("RFC822.HEADER", crlf));
  EXPECT_EQ(FetchOne("1", "(BODY.PEEK[HEADER.FIELDS (x-bin FROM subject)])"),
            Lit("BODY[HEADER.FIELDS (X-BIN FROM SUBJECT)]", "From: a\\b@example.org\r\n"
                                                            "Subject: caf\xc3\xa9 \\x41 \\\\ \\101 end\r\n"
                                                            "X-Bin: \x80\xff\x01\x7f\r\n\r\n"));
  const std::string rest = "Subject: caf\xc3\xa9 \\x41 \\\\ \\101 end\r\n\r\n";
  EXPECT_EQ(FetchOne("1", "(BODY.PEEK[HEADER.FIELDS.NOT (To From X-Bin)]<3.20>)"),
            Lit("BODY[HEADER.FIELDS.NOT (TO FROM X-BIN)]<3>", rest.substr(3, 20)));
  EXPECT_EQ(FetchOne("1", "(BODY.PEEK[HEADER.FIELDS.NOT (To From X-Bin)])"),
            Lit("BODY[HEADER.FIELDS.NOT (TO FROM X-BIN)]", rest));
  // Zero bytes (sent as 0x80) and a field whose colon is on its folded
  // line, as only a stored row can hold them.
  Exec("update " + T("message_head") + " set data = $2::bytea where message_id = $1",
       {int64_t(uid), std::string("\\x") + "5375626a6563743a2061006200205c0d0a" + "77656972640a206c696e653a20760a0d0a"});
  const std::string subject("Subject: a\x80" "b\x80 \\", 15);
  EXPECT_EQ(FetchOne("1", "(BODY.PEEK[HEADER] BODY.PEEK[HEADER.FIELDS (Subject)])"),
            Lit("BODY[HEADER]", subject + "\r\nweird\r\n line: v\r\n\r\n") + " " +
                Lit("BODY[HEADER.FIELDS (SUBJECT)]", subject + "\r\n\r\n"));
  EXPECT_EQ(FetchOne("1", "(BODY.PEEK[HEADER.FIELDS.NOT (Subject)] BODY.PEEK[HEADER.FIELDS (WEIRD LINE)])"),
            Lit("BODY[HEADER.FIELDS.NOT (SUBJECT)]", "weird\r\n line: v\r\n\r\n") +
                " BODY[HEADER.FIELDS (WEIRD LINE)] {2}\r\n\r\n");
  // A line of blanks that starts with a CR ends the fields, not the section.
  Exec("update " + T("message_head") + " set data = $2::bytea where message_id = $1",
       {int64_t(uid), std::string("\\x") + "413a20310d0a0d090d0a423a20320d0a0d0a"});
  EXPECT_EQ(FetchOne("1", "(BODY.PEEK[HEADER] BODY.PEEK[HEADER.FIELDS (A B)] BODY.PEEK[HEADER.FIELDS.NOT (A)])"),
            Lit("BODY[HEADER]", "A: 1\r\n\r\t\r\nB: 2\r\n\r\n") + " " + Lit("BODY[HEADER.FIELDS (A B)]", "A: 1\r\n\r\n") +
                " BODY[HEADER.FIELDS.NOT (A)] {2}\r\n\r\n");
}

TEST_F(FetchIterTest, StoredTextsAndMissingRows) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Add(kPlain, {"\\Draft", "Work"}, 86400 * 365 + 3661);
  const uint64_t u2 = Add(kMulti);
  EXPECT_EQ(FetchOne("1", "ALL"),
            "FLAGS (\\Draft Work) INTERNALDATE \"01-Jan-1971 01:01:01 +0000\" RFC822.SIZE " +
                std::to_string(kPlain.size()) + " ENVELOPE (\"env 1\")");
  EXPECT_EQ(FetchOne("2", "FULL"), "FLAGS () INTERNALDATE \"14-Nov-2023 22:13:20 +0000\" RFC822.SIZE " +
                                       std::to_string(kMulti.size()) + " ENVELOPE (\"env 2\") BODY (\"body 2\")");
  EXPECT_EQ(FetchOne("2", "(BODYSTRUCTURE BODY.PEEK BODYSTRUCTURE.PEEK)"),
            "BODYSTRUCTURE (\"bodystructure 2\") BODY (\"body 2\") BODYSTRUCTURE (\"bodystructure 2\")");
  // A message without the joined row gets no response for that request.
  Exec("delete from " + T("envelope") + " where message_id = $1", {int64_t(u2)});
  auto r = Fetch("1:2", "(ENVELOPE)");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Rows{{1, "ENVELOPE (\"env 1\")"}}));
  // A missing structure text is a storage failure of that row, not the client's error.
  Exec("update " + T("bodysrtucture") + " set struct = null where message_id = $1", {int64_t(u2)});
  auto bad = Fetch("2", "(BODY)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(commerr::Is(bad.error(), fetch::errFetchIterMsgError())) << bad.error().Text();
  EXPECT_FALSE(commerr::Is(bad.error(), orvoerrors::ErrImapSyntaxError()));
  // A stored message that does not parse gives empty literals, never a failure.
  Exec("update " + T("message_payload") + " set data = $2::bytea where message_id = $1",
       {int64_t(u2), std::string("\\x") + "00ff"});
  EXPECT_EQ(FetchOne("2", "(BODY.PEEK[1] BODY.PEEK[TEXT])"), "BODY[1] {0}\r\n BODY[TEXT] {0}\r\n");
}

TEST_F(FetchIterTest, OneStatementOneJoinEachAndNoCallerText) {
  Add(kPlain);
  Add(kMulti);
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<util::pg::Params> args;
  util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params& p) {
    std::lock_guard l(mu);
    sent.emplace_back(sql);
    args.push_back(p);
  });
  const std::string evil = "X'\";--\\a";
  auto r = Fetch("1:2", "(BODY.PEEK[1] BODY.PEEK[2] RFC822.SIZE ENVELOPE BODY.PEEK[HEADER.FIELDS (" + evil +
                            " From)] BODY.PEEK[TEXT])");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  std::lock_guard l(mu);
  std::vector<std::string> selects;
  for (size_t i = 0; i < sent.size(); ++i)
    if (sent[i].find(T("message")) != std::string::npos && sent[i].starts_with("select m.id, ")) {
      selects.push_back(sent[i]);
      // The field names filter the header in the server: they are not sent.
      for (const auto& p : args[i]) EXPECT_TRUE(!p.value || p.value->find("X'") == std::string::npos) << *p.value;
    }
  ASSERT_EQ(selects.size(), 1u);
  const std::string& q = selects[0];
  EXPECT_EQ(q.find(evil), std::string::npos);
  EXPECT_EQ(q.find("--"), std::string::npos);
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t p = q.find(part); p != std::string::npos; p = q.find(part, p + 1)) ++n;
    return n;
  };
  // One payload join and one payload column for the three content items
  // (and the header section cut from the same join).
  EXPECT_EQ(count(T("message_payload")), 1u) << q;
  EXPECT_EQ(count(", mp.data,"), 1u) << q;
  EXPECT_EQ(count(T("envelope")), 1u) << q;
  // Messages are picked by UID (bound values); the folder is not numbered.
  EXPECT_EQ(q.find("row_number"), std::string::npos) << q;
  // Nothing is counted but the mailbox's flags (whether a flag was made).
  std::string rest = q;
  const std::string flagCount = "(select count(*) from " + T("flag") + ")";
  if (auto at = rest.find(flagCount); at != std::string::npos) rest.erase(at, flagCount.size());
  EXPECT_EQ(rest.find("count("), std::string::npos) << q;
  EXPECT_NE(q.find("m.id >= $"), std::string::npos) << q;
}

// A FETCH of one message, as a client that pulls a folder message by message
// sends it thousands of times: the prepared statement runs on one generic
// plan, planned once, instead of planning every run anew (most of a
// one-message FETCH's time in the server), its first runs on a connection
// included (PostgreSQL left to itself plans the first five with their
// values).
TEST_F(FetchIterTest, OneMessageRunsOnAGenericPlan) {
  std::vector<uint64_t> uids;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> flags;
    if (i % 3 == 0) flags.push_back("\\Seen");
    uids.push_back(Add(kPlain, flags));
  }
  // The sizes the planner sees in a folder of 10,000 messages: as many
  // message, flag and header rows (of another folder).
  Exec("insert into " + T("folder") + " (name, uidvalidity, uidnext) values ('Big', 1, 1)");
  Exec("insert into " + T("message") + " (folder_id, date, size) select (select id from " + T("folder") +
       " where name = 'Big'), 1700000000, 100 from generate_series(1, 10000)");
  const std::string big = " from " + T("message") + " m join " + T("folder") + " f on f.id = m.folder_id and f.name = 'Big'";
  Exec("insert into " + T("message_flag") + " (message_id, flags) select m.id, '{}'" + big);
  Exec("insert into " + T("message_head") + " (message_id, data) select m.id, ''" + big);
  for (const char* t : {"message", "message_flag", "message_head"}) Exec("analyze " + T(t));
  for (int i = 0; i < 12; ++i) {
    const uint64_t u = uids[size_t(5 + i)];
    EXPECT_NE(FetchOne(std::to_string(u), "(UID FLAGS BODY.PEEK[HEADER])", true).find("UID " + std::to_string(u)),
              std::string::npos);
  }
  // The pool hands back the connection it was given last: the FETCHes'
  // own, whose prepared statements these are.
  auto r = db_->pool().Query(ctx_,
                             "select coalesce(sum(generic_plans), 0)::bigint, coalesce(sum(custom_plans), 0)::bigint "
                             "from pg_prepared_statements where statement like 'select m.id, %' || $1 || '%'",
                             {T("message_head")});
  ASSERT_TRUE(r) << r.error().Text();
  const int64_t generic = r->Int(0, 0).value_or(-1), custom = r->Int(0, 1).value_or(-1);
  EXPECT_GE(generic, 12) << "custom plans: " << custom;
  EXPECT_EQ(custom, 0) << "generic plans: " << generic;
}

// A FETCH of a range of UIDs reads the joined rows (flags, stored headers)
// over that range, also on the generic plan PostgreSQL keeps for its
// prepared statement. The range was given for m.id only, which the planner
// does not carry over to the joined tables: their scans had no bound, so
// that plan probed them once per message or (a folder of 10,000 on the IMAP
// bench) read every flag row of the mailbox into a hash, once per batch of
// 4,096 messages.
TEST_F(FetchIterTest, ARangeReadsTheJoinedRowsOfItsOwnUids) {
  // A folder of 10,000 messages with their flag and header rows.
  Exec("insert into " + T("message") + " (folder_id, date, size) select (select id from " + T("folder") +
       " where name = 'INBOX'), 1700000000, 100 from generate_series(1, 10000)");
  const std::string inbox =
      " from " + T("message") + " m join " + T("folder") + " f on f.id = m.folder_id and f.name = 'INBOX'";
  Exec("insert into " + T("message_flag") + " (message_id, flags) select m.id, '{}'" + inbox);
  Exec("insert into " + T("message_head") + " (message_id, data) select m.id, ''" + inbox);
  for (const char* t : {"message", "message_flag", "message_head"}) Exec("analyze " + T(t));
  constexpr long kBatch = 4096;

  std::string sql;
  util::pg::Params params;
  {
    util::pg::ObserveStatements watch([&](std::string_view q, const util::pg::Params& p) {
      if (sql.empty() && q.rfind("select m.id, ", 0) == 0) sql = q, params = p;
    });
    auto r = Fetch("1:*", "(UID FLAGS BODY.PEEK[HEADER])");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 10000u);
  }
  ASSERT_FALSE(sql.empty());
  const std::string text = GenericPlan(sql, params);
  ASSERT_FALSE(HasFatalFailure());
  int joined = 0;
  for (const char* t : {"message_flag", "message_head"}) {
    // "... on <table> <alias> (actual rows=R loops=L)", R rows a loop, and
    // the scan's conditions on the lines under it.
    const std::string name = T(t);
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const size_t line = text.find('\n', at);
      long rows = 0, loops = 0;
      const std::string rest = text.substr(at, line - at);
      ASSERT_EQ(std::sscanf(rest.c_str() + rest.find("(actual"), "(actual rows=%ld loops=%ld)", &rows, &loops), 2) << rest;
      EXPECT_LE(rows * loops, kBatch) << t << ":\n" << text;
      const size_t next = text.find("->", line);
      const std::string conds = text.substr(line, next == std::string::npos ? std::string::npos : next - line);
      EXPECT_NE(conds.find("message_id >= $"), std::string::npos) << t << " not read over the range:\n" << text;
      ++joined;
    }
  }
  // The flags come from the message rows where they carry them.
  EXPECT_EQ(joined, db_->ServerTraits().flagsColumn ? 1 : 2) << text;
}

// A FETCH of the flags of a folder's range reads the message rows' copy of
// the flag rows through one index of (folder, UID, flags), without the flag
// rows; the flag count rides in the first batch only. On a server whose message rows carry no copy, the flag
// rows are joined.
TEST_F(FetchIterTest, ARangeReadsTheFlagsFromTheMessageIndexAlone) {
  if (!db_->ServerTraits().flagsColumn) GTEST_SKIP() << "the message rows carry no flags here";
  Exec("insert into " + T("message") + " (folder_id, date, size) select (select id from " + T("folder") +
       " where name = 'INBOX'), 1700000000, 100 from generate_series(1, 10000)");
  Exec("insert into " + T("message_flag") + " (message_id, flags) select m.id, case when m.id % 3 = 0 then "
       "array[(select id from " + T("flag") + " where name = '\\Seen')] else '{}' end from " + T("message") + " m");
  {
    auto c = db_->pool().Acquire(ctx_);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->ExecScript(ctx_, "vacuum analyze " + T("message")));
  }
  std::vector<std::pair<std::string, util::pg::Params>> sent;
  {
    util::pg::ObserveStatements watch([&](std::string_view q, const util::pg::Params& p) {
      if (q.rfind("select m.id, ", 0) == 0) sent.emplace_back(q, p);
    });
    auto r = Fetch("1:*", "(FLAGS)");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 10000u);
    auto ids = db_->pool().Query(ctx_, "select id from " + T("message") + " order by id");
    ASSERT_TRUE(ids);
    for (size_t i = 0; i < r->size(); ++i)
      ASSERT_EQ((*r)[i].second, ids->Int(int(i), 0).value_or(0) % 3 == 0 ? "FLAGS (\\Seen)" : "FLAGS ()") << i;
  }
  ASSERT_EQ(sent.size(), 3u);
  const std::string flagCount = "(select count(*) from " + T("flag") + ")";
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].first.find(flagCount) != std::string::npos, i == 0) << sent[i].first;
  for (size_t i : {size_t(0), size_t(1)}) {
    const std::string plan = GenericPlan(sent[i].first, sent[i].second);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(plan.find(T("message_flag")), std::string::npos) << plan;
    EXPECT_NE(plan.find("Index Only Scan using " + T("msg_fid_id_flags_idx")), std::string::npos) << plan;
  }
}

// The flags FETCH answers are those of the flag rows after every kind of
// change: stores of each mode, \Seen marked by a FETCH of one message and by
// one of a set read in batches.
TEST_F(FetchIterTest, FlagsFollowStoresAndSeenMarks) {
  const std::vector<std::vector<std::string>> sets = {{}, {"\\Seen"}, {"K1"}, {"\\Flagged", "K2"}};
  std::vector<uint64_t> uids;
  for (size_t i = 0; i < 70; ++i) uids.push_back(Add(kPlain, sets[i % sets.size()]));
  auto store = [&](const std::string& set, const std::string& mode, std::vector<std::string> flags) {
    auto it = NewStoreFlagsIter(ctx_, box_, set, mode, false, flags, true, pool_);
    ASSERT_TRUE(it) << it.error().Text();
    while ((*it)->Next(ctx_)) ASSERT_TRUE((*it)->Val(ctx_));
    ASSERT_TRUE((*it)->Close(ctx_));
  };
  auto check = [&](const char* after) {
    SCOPED_TRACE(after);
    auto r = Fetch("1:*", "(FLAGS)");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), uids.size());
    for (size_t i = 0; i < uids.size(); ++i)
      EXPECT_EQ((*r)[i].second, fmt::format("FLAGS ({})", fmt::join(FlagNames(uids[i]), " "))) << i + 1;
  };
  check("delivery");
  store("1:*", "+", {"\\Answered"});
  store("2:9", "-", {"\\Seen", "K1"});
  store("3", "", {"K3", "\\Draft"});
  store("10:12", "", {});
  check("stores");
  ASSERT_TRUE(Fetch("7", "(BODY[TEXT])"));
  EXPECT_EQ(FlagNames(uids[6]), (std::vector<std::string>{"\\Answered", "\\Seen"}));
  check("one message marked");
  ASSERT_TRUE(Fetch("1:*", "(RFC822.TEXT)"));
  check("a set marked in batches");
}

// A FETCH of small rows over many batches has the server read them in
// rounds of statements side by side, each on a connection of its own, the
// next round while the answers of the one before are made, and still holds
// no connection while they are handed out; a flag another session named
// meanwhile (not in the folder's names yet) is named where it stands. A
// pool with no connection to spare reads the same batches one at a time.
// Waits (at most 20 s) until every connection of pool is idle again.
bool AllBack(util::pg::Pool& pool) {
  for (int i = 0; i < 2000; ++i) {
    const auto stats = pool.GetStats();
    if (stats.open == stats.idle) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(FetchIterTest, ReadsBatchesSideBySideAndHoldsNoConnectionWhileAnswering) {
  // 13,000 messages: batches of 4,096, a round of three and one of one.
  constexpr size_t kMessages = 13000, kBatch = 4096;
  Exec("insert into " + T("message") + " (folder_id, date, size) select (select id from " + T("folder") +
       " where name = 'INBOX'), 1700000000, 100 from generate_series(1, " + std::to_string(kMessages) + ")");
  Exec("insert into " + T("message_flag") + " (message_id, flags) select m.id, case when m.id % 3 = 0 then "
       "array[(select id from " + T("flag") + " where name = '\\Seen')] else '{}' end from " + T("message") + " m");
  ASSERT_EQ(FetchOne("1", "(FLAGS)"), "FLAGS ()");  // the folder knows the names there are
  Exec("insert into " + T("flag") + " (name) values ('Later')");
  auto ids = db_->pool().Query(ctx_, "select id from " + T("message") + " order by id");
  ASSERT_TRUE(ids);
  const int64_t marked = ids->Int(99, 0).value_or(0);
  Exec("update " + T("message_flag") + " set flags = array[(select id from " + T("flag") +
       " where name = 'Later')] where message_id = $1", {marked});

  auto lone = util::pg::Pool::New(db_->pool().ConnSettings(), util::pg::PoolConfig{1});
  ASSERT_TRUE(lone) << lone.error().Text();
  struct Case {
    std::shared_ptr<util::pg::Pool> pool;
    // Statements sent at the first answer of each batch.
    std::vector<int> sentAt;
    int most;  // connections open at once
  } cases[] = {{pool_, {3, 3, 4, 4}, 3}, {*lone, {1, 2, 3, 4}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.most);
    std::atomic<int> sent{0};
    util::pg::ObserveStatements watch([&](std::string_view q, const util::pg::Params&) {
      if (q.rfind("select m.id, ", 0) == 0) ++sent;
    });
    auto it = NewFetchResIter(ctx_, box_, "1:*", "(FLAGS)", false, c.pool);
    ASSERT_TRUE(it) << it.error().Text();
    size_t n = 0;
    int most = 0;
    while ((*it)->Next(ctx_)) {
      auto v = (*it)->Val(ctx_);
      ASSERT_TRUE(v) << v.error().Text();
      ASSERT_EQ(v->Num, n + 1);
      const int64_t id = ids->Int(int(n), 0).value_or(0);
      ASSERT_EQ(v->Items, id == marked ? "FLAGS (Later)" : id % 3 == 0 ? "FLAGS (\\Seen)" : "FLAGS ()") << n;
      if (n % kBatch == 0) { EXPECT_EQ(sent.load(), c.sentAt[n / kBatch]) << n; }
      const auto stats = c.pool->GetStats();
      most = std::max(most, stats.open);
      // A reader that stops holds no connection once the statements sent
      // have their rows in (the later ones may still be read).
      if (n % 1000 == 0) {
        EXPECT_EQ(OpenTransactions(), 0) << n;
        EXPECT_TRUE(AllBack(*c.pool)) << n;
      }
      ++n;
    }
    EXPECT_EQ(n, kMessages);
    EXPECT_FALSE((*it)->MissedSome());
    ASSERT_TRUE((*it)->Close(ctx_));
    EXPECT_EQ(sent.load(), 4);
    EXPECT_EQ(most, c.most);
  }
}

// The first answers of a set read side by side go out as soon as the first
// batch is in, while the later statements still run: here the last one
// waits for a lock on the header table, let go after the first answer (or
// after 10 s, when the answers wait for every statement).
TEST_F(FetchIterTest, TheFirstAnswersGoOutWhileLaterStatementsRun) {
  Exec("insert into " + T("message") + " (folder_id, date, size) select (select id from " + T("folder") +
       " where name = 'INBOX'), 1700000000, 100 from generate_series(1, 10000)");
  auto side = util::pg::Pool::New(db_->pool().ConnSettings(), util::pg::PoolConfig{1});
  ASSERT_TRUE(side) << side.error().Text();
  auto lock = (*side)->Acquire(ctx_);
  ASSERT_TRUE(lock) << lock.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, released = false;
  auto release = [&] {
    std::lock_guard lk(mu);
    if (locked && !released) {
      EXPECT_TRUE((*lock)->ExecScript(ctx_, "commit"));
    }
    released = true;
    cv.notify_all();
  };
  std::string since;
  int sent = 0;
  util::pg::ObserveStatements watch([&](std::string_view q, const util::pg::Params&) {
    if (q.rfind("select m.id, ", 0) != 0) return;
    if (++sent == 1) {
      auto now = (*lock)->Query(ctx_, "select clock_timestamp()::text");
      ASSERT_TRUE(now);
      since = std::string(now->Text(0, 0));
    }
    if (sent != 3) return;
    // The first two statements are done (their backends idle since the
    // first was sent); the third then waits for the lock.
    for (int i = 0; i < 1000; ++i) {
      auto done = (*lock)->Query(ctx_,
                                 "select count(*) from pg_stat_activity where datname = current_database() and "
                                 "state = 'idle' and state_change > $1::timestamptz and query like 'select m.id, %'",
                                 {since});
      ASSERT_TRUE(done);
      if (done->Int(0, 0).value_or(0) >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lk(mu);
    ASSERT_TRUE((*lock)->ExecScript(ctx_, "begin; lock table " + T("message_head") + " in access exclusive mode"));
    locked = true;
  });
  std::thread timer([&] {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; })) return;
    lk.unlock();
    release();
  });
  auto it = NewFetchResIter(ctx_, box_, "1:*", "(UID BODY.PEEK[HEADER.FIELDS (Subject)])", false, pool_);
  ASSERT_TRUE(it) << it.error().Text();
  ASSERT_TRUE((*it)->Next(ctx_));
  auto first = (*it)->Val(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(locked);
    EXPECT_FALSE(released) << "the first answer waited for the last statement";
  }
  release();
  timer.join();
  EXPECT_EQ(sent, 3);
  size_t n = 1;
  while ((*it)->Next(ctx_)) {
    auto v = (*it)->Val(ctx_);
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_NE(v->Items.find("BODY[HEADER.FIELDS (SUBJECT)] {2}"), std::string::npos) << n;
    ++n;
  }
  EXPECT_EQ(n, 10000u);
  ASSERT_TRUE((*it)->Close(ctx_));
  EXPECT_TRUE(AllBack(*pool_));
}

// Message bytes come in the binary form (as they are, where hex digits
// would be twice as long), for one message and for a set read in batches,
// every byte value intact; the statements of small rows in the text form.
TEST_F(FetchIterTest, MessageBytesComeInTheBinaryForm) {
  std::string raw = "Subject: all bytes\r\n\r\n";
  for (int b = 0; b < 256; ++b) raw += char(b);
  for (int i = 0; i < 70; ++i) Add(raw, {"\\Seen"});
  // The stored bytes come back whole; a literal sends each NUL as 0x80.
  std::string sent = raw;
  std::replace(sent.begin(), sent.end(), '\0', '\x80');
  const std::string body = fmt::format("BODY[] {{{}}}\r\n{}", sent.size(), sent);
  struct Case {
    const char* set;
    const char* items;
    size_t answers;
    std::string first;
    util::pg::Format format;
  } cases[] = {
      {"1", "(BODY.PEEK[])", 1, body, util::pg::Format::kBinary},
      {"1:*", "(BODY.PEEK[])", 70, body, util::pg::Format::kBinary},
      {"1:*", "(FLAGS BODY.PEEK[])", 70, "FLAGS (\\Seen) " + body, util::pg::Format::kBinary},
      {"2", "(BODY.PEEK[]<22.3>)", 1, std::string("BODY[]<22> {3}\r\n\x80\1\2", 19), util::pg::Format::kBinary},
      {"1:*", "(UID FLAGS RFC822.SIZE)", 70, "", util::pg::Format::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.items);
    std::vector<util::pg::Format> formats;
    util::pg::ObserveStatements watch([&](std::string_view q, const util::pg::Params&) {
      if (q.rfind("select m.id, ", 0) == 0) formats.push_back(util::pg::ObservedFormat());
    });
    auto r = Fetch(c.set, c.items);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), c.answers);
    if (!c.first.empty()) {
      for (const auto& [num, items] : *r) ASSERT_EQ(items, c.first) << num;
    }
    ASSERT_FALSE(formats.empty());
    for (auto f : formats) EXPECT_EQ(f, c.format);
  }
}

// A set of one round is read in one statement a batch, all sent before the
// first answer: the first batch a sixth of the set, the others the rest.
TEST_F(FetchIterTest, ASetOfOneRoundIsReadWithAShortFirstBatch) {
  Exec("insert into " + T("message") + " (folder_id, date, size) select (select id from " + T("folder") +
       " where name = 'INBOX'), 1700000000, 100 from generate_series(1, 10000)");
  std::vector<util::pg::Params> sent;
  util::pg::ObserveStatements watch([&](std::string_view q, const util::pg::Params& p) {
    if (q.rfind("select m.id, ", 0) == 0) sent.push_back(p);
  });
  auto it = NewFetchResIter(ctx_, box_, "1:*", "(UID FLAGS)", false, pool_);
  ASSERT_TRUE(it) << it.error().Text();
  ASSERT_TRUE((*it)->Next(ctx_));
  ASSERT_EQ(sent.size(), 3u);
  auto ids = db_->pool().Query(ctx_, "select id from " + T("message") + " order by id");
  ASSERT_TRUE(ids);
  // The bounds of each batch: its first and last UID (batches of 4,096 at most).
  const int bounds[][2] = {{0, 1807}, {1808, 5903}, {5904, 9999}};
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_GE(sent[i].size(), 3u);
    EXPECT_EQ(sent[i][1].value, std::string(ids->Text(bounds[i][0], 0))) << i;
    EXPECT_EQ(sent[i][2].value, std::string(ids->Text(bounds[i][1], 0))) << i;
  }
  size_t n = 1;
  while ((*it)->Next(ctx_)) ++n;
  EXPECT_EQ(n, 10000u);
  ASSERT_TRUE((*it)->Close(ctx_));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
