// The fixtures the folder object's tests share: the hooks on the syncs and
// renames the folder objects make (the C library's functions are replaced
// in the test program, folder_testenv.cpp), a mailbox on a temporary
// directory with its settings (Env), and helpers that store, fetch and
// search as the mailbox engine does.
#pragma once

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

// Run in place of the next rename (renameat2, as the folder objects rename
// their files) of a file whose old path holds renameWatched, then dropped;
// the rename is then made unless it answers true (it made it itself).
extern std::string renameWatched;
extern std::function<bool(const char* from, const char* to)> renameHook;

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
};
extern SideDbSyncs sideDbSyncs;

// The syncs of cur/ directories while watched: each is counted, waits while
// held, and fails with EIO when failing is set.
struct CurSyncs {
  std::atomic<bool> watched{false};
  std::atomic<int> entered{0};
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, failing = false;
};
extern CurSyncs curSyncs;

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

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace fs = std::filesystem;
using orvotypes::ImapFolder;
using orvotypes::ImapMsgInfo;
using Clock = std::chrono::system_clock;
constexpr const char* kRoot = "plugins|2|maildirStorage";
constexpr const char* kDomain = "example.org";

inline std::string Msg(const std::string& subject, size_t bodyLen = 20) {
  std::string body(bodyLen, 'x');
  return fmt::format("From: a@example.org\r\nTo: b@example.org\r\nSubject: {}\r\n\r\n{}\r\n", subject, body);
}

inline std::vector<std::string> CurNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir + "/cur")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string Letters(const std::string& name) {
  auto p = name.find(":2,");
  return p == std::string::npos ? "?" : name.substr(p + 3);
}

// Runs fn when the scope ends, also after a failed ASSERT.
struct AtEnd {
  std::function<void()> fn;
  ~AtEnd() { fn(); }
};

inline void JoinAll(std::vector<std::thread>& threads) {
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

inline int64_t SqlCount(const std::string& dir, const std::string& sql) {
  auto db = util::sqlite::Db::Open(dir + "/orvo_info.sqlite3");
  EXPECT_TRUE(db);
  auto st = db->Prepare(sql);
  EXPECT_TRUE(st);
  EXPECT_TRUE(*st->Step());
  return st->Int(0);
}

// Stores a message under key as the mailbox engine's Deliver does.
inline orvotypes::AddedMsg AddOnce(const Context& ctx, ImapFolder& f, const std::string& key,
                                   const std::string& bytes) {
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

inline std::vector<std::string> Fetch(Env& e, ImapFolder& f, const std::string& set, const std::string& query,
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

inline std::vector<uint64_t> Search(Env& e, ImapFolder& f, const std::string& query, bool uid = false) {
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

// Puts the times of the folder's cur/ and new/ 10 s back: what a folder
// object reads of them then counts as settled and is kept for the next
// operations, which must still see every change.
inline void Settle(const std::string& dir) {
  struct timespec ts[2] {};
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= 10;
  ts[1] = ts[0];
  for (const char* sub : {"/cur", "/new"}) ASSERT_EQ(::utimensat(AT_FDCWD, (dir + sub).c_str(), ts, 0), 0);
}

inline void SqlExec(const std::string& dir, const std::string& sql) {
  auto db = util::sqlite::Db::Open(dir + "/orvo_info.sqlite3");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(sql));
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

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
