/*
 * Checks set parsing on its own first, then the iterator, the UID queries and the number map
 * against a real info database and message files in a temporary directory. FolderDbTest supplies
 * the folder: Add writes a file and its row together, View loads a numbering snapshot, and
 * NumsUids runs a set through NewInfoIter. Expected values rely on UIDs being handed out as 1, 2,
 * 3 in the order of the Add calls. The final test reads the map over a second connection on
 * another thread while the first one keeps rebuilding it.
 */
#include "plugins/modules/mailstorage/maildir/uids/uids.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/journal/sink.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::uids {
namespace {

using numUidCache::NumUidView;

// Probes two numbers past largest, so a range that was not clipped would show up in the result.
std::vector<uint64_t> Selected(const SetConditionGenerator& set, uint64_t largest) {
  std::vector<uint64_t> out;
  for (uint64_t n = 1; n <= largest + 2; ++n)
    if (set.Contains(n)) out.push_back(n);
  return out;
}

TEST(SetParser, SequenceSetsInAFolderOfFive) {
  auto ctx = testing::CtxWithValues();
  struct Case {
    std::string text;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"1", {1}},
      {"7", {}},
      {"3:9", {3, 4, 5}},
      {"3:*", {3, 4, 5}},
      {"9:*", {5}},
      {"*", {5}},
      {"5:2", {2, 3, 4, 5}},
      {"2:5", {2, 3, 4, 5}},
      {"0", {}},  // parsed, but no message has number 0
      {"1,x,3", {1, 3}},
      {"1,1,2", {1, 2}},
      {"7:9", {}},
      {"1:2:3", {}},
      {"", {}},
      {"a:3", {}},
      {"-1", {}},
      {"1:2,4", {1, 2, 4}},
  };
  for (const auto& c : cases) {
    SetConditionGenerator set(ctx, c.text, 5, false);
    EXPECT_EQ(Selected(set, 5), c.want) << c.text;
    // Emptiness is about what was parsed, not what is selected: "0" selects nothing here, yet its
    // set is not empty and its condition is not "()".
    EXPECT_EQ(set.Empty(), set.Condition() == "()") << c.text;
  }
  // Duplicates and 0 are kept as given; the condition names the column.
  SetConditionGenerator set(ctx, "2,0,2,4:3", 5, false);
  EXPECT_EQ(set.Numbers(), (std::vector<uint64_t>{2, 0, 2}));
  EXPECT_EQ(set.Ranges(), (std::vector<Range>{{3, 4}}));
  EXPECT_EQ(set.Condition(), "(num in (2,0,2) or (num >= 3 and num <= 4))");
  // A range carries its own parentheses inside the outer pair, hence the doubled ones.
  EXPECT_EQ(SetConditionGenerator(ctx, "7:*", 9, true).Condition(), "((uid >= 7 and uid <= 9))");
  EXPECT_EQ(SetConditionGenerator(ctx, "9,1:3,4,2:2,7:8,*", 10, false).Merged(),
            (std::vector<Range>{{1, 4}, {7, 10}}));
}

TEST(SetParser, EmptyFolderAndBadElements) {
  auto ctx = testing::CtxWithValues(nullptr, true);
  // With largest 0 even "*" and "1:*" must leave nothing.
  for (std::string text : {"1", "*", "1:*", "0"}) EXPECT_TRUE(SetConditionGenerator(ctx, text, 0, true).Empty()) << text;

  journal::CaptureSink sink;
  // One unreadable end discards the whole element, so the 3 of "3:y" is not selected.
  SetConditionGenerator set(ctx, "x,2,3:y", 5, false);
  EXPECT_EQ(Selected(set, 5), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(sink.Contains("[DEBUG]"));
  EXPECT_TRUE(sink.Contains("\"x\""));
  EXPECT_TRUE(sink.Contains("\"y\""));

  // The second argument switches debug lines: the same bad element that was logged above must
  // leave no line here.
  auto quiet = testing::CtxWithValues(nullptr, false);
  journal::CaptureSink none;
  SetConditionGenerator(quiet, "x", 5, false);
  EXPECT_TRUE(none.Lines().empty());
}

class FolderDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cur_ = tmp_.path() + "/cur";
    // Add opens its files with ofstream, which does not create directories, so cur/ has to exist
    // first.
    ASSERT_TRUE(tools::MakeDirs(cur_).has_value());
    auto d = sql::OpenInfoDb(tmp_.path());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
  }
  // Stores a message file and its row; answers the UID.
  uint64_t Add(int secs, std::string letters = "") {
    // The mid depends on secs alone, so each message of a test needs its own secs. Mid must build
    // the same string.
    std::string mid = fmt::format("{}.0-{:032x}", secs, secs);
    // One byte is written, matching the size 1 given to AddInfo.
    std::ofstream(cur_ + "/" + tools::MsgFileName(mid, letters)) << "x";
    auto uid = info::AddInfo(db_, mid, secs, 1);
    EXPECT_TRUE(uid.has_value());
    return uid.value_or(0);
  }
  std::string Mid(int secs) { return fmt::format("{}.0-{:032x}", secs, secs); }
  NumUidView View() {
    auto v = numUidCache::LoadNumUidView(db_);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v.value_or(NumUidView{});
  }
  // Answers (number, UID) pairs in iteration order.
  std::vector<std::pair<uint64_t, uint64_t>> NumsUids(std::string_view set, bool uid, const NumUidView& view) {
    auto it = NewInfoIter(ctx_, db_, cur_, set, uid, view);
    EXPECT_TRUE(it.has_value());
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (!it) return out;
    while (it->Next()) out.emplace_back(it->Val()->Num, it->Val()->Uid);
    it->Close();
    return out;
  }

  Context ctx_ = testing::CtxWithValues();
  // Declared before db_, so db_ is destroyed first, while the directory object still exists.
  orvo::testing::TempDir tmp_;
  std::string cur_;
  sqlite::Db db_;
};

TEST_F(FolderDbTest, UidNextStarAndExpunge) {
  EXPECT_EQ(UidNext(db_).value(), 1u);
  EXPECT_TRUE(NumsUids("1:*", true, View()).empty());
  EXPECT_TRUE(NumsUids("*", false, View()).empty());

  Add(100), Add(200), Add(300);
  // Deleting the newest row separates the two queries: UIDNEXT stays 4 while the largest UID
  // present drops to 2.
  ASSERT_TRUE(info::DelInfo(db_, Mid(300)).has_value());
  EXPECT_EQ(UidNext(db_).value(), 4u);
  EXPECT_EQ(MaxUid(db_).value(), 2u);
  // UID "*" is the largest UID present.
  EXPECT_EQ(NumsUids("*", true, View()), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}}));
  // "*" is 2 here, so "3:*" is ordered to 2..3 and clipped to 2..2: the last message is returned
  // although its UID is below 3.
  EXPECT_EQ(NumsUids("3:*", true, View()), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}}));
  // UID 3 is not handed out again.
  EXPECT_EQ(Add(400), 4u);
  EXPECT_EQ(NumsUids("*", true, View()), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 4}}));
  // Numbered again from 1 without gaps.
  EXPECT_EQ(NumsUids("1:*", false, View()),
            (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {2, 2}, {3, 4}}));
}

TEST_F(FolderDbTest, RecordsAndVanishedFiles) {
  for (int s : {100, 200, 300, 400}) Add(s, "S");
  // Taken before the changes below, so it plays the part of a session whose numbering is older
  // than the folder.
  auto view = View();
  // Another session renames one file (flags) and removes another.
  ASSERT_EQ(std::rename((cur_ + "/" + tools::MsgFileName(Mid(200), "S")).c_str(),
                        (cur_ + "/" + tools::MsgFileName(Mid(200), "FS")).c_str()),
            0);
  ASSERT_EQ(std::remove((cur_ + "/" + tools::MsgFileName(Mid(300), "S")).c_str()), 0);
  auto it = NewInfoIter(ctx_, db_, cur_, "1:*", false, view);
  ASSERT_TRUE(it.has_value());
  // Copies the record pointers without advancing the iterator. With message 3 gone, index 1 is the
  // renamed message and index 2 is number 4.
  std::vector<std::shared_ptr<orvotypes::ImapMsgInfo>> got(it->Records());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]->Num, 2u);
  EXPECT_EQ(got[1]->Mid, Mid(200));
  EXPECT_EQ(got[1]->Date, 200);
  EXPECT_EQ(got[1]->Size, 1);
  // The path carries the new flag letters, as the file is matched by its mid.
  EXPECT_EQ(got[1]->Params.at("path"), cur_ + "/" + tools::MsgFileName(Mid(200), "FS"));
  EXPECT_EQ(got[2]->Num, 4u);  // keeps its number after the vanished one

  // Another session's expunge of a row: skipped, numbers of this view kept.
  ASSERT_TRUE(info::DelInfo(db_, Mid(100)).has_value());
  // Number 1 still maps to a UID in this view, but its row is gone, so only number 4 comes back.
  EXPECT_EQ(NumsUids("1,4", false, view), (std::vector<std::pair<uint64_t, uint64_t>>{{4, 4}}));
  EXPECT_EQ(NumsUids("2", false, view), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}}));

  // No cur/: empty, with a debug line.
  journal::CaptureSink sink;
  // The call itself succeeds; a directory that cannot be opened only empties the result.
  auto none = NewInfoIter(ctx_, db_, tmp_.path() + "/nocur", "1:*", false, view);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Next());
  EXPECT_TRUE(sink.Contains("opendir"));
}

TEST_F(FolderDbTest, LargeAndSmallSelectionsAgree) {
  for (int s = 1; s <= 40; ++s) Add(s);
  auto view = View();
  // Three of 40 stay under the quarter share, so the rows are fetched by UID; the 38 of "2:39"
  // below take the full scan. Both paths must number alike.
  auto few = NumsUids("3,17,40", false, view);
  EXPECT_EQ(few, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 3}, {17, 17}, {40, 40}}));
  auto many = NumsUids("2:39", false, view);
  ASSERT_EQ(many.size(), 38u);
  EXPECT_EQ(many.front(), (std::pair<uint64_t, uint64_t>{2, 2}));
  EXPECT_EQ(many.back(), (std::pair<uint64_t, uint64_t>{39, 39}));
}

TEST_F(FolderDbTest, ValidUidsByCondition) {
  for (int s = 1; s <= 5; ++s) Add(s);
  // UID 9 has no row and the range runs one past the last UID, so neither 9 nor 6 appears.
  EXPECT_EQ(GetValidUidsByCondition(db_, {2, 9}, {{4, 6}}).value(), (std::set<uint64_t>{2, 4, 5}));
  EXPECT_EQ(GetValidUidsByCondition(db_, {}, {{5, 5}}).value(), (std::set<uint64_t>{5}));
  auto none = GetValidUidsByCondition(db_, {}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(commerr::Is(none.error(), ErrNoCondition()));
}

std::string MapRows(sqlite::Db& db) {
  // The ordered subquery feeds group_concat by number, so the text can be compared as a whole. "?"
  // stands for a failed query.
  auto st = db.Prepare("select group_concat(num || '=' || uid) from (select * from num_uid_map order by num)");
  if (!st || !st->Step().value_or(false)) return "?";
  return st->Text(0);
}

TEST_F(FolderDbTest, MapRebuiltOnlyWhenThePairChanges) {
  Add(10), Add(20), Add(30);
  ASSERT_TRUE(numUidCache::CheckNumUidMap(db_).has_value());
  EXPECT_EQ(MapRows(db_), "1=1,2=2,3=3");
  // The pair is the row count and UIDNEXT: three rows and next UID 4.
  EXPECT_TRUE(numUidCache::IsNumUidMapCacheValid(db_, 3, 4).value());
  EXPECT_FALSE(numUidCache::IsNumUidMapCacheValid(db_, 3, 5).value());

  // A tampered map stays while the pair is unchanged: no rebuild ran.
  ASSERT_TRUE(db_.Exec("delete from num_uid_map where num = 2").has_value());
  ASSERT_TRUE(numUidCache::CheckNumUidMap(db_).has_value());
  EXPECT_EQ(MapRows(db_), "1=1,3=3");

  ASSERT_TRUE(info::DelInfo(db_, Mid(10)).has_value());  // count goes down
  ASSERT_TRUE(numUidCache::CheckNumUidMap(db_).has_value());
  EXPECT_EQ(MapRows(db_), "1=2,2=3");
  // The count is 3 again, as at the start, so only UIDNEXT, now 5, tells the states apart. View
  // brings the map up to date without a separate CheckNumUidMap call.
  Add(40);  // UIDNEXT goes up
  auto view = View();
  EXPECT_EQ(view.uids, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_TRUE(numUidCache::IsNumUidMapCacheValid(db_, 3, 5).value());
}

TEST(NumUidView, LookupsAndErase) {
  NumUidView v{{2, 5, 9}};
  EXPECT_EQ(v.UidOf(1), 2u);
  EXPECT_EQ(v.UidOf(3), 9u);
  // 0 is the answer for a number outside 1..3 and, in NumOf, for a UID that is not in the view.
  EXPECT_EQ(v.UidOf(0), 0u);
  EXPECT_EQ(v.UidOf(4), 0u);
  EXPECT_EQ(v.NumOf(5), 2u);
  EXPECT_EQ(v.NumOf(6), 0u);
  EXPECT_EQ(v.MaxUid(), 9u);
  // Erase answers the number the UID had, and later messages move down by one: UID 9 goes from 3
  // to 2. A second Erase finds nothing and answers 0.
  EXPECT_EQ(v.Erase(5), 2u);
  EXPECT_EQ(v.NumOf(9), 2u);
  EXPECT_EQ(v.Erase(5), 0u);
  EXPECT_EQ(NumUidView{}.MaxUid(), 0u);
}

// Another connection never sees a half-built map: every snapshot it loads is
// the whole folder at some moment.
TEST_F(FolderDbTest, ReadersNeverSeeAHalfBuiltMap) {
  // Added before the reader starts, so any view it loads must hold at least 20 messages.
  for (int s = 1; s <= 20; ++s) Add(s);
  auto other = sql::OpenInfoDb(tmp_.path());
  ASSERT_TRUE(other.has_value());
  std::atomic<bool> done{false};
  // Needs no lock: only the reader writes it, and the test reads it after join.
  std::string failure;
  std::thread reader([&] {
    while (!done) {
      auto v = numUidCache::LoadNumUidView(*other);
      if (!v) {
        failure = v.error().Text();
        return;
      }
      // No message is deleted here: the view must be exactly 1..n.
      bool whole = v->uids.size() >= 20;
      for (size_t i = 0; whole && i < v->uids.size(); ++i) whole = v->uids[i] == i + 1;
      if (!whole) {
        failure = fmt::format("view {}", fmt::join(v->uids, ","));
        return;
      }
    }
  });
  // Each Add changes the pair, so each check has a rebuild to do while the reader is loading.
  for (int s = 21; s <= 120; ++s) {
    Add(s);
    ASSERT_TRUE(numUidCache::CheckNumUidMap(db_).has_value());
  }
  // Must come before join, since the reader's loop ends only on this flag or a failure.
  done = true;
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(View().uids.size(), 120u);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::uids
