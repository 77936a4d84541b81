#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// Deliveries into one folder at once, each through a folder object of its
// own (as the queue's workers store): the stores that wait while one commits
// are committed together, one sync of the side database for the group, and
// every message gets its row, its UID and its file; a key given twice at
// once still keeps one copy, and a store whose file cannot be brought in
// fails alone.
TEST(MaildirFolder, ConcurrentStoresIntoOneFolderShareTheirCommit) {
  Env e;
  constexpr int kStores = 8;
  std::vector<std::shared_ptr<MaildirFolder>> objs;
  for (int i = 0; i < kStores + 1; ++i) objs.push_back(e.Inbox());
  for (const auto& o : objs) ASSERT_TRUE(o);
  // The store whose file is taken away between its commit and its rename.
  auto lostRw = objs[kStores]->GetReaderWriterForNewMessage(e.ctx);
  ASSERT_TRUE(lostRw);
  ASSERT_TRUE((*lostRw)->Write(Msg("lost")));
  renameWatched = (*lostRw)->Name();
  renameHook = [](const char* from, const char*) {
    ::unlink(from);
    return true;  // "renamed": the file is gone, setting its times fails
  };

  SyncWatch watch;
  SideDbSyncs& w = watch.w;
  auto release = [&] { watch.Release(); };
  std::vector<std::thread> threads;
  AtEnd end{[&] {
    release();
    JoinAll(threads);
    w.watched = false;
    renameHook = nullptr;
  }};
  std::vector<orvotypes::AddedMsg> added(kStores);
  std::atomic<int> failed{0};
  // The first store holds its commit's sync while the others line up.
  threads.emplace_back([&] { added[0] = AddOnce(e.ctx, *objs[0], "k0", Msg("m0")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 1; i < kStores; ++i) {
    // Two of them deliver the same queue item.
    const std::string key = i == kStores - 1 ? "k1" : fmt::format("k{}", i);
    threads.emplace_back([&, i, key] { added[std::size_t(i)] = AddOnce(e.ctx, *objs[std::size_t(i)], key, Msg(fmt::format("m{}", i))); });
  }
  threads.emplace_back([&] {
    auto r = objs[kStores]->AddMsgOnce(e.ctx, *lostRw, Clock::now(), "lost");
    if (!r) {
      ++failed;
      (void)(*lostRw)->Destroy();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release();
  for (auto& t : threads) t.join();
  threads.clear();
  w.watched = false;

  EXPECT_EQ(failed.load(), 1);
  // One sync for the first store, one for the stores that waited (a slow
  // thread may come a group later), one for the undo of the lost one.
  EXPECT_LE(w.others.load(), 4) << "syncs of the side database for " << kStores + 1 << " stores";
  std::set<std::string> mids;
  int stored = 0;
  for (const auto& a : added) {
    mids.insert(a.Mid);
    stored += a.Stored ? 1 : 0;
  }
  EXPECT_EQ(stored, kStores - 1);
  EXPECT_EQ(mids.size(), std::size_t(kStores - 1)) << "the twice-given key answers one copy";
  EXPECT_EQ(CurNames(e.inboxDir).size(), std::size_t(kStores - 1));
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), kStores - 1);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from delivery_key"), kStores - 1);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info where mid not in (select mid from delivery_key)"), 0);
  // A fresh object and one that saw the stores agree on the numbering.
  auto fresh = e.Inbox();
  ASSERT_TRUE(fresh);
  auto info = fresh->GetMboxInfo(e.ctx, false);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Exists, uint64_t(kStores - 1));
  EXPECT_EQ(e.Uids(*fresh, "1:*"), e.Uids(*objs[0], "1:*"));
  std::set<std::string> listed;
  auto all = fresh->AllMessages(e.ctx);
  ASSERT_TRUE(all);
  for (const auto& m : *all) listed.insert(m->Mid);
  EXPECT_EQ(listed, mids);
}

// A row that the database refuses fails the whole group's transaction: the
// group's other stores are then stored each on its own, and only the refused
// one fails (no row, no file in cur/).
TEST(MaildirFolder, RefusedRowOfAGroupFailsOnlyItsStore) {
  Env e;
  constexpr int kStores = 5;
  std::vector<std::shared_ptr<MaildirFolder>> objs;
  for (int i = 0; i < kStores; ++i) objs.push_back(e.Inbox());
  for (const auto& o : objs) ASSERT_TRUE(o);
  const std::string refused = Msg("refused", 333);
  SqlExec(e.inboxDir, fmt::format("create trigger refuse before insert on info when new.size = {} "
                                  "begin select raise(abort, 'refused'); end",
                                  refused.size()));
  SyncWatch watch;
  std::vector<std::thread> threads;
  AtEnd end{[&] {
    watch.Release();
    JoinAll(threads);
  }};
  std::vector<orvotypes::AddedMsg> added(kStores);
  std::atomic<int> failed{0};
  // The first store holds its commit's sync while the others line up as
  // one group, the refused one among them.
  threads.emplace_back([&] { added[0] = AddOnce(e.ctx, *objs[0], "k0", Msg("m0")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 1; i < kStores; ++i)
    threads.emplace_back([&, i] {
      if (i != 2) {
        added[std::size_t(i)] = AddOnce(e.ctx, *objs[std::size_t(i)], fmt::format("k{}", i), Msg(fmt::format("m{}", i)));
        return;
      }
      auto rw = objs[2]->GetReaderWriterForNewMessage(e.ctx);
      ASSERT_TRUE(rw);
      ASSERT_TRUE((*rw)->Write(refused));
      auto r = objs[2]->AddMsgOnce(e.ctx, *rw, Clock::now(), "k2");
      if (!r && commerr::UnTrace(r.error()).Text().find("refused") != std::string::npos) ++failed;
      (void)(*rw)->Destroy();
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  watch.Release();
  for (auto& t : threads) t.join();
  threads.clear();

  EXPECT_EQ(failed.load(), 1);
  int stored = 0;
  for (int i = 0; i < kStores; ++i) stored += i != 2 && added[std::size_t(i)].Stored && !added[std::size_t(i)].Mid.empty();
  EXPECT_EQ(stored, kStores - 1);
  EXPECT_EQ(CurNames(e.inboxDir).size(), std::size_t(kStores - 1));
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), kStores - 1);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from delivery_key where key = 'k2'"), 0);
  auto fresh = e.Inbox();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(e.Uids(*fresh, "1:*").size(), std::size_t(kStores - 1));
}

// The message file's sync runs beside the commit of its row; the file comes
// into cur/ only once the sync has ended well, and a failed sync fails the
// store and takes its row back.
TEST(MaildirFolder, FileSyncRunsBesideTheRowCommitAndGatesTheRename) {
  for (const bool syncOk : {true, false}) {
    SCOPED_TRACE(syncOk ? "sync succeeds" : "sync fails");
    Env e;
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    auto rw = inbox->GetReaderWriterForNewMessage(e.ctx);
    ASSERT_TRUE(rw);
    ASSERT_TRUE((*rw)->Write(Msg("held")));
    auto held = std::make_shared<HeldSyncFile>(*rw);
    Result<std::string> mid = commerr::Fail("not run");
    std::thread store([&] { mid = inbox->AddMsg(e.ctx, held, Clock::now()); });
    struct Join {
      HeldSyncFile& f;
      std::thread& t;
      ~Join() {
        f.End(false);
        if (t.joinable()) t.join();
      }
    } join{*held, store};
    ASSERT_TRUE(held->WaitEntered());
    // The row is committed while the file's sync still runs; the file waits.
    int64_t rows = 0;
    for (int i = 0; i < 500 && rows == 0; ++i) {
      rows = SqlCount(e.inboxDir, "select count(*) from info");
      if (rows == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rows, 1);
    EXPECT_TRUE(CurNames(e.inboxDir).empty());
    held->End(syncOk);
    store.join();
    EXPECT_EQ(mid.has_value(), syncOk);
    EXPECT_EQ(CurNames(e.inboxDir).size(), syncOk ? 1u : 0u);
    EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), syncOk ? 1 : 0);
    if (!syncOk) (void)(*rw)->Destroy();
    e.Add(*inbox, Msg("after"));
    auto fresh = e.Inbox();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(e.Uids(*fresh, "1:*").size(), syncOk ? 2u : 1u);
  }
}

// The sync of cur/ after a store's rename runs outside the folder's store
// group: the next store commits its row and brings its file in meanwhile,
// and no store returns before a sync of cur/ that began after its rename
// has ended. A failed sync fails the store and takes its row and file back.
TEST(MaildirFolder, NextStoreCommitsWhileCurIsSynced) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the sync fails" : "the sync succeeds");
    Env e;
    auto a = e.Inbox();
    auto b = e.Inbox();
    ASSERT_TRUE(a && b);
    CurSyncs& w = curSyncs;
    {
      std::lock_guard lk(w.mu);
      w.held = true;
      w.failing = failing;
    }
    w.entered = 0;
    w.watched = true;
    auto release = [&] {
      {
        std::lock_guard lk(w.mu);
        w.held = false;
      }
      w.cv.notify_all();
    };
    std::atomic<int> returned{0};
    std::vector<Result<std::string>> mids(2, commerr::Fail("not run"));
    auto store = [&](MaildirFolder& f, int i) {
      auto rw = f.GetReaderWriterForNewMessage(e.ctx);
      if (!rw || !(*rw)->Write(Msg(fmt::format("m{}", i)))) return;
      mids[std::size_t(i)] = f.AddMsg(e.ctx, *rw, Clock::now());
      if (!mids[std::size_t(i)]) (void)(*rw)->Destroy();
      ++returned;
    };
    std::vector<std::thread> threads;
    AtEnd end{[&] {
      release();
      JoinAll(threads);
      w.watched = false;
      std::lock_guard lk(w.mu);
      w.failing = false;
    }};
    threads.emplace_back(store, std::ref(*a), 0);
    for (int i = 0; i < 500 && w.entered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(w.entered.load(), 1);
    threads.emplace_back(store, std::ref(*b), 1);
    // The second store's row and file come in while the first sync is held.
    int64_t rows = 0;
    for (int i = 0; i < 500 && (rows < 2 || CurNames(e.inboxDir).size() < 2); ++i) {
      rows = SqlCount(e.inboxDir, "select count(*) from info");
      if (rows < 2 || CurNames(e.inboxDir).size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(CurNames(e.inboxDir).size(), 2u);
    EXPECT_EQ(returned.load(), 0);
    release();
    for (auto& t : threads) t.join();
    threads.clear();
    w.watched = false;
    EXPECT_EQ(returned.load(), 2);
    for (const auto& m : mids) EXPECT_EQ(m.has_value(), !failing);
    EXPECT_EQ(CurNames(e.inboxDir).size(), failing ? 0u : 2u);
    EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), failing ? 0 : 2);
    auto fresh = e.Inbox();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(e.Uids(*fresh, "1:*").size(), failing ? 0u : 2u);
  }
}

// A COPY of several messages stores them in the target as one group: one
// commit of the target's database and one sync of its cur/ for all of them,
// and the COPY returns only after that sync. When the sync fails, none of
// the copies stays (no row, no file in cur/ or tmp/).
TEST(MaildirFolder, CopyOfSeveralMessagesIsOneGroup) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the sync of cur/ fails" : "the sync of cur/ succeeds");
    Env e;
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    constexpr int kCopies = 5;
    for (int i = 0; i < kCopies; ++i) {
      std::vector<std::string> flags;
      if (i % 2) flags.push_back("\\Seen");
      e.Add(*inbox, Msg(fmt::format("c{}", i)), flags);
    }
    ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
    auto archive = e.Sub(inbox, "Sent");
    ASSERT_TRUE(archive);
    const std::string dir = archive->Path();
    ASSERT_EQ(archive->GetCurrentMsgCount(e.ctx).value(), 0u);
    CurSyncs& w = curSyncs;
    {
      std::lock_guard lk(w.mu);
      w.held = false;
      w.failing = failing;
    }
    w.entered = 0;
    AtEnd end{[&] {
      w.watched = false;
      std::lock_guard lk(w.mu);
      w.failing = false;
    }};
    Status st;
    {
      SyncWatch watch;
      watch.Release();  // counted, not held
      w.watched = true;
      st = inbox->CopyTo(e.ctx, "1:*", 0, 0, 0, archive, false);
      w.watched = false;
      EXPECT_EQ(watch.w.mine.load(), failing ? 2 : 1) << "commits of the target's database (and the undo)";
    }
    EXPECT_EQ(w.entered.load(), 1) << "syncs of cur/";
    EXPECT_EQ(bool(st), !failing);
    EXPECT_EQ(SqlCount(dir, "select count(*) from info"), failing ? 0 : kCopies);
    EXPECT_EQ(CurNames(dir).size(), failing ? 0u : std::size_t(kCopies));
    EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
    auto fresh = e.Sub(inbox, "Sent");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(e.Uids(*fresh, "1:*").size(), failing ? 0u : std::size_t(kCopies));
    EXPECT_EQ(CurNames(e.inboxDir).size(), std::size_t(kCopies)) << "the sources stay";
    if (failing) continue;
    // Each copy's texts were stored with its row, and read as its source's.
    EXPECT_EQ(SqlCount(dir, "select count(*) from envelope"), kCopies);
    EXPECT_EQ(SqlCount(dir, "select count(*) from structure"), kCopies);
    const char* items = "(FLAGS ENVELOPE BODYSTRUCTURE)";
    EXPECT_EQ(Fetch(e, *fresh, "1:*", items), Fetch(e, *inbox, "1:*", items));
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
