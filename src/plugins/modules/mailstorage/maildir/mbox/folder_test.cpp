#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

TEST(MaildirFolder, FirstOpenCreatesTreeDefaultFoldersAndReconciles) {
  Env e;
  // A file put into new/ by another program before the first open, and a
  // file whose name is no message name.
  fs::create_directories(e.inboxDir + "/new");
  fs::create_directories(e.inboxDir + "/cur");
  std::ofstream(e.inboxDir + "/new/1700000000.M1P1.host") << Msg("foreign");
  std::ofstream(e.inboxDir + "/cur/junk-name") << "x";
  std::ofstream(e.tmp.path() + "/outside") << Msg("outside");
  fs::create_symlink(e.tmp.path() + "/outside", e.inboxDir + "/cur/1700000050.1-link:2,");
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  for (const char* d : {"cur", "new", "tmp"}) EXPECT_TRUE(fs::is_directory(e.inboxDir + "/" + d)) << d;
  EXPECT_TRUE(fs::exists(e.inboxDir + "/orvo_info.sqlite3"));
  std::set<std::string> want{"&BBAEQARFBDgEMg-", "Drafts", "Junk", "Sent", "Trash"};
  for (const auto& n : want) {
    EXPECT_TRUE(fs::is_directory(e.inboxDir + "/." + n + "/cur")) << n;
    EXPECT_TRUE(fs::exists(e.inboxDir + "/." + n + "/orvo_info.sqlite3")) << n;
  }
  auto list = inbox->ListFolders(e.ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::set<std::string>(list->begin(), list->end()), want);
  auto sys = inbox->GetSystemFolders(e.ctx);
  ASSERT_TRUE(sys);
  EXPECT_EQ(std::set<std::string>(sys->begin(), sys->end()), want);
  EXPECT_EQ(inbox->GetName(e.ctx), "INBOX");
  EXPECT_FALSE(inbox->IsReadOnly(e.ctx));
  EXPECT_FALSE(inbox->IsRecovery(e.ctx));
  EXPECT_FALSE(inbox->Shared(e.ctx));

  // The foreign message got a row and a number; the junk name and the
  // symbolic link are left alone.
  EXPECT_EQ(*inbox->GetCurrentMsgCount(e.ctx), 1u);
  EXPECT_TRUE(fs::exists(e.inboxDir + "/cur/1700000000.M1P1.host"));
  EXPECT_TRUE(fs::exists(e.inboxDir + "/cur/junk-name"));
  auto all = inbox->AllMessages(e.ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->Mid, "1700000000.M1P1.host");
  EXPECT_EQ((*all)[0]->Date, 1700000000);
  // Its texts are built at the first request, also after another session
  // renamed the file (new flags) under the record held here.
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from envelope"), 0);
  e.SetLetters(e.inboxDir, "1700000000.M1P1.host", "S");
  auto env = inbox->GetMsgEnvelopeFields(e.ctx, (*all)[0]);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_NE(env->find("\"foreign\""), std::string::npos) << *env;
  EXPECT_EQ((*all)[0]->Params["path"], e.inboxDir + "/cur/1700000000.M1P1.host:2,S");
  EXPECT_TRUE(inbox->GetMsgBodystructure(e.ctx, (*all)[0]));
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from structure"), 1);

  // A file placed in cur/ while the folder has rows shows up at the next check,
  // recent (as the first, which no object took yet), although its date is
  // long before the opening.
  std::ofstream(e.inboxDir + "/cur/1700000100.5-abc:2,S") << Msg("second");
  {
    struct timespec ts[2] = {{1700000100, 0}, {1700000100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (e.inboxDir + "/cur/1700000100.5-abc:2,S").c_str(), ts, 0), 0);
  }
  EXPECT_EQ(*inbox->CheckRecent(e.ctx, false), 2u);
  EXPECT_EQ(*inbox->GetCurrentMsgCount(e.ctx), 2u);
  EXPECT_EQ(e.Uids(*inbox, "1:*"), (std::vector<uint64_t>{1, 2}));
  auto valid = inbox->GetValidUidsByCondition(e.ctx, {2, 9}, {{1, 1}});
  ASSERT_TRUE(valid);
  EXPECT_EQ(*valid, (std::set<uint64_t>{1, 2}));

  auto uv = inbox->GetUidValidity(e.ctx);
  ASSERT_TRUE(uv);
  EXPECT_NE(*uv, 0u);
  ASSERT_TRUE(inbox->Close(e.ctx));
  // Opening again keeps UIDVALIDITY and rows.
  auto again = e.Inbox();
  EXPECT_EQ(*again->GetUidValidity(e.ctx), *uv);
  EXPECT_EQ(*again->GetCurrentMsgCount(e.ctx), 2u);
  EXPECT_TRUE(again->Close(e.ctx));
  EXPECT_TRUE(again->Close(e.ctx));  // closing twice is no error
}

TEST(MaildirFolder, CopyQuotaRules) {
  struct Case {
    const char* name;
    int64_t quota, usage, trashQuota;
    bool toTrash;
    bool ok;
  };
  const Case cases[] = {
      {"no quota", 0, 1000000, 0, false, true},
      {"below quota", 100, 99, 0, false, true},
      {"at quota", 100, 100, 50, false, false},
      {"at quota into trash", 100, 100, 50, true, true},
      {"trash allowance used up", 100, 150, 50, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    e.Add(*inbox, Msg("q"));
    ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
    auto dst = e.Sub(inbox, c.toTrash ? "Trash" : "Sent");
    ASSERT_TRUE(dst);
    auto st = inbox->CopyTo(e.ctx, "1", c.quota, c.usage, c.trashQuota, dst, false);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(commerr::Is(st.error(), orvoerrors::ErrImapUserQuotaExceeded()));
    }
    EXPECT_EQ(*dst->GetCurrentMsgCount(e.ctx), c.ok ? 1u : 0u);
  }
}

TEST(MaildirFolder, CopyKeepsDateAndFlagsAndIsAllOrNothing) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  auto date = Clock::from_time_t(1600000000) + std::chrono::nanoseconds(42);
  e.Add(*inbox, Msg("c", 2048), {}, date);
  e.Add(*inbox, Msg("a", 1023 - Msg("a", 0).size()), {"\\Seen", "Project"}, date);
  e.Add(*inbox, Msg("b", 1023 - Msg("b", 0).size()), {}, date);
  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  auto sent = e.Sub(inbox, "Sent");
  ASSERT_TRUE(sent);

  // Two messages of 1023 bytes add nothing to the running usage: both fit.
  ASSERT_TRUE(inbox->CopyTo(e.ctx, "2:3", 10, 9, 0, sent, false));
  auto names = CurNames(e.inboxDir + "/.Sent");
  ASSERT_EQ(names.size(), 2u);
  std::set<std::string> letters;
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(1600000000\.0-[0-9a-f]{32}:2,.*)"))) << n;
    struct stat st {};
    ASSERT_EQ(::stat((e.inboxDir + "/.Sent/cur/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    letters.insert(Letters(n));
  }
  // The destination allocates its own letters for the copied names.
  EXPECT_EQ(letters, (std::set<std::string>{"", "SA"}));

  // UID 1 (2 KiB) brings the usage to the quota, so UID 2 is refused and
  // nothing at all stays in the destination.
  auto junk = e.Sub(inbox, "Junk");
  auto st = inbox->CopyTo(e.ctx, "1:2", 11, 9, 0, junk, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(commerr::Is(st.error(), orvoerrors::ErrImapUserQuotaExceeded()));
  EXPECT_EQ(*junk->GetCurrentMsgCount(e.ctx), 0u);
  EXPECT_TRUE(CurNames(e.inboxDir + "/.Junk").empty());
  EXPECT_TRUE(fs::is_empty(e.inboxDir + "/.Junk/tmp"));

  // A failure part-way (the third source cannot be read) also leaves nothing.
  auto drafts = e.Sub(inbox, "Drafts");
  auto all = *inbox->AllMessages(e.ctx);
  ASSERT_EQ(all.size(), 3u);
  std::string thirdPath = all[2]->Params["path"];
  fs::remove(thirdPath);
  fs::create_directory(thirdPath);
  st = inbox->CopyTo(e.ctx, "1:*", 0, 0, 0, drafts, false);
  EXPECT_FALSE(st);
  EXPECT_EQ(*drafts->GetCurrentMsgCount(e.ctx), 0u);
  EXPECT_TRUE(CurNames(e.inboxDir + "/.Drafts").empty());
  EXPECT_TRUE(fs::is_empty(e.inboxDir + "/.Drafts/tmp"));
}

// A copy into another folder of the mailbox is a second link to the
// message's file (no bytes written): it keeps its own name and letters, and
// outlives the source's expunge with the same bytes.
TEST(MaildirFolder, CopySharesTheFileAndOutlivesTheSource) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  const std::string body = Msg("shared", 3000);
  e.Add(*inbox, body, {"\\Deleted"});
  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  auto sent = e.Sub(inbox, "Sent");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(inbox->CopyTo(e.ctx, "1", 0, 0, 0, sent, false));
  auto src = CurNames(e.inboxDir);
  auto copy = CurNames(e.inboxDir + "/.Sent");
  ASSERT_EQ(src.size(), 1u);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_NE(src[0], copy[0]);
  struct stat a {}, b {};
  ASSERT_EQ(::stat((e.inboxDir + "/cur/" + src[0]).c_str(), &a), 0);
  ASSERT_EQ(::stat((e.inboxDir + "/.Sent/cur/" + copy[0]).c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(b.st_nlink, 2u);
  EXPECT_TRUE(fs::is_empty(e.inboxDir + "/.Sent/tmp"));

  ASSERT_EQ(inbox->ExpungeReturnNums(e.ctx).value(), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(CurNames(e.inboxDir).empty());
  ASSERT_TRUE(sent->RefreshNumbers(e.ctx));
  auto all = *sent->AllMessages(e.ctx);
  ASSERT_EQ(all.size(), 1u);
  std::ifstream in(all[0]->Params["path"], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
}

TEST(MaildirFolder, ExpungeReturnsShiftedNumbers) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  std::vector<std::string> mids;
  for (int i = 0; i < 8; ++i) mids.push_back(e.Add(*inbox, Msg(fmt::format("m{}", i))));
  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  auto none = inbox->ExpungeReturnNums(e.ctx);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  e.Store(*inbox, "2,3,7", "+", "\\Deleted", false, true);
  auto nums = inbox->ExpungeReturnNums(e.ctx);
  ASSERT_TRUE(nums) << nums.error().Text();
  EXPECT_EQ(*nums, (std::vector<uint64_t>{2, 2, 5}));
  EXPECT_EQ(CurNames(e.inboxDir).size(), 5u);
  EXPECT_EQ(*inbox->GetCurrentMsgCount(e.ctx), 5u);
  EXPECT_EQ(e.Uids(*inbox, "1:*"), (std::vector<uint64_t>{1, 4, 5, 6, 8}));
  EXPECT_EQ(e.Uids(*inbox, "3"), (std::vector<uint64_t>{5}));
  // UIDs are not reused; UID * is the largest UID present.
  EXPECT_EQ(*inbox->GetUidNext(e.ctx), 9u);
  e.Store(*inbox, "5", "+", "\\Deleted", false, true);
  EXPECT_EQ(*inbox->ExpungeReturnNums(e.ctx), (std::vector<uint64_t>{5}));
  EXPECT_EQ(e.Uids(*inbox, "*", true), (std::vector<uint64_t>{6}));
  EXPECT_EQ(*inbox->GetUidNext(e.ctx), 9u);
  e.Add(*inbox, Msg("new"));
  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  EXPECT_EQ(e.Uids(*inbox, "*", true), (std::vector<uint64_t>{9}));
}

TEST(MaildirFolder, CountersFromFileNames) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  std::string cur = e.inboxDir + "/cur/";
  std::ofstream(cur + "1700000001.1-a:2,S") << "x";
  std::ofstream(cur + "1700000002.1-b:2,ST,extra") << "x";  // three pieces: renamed, seen
  std::ofstream(cur + "1700000003.1-c:2") << "x";           // no comma: renamed, unseen
  std::ofstream(cur + "1700000004.1-d") << "x";             // no colon: not counted
  std::ofstream(cur + "1700000005.1-e:2,T") << "x";
  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  EXPECT_EQ(*inbox->GetUnseenCount(e.ctx), 2u);
  EXPECT_EQ(*inbox->GetDeletedCount(e.ctx), 2u);
  auto names = CurNames(e.inboxDir);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "1700000002.1-b:2,ST") != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "1700000003.1-c:2,") != names.end());
  // Numbers follow UIDs, given by the repair in file-name order: c is 3.
  EXPECT_EQ(*inbox->GetFirstUnseenNum(e.ctx), 3u);
  e.Store(*inbox, "1:*", "+", "\\Seen", false, true);
  EXPECT_EQ(*inbox->GetFirstUnseenNum(e.ctx), 0u);
  EXPECT_EQ(*inbox->GetUnseenCount(e.ctx), 0u);

  auto done = WithCancel(e.ctx);
  done.second();
  EXPECT_EQ(*inbox->GetDeletedCount(done.first), 0u);
}

// A message is recent for the first folder object that takes it (SELECT,
// the update of a selected folder), whatever its internal date; a look
// (STATUS, EXAMINE) takes none. The mark lives in the folder's database;
// taking messages syncs nothing (the next synced commit carries it).
TEST(MaildirFolder, RecentTakenOnce) {
  Env e;
  auto a = e.Inbox(), b = e.Inbox(), delivery = e.Inbox();
  ASSERT_TRUE(a && b && delivery);
  auto old = Clock::from_time_t(1700000000);
  // The messages' UIDs, given in the order of delivery.
  const uint64_t d1 = 1, d2 = 2, d3 = 3;
  e.Add(*delivery, Msg("d1"), {}, Clock::now() + std::chrono::seconds(30));
  e.Add(*delivery, Msg("old"), {}, old);
  auto info = [&](auto& f, bool keep) { return f->GetMboxInfo(e.ctx, keep).value_or(orvotypes::ImapMboxInfo{99}).Recent; };
  EXPECT_EQ(a->CheckRecent(e.ctx, true).value_or(99), 2u);  // STATUS
  EXPECT_EQ(info(b, true), 2u);                             // EXAMINE shows them
  EXPECT_TRUE(b->IsRecent(d1));
  {
    SyncWatch watch;
    watch.Release();                // counted, not held
    EXPECT_EQ(info(a, false), 2u);  // SELECT takes both
    EXPECT_EQ(watch.w.mine.load(), 0) << "syncs of the folder's database";
  }
  EXPECT_TRUE(a->IsRecent(d1));
  EXPECT_TRUE(a->IsRecent(d2));
  EXPECT_EQ(info(b, true), 0u);
  EXPECT_FALSE(b->IsRecent(d1));
  e.Add(*delivery, Msg("d3"), {}, old);
  EXPECT_EQ(info(b, false), 1u);  // told first
  EXPECT_TRUE(b->IsRecent(d3));
  EXPECT_EQ(info(a, false), 2u);  // keeps its own, gets none of the new
  EXPECT_FALSE(a->IsRecent(d3));
  EXPECT_EQ(a->CheckRecent(e.ctx, true).value_or(99), 2u);  // STATUS of its selected folder
  a->RestartRecent();                                       // selected again
  EXPECT_EQ(info(a, false), 0u);
  EXPECT_FALSE(a->IsRecent(d1));
  auto fresh = e.Inbox();
  EXPECT_EQ(info(fresh, false), 0u);
}

// The recent UIDs of an object with a gap another object took, asked in
// ascending, descending and mixed order, repeats and numbers beyond them.
TEST(MaildirFolder, RecentAskedInAnyOrder) {
  Env e;
  auto a = e.Inbox(), b = e.Inbox(), delivery = e.Inbox();
  ASSERT_TRUE(a && b && delivery);
  auto info = [&](auto& f) { return f->GetMboxInfo(e.ctx, false).value_or(orvotypes::ImapMboxInfo{99}).Recent; };
  for (const char* m : {"m1", "m2"}) e.Add(*delivery, Msg(m));
  EXPECT_EQ(info(a), 2u);
  e.Add(*delivery, Msg("m3"));
  EXPECT_EQ(info(b), 1u);
  for (const char* m : {"m4", "m5", "m6"}) e.Add(*delivery, Msg(m));
  EXPECT_EQ(info(a), 5u);
  const std::vector<bool> recent = {false, true, true, false, true, true, true, false};
  const std::vector<std::vector<uint64_t>> orders = {
      {1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {3, 1, 6, 2, 5, 5, 4, 0, 7, 3, 4, 1}, {2, 4, 6}, {6, 1}};
  for (const auto& order : orders)
    for (uint64_t u : order) EXPECT_EQ(a->IsRecent(u), recent[u]) << "UID " << u;
}

TEST(MaildirFolder, SubscriptionsRulesAndDailyCounters) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  auto sent = e.Sub(inbox, "Sent");
  auto notInbox = sent->GetSubscription(e.ctx);
  ASSERT_FALSE(notInbox);
  EXPECT_EQ(notInbox.error().Text().substr(0, 9), "not inbox");

  auto sub = inbox->GetSubscription(e.ctx);
  ASSERT_TRUE(sub) << sub.error().Text();
  auto names = *(*sub)->Subscribed(e.ctx);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"INBOX", "&BBAEQARFBDgEMg-", "Drafts", "Junk", "Sent", "Trash"}));
  ASSERT_TRUE((*sub)->Subscribe(e.ctx, "x"));
  ASSERT_TRUE((*sub)->Subscribe(e.ctx, "x"));
  ASSERT_TRUE((*sub)->Unsubscribe(e.ctx, "Junk"));
  names = *(*sub)->Subscribed(e.ctx);
  EXPECT_EQ(std::count(names.begin(), names.end(), "x"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Junk"), 0);
  ASSERT_TRUE((*sub)->Unsubscribe(e.ctx, "x"));
  ASSERT_TRUE((*sub)->Close(e.ctx));
  // A new subscription object subscribes the default folders again.
  auto sub2 = *inbox->GetSubscription(e.ctx);
  names = *sub2->Subscribed(e.ctx);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Junk"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "x"), 0);
  ASSERT_TRUE(sub2->Close(e.ctx));

  // Rules: created as "[]" beside .maildir, saved with tabs, read back.
  std::string rulesPath = fs::path(e.inboxDir).parent_path().string() + "/orvo_rules.json";
  auto rules = inbox->GetParsedRules(e.ctx);
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->empty());
  struct stat st {};
  ASSERT_EQ(::stat(rulesPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto r = std::make_shared<orvotypes::RuleStruct>();
  r->Name = "spam";
  r->Condition = std::make_shared<orvotypes::RuleConditionStruct>();
  r->Action = std::make_shared<orvotypes::RuleActionStruct>();
  ASSERT_TRUE(inbox->SaveRules(e.ctx, {r}));
  std::stringstream text;
  text << std::ifstream(rulesPath).rdbuf();
  EXPECT_NE(text.str().find("\n\t{"), std::string::npos) << text.str();
  rules = inbox->GetParsedRules(e.ctx);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0]->Name, "spam");
  ASSERT_EQ(::stat(rulesPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const auto& f : fs::directory_iterator(fs::path(rulesPath).parent_path()))
    EXPECT_FALSE(f.path().filename().string().ends_with(".tmp")) << f.path();

  ASSERT_TRUE(inbox->IncDailySentMsgCount(e.ctx, 2, 3));
  ASSERT_TRUE(inbox->IncDailySentMsgCount(e.ctx, 1, 0));
  EXPECT_EQ(*inbox->GetDailySentMsgCount(e.ctx, "internal_count"), 3);
  EXPECT_EQ(*inbox->GetDailySentMsgCount(e.ctx, "external_count"), 3);
  EXPECT_FALSE(inbox->GetDailySentMsgCount(e.ctx, "internal_count; drop table x"));
  ASSERT_TRUE(inbox->ResetDailySentMsgCount(e.ctx));
  EXPECT_EQ(*inbox->GetDailySentMsgCount(e.ctx, "internal_count"), 0);
  EXPECT_FALSE(sent->IncDailySentMsgCount(e.ctx, 1, 1));
  EXPECT_FALSE(sent->GetDailySentMsgCount(e.ctx, "internal_count"));
  EXPECT_FALSE(sent->ResetDailySentMsgCount(e.ctx));
}

// The subscription list is opened at its first use: a session that never
// looks at it makes no file, and a first use that subscribes finds the
// defaults subscribed before its name.
TEST(MaildirFolder, SubscriptionListOpenedAtItsFirstUse) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  const std::string file = e.inboxDir + "/orvo_subscription.sqlite3";
  {
    auto sub = inbox->GetSubscription(e.ctx);
    ASSERT_TRUE(sub) << sub.error().Text();
    ASSERT_TRUE((*sub)->Close(e.ctx));
  }
  EXPECT_FALSE(fs::exists(file));
  auto sub = *inbox->GetSubscription(e.ctx);
  ASSERT_TRUE(sub->Subscribe(e.ctx, "x"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(*sub->Subscribed(e.ctx),
            (std::vector<std::string>{"INBOX", "&BBAEQARFBDgEMg-", "Drafts", "Junk", "Sent", "Trash", "x"}));
  ASSERT_TRUE(sub->Close(e.ctx));
}

TEST(MaildirFolder, PythonMailboxReadsTheTree) {
  if (!fs::exists("/usr/bin/python3")) ORVO_SKIP_OR_FAIL("no /usr/bin/python3");
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  e.Add(*inbox, Msg("unread"));
  e.Add(*inbox, Msg("seen"), {"\\Seen", "\\Flagged"});
  auto sent = e.Sub(inbox, "Sent");
  e.Add(*sent, Msg("sent one"), {"\\Seen"});
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "a/b"));
  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  e.Store(*inbox, "1", "+", "\\Answered");
  std::string script = e.tmp.path() + "/read.py";
  std::ofstream(script) << R"(import mailbox, sys
md = mailbox.Maildir(sys.argv[1], factory=None, create=False)
for name in sorted(md.list_folders()):
    print("folder", name)
def dump(box, label):
    for key in sorted(box.keys(), key=lambda k: box[k]["Subject"]):
        m = box[key]
        print(label, m["Subject"], "".join(sorted(m.get_flags())), m.get_subdir())
dump(md, "INBOX")
dump(md.get_folder("Sent"), "Sent")
)";
  std::string out_file = e.tmp.path() + "/out.txt";
  int rc = std::system(fmt::format("/usr/bin/python3 {} {} > {} 2>&1", script, e.inboxDir, out_file).c_str());
  std::stringstream out;
  out << std::ifstream(out_file).rdbuf();
  ASSERT_EQ(rc, 0) << out.str();
  EXPECT_EQ(out.str(),
            "folder &BBAEQARFBDgEMg-\n"
            "folder Drafts\n"
            "folder Junk\n"
            "folder Sent\n"
            "folder Trash\n"
            "folder a^b\n"
            "INBOX seen FS cur\n"
            "INBOX unread R cur\n"
            "Sent sent one S cur\n");
}

TEST(MaildirFolder, FetchAndSearchThroughTheFolder) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  e.Add(*a, Msg("first"), {"\\Seen"});
  e.Add(*a, Msg("second"));
  e.Add(*a, Msg("third"), {"Project"});
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  EXPECT_EQ(Search(e, *a, "UNSEEN"), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(Search(e, *a, "KEYWORD Project", true), (std::vector<uint64_t>{3}));
  EXPECT_EQ(Search(e, *a, "KEYWORD Unknown"), (std::vector<uint64_t>{}));
  auto flagsBefore = *a->ExistingFlags(e.ctx);
  EXPECT_EQ(std::count(flagsBefore.begin(), flagsBefore.end(), "Unknown"), 0);

  EXPECT_EQ(Fetch(e, *a, "2", "FLAGS"), (std::vector<std::string>{"2 FLAGS ()"}));
  // BODY[] sends the stored bytes and sets \Seen (a rename of the file).
  auto body = Fetch(e, *a, "2", "BODY[]");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_NE(body[0].find(Msg("second")), std::string::npos) << body[0];
  EXPECT_EQ(Search(e, *a, "UNSEEN"), (std::vector<uint64_t>{3}));
  EXPECT_EQ(*a->GetUnseenCount(e.ctx), 1u);

  // Another session expunges message 1 while A's FETCH is open: it is
  // skipped, the rest is answered.
  auto b = e.Inbox();
  auto it = a->GetFetchIter(e.ctx, "1:*", "(UID BODY.PEEK[])", false);
  ASSERT_TRUE(it);
  e.Store(*b, "1", "+", "\\Deleted", false, true);
  ASSERT_EQ(*b->ExpungeReturnNums(e.ctx), (std::vector<uint64_t>{1}));
  std::vector<uint64_t> nums;
  while ((*it)->Next(e.ctx)) {
    auto v = (*it)->Val(e.ctx);
    ASSERT_TRUE(v) << v.error().Text();
    if (!v->Items.empty()) nums.push_back(v->Num);
  }
  EXPECT_TRUE((*it)->Close(e.ctx));
  EXPECT_EQ(nums, (std::vector<uint64_t>{2, 3}));

  // A, not told of the expunge yet, searches by its own numbers: the gone
  // message is skipped, "*" is A's last number, and the commands after the
  // search still use those numbers.
  EXPECT_EQ(Search(e, *a, "ALL"), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(Search(e, *a, "*"), (std::vector<uint64_t>{3}));
  EXPECT_EQ(Search(e, *a, "UID 1:*", true), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(Fetch(e, *a, "2", "UID"), (std::vector<std::string>{"2 UID 2"}));
}

// The letters a snapshot keeps beside its rows and the long sets it leaves
// in the file names answer alike: FETCH FLAGS and flag searches over
// messages with 2, 14, 15 and 40 letters, read by an object that scans anew.
TEST(MaildirFolder, LongAndShortLetterSetsReadAlike) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  for (int i = 0; i < 4; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  const std::size_t keywords[] = {1, 13, 14, 39};
  for (std::size_t m = 0; m < 4; ++m) {
    std::string list = "\\Seen";
    for (std::size_t k = 0; k < keywords[m]; ++k) list += fmt::format(" kw{}", k);
    e.Store(*a, std::to_string(m + 1), "+", list, false, true);
  }
  std::vector<std::size_t> lens;
  for (const auto& n : CurNames(e.inboxDir)) lens.push_back(Letters(n).size());
  std::sort(lens.begin(), lens.end());
  EXPECT_EQ(lens, (std::vector<std::size_t>{2, 14, 15, 40}));
  auto b = e.Inbox();
  ASSERT_TRUE(b);
  auto lines = Fetch(e, *b, "1:*", "FLAGS");
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t m = 0; m < 4; ++m) {
    SCOPED_TRACE(lines[m]);
    EXPECT_TRUE(lines[m].starts_with(fmt::format("{} FLAGS (", m + 1)));
    EXPECT_NE(lines[m].find("\\Seen"), std::string::npos);
    std::size_t n = 0;
    for (std::size_t at = lines[m].find("kw"); at != std::string::npos; at = lines[m].find("kw", at + 1)) ++n;
    EXPECT_EQ(n, keywords[m]);
  }
  EXPECT_EQ(Search(e, *b, "KEYWORD kw13"), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(Search(e, *b, "KEYWORD kw1"), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(Search(e, *b, "UNKEYWORD kw20"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(Search(e, *b, "UNSEEN"), (std::vector<uint64_t>{}));
  ASSERT_TRUE(b->Close(e.ctx));
  ASSERT_TRUE(a->Close(e.ctx));
}

// Increments from many threads and from another connection all count; a
// counter file replaced under the same name is the one counted.
TEST(MaildirFolder, DailyCountersUnderConcurrency) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(inbox->ResetDailySentMsgCount(e.ctx));
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!inbox->IncDailySentMsgCount(e.ctx, 1, 2)) ++failures;
    });
  }
  ts.emplace_back([&] {
    auto db = util::sqlite::Db::Open(e.inboxDir + "/orvo_daily_sent_msg_count.sqlite3");
    if (!db) return (void)++failures;
    (void)db->Exec("PRAGMA busy_timeout = 30000");
    for (int i = 0; i < kEach; ++i)
      if (!db->Exec("update daily_sent_msg_count set internal_count = internal_count + 1")) ++failures;
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*inbox->GetDailySentMsgCount(e.ctx, "internal_count"), (kThreads + 1) * kEach);
  EXPECT_EQ(*inbox->GetDailySentMsgCount(e.ctx, "external_count"), kThreads * kEach * 2);

  for (const char* f : {"", "-wal", "-shm"}) fs::remove(e.inboxDir + "/orvo_daily_sent_msg_count.sqlite3" + f);
  ASSERT_TRUE(inbox->IncDailySentMsgCount(e.ctx, 1, 0));
  EXPECT_EQ(*inbox->GetDailySentMsgCount(e.ctx, "internal_count"), 1);
  EXPECT_TRUE(fs::exists(e.inboxDir + "/orvo_daily_sent_msg_count.sqlite3"));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
