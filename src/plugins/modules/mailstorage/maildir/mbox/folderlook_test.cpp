#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// A folder object's connection outlives its Close for the next open of the
// same folder. What happened to the folder in between decides what that
// open finds: the messages added by others meanwhile, or nothing of a
// folder removed or renamed and made again under the name.
TEST(MaildirFolder, ReopenedFolderSeesWhatHappenedSinceItsClose) {
  struct Case {
    const char* name;
    std::function<void(Env&, const std::shared_ptr<MaildirFolder>& inbox)> between;
    std::size_t want;  // messages the reopened "Work" lists
    bool anew;         // a new database (higher UIDVALIDITY)
  };
  const Case cases[] = {
      {"nothing", [](Env&, const std::shared_ptr<MaildirFolder>&) {}, 2, false},
      {"another object adds one", [](Env& e, const std::shared_ptr<MaildirFolder>& inbox) {
         auto other = e.Sub(inbox, "Work");
         e.Add(*other, Msg("three"));
         ASSERT_TRUE(other->Close(e.ctx));
       }, 3, false},
      {"another object expunges one", [](Env& e, const std::shared_ptr<MaildirFolder>& inbox) {
         auto other = e.Sub(inbox, "Work");
         e.Store(*other, "1", "+FLAGS", "(\\Deleted)");
         EXPECT_EQ(*other->ExpungeReturnNums(e.ctx), std::vector<uint64_t>{1});
         ASSERT_TRUE(other->Close(e.ctx));
       }, 1, false},
      {"removed and made again", [](Env& e, const std::shared_ptr<MaildirFolder>& inbox) {
         ASSERT_TRUE(inbox->RemoveFolder(e.ctx, "Work"));
         ASSERT_TRUE(inbox->AddFolder(e.ctx, "Work"));
       }, 0, true},
      {"renamed and made again", [](Env& e, const std::shared_ptr<MaildirFolder>& inbox) {
         ASSERT_TRUE(inbox->RenameFolder(e.ctx, "Work", "Old"));
         ASSERT_TRUE(inbox->AddFolder(e.ctx, "Work"));
       }, 0, true},
      {"database files removed by another program", [](Env& e, const std::shared_ptr<MaildirFolder>&) {
         for (const char* f : {"orvo_info.sqlite3", "orvo_info.sqlite3-wal", "orvo_info.sqlite3-shm"})
           fs::remove(e.inboxDir + "/.Work/" + f);
       }, 2, true},  // the files in cur/ get rows again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    ASSERT_TRUE(inbox->AddFolder(e.ctx, "Work"));
    uint64_t validity = 0;
    {
      auto work = e.Sub(inbox, "Work");
      ASSERT_TRUE(work);
      e.Add(*work, Msg("one"));
      e.Add(*work, Msg("two"));
      validity = *work->GetUidValidity(e.ctx);
      ASSERT_TRUE(work->Close(e.ctx));
    }
    c.between(e, inbox);
    auto work = e.Sub(inbox, "Work");
    ASSERT_TRUE(work);
    EXPECT_EQ(work->AllMessages(e.ctx)->size(), c.want);
    EXPECT_EQ(*work->GetCurrentMsgCount(e.ctx), c.want);
    if (c.anew) {
      EXPECT_GT(*work->GetUidValidity(e.ctx), validity);
    } else {
      EXPECT_EQ(*work->GetUidValidity(e.ctx), validity);
    }
    ASSERT_TRUE(work->Close(e.ctx));
    if (std::string(c.name).starts_with("renamed")) {
      auto old = e.Sub(inbox, "Old");
      ASSERT_TRUE(old);
      EXPECT_EQ(old->AllMessages(e.ctx)->size(), 2u);
      EXPECT_EQ(*old->GetUidValidity(e.ctx), validity);
      ASSERT_TRUE(old->Close(e.ctx));
    }
  }
}

// This object's own commits that add or remove no row (the recent mark a
// SELECT takes, the texts a FETCH stores) leave its snapshot's database
// stamp confirmed: the next look counts no rows, unless another connection
// committed meanwhile.
TEST(MaildirFolder, OwnCommitsBesideTheRowsKeepTheStampConfirmed) {
  Env e;
  { ASSERT_TRUE(e.Inbox()); }
  for (int i = 0; i < 50; ++i)
    std::ofstream(e.inboxDir + fmt::format("/cur/{}.M{}P1.host:2,", 1700000000 + i, i)) << "Subject: x\r\n\r\nbody\r\n";
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(inbox->GetMboxInfo(e.ctx, false));  // takes the recent mark
  const uint64_t reads = DbStampReads();
  ASSERT_EQ(*inbox->GetUidNext(e.ctx), uint64_t(51));
  EXPECT_EQ(DbStampReads(), reads) << "after the recent mark";
  auto all = *inbox->AllMessages(e.ctx);
  ASSERT_EQ(all.size(), size_t(50));
  ASSERT_TRUE(inbox->GetMsgEnvelopeFields(e.ctx, all[7]));  // stored at once
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from envelope"), 1);
  ASSERT_EQ(*inbox->GetUidNext(e.ctx), uint64_t(51));
  EXPECT_EQ(DbStampReads(), reads) << "after the texts";
  // Another connection's commit is seen: the stamp is read again.
  {
    auto other = e.Inbox();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->GetMsgEnvelopeFields(e.ctx, (*other->AllMessages(e.ctx))[8]));
  }
  const uint64_t before = DbStampReads();
  ASSERT_EQ(*inbox->GetUidNext(e.ctx), uint64_t(51));
  EXPECT_GT(DbStampReads(), before);
}

// The figures of SELECT come from one moment while deliveries go on: with
// UIDs 1..n and no removal, EXISTS is always UIDNEXT - 1.
TEST(MaildirFolder, SelectFiguresAgreeDuringDeliveries) {
  Env e;
  auto reader = e.Inbox();
  auto writer = e.Inbox();
  ASSERT_TRUE(reader && writer);
  std::atomic<bool> done{false};
  std::thread deliveries([&] {
    for (int i = 0; i < 300; ++i) e.Add(*writer, Msg(fmt::format("m{}", i)));
    done = true;
  });
  int mixed = 0, looks = 0;
  while (!done) {
    auto info = reader->GetMboxInfo(e.ctx, false);
    ASSERT_TRUE(info) << info.error().Text();
    ++looks;
    if (info->Exists + 1 != info->Uidnext) ++mixed;
  }
  deliveries.join();
  EXPECT_EQ(mixed, 0) << "of " << looks;
  auto last = reader->GetMboxInfo(e.ctx, false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Exists, 300u);
  EXPECT_EQ(last->Uidnext, 301u);
}

// A message file removed by hand: the next rescan drops its row, for new
// objects at once and for an object that knew it as an expunge.
TEST(MaildirFolder, FileRemovedByHandIsExpungedAtTheNextRescan) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  ASSERT_EQ(*a->GetCurrentMsgCount(e.ctx), 3u);
  std::string second;
  for (const auto& n : CurNames(e.inboxDir)) {
    std::ifstream in(e.inboxDir + "/cur/" + n);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("Subject: m1") != std::string::npos) second = n;
  }
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(fs::remove(e.inboxDir + "/cur/" + second));

  auto fresh = e.Inbox();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->GetCurrentMsgCount(e.ctx), 2u);
  EXPECT_EQ(e.Uids(*fresh, "1:*"), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), 2);
  // The object that knew it: a hole until told, then numbers close up.
  EXPECT_EQ(e.Uids(*a, "2"), (std::vector<uint64_t>{}));
  ASSERT_TRUE(a->CheckRecent(e.ctx, false));
  EXPECT_EQ(e.Uids(*a, "2"), (std::vector<uint64_t>{3}));
  EXPECT_EQ(*a->GetCurrentMsgCount(e.ctx), 2u);
  // The other files and their rows stay.
  EXPECT_EQ(CurNames(e.inboxDir).size(), 2u);
  ASSERT_TRUE(fresh->Close(e.ctx));
  ASSERT_TRUE(a->Close(e.ctx));
}

TEST(MaildirFolder, KeptFolderStateSeesEveryChange) {
  struct Case {
    const char* name;
    std::function<void(Env&, MaildirFolder& other, const std::vector<std::string>& mids)> change;
    std::vector<uint64_t> uids;    // UID 1:* after A's refresh
    std::vector<uint64_t> unseen;  // UID SEARCH UNSEEN
  };
  const std::vector<Case> cases = {
      {"STORE by another object", [](Env& e, MaildirFolder& b, auto&) { e.Store(b, "2", "+", "\\Seen", false, true); },
       {1, 2, 3}, {1, 3}},
      {"rename by another program", [](Env& e, MaildirFolder&, auto& mids) { e.SetLetters(e.inboxDir, mids[0], "S"); },
       {1, 2, 3}, {2, 3}},
      {"expunge by another object",
       [](Env& e, MaildirFolder& b, auto&) {
         e.Store(b, "3", "+", "\\Deleted", false, true);
         ASSERT_TRUE(b.ExpungeReturnNums(e.ctx));
       },
       {1, 2}, {1, 2}},
      // Only the database changes: the file left without a row gets a new UID.
      {"row removed by another program",
       [](Env& e, MaildirFolder&, auto&) { SqlExec(e.inboxDir, "delete from info where uid = 2"); }, {1, 3, 4},
       {1, 3, 4}},
      {"delivery by another object", [](Env& e, MaildirFolder& b, auto&) { e.Add(b, Msg("four"), {"\\Seen"}); },
       {1, 2, 3, 4}, {1, 2, 3}},
      {"file put into new/ by another program",
       [](Env& e, MaildirFolder&, auto&) {
         std::ofstream(e.inboxDir + "/new/1700000009.M1P1.host:2,") << Msg("dropped");
       },
       {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto a = e.Inbox();
    ASSERT_TRUE(a);
    std::vector<std::string> mids;
    for (int i = 0; i < 3; ++i) mids.push_back(e.Add(*a, Msg(fmt::format("m{}", i))));
    Settle(e.inboxDir);
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    ASSERT_EQ(Search(e, *a, "UNSEEN", true), (std::vector<uint64_t>{1, 2, 3}));
    auto b = e.Inbox();
    ASSERT_TRUE(b);
    c.change(e, *b, mids);
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    EXPECT_EQ(e.Uids(*a, "1:*", true), c.uids);
    EXPECT_EQ(Search(e, *a, "UNSEEN", true), c.unseen);
    EXPECT_EQ(*a->GetUnseenCount(e.ctx), c.unseen.size());
    uint64_t firstUnseen = c.unseen.empty() ? 0 : *a->GetFirstUnseenNum(e.ctx);
    EXPECT_EQ(firstUnseen, c.unseen.empty() ? 0 : uint64_t(std::find(c.uids.begin(), c.uids.end(), c.unseen[0]) -
                                                          c.uids.begin() + 1));
    // A second settled read answers the same.
    Settle(e.inboxDir);
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    EXPECT_EQ(e.Uids(*a, "1:*", true), c.uids);
    EXPECT_EQ(Search(e, *a, "UNSEEN", true), c.unseen);
    EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from num_uid_map"), int64_t(c.uids.size()));
  }
}

// A folder object opened on the connection that a closed one left, over
// directories whose times say nothing changed, still sees what changed in
// the database since that close.
TEST(MaildirFolder, ReopenedSettledFolderSeesTheDatabaseChangedSinceItsClose) {
  struct Case {
    const char* name;
    std::function<void(Env&)> change;
    std::vector<uint64_t> uids;  // UID 1:* of the new object
  };
  const std::vector<Case> cases = {
      {"nothing", [](Env&) {}, {1, 2, 3}},
      // The file left without a row gets a new UID.
      {"row removed by another program", [](Env& e) { SqlExec(e.inboxDir, "delete from info where uid = 2"); },
       {1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    {
      auto a = e.Inbox();
      ASSERT_TRUE(a);
      for (int i = 0; i < 3; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
      Settle(e.inboxDir);
      ASSERT_TRUE(a->RefreshNumbers(e.ctx));
      ASSERT_EQ(e.Uids(*a, "1:*", true), (std::vector<uint64_t>{1, 2, 3}));
      ASSERT_TRUE(a->Close(e.ctx));
    }
    c.change(e);
    auto b = e.Inbox();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->RefreshNumbers(e.ctx));
    EXPECT_EQ(e.Uids(*b, "1:*", true), c.uids);
    EXPECT_EQ(*b->GetUidNext(e.ctx), c.uids.back() + 1);
    EXPECT_EQ(*b->GetCurrentMsgCount(e.ctx), c.uids.size());
    ASSERT_TRUE(b->Close(e.ctx));
  }
}

// Many rounds of renames, expunges and deliveries by another object: the
// kept object's rescans, which reuse what the scan before found, answer as
// a fresh object does.
TEST(MaildirFolder, RescansAfterManyChangesAgreeWithAFreshObject) {
  Env e;
  auto a = e.Inbox();
  auto b = e.Inbox();
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 300; ++i) e.Add(*b, Msg(fmt::format("m{}", i)), i % 3 ? std::vector<std::string>{} : std::vector<std::string>{"\\Seen"});
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  std::mt19937 rnd(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(b->RefreshNumbers(e.ctx));
    const uint64_t n = *b->GetCurrentMsgCount(e.ctx);
    for (int k = 0; k < 1 + round % 7; ++k)
      e.Store(*b, std::to_string(1 + rnd() % n), rnd() % 2 ? "+" : "-", rnd() % 3 ? "\\Seen" : "\\Seen \\Flagged", false, true);
    if (round % 5 == 4) {
      e.Store(*b, std::to_string(1 + rnd() % n), "+", "\\Deleted", false, true);
      ASSERT_TRUE(b->ExpungeReturnNums(e.ctx));
    }
    if (round % 6 == 5) e.Add(*b, Msg(fmt::format("late{}", round)));
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    auto fresh = e.Inbox();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->RefreshNumbers(e.ctx));
    EXPECT_EQ(e.Uids(*a, "1:*", true), e.Uids(*fresh, "1:*", true));
    EXPECT_EQ(Search(e, *a, "UNSEEN", true), Search(e, *fresh, "UNSEEN", true));
    EXPECT_EQ(Search(e, *a, "FLAGGED", true), Search(e, *fresh, "FLAGGED", true));
    EXPECT_EQ(*a->GetFirstUnseenNum(e.ctx), *fresh->GetFirstUnseenNum(e.ctx));
  }
}

// The count of messages the side database keeps beside its rows agrees with
// the rows through stores, expunges, rows dropped for files removed by hand,
// and a database made before the count was kept.
TEST(MaildirFolder, KeptMessageCountFollowsTheRows) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  auto counts = [&] {
    return std::pair{SqlCount(e.inboxDir, "select n from info_count"),
                     SqlCount(e.inboxDir, "select count(*) from info")};
  };
  for (int i = 0; i < 5; ++i) e.Add(*inbox, Msg(fmt::format("m{}", i)));
  EXPECT_EQ(counts(), std::pair(int64_t(5), int64_t(5)));
  e.Store(*inbox, "1:2", "+", "\\Deleted");
  ASSERT_TRUE(inbox->ExpungeReturnNums(e.ctx));
  EXPECT_EQ(counts(), std::pair(int64_t(3), int64_t(3)));
  // Removed by hand: the rescans drop its row.
  auto names = CurNames(e.inboxDir);
  ASSERT_EQ(names.size(), 3u);
  fs::remove(e.inboxDir + "/cur/" + names[0]);
  for (int i = 0; i < 4; ++i) {
    auto fresh = e.Inbox();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->GetMboxInfo(e.ctx, false));
  }
  EXPECT_EQ(counts(), std::pair(int64_t(2), int64_t(2)));
  ASSERT_TRUE(inbox->Close(e.ctx));
  inbox.reset();
  // A database of the version before: no count table, no triggers.
  SqlExec(e.inboxDir,
          "drop trigger info_count_add; drop trigger info_count_del; drop table info_count; PRAGMA user_version = 5");
  tools::DropKeptSideDbs(e.inboxDir);
  auto again = e.Inbox();
  ASSERT_TRUE(again);
  auto info = again->GetMboxInfo(e.ctx, false);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Exists, 2u);
  EXPECT_EQ(counts(), std::pair(int64_t(2), int64_t(2)));
  e.Add(*again, Msg("after the upgrade"));
  EXPECT_EQ(counts(), std::pair(int64_t(3), int64_t(3)));
  EXPECT_EQ(*again->GetCurrentMsgCount(e.ctx), 3u);
  ASSERT_TRUE(again->Close(e.ctx));
  again.reset();

  // A first look of many files counts its rows once; the trigger is back.
  constexpr int kFiles = 1200;
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(e.inboxDir + fmt::format("/cur/{}.M{}P1.host:2,", 1700000000 + i, i)) << "Subject: x\r\n\r\nbody\r\n";
  auto many = e.Inbox();
  ASSERT_TRUE(many);
  auto manyInfo = many->GetMboxInfo(e.ctx, false);
  ASSERT_TRUE(manyInfo) << manyInfo.error().Text();
  EXPECT_EQ(manyInfo->Exists, uint64_t(kFiles + 3));
  EXPECT_EQ(counts(), std::pair(int64_t(kFiles + 3), int64_t(kFiles + 3)));
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from sqlite_master where name = 'info_count_add'"), 1);
  e.Add(*many, Msg("after the first look"));
  EXPECT_EQ(counts(), std::pair(int64_t(kFiles + 4), int64_t(kFiles + 4)));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
