// What each SEARCH key selects, on the test PostgreSQL server: messages
// stored by plain statements in a fresh mailbox, searched through the SEARCH
// iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/search/search.h"
#include "plugins/modules/mailstorage/pgsql2/search/testmbox.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::search {
namespace {

using ifaces::Table;
using util::pg::Param;

struct Header {
  std::string name, raw, decoded;
  std::vector<int> section;
  bool old = false;  // stored without a search text, as before the column
};

struct Msg {
  std::string folder;
  int64_t date;
  int64_t size;
  std::vector<std::string> flags;  // none: no flag row at all
  std::vector<Header> headers;
  std::vector<std::string> texts;
};

// 2024-03-05 00:00:00 UTC and one day.
constexpr int64_t kMar5 = 1709596800;
constexpr int64_t kDay = 86400;

// A field name too long, and a value too long, to be copied into the
// index of header rows by name: the value of letters that do not compress,
// longer than any index entry may be.
const std::string kLongName = "X-" + std::string(120, 'n');
const std::string& LongValue() {
  static const std::string v = [] {
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
      x = x * 1103515245 + 12345;
      s += i % 9 == 8 ? ' ' : static_cast<char>('a' + (x >> 16) % 26);
    }
    return s + " zzneedle";
  }();
  return v;
}

// The fixture's messages by name, in the order they are stored.
const std::vector<std::pair<std::string, Msg>>& Messages() {
  static const std::vector<std::pair<std::string, Msg>> m = {
      {"a",
       {"INBOX", kMar5 + 43200, 100, {"\\Seen"},
        {{"Subject", "=?utf-8?b?...?=", "Квартальный отчёт", {}},
         {"From", "Alice <alice@example.com>", "Alice <alice@example.com>", {}},
         {"Date", "Tue, 5 Mar 2024 10:00:00 +0000 (UTC)", "Tue, 5 Mar 2024 10:00:00 +0000 (UTC)", {}}},
        {"Привет, посылаю отчёты"}}},
      // The same words in another folder: never found in INBOX.
      {"elsewhere",
       {"Other", kMar5, 200, {"\\Seen", "\\Flagged", "$Label"},
        {{"Subject", "Weekly report", "Weekly report", {}}, {"Date", "6 Mar 2024 23:30:00 -0500", "", {}}},
        {"numbers attached"}}},
      {"b",
       {"INBOX", kMar5 + kDay, 200, {"\\Flagged", "$Label", "\\Seen"},
        {{"Subject", "Weekly report", "Weekly report", {}},
         {"From", "Bob <bob@example.org>", "Bob <bob@example.org>", {}},
         {"X-Mailer", "mutt", "mutt", {}},
         // The day as written counts, not the instant in UTC; comments and
         // two-digit years read.
         {"Date", "Wed (x), 6 mar 24 23:30:00 -0500", "Wed (x), 6 mar 24 23:30:00 -0500", {}},
         {"Content-Description", "hidden", "hidden", {1}},
         {kLongName, "Long Name", "Long Name", {}}},
        {"numbers attached"}}},
      {"c",
       {"INBOX", kMar5 + 2 * kDay, 300, {},
        {{"Subject", "hello", "hello", {}, true},
         // A month name the database would not read as a time stamp.
         {"Date", "5 марта 2024 10:00:00 +0300", "5 марта 2024 10:00:00 +0300", {}}},
        {}}},
      {"d",
       {"INBOX", kMar5 + 3 * kDay, 100, {"\\Answered", "\\Deleted"},
        {{"Subject", "Re: hello world", "Re: hello world", {}},
         {"Date", "31 Feb 2024 10:00:00 +0000", "31 Feb 2024 10:00:00 +0000", {}},
         {"X-Long", LongValue(), LongValue(), {}}},
        {"world peace"}}},
  };
  return m;
}

class SearchDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = testutil::TestDb::Make().release();
    ASSERT_TRUE(db_);
    prefix_ = db_->NewMailbox("user@example.com");
    auto ctx = Context::Background();
    auto& pool = db_->pool();
    auto ok = [](const auto& r) { ASSERT_TRUE(r.has_value()) << r.error().Text(); };
    ok(pool.Exec(ctx, "insert into " + Table(prefix_, "folder") + " (name) values ('Other')"));
    for (const auto& [name, m] : Messages()) {
      auto id = pool.Query(ctx,
                           "insert into " + Table(prefix_, "message") +
                               " (folder_id, date, size) values ((select id from " + Table(prefix_, "folder") +
                               " where name = $1), $2, $3) returning id",
                           {Param(m.folder), Param(m.date), Param(m.size)});
      ok(id);
      const int64_t uid = *id->Int(0, 0);
      uids_[name] = uid;
      if (m.folder == "INBOX") lastUid_ = uid;
      if (!m.flags.empty()) {
        for (const auto& f : m.flags)
          ok(pool.Exec(ctx, "insert into " + Table(prefix_, "flag") + " (name) values ($1) on conflict do nothing",
                       {Param(f)}));
        std::vector<std::string> lower;
        for (auto f : m.flags) {
          std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
          lower.push_back(f);
        }
        ok(pool.Exec(ctx,
                     "insert into " + Table(prefix_, "message_flag") + " (message_id, flags) values ($1, array(select id from " +
                         Table(prefix_, "flag") + " where lower(name) = any($2) order by id))",
                     {Param(uid), Param(lower)}));
      }
      for (const auto& h : m.headers) {
        std::string sec = "{";
        for (size_t i = 0; i < h.section.size(); ++i) sec += (i ? "," : "") + std::to_string(h.section[i]);
        sec += "}";
        // The search text as a delivery stores it.
        std::string text;
        for (const auto& t : maildir::mbox::HeaderSearchTexts(h.name, h.decoded)) text += (text.empty() ? "" : "\n") + t;
        ok(pool.Exec(ctx,
                     "insert into " + Table(prefix_, "message_header") +
                         " (message_id, section, name, raw_value, ts_field, search_value)"
                         " values ($1, $2::smallint[], $3, $4, to_tsvector('russian', $5), $6)",
                     {Param(uid), Param::Inferred(sec), Param(h.name), Param(h.raw), Param(h.decoded),
                      h.old ? Param() : Param(text)}));
      }
      for (const auto& t : m.texts)
        ok(pool.Exec(ctx, "call " + Table(prefix_, "imap_add_message_ts_part") + "($1, $2)", {Param(uid), Param(t)}));
    }
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // A folder view with the traits of the server under test.
  static std::shared_ptr<TestMBox> Box(std::string prefix, uint64_t count, uint64_t lastUid,
                                       std::string name = "INBOX") {
    auto mb = std::make_shared<TestMBox>(std::move(prefix), count, lastUid, std::move(name));
    mb->traits = db_->ServerTraits();
    return mb;
  }
  std::shared_ptr<TestMBox> Inbox() {
    // a, b, c, d
    return Box(prefix_, 4, static_cast<uint64_t>(lastUid_));
  }

  // What the search yields (UIDs or sequence numbers), sorted; the number
  // of statements it sent.
  struct Found {
    std::vector<uint64_t> vals;
    int statements = 0;
  };
  Found Search(const std::string& criteria, bool uid, std::shared_ptr<TestMBox> mb = nullptr) {
    if (!mb) mb = Inbox();
    auto ctx = testing::CtxWithValues();
    Found f;
    std::atomic<int> n{0};
    util::pg::ObserveStatements watch([&](std::string_view, const util::pg::Params&) { ++n; });
    auto root = CondChainConstruct(ctx, criteria, mb);
    EXPECT_TRUE(root.has_value()) << criteria << ": " << root.error().Text();
    if (!root) return f;
    auto it = iterators::NewSearchIter(ctx, mb, *root, uid, *db_);
    EXPECT_TRUE(it.has_value()) << criteria << ": " << it.error().Text();
    if (!it) return f;
    while ((*it)->Next(ctx)) {
      auto v = (*it)->Val(ctx);
      EXPECT_TRUE(v.has_value());
      if (v) f.vals.push_back(*v);
    }
    EXPECT_TRUE((*it)->Close(ctx).has_value());
    EXPECT_TRUE(std::is_sorted(f.vals.begin(), f.vals.end())) << criteria;
    f.statements = n;
    return f;
  }

  // The UIDs of the named messages, sorted.
  std::vector<uint64_t> Uids(const std::string& names) {
    std::vector<uint64_t> out;
    for (char c : names) out.push_back(static_cast<uint64_t>(uids_.at(std::string(1, c))));
    std::sort(out.begin(), out.end());
    return out;
  }

  static testutil::TestDb* db_;
  static std::string prefix_;
  static std::map<std::string, int64_t> uids_;
  static int64_t lastUid_;
};

testutil::TestDb* SearchDbTest::db_ = nullptr;
std::string SearchDbTest::prefix_;
std::map<std::string, int64_t> SearchDbTest::uids_;
int64_t SearchDbTest::lastUid_ = 0;

TEST_F(SearchDbTest, Keys) {
  struct Case {
    std::string criteria;
    std::string found;  // names of the INBOX messages a b c d
  };
  const Case cases[] = {
      {"ALL", "abcd"},
      {"SEEN", "ab"},
      // Nothing is recent in this folder object.
      {"OLD", "abcd"},
      {"UNSEEN", "cd"},
      {"NEW", ""},
      {"FLAGGED", "b"},
      {"UNFLAGGED", "acd"},
      {"ANSWERED", "d"},
      {"DELETED", "d"},
      {"UNDELETED", "abc"},
      {"DRAFT", ""},
      {"UNDRAFT", "abcd"},
      {"KEYWORD $label", "b"},
      {"UNKEYWORD $LABEL", "acd"},
      // A keyword the mailbox never had.
      {"KEYWORD $Never", ""},
      {"UNKEYWORD $Never", "abcd"},
      {"NOT KEYWORD $Never", "abcd"},
      // A substring of the decoded value in any case, Cyrillic capitals too
      // (the test server runs with the C locale, whose lower() folds none).
      {"SUBJECT report", "b"},
      {"SUBJECT EPOR", "b"},
      {"SUBJECT ОТЧЁТ", "a"},
      {"SUBJECT отчёты", ""},
      // c's Subject row has no search text: its raw value counts.
      {"SUBJECT hello", "cd"},
      {"SUBJECT HELL", "cd"},
      {"SUBJECT \"hello world\"", "d"},
      {"FROM bob", "b"},
      {"FROM \"bob <bob@\"", "b"},
      {"FROM ample.org", "b"},
      {"FROM alice@example.com", "a"},
      {"HEADER x-mailer MUTT", "b"},
      {"HEADER X-Mailer \"\"", "b"},
      // c's row without a search text counts for the field's presence.
      {"HEADER Subject \"\"", "abcd"},
      // A long value or name, read from the table rather than the index.
      {"HEADER X-Long ZZNEEDLE", "d"},
      {"HEADER X-Long \"" + LongValue().substr(2990, 19) + "\"", "d"},
      {"HEADER x-long \"\"", "d"},
      {"HEADER " + kLongName + " \"name\"", "b"},
      {"HEADER " + kLongName + " \"\"", "b"},
      // Only the message's own header counts, not a part's.
      {"HEADER Content-Description hidden", ""},
      {"BODY attached", "b"},
      {"BODY отчёт", "a"},
      {"BODY hello", ""},
      {"TEXT hello", "cd"},
      {"TEXT peace", "d"},
      {"TEXT report", "b"},
      {"BEFORE 6-Mar-2024", "a"},
      {"SINCE 7-Mar-2024", "cd"},
      {"ON 8-Mar-2024", "d"},
      {"ON 7-Mar-2024", "c"},
      {"LARGER 100", "bc"},
      {"SMALLER 100", ""},
      {"SMALLER 101", "ad"},
      {"SENTON 6-Mar-2024", "b"},
      {"SENTBEFORE 6-Mar-2024", "a"},
      {"SENTSINCE 5-Mar-2024", "ab"},
      // Unreadable Date fields (c, d) match no date key, and only they.
      {"NOT SENTSINCE 1-Jan-2000", "cd"},
      {"OR SENTON 5-Mar-2024 SENTON 6-Mar-2024", "ab"},
      {"2:3", "bc"},
      {"*", "d"},
      {"UID 1:*", "abcd"},
      {"UID *", "d"},
      {"OR FLAGGED ANSWERED", "bd"},
      {"NOT (SEEN FLAGGED)", "acd"},
      {"OR SEEN DRAFT ANSWERED", ""},
      {"OR (SEEN SUBJECT hello) BODY peace", "d"},
      // A part that selects nothing is false.
      {"SEEN 99", ""},
      {"NOT 99", "abcd"},
      {"OR 99 SEEN", "ab"},
      {"NOT RECENT", "abcd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Search(c.criteria, true).vals, Uids(c.found)) << c.criteria;
  }
}

TEST_F(SearchDbTest, UidsAndNumbers) {
  // c and d are the third and fourth message of INBOX.
  EXPECT_EQ(Search("SUBJECT hello", false).vals, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(Search("SUBJECT hello", true).vals, Uids("cd"));
  // A UID of another folder is not in this one.
  EXPECT_EQ(Search("UID " + std::to_string(uids_.at("elsewhere")), true).vals, Uids(""));
  EXPECT_EQ(Search("UID " + std::to_string(uids_.at("b")), false).vals, (std::vector<uint64_t>{2}));
  // The recent list of the folder object.
  auto mb = Inbox();
  mb->recent = {static_cast<uint64_t>(uids_.at("c")), static_cast<uint64_t>(uids_.at("elsewhere"))};
  EXPECT_EQ(Search("RECENT", true, mb).vals, Uids("c"));
  EXPECT_EQ(Search("NOT RECENT", false, mb).vals, (std::vector<uint64_t>{1, 2, 4}));
  // NEW is recent and unseen, OLD not recent; a is seen.
  mb->recent.push_back(static_cast<uint64_t>(uids_.at("a")));
  EXPECT_EQ(Search("NEW", true, mb).vals, Uids("c"));
  EXPECT_EQ(Search("OLD", true, mb).vals, Uids("bd"));
  EXPECT_EQ(Search("NOT NEW", true, mb).vals, Uids("abd"));
  // "*" of a UID set is the largest UID of the folder, however high UIDNEXT.
  mb->lastUid = static_cast<uint64_t>(uids_.at("c"));
  EXPECT_EQ(Search("UID *", true, mb).vals, Uids("c"));
}

TEST_F(SearchDbTest, OneStatementOrNone) {
  EXPECT_EQ(Search("SUBJECT hello NOT SEEN SENTSINCE 1-Jan-2000 OR 2 BODY x", false).statements, 1);
  EXPECT_EQ(Search("UID 1:*", true).statements, 1);
  auto none = Search("SUBJECT hello 99", true);
  EXPECT_TRUE(none.vals.empty());
  EXPECT_EQ(none.statements, 0);
  EXPECT_EQ(Search("ALL", false, Box(prefix_, 0, 0, "Empty")).vals.size(), 0u);
}

// A flag key joins the flag rows by message (an anti join for a flag not
// set), with no filter over every message's joined flag row: UNSEEN on
// 10,000 messages took 25 ms that way against 4 ms. Where the message rows
// carry seen, \Seen's keys read no flag row at all but the range of the
// folder's (folder, seen, UID) index that holds the answer.
TEST_F(SearchDbTest, FlagKeysJoinTheFlagRows) {
  auto ctx = testing::CtxWithValues();
  auto mb = Inbox();
  const bool column = db_->ServerTraits().seenColumn;
  struct Case {
    const char* criteria;
    bool anti;
    bool flagRows;
    bool seenIndex;
  } cases[] = {{"UNSEEN", !column, !column, column},
               {"SEEN", false, !column, column},
               {"UNDELETED LARGER 1", true, true, false},
               {"OR SEEN FLAGGED", false, true, false}};
  for (const auto& c : cases) {
    auto root = CondChainConstruct(ctx, c.criteria, mb);
    ASSERT_TRUE(root.has_value()) << c.criteria;
    auto st = SearchStatement(*mb, **root, true);
    ASSERT_TRUE(st) << c.criteria;
    // Four messages: a sequential scan would be cheaper than any index.
    std::string text;
    auto plan = db_->pool().InTx(ctx, [&](util::pg::Tx& tx) -> Status {
      ORVO_TRY(tx.Exec("set local enable_seqscan = off"));
      auto rows = ORVO_TRY(tx.Query("explain " + st->sql, st->params));
      for (int r = 0; r < rows.Count(); ++r) text.append(rows.Text(r, 0)).append("\n");
      return Ok();
    });
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(text.find("Anti Join") != std::string::npos, c.anti) << c.criteria << ":\n" << text;
    EXPECT_EQ(text.find("Left Join"), std::string::npos) << c.criteria << ":\n" << text;
    EXPECT_EQ(text.find("_message_flag") != std::string::npos, c.flagRows) << c.criteria << ":\n" << text;
    EXPECT_EQ(text.find(") AND (seen = ") != std::string::npos, c.seenIndex) << c.criteria << ":\n" << text;
  }
}

// A header key reads the header rows of its field name within the folder's
// UID range from the two indexes by name: the short ones from the index
// alone, the others (c's without a search text, d's long one) by the other
// index. A scan of every header row of the mailbox cost SEARCH SUBJECT on
// 10,000 messages 30-45 ms against some 6.
TEST_F(SearchDbTest, HeaderKeysReadTheIndexesByName) {
  auto ctx = testing::CtxWithValues();
  auto mb = Inbox();
  for (const char* criteria : {"SUBJECT report", "HEADER X-Long \"\"", "NOT FROM bob"}) {
    auto root = CondChainConstruct(ctx, criteria, mb);
    ASSERT_TRUE(root.has_value()) << criteria;
    auto st = SearchStatement(*mb, **root, true);
    ASSERT_TRUE(st) << criteria;
    std::string text;
    auto plan = db_->pool().InTx(ctx, [&](util::pg::Tx& tx) -> Status {
      // A handful of rows: a sequential scan would be cheaper than any index.
      ORVO_TRY(tx.Exec("set local enable_seqscan = off"));
      ORVO_TRY(tx.Exec("set local enable_bitmapscan = off"));
      auto rows = ORVO_TRY(tx.Query("explain " + st->sql, st->params));
      for (int r = 0; r < rows.Count(); ++r) text.append(rows.Text(r, 0)).append("\n");
      return Ok();
    });
    ASSERT_TRUE(plan) << plan.error().Text();
    if (!db_->ServerTraits().headerNameIndex) {
      EXPECT_EQ(text.find("_hdr_name_mid_"), std::string::npos) << criteria << ":\n" << text;
      continue;
    }
    EXPECT_NE(text.find("Index Only Scan using \"" + prefix_ + "_hdr_name_mid_text_idx\""), std::string::npos)
        << criteria << ":\n" << text;
    EXPECT_NE(text.find("Index Scan using \"" + prefix_ + "_hdr_name_mid_rest_idx\""), std::string::npos)
        << criteria << ":\n" << text;
    EXPECT_EQ(text.find("Seq Scan on \"" + Table(prefix_, "message_header").substr(1)), std::string::npos)
        << criteria << ":\n" << text;
    // The folder's UID range bounds both index scans.
    size_t bounded = 0;
    for (size_t at = text.find("(message_id >= "); at != std::string::npos; at = text.find("(message_id >= ", at + 1))
      ++bounded;
    EXPECT_EQ(bounded, 2u) << criteria << ":\n" << text;
  }
}

TEST_F(SearchDbTest, IteratorEnds) {
  auto ctx = testing::CtxWithValues();
  auto mb = Inbox();
  for (const char* criteria : {"SUBJECT report", "999"}) {
    auto root = CondChainConstruct(ctx, criteria, mb);
    ASSERT_TRUE(root.has_value());
    auto it = iterators::NewSearchIter(ctx, mb, *root, true, *db_);
    ASSERT_TRUE(it.has_value());
    EXPECT_FALSE((*it)->Val(ctx).has_value()) << "before Next";
    while ((*it)->Next(ctx)) {
    }
    EXPECT_FALSE((*it)->Next(ctx));
    EXPECT_FALSE((*it)->Val(ctx).has_value()) << "after the end";
    EXPECT_TRUE((*it)->Close(ctx).has_value());
    EXPECT_TRUE((*it)->Close(ctx).has_value());
    EXPECT_FALSE((*it)->Next(ctx));
  }
}

// Client texts full of SQL and quoting characters only ever match text.
TEST_F(SearchDbTest, ClientTextIsBound) {
  const std::string nasty = "\\\"x'); drop table \\\"" + prefix_ + "_message\\\"; select ('";
  for (const std::string key : {"SUBJECT", "FROM", "BODY", "TEXT", "KEYWORD", "UNKEYWORD", "HEADER X-A", "HEADER"}) {
    const std::string criteria = key == "HEADER" ? "HEADER \"" + nasty + "\" v" : key + " \"" + nasty + "\"";
    EXPECT_EQ(Search(criteria, true).vals, key == "UNKEYWORD" ? Uids("abcd") : Uids("")) << criteria;
  }
  EXPECT_EQ(Search("ALL", true).vals, Uids("abcd"));
}

TEST_F(SearchDbTest, StatementFailure) {
  // A folder view whose table set does not exist: the statement fails and
  // the error comes back.
  auto ctx = testing::CtxWithValues();
  auto mb = Box("0000000000000000000000000000000000000000", 3, 3);
  auto root = CondChainConstruct(ctx, "SEEN", mb);
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(iterators::NewSearchIter(ctx, mb, *root, false, *db_).has_value());
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::search
