// Message-set copy against the test PostgreSQL: quota, rows, flags, sets.
#include <thread>
#include <tuple>

#include "plugins/modules/mailstorage/pgsql2/sql/sqltest.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test {
namespace {

using Strings = std::vector<std::string>;

// Runs copies out of INBOX of the fixture's mailbox. The choice of destination tables also chooses
// the code under test: the mailbox's own prefix leads to the single statement, another prefix to
// the transaction.
class Copy : public SqlDb {
 protected:
  // Usage, quotas, owner and expected count keep the defaults of CopyRequest; a test sets those it
  // is about.
  CopyRequest Req(const std::string& dst, const std::string& cond) {
    CopyRequest r;
    r.srcName = "INBOX";
    r.dstName = dst;
    r.trashName = "Trash";
    r.setCondList = cond;
    return r;
  }
  // An empty dstPrefix stands for the mailbox's own tables.
  Result<int> Run(const CopyRequest& r, const std::string& dstPrefix = "") {
    return ImapCopyMessageSet(ctx_, *db_, kDomain, prefix_, dstPrefix.empty() ? prefix_ : dstPrefix, r);
  }
  // UIDs of a folder, ascending.
  std::vector<int64_t> Uids(const std::string& folder, const std::string& prefix = "") {
    // The ascending order matters to the callers, which match copies to their sources by position.
    auto rows = Q("select id from \"{p}_message\" where folder_id = (select id from \"{p}_folder\" where name = $1) "
                  "order by id",
                  {folder}, prefix);
    std::vector<int64_t> out;
    for (int i = 0; i < rows.Count(); ++i) out.push_back(rows.Int(i, 0).value_or(0));
    return out;
  }
};

TEST_F(Copy, QuotaIsAllOrNothing) {
  Folder("Dst");
  Folder("Trash");
  Folder("__RECOVERY__", "", true);
  // 4 + 5 + 6 = 15 KiB together. For Dst at limit 1000, usage 990 gives 1005 and is refused, while
  // 985 gives exactly 1000 and fits. For Trash at limit 1100, 990 gives 1005 and fits, 1090 gives
  // 1105 and does not.
  for (int kib : {4, 5, 6}) Add("INBOX", Msg({}, {}, size_t(kib) * 1024));
  struct Case {
    const char* what;
    std::string dst;
    int64_t usage, quota, trash;
    bool shared, recovery;
    int want;
  } cases[] = {
      {"over the quota: nothing copied", "Dst", 990, 1000, 0, false, false, 1},
      {"Trash has its own allowance", "Trash", 990, 1000, 1100, false, false, 0},
      {"Trash allowance exceeded", "Trash", 1090, 1000, 1100, false, false, 1},
      {"exactly at the limit fits", "Dst", 985, 1000, 0, false, false, 0},
      {"no quota", "Dst", 990, 0, 0, false, false, 0},
      {"negative quota is none", "Dst", 990, -1, 0, false, false, 0},
      {"shared destination has no limit", "Dst", 990, 1000, 0, true, false, 0},
      {"the recovery copy has no limit", "__RECOVERY__", 990, 1000, 0, false, true, 0},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty destination, so the count after it is that case's own work.
    ASSERT_TRUE(TruncateFolder(ctx_, *db_, kDomain, prefix_, c.dst).has_value());
    auto r = Req(c.dst, "((m.num >= 1) and (m.num <= 3))");
    r.usage = c.usage;
    r.uQuota = c.quota;
    r.trashQuota = c.trash;
    r.dstShared = c.shared;
    r.dstRecovery = c.recovery;
    auto got = Run(r);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
    // Either all three or none: at usage 990 the 4 KiB message alone would have fitted under 1000,
    // yet it must not be copied either.
    EXPECT_EQ(Count(c.dst), c.want == 0 ? 3 : 0) << c.what;
  }
}

// Dividing each size by itself would round 600 bytes down to 0 and let the set into a full
// mailbox.
TEST_F(Copy, QuotaSumsBytesBeforeDividing) {
  Folder("Dst");
  // Three messages under 1 KiB each are 1 KiB together.
  for (int i = 0; i < 3; ++i) Add("INBOX", Msg({}, {}, 600));
  auto r = Req("Dst", "(m.num in (1, 2, 3))");
  // 1800 / 1024 is 1, so 1000 + 1 exceeds the quota of 1000; below, 999 + 1 just reaches it and is
  // accepted.
  r.usage = 1000;
  r.uQuota = 1000;
  EXPECT_EQ(Run(r).value_or(-1), 1);
  EXPECT_EQ(Count("Dst"), 0);
  r.usage = 999;
  EXPECT_EQ(Run(r).value_or(-1), 0);
  EXPECT_EQ(Count("Dst"), 3);
}

// Checks the rows table by table, since a copy is written by a separate insert for each table and
// one of them could miss rows or columns unnoticed.
TEST_F(Copy, CopiesEveryRowUnderNewUidsInOrder) {
  Folder("Dst");
  // Two headers plus an item under section 1 give the header comparison below several rows, so
  // their order and their section are tested too.
  NewMsg a = Msg({"\\Seen"}, {{"Subject", "first"}, {"X-Two", "2"}});
  a.date = 111;
  a.textParts = {"словарь"};
  a.headerRoots.push_back({1});
  a.headerItems.push_back({{"Content-Type", "text/plain", "text/plain"}});
  NewMsg b = Msg({}, {{"Subject", "second"}});
  b.date = 222;
  auto ua = Add("INBOX", a), ub = Add("INBOX", b);
  Add("Dst", Msg());  // the destination's own message
  ASSERT_EQ(Run(Req("Dst", "(m.id in (" + std::to_string(ua) + ", " + std::to_string(ub) + "))")).value_or(-1), 0);
  auto dst = Uids("Dst");
  ASSERT_EQ(dst.size(), 3u);
  // dst[0] is the message Dst already had. The copies were given their UIDs later and in source
  // order, so dst[1] belongs to a and dst[2] to b.
  int64_t na = dst[1], nb = dst[2];
  // The folders of a mailbox share one message table and its sequence, so a copy's UID lies above
  // those of the sources. The two copies are neighbours because nothing else draws from the
  // sequence meanwhile.
  EXPECT_GT(na, int64_t(ub));
  EXPECT_EQ(nb, na + 1);
  // uidnext has to move with the copy, to one past the highest new UID.
  EXPECT_EQ(GetUidNext(ctx_, *db_, kDomain, prefix_, "Dst").value_or(0), uint64_t(nb + 1));
  // Same date, size, bytes, header rows in order, vectors and texts.
  const char* same[] = {
      "select date, size from \"{p}_message\" where id = $1",
      "select encode(data, 'hex') from \"{p}_message_payload\" where message_id = $1",
      "select string_agg(array_to_string(section, '.') || '|' || name || '|' || raw_value || '|' || ts_field::text, "
      "';' order by id) from \"{p}_message_header\" where message_id = $1",
      "select ts_field::text from \"{p}_message_part_tsvector\" where message_id = $1",
      "select struct || struct_ext from \"{p}_bodysrtucture\" where message_id = $1",
      "select data from \"{p}_envelope\" where message_id = $1",
  };
  // Runs each query for the source and for its copy. Asking for one row on both sides keeps two
  // empty results of a plain select from passing as equal.
  for (auto q : same) {
    for (auto [from, to] : {std::pair{int64_t(ua), na}, std::pair{int64_t(ub), nb}}) {
      auto x = Q(q, {from}), y = Q(q, {to});
      ASSERT_EQ(x.Count(), 1) << q;
      ASSERT_EQ(y.Count(), 1) << q;
      for (int c = 0; c < x.Fields(); ++c) EXPECT_EQ(x.Text(0, c), y.Text(0, c)) << q;
    }
  }
  EXPECT_EQ(FlagNames(uint64_t(na)), (Strings{"\\Seen"}));
  // A message without flags ends with an empty list.
  EXPECT_EQ(FlagIds(uint64_t(nb)), std::vector<int64_t>{});
  EXPECT_EQ(Count("INBOX"), 2);
}

TEST_F(Copy, FlagsTravelByNameBetweenTableSets) {
  // Into the domain's shared folders; their flag ids made to differ from
  // the mailbox's, then a keyword copied that only the mailbox knows.
  const std::string other = kSharedPrefix;
  Folder("Shared", other);
  // The extra row shifts the ids handed out after it. If the copy carried ids over instead of
  // names, they would point at other flags here.
  Q("insert into \"{p}_flag\" (name) values ('$Filler')", {}, other);
  auto uid = Add("INBOX", Msg({"$OnlyHere", "\\Flagged", "\\Seen"}));
  auto r = Req("Shared", "(m.id in (" + std::to_string(uid) + "))");
  r.dstShared = true;
  ASSERT_EQ(Run(r, other).value_or(-1), 0);
  auto copied = Uids("Shared", other);
  ASSERT_EQ(copied.size(), 1u);
  auto names = FlagNames(uint64_t(copied[0]), other);
  // Sorted because the order by id in the destination says nothing about names. '$' sorts before
  // the backslash, which gives the expected order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"$OnlyHere", "\\Flagged", "\\Seen"}));
  auto ids = FlagIds(uint64_t(copied[0]), other);
  // The flag row's ids must be ascending, whatever order the source's flags had.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // The keyword was made once in the destination's own flag table.
  EXPECT_EQ(Int("select count(*) from \"{p}_flag\" where name = '$OnlyHere'", {}, other), 1);
}

TEST_F(Copy, RecoveryCopyDropsDeleted) {
  Folder("__RECOVERY__", "", true);
  auto uid = Add("INBOX", Msg({"\\Seen", "\\Deleted"}));
  auto r = Req("__RECOVERY__", "(m.id in (" + std::to_string(uid) + "))");
  // This field, not the folder's name, makes the copy leave out \Deleted.
  r.dstRecovery = true;
  ASSERT_EQ(Run(r).value_or(-1), 0);
  auto kept = Uids("__RECOVERY__");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(FlagNames(uint64_t(kept[0])), (Strings{"\\Seen"}));
  // An ordinary copy keeps \Deleted.
  Folder("Dst");
  // The same source message again without dstRecovery, which also shows that the first copy left
  // the source's flags alone.
  ASSERT_EQ(Run(Req("Dst", "(m.id in (" + std::to_string(uid) + "))")).value_or(-1), 0);
  auto names = FlagNames(uint64_t(Uids("Dst").at(0)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"\\Deleted", "\\Seen"}));
}

TEST_F(Copy, CopyMsgFlagsAlone) {
  // Two mailboxes have separate flag tables, so this call also has to translate the flags by name.
  auto other = NewMailbox();
  auto src = Add("INBOX", Msg({"$Kw", "\\Deleted", "\\Answered"}));
  auto dst = Add("INBOX", Msg(), other);
  // CopyMsgFlags inserts the flag row, so the one that came with the new message has to go first.
  Q("delete from \"{p}_message_flag\" where message_id = $1", {int64_t(dst)}, other);
  // The final true is dstRecovery, hence no \Deleted among the names expected below. The call
  // works in a transaction it is given, so the test opens one.
  ASSERT_TRUE(db_->pool()
                  .InTx(ctx_, [&](pg::Tx& tx) { return CopyMsgFlags(ctx_, tx, prefix_, other, int64_t(src), int64_t(dst), true); })
                  .has_value());
  auto names = FlagNames(dst, other);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"$Kw", "\\Answered"}));
}

TEST_F(Copy, TakesItsLocksInTheOrderAStoreDoes) {
  // A store makes its new keywords, then locks its folder. A copy that
  // carries the same new keyword into that folder must not hold the folder
  // while it waits for the keyword: the two would deadlock.
  auto other = NewMailbox();
  Folder("Dst", other);
  auto uid = Add("INBOX", Msg({"$Race"}));
  // Plays the store: a transaction of its own that makes the keyword and keeps it uncommitted.
  auto holder = db_->pool().Begin(ctx_);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->Exec(fmt::format("insert into {} (name) values ('$Race')", Table(other, "flag"))).has_value());
  Result<int> copied = 0;
  // Goes to another mailbox's tables, because only a copy between table sets makes flag names. The
  // thread writes copied, which is read only after the join.
  std::thread copy([&] { copied = Run(Req("Dst", "(m.id in (" + std::to_string(uid) + "))"), other); });
  // Waits until the copy is really blocked on the keyword. Without this the holder might lock the
  // folder before the copy had started, and the test would prove nothing.
  EXPECT_TRUE(AwaitLockWaiter());
  // The decisive step: if the copy already held Dst, each side would now wait for the other and
  // PostgreSQL would break the deadlock by failing one of them.
  auto lock = holder->Query(fmt::format("select id from {} where name = 'Dst' for update", Table(other, "folder")));
  EXPECT_TRUE(lock.has_value()) << lock.error().Text();
  // The commit releases the copy. Its insert of $Race now meets the committed row and does
  // nothing, and the later flag insert finds that row by name.
  ASSERT_TRUE(holder->Commit().has_value());
  copy.join();
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_EQ(*copied, 0);
  auto dst = Uids("Dst", other);
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(FlagNames(uint64_t(dst[0]), other), (Strings{"$Race"}));
}

// Within one mailbox's tables the copy is one statement outside a
// transaction (the destination row is held from its lock to that
// statement's commit only), testing the owner's registration itself; the
// copied message rows carry the seen and flags columns of their flag rows.
// Between two table sets it stays a transaction.
TEST_F(Copy, WithinOneTableSetIsOneStatementThatTestsTheOwner) {
  Folder("Dst");
  // One message with \Seen and one without flags, so the seen column is checked for both values.
  auto seen = Add("INBOX", Msg({"\\Seen", "$Kw"}));
  auto plain = Add("INBOX", Msg());
  const std::string both = "(m.id in (" + std::to_string(seen) + ", " + std::to_string(plain) + "))";
  struct Case {
    const char* what;
    std::string owner;
    bool copies;
  } cases[] = {
      {"no owner to test", "", true},
      {"a registered owner", db_->One("select email from mailboxes where prefix = $1", {prefix_}), true},
      {"an owner no longer registered", "nobody@" + kDomain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied before the observer below exists, so that this work is not counted among the copy's
    // statements.
    ASSERT_TRUE(TruncateFolder(ctx_, *db_, kDomain, prefix_, "Dst").has_value());
    auto r = Req("Dst", both);
    r.owner = c.owner;
    std::vector<std::string> sent;
    Result<int> got = 0;
    {
      // The observer lives only in this block, which limits sent to what Run issues and keeps the
      // test's own queries out of it.
      pg::ObserveStatements watch([&](std::string_view sql, const pg::Params&) { sent.emplace_back(sql); });
      got = Run(r);
    }
    EXPECT_EQ(sent.size(), 1u);
    for (const auto& q : sent) EXPECT_EQ(q.find("begin"), std::string::npos) << q;
    // The owner test sits in the same statement as the copy, so a refusal still sends one
    // statement but leaves Dst empty.
    if (!c.copies) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(commerr::Is(got.error(), ErrUnregistered()));
      EXPECT_EQ(Count("Dst"), 0);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, 0);
    auto dst = Uids("Dst");
    ASSERT_EQ(dst.size(), 2u);
    // The message with flags was added first and has the lower UID, so its copy comes first as
    // well.
    auto names = FlagNames(uint64_t(dst[0]));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"$Kw", "\\Seen"}));
    EXPECT_TRUE(FlagNames(uint64_t(dst[1])).empty());
    // Whether the column exists depends on the server's traits; without it there is nothing to
    // compare.
    if (db_->ServerTraits().seenColumn) {
      EXPECT_EQ(Int("select count(*) from \"{p}_message\" where id = $1 and seen", {dst[0]}), 1);
      EXPECT_EQ(Int("select count(*) from \"{p}_message\" where id = $1 and not seen", {dst[1]}), 1);
    }
    if (db_->ServerTraits().flagsColumn) {
      // Equal arrays mean the same ids in the same order, and a count of 1 also shows that the
      // copy has exactly one flag row.
      for (auto u : dst)
        EXPECT_EQ(Int("select count(*) from \"{p}_message\" m join \"{p}_message_flag\" mf on mf.message_id = m.id "
                      "where m.id = $1 and m.flags = mf.flags",
                      {u}),
                  1);
    }
  }
  // Into the shared folders: a transaction, the owner tested in it.
  const std::string other = kSharedPrefix;
  Folder("Shared2", other);
  auto r = Req("Shared2", both);
  r.dstShared = true;
  // The messages exist and the shared destination has no limit, so the missing registration is
  // what must stop this copy.
  r.owner = "nobody@" + kDomain;
  auto got = Run(r, other);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(commerr::Is(got.error(), ErrUnregistered()));
  EXPECT_TRUE(Uids("Shared2", other).empty());
}

TEST_F(Copy, SetsSelectByNumberOrUid) {
  Folder("Dst");
  std::vector<uint64_t> src;
  // Five messages, numbered 1 to 5 by ascending UID; src[4] is therefore number 5.
  for (int i = 0; i < 5; ++i) src.push_back(Add("INBOX", Msg()));
  struct Case {
    std::string cond;
    size_t copied;
  } cases[] = {
      {"(m.num in (2))", 1},
      {"((m.num >= 4) and (m.num <= 5)) or (m.num in (1))", 3},
      {"(m.id in (" + std::to_string(src[4]) + "))", 1},
      {"(m.id in (999999))", 0},
      {"()", 0},
      {"", 0},
  };
  // The second condition takes numbers 4, 5 and 1, three messages. "()" and "" never reach the
  // server, while the unknown UID does and finds nothing; all of them answer 0 without an error.
  for (const auto& c : cases) {
    ASSERT_TRUE(TruncateFolder(ctx_, *db_, kDomain, prefix_, "Dst").has_value());
    auto got = Run(Req("Dst", c.cond));
    ASSERT_TRUE(got.has_value()) << c.cond << ": " << got.error().Text();
    EXPECT_EQ(*got, 0) << c.cond;
    EXPECT_EQ(Count("Dst"), int64_t(c.copied)) << c.cond;
  }
}

// A set by number whose messages are no longer all there (expunged since the
// client numbered them) copies nothing, within one table set and between two.
TEST_F(Copy, FewerMessagesThanExpectedCopyNothing) {
  Folder("Dst");
  Folder("Shared", kSharedPrefix);
  std::vector<uint64_t> src;
  for (int i = 0; i < 3; ++i) src.push_back(Add("INBOX", Msg()));
  // The range ends one past the last UID, so it spans four UIDs of which three have messages, as
  // if one had been expunged.
  const std::string cond = fmt::format("((m.id >= {}) and (m.id <= {}))", src[0], src[2] + 1);
  // The empty prefix runs the single statement, the shared one the transaction; both must give the
  // same answers.
  for (const std::string& dstPrefix : {std::string(), std::string(kSharedPrefix)}) {
    const std::string dst = dstPrefix.empty() ? "Dst" : "Shared";
    SCOPED_TRACE(dst);
    // The domain's shared tables outlive a test.
    ASSERT_TRUE(TruncateFolder(ctx_, *db_, kDomain, dstPrefix.empty() ? prefix_ : dstPrefix, dst).has_value());
    // (expect, the answer, the copies in dst after it)
    const std::tuple<int, int, size_t> cases[] = {{4, 2, 0}, {3, 0, 3}, {-1, 0, 6}};
    // Dst is not emptied between these cases, so the counts add up: expect 4 finds 3 and copies
    // nothing, expect 3 copies 3, and -1 skips the test and copies 3 more, making 6.
    for (auto [expect, want, copied] : cases) {
      auto r = Req(dst, cond);
      r.dstShared = !dstPrefix.empty();
      r.expect = expect;
      auto got = Run(r, dstPrefix);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, want) << expect;
      EXPECT_EQ(Uids(dst, dstPrefix).size(), copied) << expect;
    }
  }
}

TEST_F(Copy, RefusesAConditionThatIsNotAMessageSet) {
  Folder("Dst");
  Add("INBOX", Msg());
  // Each string fails at a different spot: the semicolon, the word true, the quote and the word
  // select. The second would be valid SQL and select the whole folder.
  for (std::string bad : {"(m.id in (1)); delete from mailboxes; --", "(m.id in (1)) or true", "m.id = 'x'",
                          "(m.id in (select id from mailboxes))"}) {
    EXPECT_FALSE(Run(Req("Dst", bad)).has_value()) << bad;
  }
  // The refusal comes before any statement is sent, so the destination stays empty.
  EXPECT_EQ(Count("Dst"), 0);
}

TEST_F(Copy, MissingDestinationFailsOnlyWhenThereIsSomethingToCopy) {
  // INBOX is still empty, so the set selects nothing and the answer is 0 although the folder does
  // not exist.
  auto empty = Run(Req("Nowhere", "(m.num in (1))"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0);
  Add("INBOX", Msg());
  // The same request with a message to copy now reaches the folder test and fails with ErrNoRows.
  auto r = Run(Req("Nowhere", "(m.num in (1))"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(commerr::Is(r.error(), pg::ErrNoRows()));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test
