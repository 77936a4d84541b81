#include "plugins/modules/mailstorage/maildir/mbox/folder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/maildir/flags/flags.h"
#include "plugins/modules/mailstorage/maildir/mbox/rules.h"
#include "plugins/modules/mailstorage/maildir/mbox/snapshot.h"
#include "plugins/modules/mailstorage/maildir/mbox/store.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/memsettings/env.h"
#include "util/sqlite/sqlite.h"

namespace {

// Run in place of the next rename (renameat2, as the folder objects rename
// their files) of a file whose old path holds renameWatched, then dropped;
// the rename is then made unless it answers true (it made it itself).
std::string renameWatched;
std::function<bool(const char* from, const char* to)> renameHook;

// The syncs of the folders' side databases (fdatasync and fsync of a file
// whose path holds "orvo_info.sqlite3"), counted while watched: those of
// the watching thread apart from the others, which wait while held.
struct SideDbSyncs {
  std::atomic<bool> watched{false};
  std::thread::id watcher;
  std::atomic<int> mine{0}, others{0};
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
} sideDbSyncs;

void CountSideDbSync(int fd) {
  SideDbSyncs& w = sideDbSyncs;
  if (!w.watched.load()) return;
  char path[4096];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), path, sizeof(path) - 1);
  if (n <= 0 || std::string_view(path, std::size_t(n)).find("orvo_info.sqlite3") == std::string_view::npos) return;
  if (std::this_thread::get_id() == w.watcher) {
    ++w.mine;
    return;
  }
  std::unique_lock lk(w.mu);
  w.cv.wait(lk, [&] { return !w.held; });
  ++w.others;
}

// The syncs of cur/ directories while watched: each is counted, waits while
// held, and fails with EIO when failing is set.
struct CurSyncs {
  std::atomic<bool> watched{false};
  std::atomic<int> entered{0};
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, failing = false;
} curSyncs;

// 0, or -1 with errno set when a watched sync of cur/ is to fail.
int HoldCurSync(int fd) {
  CurSyncs& w = curSyncs;
  if (!w.watched.load()) return 0;
  char path[4096];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), path, sizeof(path) - 1);
  if (n <= 0 || !std::string_view(path, std::size_t(n)).ends_with("/cur")) return 0;
  ++w.entered;
  std::unique_lock lk(w.mu);
  w.cv.wait(lk, [&] { return !w.held; });
  if (!w.failing) return 0;
  errno = EIO;
  return -1;
}

// Counts the side databases' syncs from here on, this thread's apart; those
// of other threads wait until Release. Stops counting at the end of its scope.
struct SyncWatch {
  SideDbSyncs& w = sideDbSyncs;
  SyncWatch() {
    w.watcher = std::this_thread::get_id();
    w.mine = 0;
    w.others = 0;
    w.held = true;
    w.watched = true;
  }
  void Release() {
    {
      std::lock_guard lk(w.mu);
      w.held = false;
    }
    w.cv.notify_all();
  }
  ~SyncWatch() {
    Release();
    w.watched = false;
  }
  SyncWatch(const SyncWatch&) = delete;
  SyncWatch& operator=(const SyncWatch&) = delete;
};

}  // namespace

extern "C" int fdatasync(int fd) noexcept {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
  CountSideDbSync(fd);
  return real(fd);
}

extern "C" int fsync(int fd) noexcept {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  CountSideDbSync(fd);
  if (HoldCurSync(fd) != 0) return -1;
  return real(fd);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  if (renameHook && std::string_view(from).find(renameWatched) != std::string_view::npos) {
    auto hook = std::exchange(renameHook, nullptr);
    if (hook(from, to)) return 0;
  }
  return real(fromDir, from, toDir, to, flags);
}

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using orvotypes::ImapFolder;
using orvotypes::ImapMsgInfo;
using Clock = std::chrono::system_clock;

constexpr const char* kRoot = "plugins|2|maildirStorage";
constexpr const char* kDomain = "example.org";

std::string Msg(const std::string& subject, size_t bodyLen = 20) {
  std::string body(bodyLen, 'x');
  return fmt::format("From: a@example.org\r\nTo: b@example.org\r\nSubject: {}\r\n\r\n{}\r\n", subject, body);
}

std::vector<std::string> CurNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir + "/cur")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Letters(const std::string& name) {
  auto p = name.find(":2,");
  return p == std::string::npos ? "?" : name.substr(p + 3);
}

// Runs fn when the scope ends, also after a failed ASSERT.
struct AtEnd {
  std::function<void()> fn;
  ~AtEnd() { fn(); }
};

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

struct Env {
  testing::TempDir tmp;
  testing::memsettings::SettingsEnv s;
  Context& ctx = s.ctx;
  std::string inboxDir = tmp.path() + "/example.org/user/.maildir";

  Env() {
    Set("Archive", "Архив");
    Set("Drafts", "Drafts");
    Set("Junk", "Junk");
    Set("Sent", "Sent");
    Set("Trash", "Trash");
  }
  void Set(const std::string& key, const std::string& v) {
    ASSERT_TRUE(s.db->SetString(ctx, fmt::format("{}|{}|{}", kRoot, kDomain, key), v));
  }
  std::shared_ptr<MaildirFolder> Inbox() {
    auto f = GetInbox(ctx, kRoot, inboxDir, kDomain);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : nullptr;
  }
  std::shared_ptr<MaildirFolder> Sub(const std::shared_ptr<MaildirFolder>& inbox, const std::string& name) {
    auto f = inbox->GetFolder(ctx, name);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? std::dynamic_pointer_cast<MaildirFolder>(*f) : nullptr;
  }
  // Stores a message as the mailbox engine's Deliver does.
  std::string Add(ImapFolder& f, const std::string& bytes, std::vector<std::string> flagNames = {},
                  Clock::time_point date = Clock::now()) {
    auto rw = f.GetReaderWriterForNewMessage(ctx);
    EXPECT_TRUE(rw);
    if (!rw) return "";
    EXPECT_TRUE((*rw)->Write(bytes));
    (*rw)->SetFlags(std::move(flagNames));
    auto mid = f.AddMsg(ctx, *rw, date);
    EXPECT_TRUE(mid) << mid.error().Text();
    if (!mid) {
      (void)(*rw)->Destroy();
      return "";
    }
    EXPECT_TRUE((*rw)->Close());
    return *mid;
  }
  // Sets a message's letters directly on disk.
  void SetLetters(const std::string& dir, const std::string& mid, const std::string& letters) {
    for (const auto& n : CurNames(dir)) {
      if (n.starts_with(mid)) fs::rename(dir + "/cur/" + n, dir + "/cur/" + mid + ":2," + letters);
    }
  }
  std::vector<std::string> Store(MaildirFolder& f, const std::string& set, const std::string& op,
                                 const std::string& flagsText, bool uid = false, bool silent = false) {
    auto it = f.GetStoreIter(ctx, set, op, flagsText, uid, silent);
    EXPECT_TRUE(it) << it.error().Text();
    std::vector<std::string> out;
    if (!it) return out;
    while ((*it)->Next(ctx)) {
      auto v = (*it)->Val(ctx);
      EXPECT_TRUE(v) << v.error().Text();
      if (v) out.push_back(v->Items);
    }
    EXPECT_TRUE((*it)->Close(ctx));
    return out;
  }
  std::vector<uint64_t> Uids(MaildirFolder& f, const std::string& set, bool uid = false) {
    auto m = f.SetMessages(ctx, set, uid);
    EXPECT_TRUE(m) << m.error().Text();
    std::vector<uint64_t> out;
    if (m)
      for (const auto& i : *m) out.push_back(i->Uid);
    return out;
  }
};

int64_t SqlCount(const std::string& dir, const std::string& sql) {
  auto db = util::sqlite::Db::Open(dir + "/orvo_info.sqlite3");
  EXPECT_TRUE(db);
  auto st = db->Prepare(sql);
  EXPECT_TRUE(st);
  EXPECT_TRUE(*st->Step());
  return st->Int(0);
}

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

// Stores a message under key as the mailbox engine's Deliver does.
orvotypes::AddedMsg AddOnce(const Context& ctx, ImapFolder& f, const std::string& key, const std::string& bytes) {
  auto rw = f.GetReaderWriterForNewMessage(ctx);
  EXPECT_TRUE(rw);
  if (!rw) return {};
  EXPECT_TRUE((*rw)->Write(bytes));
  auto added = f.AddMsgOnce(ctx, *rw, Clock::now(), key);
  EXPECT_TRUE(added) << added.error().Text();
  if (!added) return {};
  // What is not stored is left to the caller.
  EXPECT_EQ(fs::exists((*rw)->Name()), !added->Stored);
  EXPECT_TRUE(added->Stored ? (*rw)->Close() : (*rw)->Destroy());
  return *added;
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

TEST(MaildirFolder, StoreRenamesWithSortedLettersAndTexts) {
  struct Case {
    const char* name;
    const char* letters;  // before
    const char* op;
    const char* flags;
    bool uid;
    bool silent;
    const char* wantLetters;
    const char* wantText;
  };
  const Case cases[] = {
      {"replace", "T", "", "\\Seen \\Flagged", false, false, "FS", "FLAGS (\\Flagged \\Seen)"},
      {"replace same in other case", "S", "FLAGS", "\\seen", false, false, "S", ""},
      {"add existing", "S", "+", "\\SEEN", false, false, "S", ""},
      {"add sorts letters", "S", "+FLAGS", "(\\Draft \\Answered)", false, false, "DRS",
       "FLAGS (\\Draft \\Answered \\Seen)"},
      {"remove all", "FS", "-", "\\Seen \\Flagged", false, false, "", "FLAGS ()"},
      {"remove unknown keyword", "S", "-", "Nothing", false, false, "S", ""},
      {"uid store", "", "+", "\\Deleted", true, false, "T", "UID 1 FLAGS (\\Deleted)"},
      {"silent still renames", "", "+FLAGS.SILENT", "\\Flagged", false, false, "F", ""},
      {"silent flag", "", "+", "\\Flagged", false, true, "F", ""},
      {"unknown operation", "S", "*", "\\Flagged", false, false, "S", ""},
      {"letter without row dropped", "Sz", "+", "\\Flagged", false, false, "FS", "FLAGS (\\Flagged \\Seen)"},
      {"recent is not stored", "", "+", "\\Recent", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    std::string mid = e.Add(*inbox, Msg("s"));
    e.SetLetters(e.inboxDir, mid, c.letters);
    ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
    auto texts = e.Store(*inbox, "1", c.op, c.flags, c.uid, c.silent);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], c.wantText);
    auto names = CurNames(e.inboxDir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(Letters(names[0]), c.wantLetters);
  }
}

TEST(MaildirFolder, KeywordLettersInOrderAndNoLetterLeft) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  std::string mid = e.Add(*inbox, Msg("k"));
  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  auto texts = e.Store(*inbox, "1", "+", "Project k2 k3 k4");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(Letters(CurNames(e.inboxDir)[0]), "ABCE");
  // A keyword is reported as first stored, whatever case the client used.
  texts = e.Store(*inbox, "1", "", "PROJECT");
  EXPECT_EQ(texts, (std::vector<std::string>{"FLAGS (Project)"}));
  auto known = inbox->FlagLetter(e.ctx, "project");
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, std::optional<char>('A'));
  auto unknown = inbox->FlagLetter(e.ctx, "never-used");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  // Fill the pool (56 keywords in all), then ask for one more.
  std::string many;
  for (int i = 4; i < 56; ++i) many += fmt::format(" kw{}", i);
  texts = e.Store(*inbox, "1", "+", many);
  ASSERT_EQ(texts.size(), 1u);
  auto flagsNow = inbox->ExistingFlags(e.ctx);
  ASSERT_TRUE(flagsNow);
  EXPECT_EQ(flagsNow->size(), 62u);
  std::string before = CurNames(e.inboxDir)[0];
  auto it = inbox->GetStoreIter(e.ctx, "1", "+", "\\Seen one-too-many", false, false);
  ASSERT_FALSE(it);
  EXPECT_TRUE(commerr::Is(it.error(), flags::ErrNoMoreSigns()));
  EXPECT_EQ(CurNames(e.inboxDir)[0], before);  // nothing changed, not even \Seen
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
// (STATUS, EXAMINE) takes none. The mark lives in the folder's database.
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
  EXPECT_EQ(info(a, false), 2u);  // SELECT takes both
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

TEST(MaildirFolder, FolderNamesRenameAndRemove) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "a/b"));
  EXPECT_TRUE(fs::is_directory(e.inboxDir + "/.a^b/cur"));
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "Work"));
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "Work.Projects"));
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "Workshop"));
  auto work = e.Sub(inbox, "Work.Projects");
  e.Add(*work, Msg("w"));
  auto uv = *work->GetUidValidity(e.ctx);
  EXPECT_EQ(work->GetName(e.ctx), "Work.Projects");
  ASSERT_TRUE(work->Close(e.ctx));
  auto ab = e.Sub(inbox, "a/b");
  EXPECT_EQ(ab->GetName(e.ctx), "a^b");
  ASSERT_TRUE(ab->Close(e.ctx));

  for (const char* bad : {"", "..", "a..b", "x^y", "a/../b"}) {
    auto st = inbox->AddFolder(e.ctx, bad);
    EXPECT_FALSE(st) << bad;
  }

  // Existing targets are refused, the inferiors' included.
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "Job.Projects"));
  auto st = inbox->RenameFolder(e.ctx, "Work", "Job");
  ASSERT_FALSE(st);
  EXPECT_TRUE(commerr::Is(st.error(), orvoerrors::ErrImapMailboxNameExists()));
  EXPECT_TRUE(fs::is_directory(e.inboxDir + "/.Work"));
  ASSERT_TRUE(inbox->RemoveFolder(e.ctx, "Job.Projects"));
  EXPECT_FALSE(fs::exists(e.inboxDir + "/.Job.Projects"));
  EXPECT_FALSE(inbox->RenameFolder(e.ctx, "Work", "Sent"));
  EXPECT_TRUE(commerr::Is(inbox->RenameFolder(e.ctx, "Nope", "Other").error(),
                          orvoerrors::ErrImapMailboxNameDoesNotExists()));

  ASSERT_TRUE(inbox->RenameFolder(e.ctx, "Work", "Job"));
  auto list = *inbox->ListFolders(e.ctx);
  std::set<std::string> got(list.begin(), list.end());
  EXPECT_TRUE(got.contains("Job") && got.contains("Job.Projects") && got.contains("Workshop") && got.contains("a/b"));
  EXPECT_FALSE(got.contains("Work") || got.contains("Work.Projects"));
  auto moved = e.Sub(inbox, "Job.Projects");
  EXPECT_EQ(*moved->GetUidValidity(e.ctx), uv);
  EXPECT_EQ(*moved->GetCurrentMsgCount(e.ctx), 1u);
  ASSERT_TRUE(moved->Close(e.ctx));

  EXPECT_TRUE(inbox->RemoveFolder(e.ctx, "does-not-exist"));
  ASSERT_TRUE(inbox->RemoveFolder(e.ctx, "a/b"));
  EXPECT_FALSE(fs::exists(e.inboxDir + "/.a^b"));
}

// Concurrent first reads of a mailbox's rule file: every reader finds it
// whole ("[]"), never the empty file of a creation in progress.
TEST(MaildirRules, ConcurrentFirstReadsSeeAWholeFile) {
  ::orvo::testing::TempDir tmp;
  for (int round = 0; round < 40; ++round) {
    std::string dir = fmt::format("{}/u{}/.maildir", tmp.path(), round);
    fs::create_directories(dir);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&] {
        auto path = RulesPath(dir);
        if (!path) return (void)++bad;
        auto rules = ReadRules(*path);
        if (!rules || !rules->empty()) ++bad;
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(bad.load(), 0) << "round " << round;
    size_t entries = 0;
    for (const auto& f : fs::directory_iterator(fs::path(dir).parent_path())) entries += f.path() != dir;
    EXPECT_EQ(entries, 1u) << "scratch files left in round " << round;
  }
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

// A writer renaming flags and a reader walking the folder at the same time.
TEST(MaildirFolder, ConcurrentFlagRenamesAndExpungeWhileReading) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  const int n = 40;
  for (int i = 0; i < n; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  auto b = e.Inbox();
  ASSERT_TRUE(b);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto w = GetInbox(e.ctx, kRoot, e.inboxDir, kDomain);
    ASSERT_TRUE(w);
    for (int round = 0; round < 20; ++round) {
      auto it = (*w)->GetStoreIter(e.ctx, "1:*", round % 2 ? "-" : "+", "\\Seen", false, true);
      ASSERT_TRUE(it);
      while ((*it)->Next(e.ctx)) ASSERT_TRUE((*it)->Val(e.ctx));
      (void)(*it)->Close(e.ctx);
    }
    // Expunge the even UIDs while the reader goes on.
    std::string set;
    for (int u = 2; u <= n; u += 2) set += (set.empty() ? "" : ",") + std::to_string(u);
    auto del = (*w)->GetStoreIter(e.ctx, set, "+", "\\Deleted", true, true);
    ASSERT_TRUE(del);
    while ((*del)->Next(e.ctx)) ASSERT_TRUE((*del)->Val(e.ctx));
    (void)(*del)->Close(e.ctx);
    ASSERT_TRUE((*w)->ExpungeReturnNums(e.ctx));
    stop = true;
    (void)(*w)->Close(e.ctx);
  });
  int rounds = 0;
  while (!stop || rounds < 3) {
    ++rounds;
    auto all = b->AllMessages(e.ctx);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_FALSE(all->empty());
    for (const auto& info : *all) {
      auto data = b->ReadMessage(e.ctx, info);
      if (!data) {
        EXPECT_TRUE(msg::IsGone(data.error())) << data.error().Text();
        continue;
      }
      EXPECT_NE(data->find("Subject: m"), std::string::npos);
    }
    auto view = b->GetCurrentMsgCount(e.ctx);
    ASSERT_TRUE(view);
    EXPECT_GT(*view, 0u);
  }
  writer.join();
  ASSERT_TRUE(b->CheckRecent(e.ctx, false));
  EXPECT_EQ(*b->GetCurrentMsgCount(e.ctx), uint64_t(n / 2));
  EXPECT_EQ(CurNames(e.inboxDir).size(), size_t(n / 2));
  EXPECT_TRUE(fs::is_empty(e.inboxDir + "/tmp"));
  EXPECT_EQ(e.Uids(*b, "1:*").size(), size_t(n / 2));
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

TEST(StoreText, OpsAndFlagLists) {
  struct Case {
    const char* op;
    char want;
    bool silent;
  };
  const Case cases[] = {{"", 0, false},        {"+", '+', false},         {"-", '-', false},
                        {"FLAGS", 0, false},   {"+flags.silent", '+', true}, {"-FLAGS.SILENT", '-', true},
                        {"x", '?', false},     {"FLAGS.silent", 0, true}};
  for (const auto& c : cases) {
    auto got = ParseStoreOp(c.op);
    EXPECT_EQ(got.op, c.want) << c.op;
    EXPECT_EQ(got.silent, c.silent) << c.op;
  }
  EXPECT_EQ(SplitFlagText("(\\Seen  $Forwarded)"), (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ(SplitFlagText(""), (std::vector<std::string>{}));
  EXPECT_EQ(SplitFlagText("()"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

std::vector<std::string> Fetch(Env& e, ImapFolder& f, const std::string& set, const std::string& query,
                               bool uid = false) {
  auto it = f.GetFetchIter(e.ctx, set, query, uid);
  EXPECT_TRUE(it) << it.error().Text();
  std::vector<std::string> out;
  if (!it) return out;
  while ((*it)->Next(e.ctx)) {
    auto v = (*it)->Val(e.ctx);
    EXPECT_TRUE(v) << v.error().Text();
    if (v) out.push_back(fmt::format("{} {}", v->Num, v->Items));
  }
  EXPECT_TRUE((*it)->Close(e.ctx));
  return out;
}

std::vector<uint64_t> Search(Env& e, ImapFolder& f, const std::string& query, bool uid = false) {
  auto it = f.GetSearchIter(e.ctx, query, uid);
  EXPECT_TRUE(it) << it.error().Text();
  std::vector<uint64_t> out;
  if (!it) return out;
  while ((*it)->Next(e.ctx)) {
    auto v = (*it)->Val(e.ctx);
    EXPECT_TRUE(v) << v.error().Text();
    if (v && *v) out.push_back(*v);
  }
  EXPECT_TRUE((*it)->Close(e.ctx));
  return out;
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

// Flag renames by another object never hide a message: while a writer sets
// and clears \Flagged on every message over and over, each FETCH, SEARCH and
// STORE of a reader reaches every message (a file renamed while a listing of
// cur/ runs may be missing from that listing, and a file may be renamed
// between the look at its name and its read or rename).
TEST(MaildirFolder, FlagRenamesHideNoMessageFromReaders) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  const size_t n = 1500;
  for (size_t i = 0; i < n; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  auto b = e.Inbox();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->RefreshNumbers(e.ctx));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto w = GetInbox(e.ctx, kRoot, e.inboxDir, kDomain);
    ASSERT_TRUE(w);
    for (int round = 0; !stop; ++round) {
      auto it = (*w)->GetStoreIter(e.ctx, "1:*", round % 2 ? "-" : "+", "\\Flagged", false, true);
      ASSERT_TRUE(it);
      while ((*it)->Next(e.ctx)) ASSERT_TRUE((*it)->Val(e.ctx));
      (void)(*it)->Close(e.ctx);
    }
    (void)(*w)->Close(e.ctx);
  });
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (int round = 0; round < 25 && Clock::now() < until; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto it = b->GetFetchIter(e.ctx, "1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])", false);
    ASSERT_TRUE(it) << it.error().Text();
    size_t got = 0;
    while ((*it)->Next(e.ctx)) {
      auto v = (*it)->Val(e.ctx);
      ASSERT_TRUE(v) << v.error().Text();
      ++got;
    }
    EXPECT_FALSE((*it)->MissedSome());
    EXPECT_TRUE((*it)->Close(e.ctx));
    EXPECT_EQ(got, n);
    EXPECT_EQ(Search(e, *b, "ALL").size(), n);
    // The reader's own flag changes reach every message too.
    auto st = b->GetStoreIter(e.ctx, "1:*", round % 2 ? "-" : "+", "\\Answered", false, true);
    ASSERT_TRUE(st) << st.error().Text();
    size_t stored = 0;
    while ((*st)->Next(e.ctx)) {
      auto v = (*st)->Val(e.ctx);
      ASSERT_TRUE(v) << v.error().Text();
      ++stored;
    }
    EXPECT_FALSE((*st)->MissedSome());
    EXPECT_TRUE((*st)->Close(e.ctx));
    EXPECT_EQ(stored, n);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(CurNames(e.inboxDir).size(), n);
  ASSERT_TRUE(b->Close(e.ctx));
  ASSERT_TRUE(a->Close(e.ctx));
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

// Puts the times of the folder's cur/ and new/ 10 s back: what a folder
// object reads of them then counts as settled and is kept for the next
// operations, which must still see every change.
void Settle(const std::string& dir) {
  struct timespec ts[2] {};
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= 10;
  ts[1] = ts[0];
  for (const char* sub : {"/cur", "/new"}) ASSERT_EQ(::utimensat(AT_FDCWD, (dir + sub).c_str(), ts, 0), 0);
}

void SqlExec(const std::string& dir, const std::string& sql) {
  auto db = util::sqlite::Db::Open(dir + "/orvo_info.sqlite3");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(sql));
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

// A FETCH of texts that no message has stored yet computes the next
// messages' texts ahead, on threads; what it answers is what commands of one
// message each answer: past the window of stored texts, around messages
// whose texts are stored, for a file another object renamed during the
// FETCH (found under its new name) and one removed by hand (skipped).
TEST(MaildirFolder, TextsComputedAheadAreThoseOfOneMessageAtATime) {
  constexpr int kN = 700;
  auto fill = [&](Env& env) {
    for (int i = 0; i < kN; ++i) {
      std::string bytes =
          i % 3 == 0 ? fmt::format("From: a@example.org\r\nSubject: m{}\r\nMIME-Version: 1.0\r\n"
                                   "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                   "Content-Type: text/plain\r\n\r\none {}\r\n--b\r\n"
                                   "Content-Type: text/html\r\n\r\n<p>two</p>\r\n--b--\r\n",
                                   i, i)
                     : Msg(fmt::format("s{}", i), size_t(20 + i));
      std::ofstream(fmt::format("{}/cur/{}.M{}P1.host:2,", env.inboxDir, 1700000000 + i, i)) << bytes;
    }
  };
  const std::string q = "(UID ENVELOPE BODYSTRUCTURE)";
  Env one;
  auto o = one.Inbox();
  ASSERT_TRUE(o);
  fill(one);
  ASSERT_TRUE(o->RefreshNumbers(one.ctx));
  std::vector<std::string> want;
  for (int n = 1; n <= kN; ++n) {
    auto got = Fetch(one, *o, std::to_string(n), q);
    ASSERT_EQ(got.size(), 1u);
    want.push_back(got[0]);
  }

  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  fill(e);
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  // Stored before: a run around them leaves them out.
  for (const char* n : {"40", "41", "300", "650"}) ASSERT_EQ(Fetch(e, *a, n, q).size(), 1u);
  ASSERT_EQ(SqlCount(e.inboxDir, "select count(*) from structure"), 4);
  auto it = a->GetFetchIter(e.ctx, "1:*", q, false);
  ASSERT_TRUE(it) << it.error().Text();
  std::vector<std::string> got;
  auto b = e.Inbox();
  while ((*it)->Next(e.ctx)) {
    auto v = (*it)->Val(e.ctx);
    ASSERT_TRUE(v) << v.error().Text();
    got.push_back(fmt::format("{} {}", v->Num, v->Items));
    if (got.size() == 20) {
      e.Store(*b, "600", "+", "\\Flagged", false, true);
      for (const auto& n : CurNames(e.inboxDir)) {
        if (n.starts_with("1700000619.")) { ASSERT_TRUE(fs::remove(e.inboxDir + "/cur/" + n)); }
      }
    }
  }
  EXPECT_TRUE((*it)->Close(e.ctx));
  want.erase(want.begin() + 619);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from structure"), kN - 1);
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

// A new message's file whose sync is held until the test lets it end, with
// the outcome the test gives it; the rest goes to the real file.
class HeldSyncFile : public orvotypes::MessageReaderWriter {
 public:
  explicit HeldSyncFile(std::shared_ptr<MessageReaderWriter> f) : f_(std::move(f)) {}
  Status Close() override { return f_->Close(); }
  Status Destroy() override { return f_->Destroy(); }
  std::string FileName() override { return f_->FileName(); }
  std::vector<std::string> GetFlags() override { return f_->GetFlags(); }
  std::string Name() override { return f_->Name(); }
  std::map<std::string, std::any> Params() override { return f_->Params(); }
  Status ReOpen() override { return f_->ReOpen(); }
  Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
  Result<std::string> ReadAll() override { return f_->ReadAll(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return f_->Seek(offset, whence); }
  void SetFlags(std::vector<std::string> v) override { f_->SetFlags(std::move(v)); }
  Result<int64_t> Size() override { return f_->Size(); }
  Result<size_t> Write(std::string_view b) override { return f_->Write(b); }
  Status Sync() override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return ended_; });
    if (!ok_) return commerr::Fail("sync refused by the test");
    return f_->Sync();
  }
  bool WaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return entered_; });
  }
  void End(bool ok) {
    std::lock_guard lk(mu_);
    ended_ = true;
    ok_ = ok;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<MessageReaderWriter> f_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, ended_ = false, ok_ = false;
};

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
