#include "plugins/modules/mailstorage/maildir/flags/flags.h"

#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::flags {
namespace {

class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = sql::OpenInfoDb(tmp_.path());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
  }
  orvo::testing::TempDir tmp_;
  sqlite::Db db_;
};

TEST_F(FlagsTest, SystemFlagsAndNamesInByteOrder) {
  for (const auto& [sign, name] : kDefaultFlags) EXPECT_EQ(FlagSign(db_, name).value(), sign);
  EXPECT_EQ(FlagSign(db_, "\\SEEN").value(), 'S');
  ASSERT_TRUE(FlagSign(db_, "Project").has_value());
  EXPECT_EQ(FlagNames(db_).value(), (std::vector<std::string>{"$Forwarded", "Project", "\\Answered", "\\Deleted",
                                                               "\\Draft", "\\Flagged", "\\Seen"}));
}

TEST_F(FlagsTest, LettersAllocatedInPoolOrderUntilExhausted) {
  // D, F, P, R, S and T are taken by the system flags.
  const std::string want = "ABCEGHIJKLMNOQUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  ASSERT_EQ(want.size(), 56u);
  for (size_t i = 0; i < want.size(); ++i) {
    auto s = FlagSign(db_, "kw" + std::to_string(i));
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().Text();
    EXPECT_EQ(*s, want[i]) << i;
  }
  auto next = GetNextSign(db_);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(commerr::Is(next.error(), ErrNoMoreSigns()));
  EXPECT_EQ(next.error().Text().find("no more signs for new flag") != std::string::npos, true);
  auto over = FlagSign(db_, "one-too-many");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(commerr::Is(over.error(), ErrNoMoreSigns()));
  // Known names still resolve; the refused one left no row.
  EXPECT_EQ(FlagSign(db_, "KW0").value(), 'A');
  EXPECT_EQ(FlagSignsNames(db_).value().size(), 62u);
  EXPECT_FALSE(FindFlagSign(db_, "one-too-many").value().has_value());
}

TEST_F(FlagsTest, NameKeepsFirstSpellingAndLookupAllocatesNothing) {
  EXPECT_EQ(FindFlagSign(db_, "Project").value(), std::nullopt);
  EXPECT_EQ(FlagSignsNames(db_).value().size(), 6u);
  EXPECT_EQ(FlagSign(db_, "Project").value(), 'A');
  for (const char* spelling : {"project", "PROJECT", "Project"}) {
    EXPECT_EQ(FlagSign(db_, spelling).value(), 'A') << spelling;
    EXPECT_EQ(FindFlagSign(db_, spelling).value(), std::optional<char>('A')) << spelling;
  }
  EXPECT_EQ(FlagSignsNames(db_).value().at('A'), "Project");
  // Only ASCII letters fold: a name differing elsewhere is a new flag.
  EXPECT_EQ(FlagSign(db_, "Prøject").value(), 'B');
  EXPECT_EQ(FlagSign(db_, "PRØJECT").value(), 'C');
}

TEST_F(FlagsTest, AllocationAcrossConnectionsNeverSharesALetter) {
  auto other = sql::OpenInfoDb(tmp_.path());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(FlagSign(db_, "One").value(), 'A');
  EXPECT_EQ(FlagSign(*other, "Two").value(), 'B');
  EXPECT_EQ(FlagSign(*other, "one").value(), 'A');
  EXPECT_EQ(FlagSign(db_, "TWO").value(), 'B');
}

// A STORE or APPEND names flags the folder mostly knows: their letters are
// read beside another connection's write transaction, and only a new name
// waits for its end.
TEST_F(FlagsTest, KnownNamesAnsweredWhileAnotherConnectionWrites) {
  ASSERT_EQ(FlagSign(db_, "Project").value(), 'A');
  auto other = sql::OpenInfoDb(tmp_.path());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  sqlite3_busy_timeout(db_.handle(), 50);
  for (const char* name : {"\\Seen", "\\deleted", "PROJECT"}) {
    auto sign = FlagSign(db_, name);
    EXPECT_TRUE(sign.has_value()) << name << ": " << sign.error().Text();
  }
  EXPECT_FALSE(FlagSign(db_, "Fresh").has_value());
  ASSERT_TRUE(other->Exec("COMMIT"));
  EXPECT_EQ(FlagSign(db_, "Fresh").value(), 'B');
}

TEST(FileLetters, SortingAndLookups) {
  EXPECT_EQ(SortedLetters("SFa1B"), "1BFSa");
  EXPECT_EQ(SortedLetters(""), "");
  EXPECT_TRUE(MsgHasFlagSign("m:2,ST", 'T'));
  EXPECT_FALSE(MsgHasFlagSign("m:2,S", 'T'));
  EXPECT_FALSE(MsgHasFlagSign("mT", 'T'));  // no ":" : no flags
  EXPECT_FALSE(MsgHasFlagSign("m:2T", 'T'));  // no "," after ":" : no flags
  std::map<char, std::string> signs{{'S', "\\Seen"}, {'F', "\\Flagged"}, {'A', "Project"}};
  // Letter order kept; letters without a row are not reported.
  EXPECT_EQ(NamesOfLetters(signs, "SxAF"), (std::vector<std::string>{"\\Seen", "Project", "\\Flagged"}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::flags
