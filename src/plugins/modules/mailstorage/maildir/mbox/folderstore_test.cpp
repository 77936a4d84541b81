#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

TEST(MaildirFolder, AddMsgNamesFlagsTimesAndCaches) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  auto date = Clock::from_time_t(1700000000) + std::chrono::nanoseconds(123456789);
  std::string mid = e.Add(*inbox, Msg("hello"), {"\\Seen", "\\Answered", "Project", "\\Recent", "\\Seen"}, date);
  ASSERT_FALSE(mid.empty());
  EXPECT_TRUE(std::regex_match(mid, std::regex(R"(1700000000\.123456789-[0-9a-f]{32})"))) << mid;
  auto names = CurNames(e.inboxDir);
  ASSERT_EQ(names.size(), 1u);
  // Letters in the order of the flag list; \Recent never stored; the
  // first keyword takes A.
  EXPECT_EQ(names[0], mid + ":2,SRA");
  struct stat st {};
  ASSERT_EQ(::stat((e.inboxDir + "/cur/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_empty(e.inboxDir + "/tmp"));

  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  auto all = inbox->AllMessages(e.ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  auto info = (*all)[0];
  EXPECT_EQ(info->Uid, 1u);
  EXPECT_EQ(info->Num, 1u);
  EXPECT_EQ(info->Size, int64_t(Msg("hello").size()));
  EXPECT_EQ(*inbox->GetUsage(e.ctx), int64_t(Msg("hello").size()));
  auto t = inbox->GetMsgTime(e.ctx, info);
  ASSERT_TRUE(t);
  EXPECT_EQ(Clock::to_time_t(*t), 1700000000);
  // The texts were cached when the message was stored: they come back even
  // after the file is gone.
  ASSERT_EQ(SqlCount(e.inboxDir, "select count(*) from structure"), 1);
  ASSERT_EQ(SqlCount(e.inboxDir, "select count(*) from envelope"), 1);
  auto env = inbox->GetMsgEnvelopeFields(e.ctx, info);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_NE(env->find("\"hello\""), std::string::npos) << *env;
  auto bs = inbox->GetMsgBodystructure(e.ctx, info);
  ASSERT_TRUE(bs);
  EXPECT_NE(bs->Body, bs->Bodystructure);
  auto rd = inbox->ReadMessage(e.ctx, info);
  ASSERT_TRUE(rd);
  EXPECT_EQ(*rd, Msg("hello"));
  auto rw = inbox->GetMsgReaderWriter(e.ctx, *info);
  ASSERT_TRUE(rw);
  EXPECT_EQ((*rw)->GetFlags(), (std::vector<std::string>{"\\Seen", "\\Answered", "Project"}));
  EXPECT_TRUE((*rw)->Close());

  ImapMsgInfo noPath = *info;
  noPath.Params.clear();
  noPath.Uid = 99;
  auto np = inbox->GetMsgEnvelopeFields(e.ctx, std::make_shared<ImapMsgInfo>(noPath));
  ASSERT_FALSE(np);
  EXPECT_EQ(np.error().Text(), "empty message path");
}

TEST(MaildirFolder, FailedAddMsgLeavesNoRowAndTempFileForDestroy) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  auto rw = inbox->GetReaderWriterForNewMessage(e.ctx);
  ASSERT_TRUE(rw);
  ASSERT_TRUE((*rw)->Write(Msg("lost")));
  // cur/ replaced by a plain file: the move into it fails.
  fs::remove_all(e.inboxDir + "/cur");
  std::ofstream(e.inboxDir + "/cur") << "";
  auto mid = inbox->AddMsg(e.ctx, *rw, Clock::now());
  ASSERT_FALSE(mid);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), 0);
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from structure"), 0);
  EXPECT_TRUE(fs::exists((*rw)->Name()));
  EXPECT_TRUE((*rw)->Destroy());
  EXPECT_FALSE(fs::exists((*rw)->Name()));
}

// A keyed store repeated from a newly opened folder, as the queue does after
// a crash: at most one complete copy per key.
TEST(MaildirFolder, AddMsgOnceStoresOneCopyPerKey) {
  using Step = std::function<void(Env&, MaildirFolder&)>;
  struct Case {
    const char* name;
    const char* firstKey;  // nullptr: no earlier store
    Step between;
    const char* key;
    bool stored;        // by the repeated store
    std::size_t files;  // in cur/ afterwards, as many info rows
  };
  const Step none = [](Env&, MaildirFolder&) {};
  const Case cases[] = {
      {"key absent", nullptr, none, "k1", true, 1},
      {"copy complete", "k1", none, "k1", false, 1},
      {"file renamed by a flag change", "k1", [](Env& e, MaildirFolder& f) { e.Store(f, "1", "+", "\\Seen"); },
       "k1", false, 1},
      {"row without file (stopped before the rename)", "k1",
       [](Env& e, MaildirFolder&) {
         for (const auto& n : CurNames(e.inboxDir)) fs::remove(e.inboxDir + "/cur/" + n);
       },
       "k1", true, 1},
      {"expunged since", "k1",
       [](Env& e, MaildirFolder& f) {
         e.Store(f, "1", "+", "\\Deleted");
         EXPECT_TRUE(f.ExpungeReturnNums(e.ctx));
       },
       "k1", false, 0},
      {"other key", "k1", none, "k2", true, 2},
      {"no key stores every time", "", none, "", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    std::string firstMid;
    if (c.firstKey) {
      auto inbox = e.Inbox();
      ASSERT_TRUE(inbox);
      auto first = AddOnce(e.ctx, *inbox, c.firstKey, Msg("first"));
      ASSERT_TRUE(first.Stored);
      firstMid = first.Mid;
      c.between(e, *inbox);
      ASSERT_TRUE(inbox->Close(e.ctx));
    }
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    // Also when it answers the earlier copy, whose attempt may have stopped
    // between its rename and its sync of cur/, the store syncs cur/.
    CurSyncs& w = curSyncs;
    {
      std::lock_guard lk(w.mu);
      w.held = w.failing = false;
    }
    w.entered = 0;
    w.watched = true;
    auto again = AddOnce(e.ctx, *inbox, c.key, Msg("second"));
    w.watched = false;
    EXPECT_GE(w.entered.load(), 1) << "syncs of cur/";
    EXPECT_EQ(again.Stored, c.stored);
    if (c.stored)
      EXPECT_NE(again.Mid, firstMid);
    else
      EXPECT_EQ(again.Mid, firstMid);
    auto names = CurNames(e.inboxDir);
    EXPECT_EQ(names.size(), c.files);
    EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from info"), int64_t(c.files));
    // A copy stored anew replaces the unfinished one, row and key.
    if (c.stored && c.files == 1 && names.size() == 1) {
      EXPECT_TRUE(names[0].starts_with(again.Mid)) << names[0];
      EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from delivery_key"), 1);
    }
    if (std::string(c.key).empty()) {
      EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from delivery_key"), 0);
    }
    ASSERT_TRUE(inbox->Close(e.ctx));
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
