#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

TEST(MaildirFolder, RepairOfEmptyDatabaseInNameOrder) {
  Env e;
  {
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    e.Add(*inbox, Msg("one"), {}, Clock::from_time_t(1700000002));
    e.Add(*inbox, Msg("two"), {}, Clock::from_time_t(1700000001));
    ASSERT_TRUE(inbox->Close(e.ctx));
  }
  auto oldUv = [&] {
    auto f = e.Inbox();
    auto v = *f->GetUidValidity(e.ctx);
    EXPECT_TRUE(f->Close(e.ctx));
    return v;
  }();
  for (const char* f : {"orvo_info.sqlite3", "orvo_info.sqlite3-wal", "orvo_info.sqlite3-shm"})
    fs::remove(e.inboxDir + "/" + f);
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  EXPECT_GT(*inbox->GetUidValidity(e.ctx), oldUv);
  auto all = *inbox->AllMessages(e.ctx);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Date, 1700000001);  // UIDs follow the file names
  EXPECT_EQ(all[0]->Uid, 1u);
  EXPECT_EQ(all[1]->Date, 1700000002);
}

// Many files placed in cur/ by another program, as on a first look at a
// copied maildir: each regular file gets a row with its size, in name
// order; a directory and a foreign name get none.
TEST(MaildirFolder, FirstLookAtManyPlacedFiles) {
  Env e;
  { ASSERT_TRUE(e.Inbox()); }
  constexpr int kFiles = 9000;
  const std::string cur = e.inboxDir + "/cur/";
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(cur + fmt::format("{}.M{}P1.host:2,{}", 1700000000 + i, i, i % 2 ? "S" : "")) << std::string(i % 97, 'x');
  fs::create_directory(cur + "1700000000.M99999P1.dir:2,");
  std::ofstream(cur + "notes.txt") << "not a message";
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  auto all = *inbox->AllMessages(e.ctx);
  ASSERT_EQ(all.size(), size_t(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(all[i]->Uid, uint64_t(i + 1));
    ASSERT_EQ(all[i]->Date, 1700000000 + i);
    ASSERT_EQ(all[i]->Size, i % 97) << i;
  }
  EXPECT_EQ(*inbox->GetUnseenCount(e.ctx), uint64_t(kFiles / 2));
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), kFiles);
}

// A first look's many rows are committed without a sync of the side
// database on the command's thread: another thread checkpoints them with
// their syncs meanwhile (held here until the look is over), and a message
// stored after it waits for that checkpoint, then syncs its own commit.
TEST(MaildirFolder, FirstLookRowsSyncedBesideTheCommand) {
  Env e;
  { ASSERT_TRUE(e.Inbox()); }
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(e.inboxDir + fmt::format("/cur/{}.M{}P1.host:2,", 1700000000 + i, i)) << "Subject: x\r\n\r\nbody\r\n";
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  SyncWatch watch;
  SideDbSyncs& w = watch.w;
  auto release = [&] { watch.Release(); };
  AtEnd end{[&] {
    release();
    w.watched = false;
  }};
  auto info = inbox->GetMboxInfo(e.ctx, false);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Exists, uint64_t(kFiles));
  EXPECT_EQ(info->Uidnext, uint64_t(kFiles + 1));
  EXPECT_EQ(w.mine.load(), 0);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), kFiles);
  release();
  e.Add(*inbox, Msg("after the first look"));
  EXPECT_GE(w.others.load(), 1);  // the WAL's, with the rows in it
  EXPECT_GE(w.mine.load(), 1);
  EXPECT_EQ(*inbox->GetUidNext(e.ctx), uint64_t(kFiles + 2));
}

// A keyword new to the folder, set while a first look's rows are still
// being checkpointed, gets its letter with a synced commit: the letter is in
// the file's new name, and a letter whose name a crash took would read as
// another keyword later.
TEST(MaildirFolder, NewKeywordOfAFirstLookWindowIsSynced) {
  Env e;
  { ASSERT_TRUE(e.Inbox()); }
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(e.inboxDir + fmt::format("/cur/{}.M{}P1.host:2,", 1700000000 + i, i)) << "Subject: x\r\n\r\nbody\r\n";
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  SyncWatch watch;
  SideDbSyncs& w = watch.w;
  auto release = [&] { watch.Release(); };
  std::thread later;
  AtEnd end{[&] {
    release();
    if (later.joinable()) later.join();
    w.watched = false;
  }};
  auto info = inbox->GetMboxInfo(e.ctx, false);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(w.mine.load(), 0);
  // The checkpoint is held until well after the STORE began.
  later = std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release();
  });
  EXPECT_EQ(e.Store(*inbox, "1", "+", "$Fresh"), std::vector<std::string>{"FLAGS ($Fresh)"});
  EXPECT_GE(w.mine.load(), 1);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from flags where name = '$Fresh'"), 1);
}

// The rows a first look gives placed files (many to a statement, none read
// back, the files stat'd while the rows go in) are the database's: each
// message has the UID of its id's row, an id placed under several names gets
// one row (that of its first regular file, wherever its names fall in the
// listing), and the number map follows.
TEST(MaildirFolder, FirstLookRowsAreTheDatabaseRows) {
  struct Extra {
    std::string name;
    bool fifo = false;
  };
  struct Case {
    const char* name;
    int files;  // <1700000000 + i>.M<i>P1.host:2,
    std::vector<Extra> extra;  // placed beside them
    int extraIds;  // ids of extra that none of the files has
  };
  // The first file's id without the letters, and after it in name order
  // (before the name with letters) as many names of longer ids as a run of
  // stats has files, and more.
  std::vector<Extra> apart = {{"1700000000.M0P1.host"}};
  for (int k = 0; k < 300; ++k) apart.push_back({fmt::format("1700000000.M0P1.host.{}:2,", k)});
  const std::vector<Case> cases = {
      {"one file", 1, {}, 0},
      {"whole statements and a tail", 1100, {}, 0},
      {"an id placed twice", 300, {{"1700000000.M0P1.host:2,S"}}, 0},
      {"an id placed twice across two runs of stats", 5000, {{"1700000255.M255P1.host:2,S"}}, 0},
      {"names of one id far apart in name order", 5000, apart, 300},
      {"an id's first name no regular file", 300, {{"1800000000.M1P1.host:2,", true}, {"1800000000.M1P1.host:2,S"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    {
      auto a = e.Inbox();
      ASSERT_TRUE(a);
      e.Add(*a, Msg("kept"));
      ASSERT_TRUE(a->Close(e.ctx));
    }
    const std::string cur = e.inboxDir + "/cur/";
    for (int i = 0; i < c.files; ++i)
      std::ofstream(cur + fmt::format("{}.M{}P1.host:2,", 1700000000 + i, i)) << std::string(i % 13, 'x');
    for (const auto& x : c.extra) {
      if (x.fifo)
        ASSERT_EQ(::mkfifo((cur + x.name).c_str(), 0600), 0);
      else
        std::ofstream(cur + x.name) << "another copy";
    }
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    auto all = *inbox->AllMessages(e.ctx);
    ASSERT_EQ(all.size(), size_t(c.files + 1 + c.extraIds));
    std::map<std::string, uint64_t> rows;  // mid -> uid, as stored
    {
      auto db = util::sqlite::Db::Open(e.inboxDir + "/orvo_info.sqlite3");
      ASSERT_TRUE(db);
      auto st = db->Prepare("select mid, uid from info");
      ASSERT_TRUE(st);
      while (*st->Step()) rows[st->Text(0)] = uint64_t(st->Int(1));
    }
    ASSERT_EQ(rows.size(), all.size());
    std::set<std::string> placedAgain;  // ids of extra
    for (const auto& x : c.extra) placedAgain.insert(x.name.substr(0, x.name.find(':')));
    for (const auto& m : all) {
      ASSERT_EQ(rows[m->Mid], m->Uid) << m->Mid;
      const std::string file = fs::path(m->Params["path"]).filename().string();
      ASSERT_TRUE(file == m->Mid || file.starts_with(m->Mid + ":")) << m->Params["path"];
      if (!placedAgain.contains(m->Mid)) { ASSERT_EQ(m->Size, fs::file_size(m->Params["path"])) << m->Params["path"]; }
    }
    EXPECT_EQ(*inbox->GetUidNext(e.ctx), uint64_t(c.files + c.extraIds) + 2);
    EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from num_uid_map m where m.num = "
                                   "(select count(*) from info i where i.uid <= m.uid)"),
              int64_t(all.size()));
  }
}

// A first look numbers the placed files in the order of their ids (whatever
// their letters), however long the beginning the ids share and wherever
// after it they differ.
TEST(MaildirFolder, FirstLookNumbersPlacedFilesInIdOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> names;  // in the order of the UIDs they get
  };
  const std::vector<Case> cases = {
      {"ids apart only after eight bytes past the shared beginning",
       {"1700000000.M10P1.a:2,S", "1700000000.M10P1.b:2,", "1700000000.M10P1.c", "1700000000.M10P1.d:2,T",
        "1700000000.M10P1.e:2,", "1700000000.M10P1.f:2,", "1700000001.M2P1.x:2,"}},
      {"ids shorter than eight bytes past it", {"1700000000.1:2,", "1700000000.10:2,T", "1700000000.2"}},
      {"an id that begins another", {"1700000000.M1P1.h:2,S", "1700000000.M1P1.h2:2,", "1700000000.M1P1.h3"}},
      {"seconds of different lengths", {"1000000000.M1P1.h:2,", "1700000000.M1P1.h:2,", "999999999.M1P1.h:2,"}},
      {"one id shared by all but the last byte",
       {"1700000000.M1P1.host1:2,", "1700000000.M1P1.host2:2,", "1700000000.M1P1.host3:2,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    { ASSERT_TRUE(e.Inbox()); }
    for (auto it = c.names.rbegin(); it != c.names.rend(); ++it)
      std::ofstream(e.inboxDir + "/cur/" + *it) << "Subject: " << *it << "\r\n\r\nbody\r\n";
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    auto all = *inbox->AllMessages(e.ctx);
    std::vector<std::string> got, want;
    for (const auto& m : all) got.push_back(m->Mid);
    for (const auto& n : c.names) want.push_back(n.substr(0, n.find(':')));
    EXPECT_EQ(got, want);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->Uid, i + 1);
  }
}

// A folder object reads its messages at its first use; whichever counter
// comes first already counts a file another program placed before.
TEST(MaildirFolder, FirstCounterOfAnObjectSeesPlacedFiles) {
  struct Case {
    const char* name;
    std::function<uint64_t(Env&, MaildirFolder&)> read;
    uint64_t want;
  };
  const std::string placed = Msg("placed");
  const std::vector<Case> cases = {
      {"UIDNEXT", [](Env& e, MaildirFolder& f) { return *f.GetUidNext(e.ctx); }, 3},
      {"SIZE", [](Env& e, MaildirFolder& f) { return uint64_t(*f.GetUsage(e.ctx)); },
       uint64_t(Msg("kept").size() + placed.size())},
      {"UNSEEN", [](Env& e, MaildirFolder& f) { return *f.GetUnseenCount(e.ctx); }, 2},
      {"MESSAGES", [](Env& e, MaildirFolder& f) { return *f.GetCurrentMsgCount(e.ctx); }, 2},
      {"first unseen", [](Env& e, MaildirFolder& f) { return *f.GetFirstUnseenNum(e.ctx); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    {
      auto a = e.Inbox();
      ASSERT_TRUE(a);
      e.Add(*a, Msg("kept"));
    }
    std::ofstream(e.inboxDir + "/cur/1700000009.M1P1.host:2,") << placed;
    auto f = e.Inbox();
    ASSERT_TRUE(f);
    EXPECT_EQ(c.read(e, *f), c.want);
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
