// The first look at a folder whose files have no rows yet (a folder never
// opened, files placed by other programs): the files in the order of their
// ids (SortById), their stats taken in runs on threads of their own while the
// caller writes the rows of the runs done (FileStats), and the checkpoints
// that make those rows durable after their commit without syncs
// (FirstLookSyncs, one per process: Syncs()).
//
// FileStats owns its threads and its descriptor of the directory. It takes
// no lock: the runs are handed out through one atomic, and Wait(r) waits for
// run r, taking the stats of runs nobody has taken meanwhile itself.
// FirstLookSyncs owns the checkpoint threads; its mutex guards only their
// list. A checkpoint waits for the database's locks on its own thread, never
// on the caller's; the threads still running at exit are waited for.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "plugins/modules/mailstorage/maildir/mbox/beside.h"
#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"
#include "qaxlibs/commerr/commerr.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace sq = ::orvo::util::sqlite;

// A file of cur/ without an info row, and what its stat found.
struct NewFile {
  std::string_view name;
  std::string_view mid;
  std::size_t file = 0;  // index in the listing
  int err = 0;  // errno of the stat
  mode_t mode = 0;
  int64_t size = 0;
};

// Sorts files by id, then name. The ids mostly begin alike (the seconds of
// their times): the 8 bytes after the beginning all of them share are
// compared first as one number, the rest only when those are equal.
void SortById(std::vector<NewFile>& files);

// The stats of the files of a folder's first look, taken in runs of kRun
// files in order, on threads of their own when there are many, while the
// caller writes the rows of the runs already done. Wait(r) answers once every
// file of run r has its stat (the caller stats runs itself while it waits,
// all of them when there are few files); a failed stat is kept in the file's
// err. files must stay as they are until the object is gone.
class FileStats {
 public:
  static constexpr std::size_t kRun = 256;

  explicit FileStats(std::vector<NewFile>& files)
      : files_(files),
        runs_((files.size() + kRun - 1) / kRun),
        done_(new std::atomic<uint8_t>[runs_]()),
        untaken_(uint64_t(runs_) << 32) {}
  FileStats(const FileStats&) = delete;
  FileStats& operator=(const FileStats&) = delete;
  ~FileStats() {
    stop_.store(true);
    for (auto& t : pool_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens dir and starts the threads: one per kPerThread files, at most
  // kMaxThreads, and one CPU of those this process may run on left to the
  // caller.
  Status Start(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return commerr::Fail(SysErr("open directory", dir, errno));
    const std::size_t threads = std::min<std::size_t>({kMaxThreads, HelperThreads(), files_.size() / kPerThread});
    try {
      while (pool_.size() < threads) pool_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: those started and the caller do it all.
    }
    return Ok();
  }

  std::size_t Runs() const { return runs_; }

  void Wait(std::size_t r) {
    std::atomic<uint8_t>& done = done_[r];
    // While run r is not done the caller stats the last run nobody has taken
    // (the threads take them from the first), so that it neither idles nor
    // keeps the threads' next runs from them.
    while (!done.load(std::memory_order_acquire)) {
      if (auto last = Take(false)) {
        StatRun(*last);
        continue;
      }
      done.wait(0, std::memory_order_acquire);
    }
  }

 private:
  static constexpr std::size_t kPerThread = 4096;
  static constexpr std::size_t kMaxThreads = 8;

  void Work() {
    while (!stop_.load(std::memory_order_relaxed)) {
      auto r = Take(true);
      if (!r) return;
      StatRun(*r);
    }
  }

  // Takes the first or the last of the runs nobody has taken; none when all
  // are taken. untaken_ holds the first such run (low half) and the end of
  // them (high half).
  std::optional<std::size_t> Take(bool first) {
    uint64_t u = untaken_.load();
    for (;;) {
      const uint64_t lo = u & 0xffffffffu, hi = u >> 32;
      if (lo >= hi) return std::nullopt;
      const uint64_t next = first ? (hi << 32 | (lo + 1)) : ((hi - 1) << 32 | lo);
      if (untaken_.compare_exchange_weak(u, next)) return std::size_t(first ? lo : hi - 1);
    }
  }

  void StatRun(std::size_t r) {
    std::string name;  // NUL-terminated
    for (std::size_t i = r * kRun; i < std::min(files_.size(), (r + 1) * kRun); ++i) {
      NewFile& f = files_[i];
      name.assign(f.name);
      struct stat st {};
      if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        f.err = errno;
        continue;
      }
      f.mode = st.st_mode;
      f.size = int64_t(st.st_size);
    }
    done_[r].store(1, std::memory_order_release);
    done_[r].notify_all();
  }

  std::vector<NewFile>& files_;
  const std::size_t runs_;
  std::unique_ptr<std::atomic<uint8_t>[]> done_;
  std::atomic<uint64_t> untaken_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  std::vector<std::thread> pool_;
};

// A first look that adds at least this many rows builds its snapshot beside
// the commit (Beside).
constexpr std::size_t kBuildBesideRows = 1000;

// A first look that adds at least this many rows counts them once
// (info::BeginCountingOnce).
constexpr std::size_t kCountOnceRows = 1000;

// The checkpoints that make the rows of a folder's first look durable, each
// on a thread of its own (see folder::Relax); the threads still running at
// exit are waited for.
class FirstLookSyncs {
 public:
  // Runs a passive checkpoint of the database at path, its syncs made, on a
  // new thread; done is set once it ended (also when it failed, or when no
  // thread could be started: then at once, the next commits sync).
  void Start(std::string path, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lk(mu_);
    std::erase_if(runs_, [](Run& r) {
      if (!r.done->load()) return false;
      r.t.join();
      return true;
    });
    try {
      runs_.push_back(Run{std::thread([path = std::move(path), done] {
                            sq::OpenOptions opt;
                            opt.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
                            if (auto db = sq::Db::Open(path, opt); db && db->Exec("PRAGMA synchronous = FULL"))
                              (void)db->Exec("PRAGMA wal_checkpoint(PASSIVE)");
                            done->store(true);
                            done->notify_all();
                          }),
                          done});
    } catch (const std::system_error&) {
      done->store(true);
      done->notify_all();
    }
  }
  ~FirstLookSyncs() {
    for (auto& r : runs_) r.t.join();
  }

 private:
  struct Run {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Run> runs_;
};

FirstLookSyncs& Syncs();

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
