#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// Changes made by one object of this process are followed by the others:
// after a flag change, a stored message, an expunge or a copy into the
// folder, another object's refresh and a new object's first look answer as
// a full scan of the settled folder does, and no full scan runs until then.
TEST(MaildirFolder, ChangesOfAnotherObjectAreFollowedWithoutAFullScan) {
  struct Case {
    const char* name;
    std::function<void(Env&, MaildirFolder& b, MaildirFolder& junk)> change;
    std::vector<uint64_t> uids;    // UID 1:* after A's refresh
    std::vector<uint64_t> unseen;  // UID SEARCH UNSEEN
  };
  const std::vector<Case> cases = {
      {"STORE", [](Env& e, MaildirFolder& b, MaildirFolder&) { e.Store(b, "2", "+", "\\Seen \\Flagged", false, true); },
       {1, 2, 3, 4}, {1, 3, 4}},
      {"STORE of several messages, twice",
       [](Env& e, MaildirFolder& b, MaildirFolder&) {
         e.Store(b, "1:3", "+", "\\Seen", false, true);
         e.Store(b, "1", "-", "\\Seen", false, true);
       },
       {1, 2, 3, 4}, {1, 4}},
      {"delivery", [](Env& e, MaildirFolder& b, MaildirFolder&) { e.Add(b, Msg("five")); }, {1, 2, 3, 4, 5},
       {1, 2, 3, 4, 5}},
      {"expunge of two",
       [](Env& e, MaildirFolder& b, MaildirFolder&) {
         e.Store(b, "2,4", "+", "\\Deleted", false, true);
         auto nums = b.ExpungeReturnNums(e.ctx);
         ASSERT_TRUE(nums);
         EXPECT_EQ(*nums, (std::vector<uint64_t>{2, 3}));
       },
       {1, 3}, {1, 3}},
      {"copy into it",
       [](Env& e, MaildirFolder& b, MaildirFolder& junk) {
         std::shared_ptr<ImapFolder> dst(&b, [](ImapFolder*) {});
         ASSERT_TRUE(junk.CopyTo(e.ctx, "1", 0, 0, 0, dst, false));
       },
       {1, 2, 3, 4, 5}, {1, 2, 3, 4}},
      {"delivery after an expunge",
       [](Env& e, MaildirFolder& b, MaildirFolder&) {
         e.Store(b, "1", "+", "\\Deleted", false, true);
         ASSERT_TRUE(b.ExpungeReturnNums(e.ctx));
         e.Add(b, Msg("five"), {"\\Seen"});
       },
       {2, 3, 4, 5}, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto a = e.Inbox();
    ASSERT_TRUE(a);
    for (int i = 0; i < 4; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
    auto junk = e.Sub(a, "Junk");
    ASSERT_TRUE(junk);
    e.Add(*junk, Msg("junk"), {"\\Seen"});
    Settle(e.inboxDir);
    Settle(junk->Path());
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    ASSERT_TRUE(junk->RefreshNumbers(e.ctx));
    auto b = e.Inbox();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->RefreshNumbers(e.ctx));
    const uint64_t scans = FullScans();

    c.change(e, *b, *junk);
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    EXPECT_EQ(e.Uids(*a, "1:*", true), c.uids);
    EXPECT_EQ(Search(e, *a, "UNSEEN", true), c.unseen);
    EXPECT_EQ(*a->GetUnseenCount(e.ctx), c.unseen.size());
    auto fresh = e.Inbox();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(e.Uids(*fresh, "1:*", true), c.uids);
    EXPECT_EQ(FullScans(), scans) << "a change of this process was read again";
    EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from num_uid_map"), int64_t(c.uids.size()));
    EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from num_uid_map m join info i on i.uid = m.uid where m.num = "
                                   "(select count(*) from info j where j.uid <= i.uid)"),
              int64_t(c.uids.size()));

    // A full scan of the settled folder finds the same.
    Settle(e.inboxDir);
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    EXPECT_GT(FullScans(), scans);
    EXPECT_EQ(e.Uids(*a, "1:*", true), c.uids);
    EXPECT_EQ(Search(e, *a, "UNSEEN", true), c.unseen);
    EXPECT_EQ(*a->GetUnseenCount(e.ctx), c.unseen.size());
  }
}

// A change by another program is still seen after followed changes: at once
// when it moves the directory's time, and, when it fell into the timestamp
// tick of a followed change (the directory keeps the time that change left),
// once the folder has been quiet for the trust margin.
TEST(MaildirFolder, ChangeByAnotherProgramSeenBesideFollowedChanges) {
  for (bool sameTick : {false, true}) {
    SCOPED_TRACE(sameTick ? "same tick" : "later tick");
    Env e;
    auto a = e.Inbox();
    ASSERT_TRUE(a);
    std::vector<std::string> mids;
    for (int i = 0; i < 3; ++i) mids.push_back(e.Add(*a, Msg(fmt::format("m{}", i))));
    Settle(e.inboxDir);
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    auto b = e.Inbox();
    ASSERT_TRUE(b);
    e.Store(*b, "1", "+", "\\Flagged", false, true);  // followed
    const uint64_t scans = FullScans();
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    ASSERT_EQ(FullScans(), scans);

    struct stat before {};
    ASSERT_EQ(::stat((e.inboxDir + "/cur").c_str(), &before), 0);
    e.SetLetters(e.inboxDir, mids[1], "S");
    for (const auto& n : CurNames(e.inboxDir))
      if (n.starts_with(mids[2])) {
        ASSERT_TRUE(fs::remove(e.inboxDir + "/cur/" + n));
      }
    if (sameTick) {
      struct timespec ts[2] = {before.st_mtim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (e.inboxDir + "/cur").c_str(), ts, 0), 0);
      std::this_thread::sleep_for(std::chrono::nanoseconds(kTrustMarginNs) + std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    EXPECT_GT(FullScans(), scans);
    EXPECT_EQ(e.Uids(*a, "1:*", true), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(Search(e, *a, "UNSEEN", true), (std::vector<uint64_t>{1}));
    EXPECT_EQ(Search(e, *a, "FLAGGED", true), (std::vector<uint64_t>{1}));
  }
}

// Another session changes a message's file between this object's look at
// the folder and its EXPUNGE removing the files: the look still knows the
// message as \Seen \Deleted when its file has been renamed or removed.
// The renamed file is found under its new name and removed while it still
// carries \Deleted; kept when it no longer does.
TEST(MaildirFolder, ExpungeRemovesAFileRenamedAfterItsLook) {
  struct Case {
    const char* name;
    const char* lettersNow;  // nullptr: the file removed
    std::vector<uint64_t> expunged;
    std::vector<uint64_t> left;
  };
  const Case cases[] = {
      {"\\Seen removed", "T", {2}, {1, 3}},
      {"\\Flagged added", "FST", {2}, {1, 3}},
      {"\\Deleted removed", "S", {}, {1, 2, 3}},
      {"removed", nullptr, {}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto a = e.Inbox();
    ASSERT_TRUE(a);
    std::vector<std::string> mids;
    for (int i = 0; i < 3; ++i) mids.push_back(e.Add(*a, Msg(fmt::format("m{}", i)), {"\\Seen"}));
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    e.Store(*a, "2", "+", "\\Deleted", false, true);
    Settle(e.inboxDir);
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));  // the look: message 2 as ST

    struct stat before {};
    ASSERT_EQ(::stat((e.inboxDir + "/cur").c_str(), &before), 0);
    if (c.lettersNow) {
      e.SetLetters(e.inboxDir, mids[1], c.lettersNow);
    } else {
      for (const auto& n : CurNames(e.inboxDir)) {
        if (n.starts_with(mids[1])) { ASSERT_TRUE(fs::remove(e.inboxDir + "/cur/" + n)); }
      }
    }
    // In the same tick as the look, so that it is taken as the folder now.
    struct timespec ts[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (e.inboxDir + "/cur").c_str(), ts, 0), 0);

    auto nums = a->ExpungeReturnNums(e.ctx);
    ASSERT_TRUE(nums) << nums.error().Text();
    EXPECT_EQ(*nums, c.expunged);
    // The time the change gave cur/, for the looks after.
    ASSERT_EQ(::utimensat(AT_FDCWD, (e.inboxDir + "/cur").c_str(), nullptr, 0), 0);
    auto b = e.Inbox();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->RefreshNumbers(e.ctx));
    EXPECT_EQ(e.Uids(*b, "1:*", true), c.left);
    EXPECT_EQ(Search(e, *b, "DELETED", true), (std::vector<uint64_t>{}));
    EXPECT_EQ(CurNames(e.inboxDir).size(), c.left.size());
  }
}

// A flag change past an object's follows renames the file without the
// folder's follow lock. Another object that takes the shared snapshot as its
// base while that rename is under way, and then makes and follows a change
// of its own, must not publish its copy (without the rename) under the
// directory's time after both: the next look would take the renamed message
// as still unseen.
TEST(MaildirFolder, FollowedChangeBesideAnUnlockedRenameIsNotPublished) {
  Env e;
  auto b = e.Inbox();
  ASSERT_TRUE(b);
  std::vector<std::string> mids;
  // One message more than an object follows after a look.
  for (int i = 0; i < 17; ++i) mids.push_back(e.Add(*b, Msg(fmt::format("m{}", i))));
  Settle(e.inboxDir);
  ASSERT_TRUE(b->RefreshNumbers(e.ctx));
  auto c = e.Inbox();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->RefreshNumbers(e.ctx));
  // b's rename of message 17 (unlocked) waits while c stores a flag on
  // message 1; it lands when c renames message 1's file, after c took its
  // base.
  bool interleaved = false;
  renameWatched = mids[16];
  renameHook = [&](const char* from17, const char* to17) {
    const std::string from(from17), to(to17);
    renameWatched = mids[0];
    renameHook = [&, from, to](const char*, const char*) {
      interleaved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
      return false;
    };
    e.Store(*c, "1", "+", "\\Flagged", false, true);
    return true;
  };
  e.Store(*b, "1:17", "+", "\\Seen", false, true);
  renameHook = nullptr;
  ASSERT_TRUE(interleaved);

  for (const auto& n : CurNames(e.inboxDir)) EXPECT_NE(Letters(n).find('S'), std::string::npos) << n;
  auto d = e.Inbox();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->RefreshNumbers(e.ctx));
  EXPECT_EQ(Search(e, *d, "UNSEEN", true), (std::vector<uint64_t>{}));
  EXPECT_EQ(Search(e, *d, "FLAGGED", true), (std::vector<uint64_t>{1}));
  EXPECT_EQ(*d->GetUnseenCount(e.ctx), 0u);
}

// Objects changing one folder at once (flag changes of one message and of
// every message, deliveries, expunges) while another follows: no refresh
// of the follower loses a message that was not expunged, and at the end it
// answers as a full scan of the settled folder and a new object do.
TEST(MaildirFolder, ConcurrentChangesFollowedAgreeWithAFullScan) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  for (int i = 0; i < 60; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
  Settle(e.inboxDir);
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  std::mutex mu;
  std::set<uint64_t> expunged;  // UIDs an expunge may have removed
  std::atomic<int> running{3};
  auto writer = [&](int kind) {
    auto w = GetInbox(e.ctx, kRoot, e.inboxDir, kDomain);
    ASSERT_TRUE(w);
    std::mt19937 rnd(kind);
    for (int round = 0; round < 40; ++round) {
      ASSERT_TRUE((*w)->RefreshNumbers(e.ctx));
      auto uids = e.Uids(**w, "1:*", true);
      if (uids.empty()) break;
      const uint64_t u = uids[rnd() % uids.size()];
      if (kind == 0) {
        if (round % 10 == 5)
          e.Store(**w, "1:*", round % 20 == 5 ? "+" : "-", "\\Seen", false, true);
        else
          e.Store(**w, std::to_string(u), rnd() % 2 ? "+" : "-", rnd() % 2 ? "\\Flagged" : "\\Seen", true, true);
      } else if (kind == 1) {
        e.Add(**w, Msg(fmt::format("late{}", round)), rnd() % 2 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{});
      } else if (round % 3 == 0) {
        {
          std::lock_guard lk(mu);
          expunged.insert(u);
        }
        e.Store(**w, std::to_string(u), "+", "\\Deleted", true, true);
        ASSERT_TRUE((*w)->ExpungeReturnNums(e.ctx));
      }
    }
    ASSERT_TRUE((*w)->Close(e.ctx));
    --running;
  };
  std::vector<std::thread> ts;
  for (int k = 0; k < 3; ++k) ts.emplace_back(writer, k);
  std::vector<uint64_t> before = e.Uids(*a, "1:*", true);
  for (int round = 0; running > 0 || round < 3; ++round) {
    ASSERT_TRUE(a->RefreshNumbers(e.ctx));
    auto now = e.Uids(*a, "1:*", true);
    ASSERT_TRUE(std::is_sorted(now.begin(), now.end()));
    std::vector<uint64_t> lost;
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(lost));
    {
      std::lock_guard lk(mu);
      for (uint64_t u : lost) EXPECT_TRUE(expunged.contains(u)) << "UID " << u << " lost in round " << round;
    }
    before = std::move(now);
  }
  for (auto& t : ts) t.join();

  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  const auto uids = e.Uids(*a, "1:*", true);
  const auto unseen = Search(e, *a, "UNSEEN", true);
  const auto flagged = Search(e, *a, "FLAGGED", true);
  const uint64_t unseenCount = *a->GetUnseenCount(e.ctx);
  auto fresh = e.Inbox();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(e.Uids(*fresh, "1:*", true), uids);
  Settle(e.inboxDir);
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));  // a full scan
  EXPECT_EQ(e.Uids(*a, "1:*", true), uids);
  EXPECT_EQ(Search(e, *a, "UNSEEN", true), unseen);
  EXPECT_EQ(Search(e, *a, "FLAGGED", true), flagged);
  EXPECT_EQ(*a->GetUnseenCount(e.ctx), unseenCount);
  EXPECT_EQ(unseenCount, unseen.size());
  EXPECT_EQ(CurNames(e.inboxDir).size(), uids.size());
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from num_uid_map"), int64_t(uids.size()));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
