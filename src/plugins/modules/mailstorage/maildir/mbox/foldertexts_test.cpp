#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// Texts computed by FETCH are stored at the object's close in one batch;
// another object then reads them without the files.
TEST(MaildirFolder, FetchedTextsStoredInBatchWithoutGoneMessages) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  constexpr int kN = 300;  // more than one batch
  for (int i = 0; i < kN; ++i)
    std::ofstream(fmt::format("{}/cur/{}.M{}P1.host:2,", e.inboxDir, 1700000000 + i, i)) << Msg(fmt::format("s{}", i));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  ASSERT_EQ(SqlCount(e.inboxDir, "select count(*) from envelope"), 0);
  auto first = Fetch(e, *a, "1:*", "(ENVELOPE BODYSTRUCTURE)");
  ASSERT_EQ(first.size(), size_t(kN));
  EXPECT_NE(first[7].find("\"s7\""), std::string::npos) << first[7];
  // Another session expunges the last message before A stores its texts.
  auto b = e.Inbox();
  e.Store(*b, fmt::format("{}", kN), "+", "\\Deleted", false, true);
  ASSERT_EQ(*b->ExpungeReturnNums(e.ctx), (std::vector<uint64_t>{uint64_t(kN)}));
  ASSERT_TRUE(a->Close(e.ctx));
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from envelope"), kN - 1);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from structure"), kN - 1);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from envelope where info_id not in (select uid from info)"), 0);

  // The files no longer carry those texts: the stored ones are answered.
  for (const auto& n : CurNames(e.inboxDir)) std::ofstream(e.inboxDir + "/cur/" + n) << "X: y\r\n\r\n";
  ASSERT_TRUE(b->RefreshNumbers(e.ctx));
  auto again = Fetch(e, *b, "1:*", "(ENVELOPE BODYSTRUCTURE)");
  first.pop_back();
  EXPECT_EQ(again, first);
}

// Header fields fetched once are stored and answered from the store by
// later FETCHes (the file unread); a message whose file is gone is still
// skipped, one renamed by a flag change still answered.
TEST(MaildirFolder, FetchedHeadersStoredAndGoneFilesSkipped) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) e.Add(*a, Msg(fmt::format("s{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  const std::string q = "(BODY.PEEK[HEADER.FIELDS (Subject)])";
  auto first = Fetch(e, *a, "1:*", q);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[1].find("Subject: s1"), std::string::npos) << first[1];
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from header"), 3);

  // The stored header is what is answered: the files now say otherwise.
  // File names are random: the third message's file is found by its text.
  std::string third;
  for (const auto& n : CurNames(e.inboxDir)) {
    std::ifstream in(e.inboxDir + "/cur/" + n);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("Subject: s2") != std::string::npos) third = n;
    std::ofstream(e.inboxDir + "/cur/" + n) << "Subject: changed\r\n\r\nx\r\n";
  }
  ASSERT_FALSE(third.empty());
  auto b = e.Inbox();
  e.Store(*b, "2", "+", "\\Seen", false, true);
  ASSERT_TRUE(fs::remove(e.inboxDir + "/cur/" + third));
  auto again = Fetch(e, *a, "1:*", "(BODY.PEEK[HEADER.FIELDS (Subject)] FLAGS)");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0].find("Subject: s0"), std::string::npos) << again[0];
  EXPECT_NE(again[1].find("Subject: s1"), std::string::npos) << again[1];
  EXPECT_NE(again[1].find("\\Seen"), std::string::npos) << again[1];
  // The whole header comes from the store too; sections of parts read the file.
  auto whole = Fetch(e, *a, "1", "BODY.PEEK[HEADER]");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_NE(whole[0].find("Subject: s0"), std::string::npos) << whole[0];
  auto part = Fetch(e, *a, "1", "BODY.PEEK[1.HEADER]");
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part[0].find("Subject: s0"), std::string::npos) << part[0];
}

// A FETCH of a few messages reads the stored texts of those messages only,
// not of the messages after them; the texts each later FETCH of the same
// object answers are those of a fresh object, however the sets overlap.
TEST(MaildirFolder, FetchOfAFewMessagesReadsTheirStoredTextsOnly) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  constexpr int kN = 40;
  for (int i = 0; i < kN; ++i) e.Add(*a, Msg(fmt::format("s{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  const std::string q = "(ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (Subject)])";
  ASSERT_EQ(Fetch(e, *a, "1:*", q).size(), size_t(kN));  // stores the headers too
  ASSERT_EQ(SqlCount(e.inboxDir, "select count(*) from header"), kN);

  auto b = e.Inbox();
  ASSERT_TRUE(b);
  const uint64_t before = TextRowsRead();
  auto few = Fetch(e, *b, "5:7", q);
  ASSERT_EQ(few.size(), 3u);
  EXPECT_NE(few[1].find("Subject: s5"), std::string::npos) << few[1];
  EXPECT_EQ(TextRowsRead() - before, 9u) << "rows of the three kinds of texts read";

  for (const char* set : {"6:12", "1:*", "3", "20:22,38:*", "2:4"}) {
    SCOPED_TRACE(set);
    auto fresh = e.Inbox();
    ASSERT_TRUE(fresh);
    auto want = Fetch(e, *fresh, set, q);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Fetch(e, *b, set, q), want);
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
