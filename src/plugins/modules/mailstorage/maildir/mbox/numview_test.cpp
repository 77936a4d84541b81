#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// Two folder objects on one folder: sessions of the same user.
TEST(MaildirFolder, TwoObjectsKeepTheirOwnNumbers) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  for (int i = 0; i < 5; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  auto b = e.Inbox();
  ASSERT_TRUE(b);
  EXPECT_EQ(e.Uids(*b, "1:*"), (std::vector<uint64_t>{1, 2, 3, 4, 5}));

  // Flag renames by A while B holds records: B still reads the messages.
  auto held = *b->SetMessages(e.ctx, "1:*", false);
  e.Store(*a, "1:*", "+", "\\Seen \\Flagged", false, true);
  for (const auto& info : held) {
    auto m = b->OpenMessage(e.ctx, info);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_TRUE((*m)->Close());
    EXPECT_TRUE(b->ReadMessage(e.ctx, info));
  }
  // B's STORE on renamed files finds them too.
  auto texts = e.Store(*b, "2", "+", "\\Answered");
  EXPECT_EQ(texts, (std::vector<std::string>{"FLAGS (\\Flagged \\Answered \\Seen)"}));

  // A expunges message 2 (UID 2); B, not told yet, keeps its numbers: its
  // STORE 3 still hits UID 3, and 2 is skipped.
  e.Store(*a, "2", "+", "\\Deleted", false, true);
  EXPECT_EQ(*a->ExpungeReturnNums(e.ctx), (std::vector<uint64_t>{2}));
  EXPECT_EQ(e.Uids(*a, "2"), (std::vector<uint64_t>{3}));
  EXPECT_EQ(e.Uids(*b, "3"), (std::vector<uint64_t>{3}));
  EXPECT_EQ(e.Uids(*b, "2"), (std::vector<uint64_t>{}));
  texts = e.Store(*b, "2:3", "+", "\\Draft", true);  // 2 is gone: skipped
  EXPECT_EQ(texts, (std::vector<std::string>{"UID 3 FLAGS (\\Draft \\Flagged \\Seen)"}));
  auto all = *b->AllMessages(e.ctx);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1]->Num, 3u);  // number 2 is a hole until B is told
  // Told (NOOP): numbers close up.
  ASSERT_TRUE(b->CheckRecent(e.ctx, false));
  EXPECT_EQ(e.Uids(*b, "2"), (std::vector<uint64_t>{3}));
  EXPECT_EQ(*b->GetCurrentMsgCount(e.ctx), 4u);

  // No phantom files, no lost messages: every row has one file.
  EXPECT_EQ(CurNames(e.inboxDir).size(), 4u);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), 4);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from num_uid_map"), 4);
}

// FETCH walks its set over the object's number view (SetCursor) instead of
// listing the records first: the walk gives the records the list gives, and
// tells of the same holes, for sets of numbers and of UIDs over a view with
// a message another object expunged and a file removed by hand.
TEST(MaildirFolder, SetWalkGivesTheListedRecords) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  for (int i = 0; i < 8; ++i) e.Add(*a, Msg(fmt::format("m{}", i)), i % 2 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{});
  auto b = e.Inbox();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->RefreshNumbers(e.ctx));
  e.Store(*a, "3", "+", "\\Deleted", false, true);
  ASSERT_EQ(*a->ExpungeReturnNums(e.ctx), (std::vector<uint64_t>{3}));
  for (const auto& n : CurNames(e.inboxDir)) {
    std::ifstream in(e.inboxDir + "/cur/" + n);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("Subject: m5") != std::string::npos) {
      ASSERT_TRUE(fs::remove(e.inboxDir + "/cur/" + n));
    }
  }
  auto rec = [](const ImapMsgInfo& i) {
    return fmt::format("{}/{}/{}/{}/{}/{}", i.Uid, i.Num, i.Mid, i.Date, i.Size, i.Params.at("path"));
  };
  struct Case {
    const char* set;
    bool uid;
    size_t count;
    bool missed;
  };
  const Case cases[] = {
      {"1:*", false, 6, true}, {"*", false, 1, false},      {"2:4", false, 2, true},  {"4:2", false, 2, true},
      {"3", false, 0, true},   {"6", false, 0, true},       {"1,3,5,7", false, 3, true}, {"7:100", false, 2, false},
      {"100", false, 0, false}, {"1,2,4:5,8", false, 5, false}, {"1:*", true, 6, true}, {"3:6", true, 2, true},
      {"2,4,6,8", true, 3, true}, {"9:20", true, 0, false},  {"*", true, 1, false},   {"4:5,7", true, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.uid ? "UID" : "numbers", c.set));
    auto listed = b->SetMessages(e.ctx, c.set, c.uid);
    ASSERT_TRUE(listed) << listed.error().Text();
    const bool listMissed = b->SetMissedVanished();
    std::vector<std::string> want, got;
    for (const auto& i : *listed) want.push_back(rec(*i));
    auto walk = b->SetCursor(e.ctx, c.set, c.uid);
    ASSERT_TRUE(walk) << walk.error().Text();
    const ImapMsgInfo* first = nullptr;
    while ((*walk)->Next()) {
      const auto& info = (*walk)->Info();
      EXPECT_EQ((*walk)->Ref().uid, info->Uid);
      got.push_back(rec(*info));
      // One record, refilled message by message.
      if (!first) first = info.get();
      EXPECT_EQ(info.get(), first);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), c.count);
    EXPECT_EQ((*walk)->missed, listMissed);
    EXPECT_EQ((*walk)->missed, c.missed);
    auto it = b->GetFetchIter(e.ctx, c.set, "(UID)", c.uid);
    ASSERT_TRUE(it) << it.error().Text();
    size_t n = 0;
    while ((*it)->Next(e.ctx)) n += (*it)->Val(e.ctx).has_value();
    EXPECT_EQ((*it)->MissedSome(), c.missed);
    EXPECT_TRUE((*it)->Close(e.ctx));
    EXPECT_EQ(n, c.count);
  }

  // A FETCH that sets \Seen renames file after file through the one record:
  // each message answers its own bytes, and FLAGS (asked first) the flags
  // its file has after the rename.
  auto body = Fetch(e, *b, "1:*", "(FLAGS BODY[HEADER.FIELDS (SUBJECT)])");
  std::vector<std::string> want;
  for (int i : {0, 1, 3, 4, 6, 7})
    want.push_back(fmt::format("{} FLAGS (\\Seen) BODY[HEADER.FIELDS (SUBJECT)] {{15}}\r\nSubject: m{}\r\n\r\n", i + 1, i));
  EXPECT_EQ(body, want);
  EXPECT_EQ(Fetch(e, *b, "1", "FLAGS"), (std::vector<std::string>{"1 FLAGS (\\Seen)"}));
  for (const auto& n : CurNames(e.inboxDir)) EXPECT_EQ(Letters(n), "S") << n;
  EXPECT_EQ(CurNames(e.inboxDir).size(), 6u);
  ASSERT_TRUE(b->Close(e.ctx));
  ASSERT_TRUE(a->Close(e.ctx));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
