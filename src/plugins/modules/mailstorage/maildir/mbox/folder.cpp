#include "plugins/modules/mailstorage/maildir/mbox/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/maildir/flags/flags.h"
#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/mbox/dailycount.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/mbox/rawview.h"
#include "plugins/modules/mailstorage/maildir/mbox/rules.h"
#include "plugins/modules/mailstorage/maildir/mbox/snapshot.h"
#include "plugins/modules/mailstorage/maildir/mbox/store.h"
#include "plugins/modules/mailstorage/maildir/mbox/subscription.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "plugins/modules/mailstorage/maildir/numUidCache/numuidcache.h"
#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "plugins/modules/mailstorage/maildir/uids/uids.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/grouper.h"

#ifdef ORVO_MAILDIR_HAVE_SEARCH
#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#endif
#ifdef ORVO_MAILDIR_HAVE_FETCH
#include "plugins/modules/mailstorage/maildir/mbox/fetch.h"
#endif

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

namespace fs = std::filesystem;
namespace sq = ::orvo::util::sqlite;
using orvotypes::ImapMsgInfo;
using orvotypes::MessageReaderWriter;

Error SysErr(std::string_view what, const std::string& path, int e) {
  return commerr::Errorf("{} {}: {}", what, path, std::strerror(e));
}

struct Entry {
  std::string name;
  bool dir = false;
};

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
void SortById(std::vector<NewFile>& files) {
  if (files.size() < 2) return;
  const std::string_view first = files[0].mid;
  std::size_t common = first.size();
  for (const auto& f : files) {
    const std::size_t n = std::min(common, f.mid.size());
    std::size_t i = 0;
    while (i < n && f.mid[i] == first[i]) ++i;
    common = i;
  }
  std::vector<std::pair<uint64_t, std::size_t>> keys(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view rest = files[i].mid.substr(common);
    uint64_t k = 0;
    for (std::size_t j = 0; j < 8; ++j) k = k << 8 | (j < rest.size() ? uint8_t(rest[j]) : 0);
    keys[i] = {k, i};
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const NewFile& x = files[a.second];
    const NewFile& y = files[b.second];
    return x.mid != y.mid ? x.mid < y.mid : x.name < y.name;
  });
  std::vector<NewFile> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys) sorted.push_back(files[k.second]);
  files.swap(sorted);
}

// Threads a command may start beside its own: one fewer than the CPUs this
// process may run on.
std::size_t HelperThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const std::size_t usable = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? std::size_t(CPU_COUNT(&cpus)) : 1;
  return usable > 1 ? usable - 1 : 0;
}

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

// Work run on a thread of its own beside the caller's until Join (also at
// destruction); inline at Start when no thread is to be had, and for work
// that needs a CPU (cpuWork) when this process may run on one CPU only.
// What the work throws is caught: Failed() then.
class Beside {
 public:
  explicit Beside(bool cpuWork = true) : cpuWork_(cpuWork) {}
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() { Join(); }

  template <typename Fn>
  void Start(Fn fn) {
    Join();
    auto run = [this, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        failed_ = true;
      }
    };
    if (!cpuWork_ || HelperThreads() > 0) {
      try {
        thread_ = std::thread(std::move(run));
        return;
      } catch (const std::system_error&) {
      }
    }
    run();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join: whether the work threw.
  bool Failed() const { return failed_; }

 private:
  const bool cpuWork_;
  std::thread thread_;
  bool failed_ = false;
};

// The bytes of the file name of cur/ (opened through dfd), path naming it
// in errors.
Result<std::string> ReadCurFile(int dfd, const char* name, const std::string& path, int64_t sizeHint) {
  auto fail = [&](std::string_view op, int e) -> std::unexpected<Error> {
    std::string text = fmt::format("{} {}: {}", op, path, std::strerror(e));
    if (e == ENOENT && op == "open") return commerr::Fail(commerr::Wrap(msg::ErrFileGone(), std::move(text)));
    return commerr::Fail(std::move(text));
  };
  int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail("open", errno);
  // The expected size comes from the folder's row: bounded, the reads grow past it.
  constexpr int64_t kFirstReadMax = 16 << 20;
  std::string out(std::size_t(std::clamp<int64_t>(sizeHint, 0, kFirstReadMax)) + 1, '\0');
  std::size_t total = 0;
  for (;;) {
    ssize_t r = ::read(fd, out.data() + total, out.size() - total);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return fail("read", e);
    }
    total += std::size_t(r);
    // A regular file's read comes short only at its end.
    if (r == 0 || total < out.size()) break;
    out.resize(out.size() * 2);
  }
  if (::close(fd) != 0 && errno != EINTR) return fail("close", errno);
  out.resize(total);
  return out;
}

// The ENVELOPE and BODYSTRUCTURE texts of a run of message files of cur/,
// computed on threads while the command that asked for the first of them
// goes on. The command takes them in UID order (Take), computing a job
// itself while no thread has taken it. The threads are joined, and cur/'s
// descriptor (the object's own) closed, when the object goes.
class TextsAhead {
 public:
  struct Job {
    uint64_t uid = 0;
    std::string mid;
    std::string name;
    int64_t size = 0;
    Result<MsgTexts> texts = std::unexpected(Error());
  };

  // jobs ascending by UID, not empty.
  TextsAhead(Context ctx, int dfd, std::string cur, std::vector<Job> jobs, std::size_t threads)
      : ctx_(std::move(ctx)),
        dfd_(dfd),
        cur_(std::move(cur)),
        jobs_(std::move(jobs)),
        done_(new std::atomic<uint8_t>[jobs_.size()]()) {
    try {
      while (pool_.size() < threads) pool_.emplace_back([this] {
        while (auto i = Claim()) Run(*i);
      });
    } catch (const std::system_error&) {
      // No more threads: those started and the taker do it all.
    }
  }
  TextsAhead(const TextsAhead&) = delete;
  TextsAhead& operator=(const TextsAhead&) = delete;
  ~TextsAhead() {
    stop_.store(true);
    for (auto& t : pool_) t.join();
    ::close(dfd_);
  }

  uint64_t FirstUid() const { return jobs_.front().uid; }
  uint64_t LastUid() const { return jobs_.back().uid; }
  std::size_t Size() const { return jobs_.size(); }

  // The job of uid, done, and its place in the run; null when the run does
  // not hold uid.
  std::pair<Job*, std::size_t> Take(uint64_t uid) {
    auto it = std::lower_bound(jobs_.begin(), jobs_.end(), uid, [](const Job& j, uint64_t u) { return j.uid < u; });
    if (it == jobs_.end() || it->uid != uid) return {nullptr, 0};
    const std::size_t i = std::size_t(it - jobs_.begin());
    while (!done_[i].load(std::memory_order_acquire)) {
      if (auto j = Claim()) {
        Run(*j);
        continue;
      }
      done_[i].wait(0, std::memory_order_acquire);
    }
    return {&jobs_[i], i};
  }

 private:
  std::optional<std::size_t> Claim() {
    if (stop_.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t i = next_.fetch_add(1);
    if (i >= jobs_.size()) return std::nullopt;
    return i;
  }

  void Run(std::size_t i) {
    Job& j = jobs_[i];
    auto data = ReadCurFile(dfd_, j.name.c_str(), cur_ + j.name, j.size);
    if (data) {
      j.texts = TextsOfBytes(ctx_, *data);
    } else {
      j.texts = std::unexpected(data.error());
    }
    done_[i].store(1, std::memory_order_release);
    done_[i].notify_all();
  }

  Context ctx_;
  int dfd_;
  std::string cur_;
  std::vector<Job> jobs_;
  std::unique_ptr<std::atomic<uint8_t>[]> done_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> pool_;
};

// The messages of this process whose row is committed and whose file is not
// yet in cur/ (a store between its commit and its rename), by folder path
// and id: a rescan must not take them for files removed by hand.
class StoresInFlight {
 public:
  void Add(const std::string& folder, const std::string& mid) {
    std::lock_guard lk(mu_);
    keys_.insert(folder + '\n' + mid);
  }
  void Remove(const std::string& folder, const std::string& mid) {
    std::lock_guard lk(mu_);
    keys_.erase(folder + '\n' + mid);
  }
  bool Has(const std::string& folder, std::string_view mid) const {
    std::lock_guard lk(mu_);
    return keys_.contains(folder + '\n' + std::string(mid));
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> keys_;
};

StoresInFlight& InFlight() {
  static StoresInFlight s;
  return s;
}

// The sync of a new message's file, run beside the rest of its store (its
// texts, the group's commit of its row); its rename into cur/ waits for it.
class FileSync {
 public:
  explicit FileSync(MessageReaderWriter& rw) {
    beside_.Start([this, &rw] { st_ = rw.Sync(); });
  }
  // Only from one thread at a time (the store's, or its group's leader).
  const Status& Wait() {
    beside_.Join();
    if (beside_.Failed() && st_) st_ = commerr::Fail("the sync of the message file failed");
    return st_;
  }

 private:
  Status st_;
  // It waits for the device, not for a CPU: beside even on one CPU. Last
  // member: joined before st_ goes.
  Beside beside_{false};
};

// A new message of a folder waiting in the folder's store group: what its
// Store made ready, and what the group did with it.
struct PendingStore {
  enum class Outcome {
    kAlone,    // the group's transaction failed: to be stored on its own
    kStored,   // row committed, file in cur/ (the directory's sync follows)
    kEarlier,  // its key names an earlier copy (earlier)
    kFailed,   // row undone after its file could not be brought in (st)
  };
  std::string mid, tmpPath, finalName;
  int64_t t = 0, size = 0;
  const MsgTexts* texts = nullptr;
  const std::string* key = nullptr;
  FileSync* sync = nullptr;
  Outcome outcome = Outcome::kAlone;
  std::optional<std::string> earlier;
  uint64_t uid = 0;
  Status st;
  bool done = false, abandoned = false;
};

// A store of a folder waiting for the sync of cur/ after its file came in.
struct PendingDirSync {
  Status st;
  bool done = false, abandoned = false;
};

// The groups of the folders that messages are being stored into, by folder
// path: concurrent stores into one folder share one commit of their rows
// (PendingStore) and one sync of cur/ (PendingDirSync). An entry lives while
// a store of its folder uses it.
template <class T>
class FolderGroups {
 public:
  // Runs item in the folder's group (util::Grouper::Run).
  template <class Fn>
  void Run(const std::string& folder, T& item, Fn&& runGroup) {
    Group& group = Join(folder);
    struct Leave {
      FolderGroups& groups;
      const std::string& folder;
      ~Leave() { groups.Leave(folder); }
    } leave{*this, folder};
    group.Run(item, std::forward<Fn>(runGroup));
  }

 private:
  using Group = util::Grouper<T>;
  Group& Join(const std::string& folder) {
    std::lock_guard lk(mu_);
    auto& e = groups_[folder];
    if (!e) e = std::make_unique<Entry>();
    ++e->users;
    return e->group;
  }
  void Leave(const std::string& folder) {
    std::lock_guard lk(mu_);
    auto it = groups_.find(folder);
    if (it != groups_.end() && --it->second->users == 0) groups_.erase(it);
  }

  struct Entry {
    Group group;
    std::size_t users = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> groups_;
};

FolderGroups<PendingStore>& Groups() {
  static FolderGroups<PendingStore> g;
  return g;
}

FolderGroups<PendingDirSync>& DirSyncs() {
  static FolderGroups<PendingDirSync> g;
  return g;
}

// Serializes this process's changes of a folder's directories with the
// snapshot that follows them (see snapshot.h), by folder path.
std::mutex& FollowMutex(const std::string& folder) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(folder) % locks.size()];
}

// The changes of a folder's directories that this process makes without
// FollowMutex, by folder path: begun (bumped before each) and ended (after
// it). A change is followed only from a base taken while none was under way,
// and published only while none has begun since: its stamps would cover a
// change its copy lacks.
struct UnfollowedCounts {
  std::atomic<uint64_t> begun{0}, ended{0};
};
UnfollowedCounts& UnfollowedChanges(const std::string& folder) {
  static std::array<UnfollowedCounts, 64> counts{};
  return counts[std::hash<std::string>{}(folder) % counts.size()];
}
// One such change, for its scope.
class UnfollowedChange {
 public:
  explicit UnfollowedChange(const std::string& folder) : counts_(UnfollowedChanges(folder)) { ++counts_.begun; }
  ~UnfollowedChange() { ++counts_.ended; }
  UnfollowedChange(const UnfollowedChange&) = delete;
  UnfollowedChange& operator=(const UnfollowedChange&) = delete;

 private:
  UnfollowedCounts& counts_;
};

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

FirstLookSyncs& Syncs() {
  static FirstLookSyncs s;
  return s;
}

int64_t NowNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The entries of dir (no "." and ".."), in byte order; symbolic links count
// as files.
Result<std::vector<Entry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return commerr::Fail(SysErr("open directory", dir, errno));
  std::vector<Entry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
    } else {
      isDir = e->d_type == DT_DIR;
    }
    out.push_back({std::move(name), isDir});
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return commerr::Fail(SysErr("read directory", dir, e));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Whether dir has its cur/, new/ and tmp/ directories and its database file.
bool IsMadeFolder(const std::string& dir) {
  struct stat st {};
  for (const char* sub : {"/cur", "/new", "/tmp"}) {
    if (::stat((dir + sub).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  std::string db = dir + "/" + std::string(sql::kInfoDbFile);
  return ::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string PathSep(const Context& ctx) {
  try {
    auto sep = ctx_funcs::GetCtxParams(ctx)->IMAP->PathSep->Get(ctx);
    if (sep && !sep->empty()) return *sep;
  } catch (const std::logic_error&) {
  }
  return ".";
}

std::string NewHex() {
  uuid_t u;
  uuid_generate_random(u);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : u) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string Dir(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

// The letters of a cur/ name that has exactly one ":", after the info part
// has been brought to "<piece>,<letters>" (renaming the file when needed);
// nullopt for names without exactly one ":".
std::optional<std::string> NormalizedLetters(const Context& ctx, const std::string& curDir, const std::string& name) {
  auto colon = name.find(':');
  if (colon == std::string::npos || name.find(':', colon + 1) != std::string::npos) return std::nullopt;
  std::string mid = name.substr(0, colon);
  std::string info = name.substr(colon + 1);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    auto c = info.find(',', start);
    pieces.push_back(info.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (pieces.size() == 2) return pieces[1];
  std::string fixed;
  std::string letters;
  if (pieces.size() > 2) {
    fixed = fmt::format("{}:{},{}", mid, pieces[0], pieces[1]);
    letters = pieces[1];
  } else {
    fixed = fmt::format("{}:{},", mid, pieces[0]);
  }
  std::string from = curDir + "/" + name;
  std::string to = curDir + "/" + fixed;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    journal::Debug(ctx, commerr::Trace(SysErr("rename", from, errno)));
    return std::string();
  }
  return letters;
}

class folder;

// Number n is the (n-1)th UID of the list. The list is the snapshot's, shared
// with the other folder objects, until this object drops a number (its own
// EXPUNGE): from then on the object has its own copy.
class NumView {
 public:
  void Take(const Snapshot& snap) {
    list_ = snap.UidList();
    own_.reset();
  }
  const std::vector<uint64_t>& List() const {
    static const std::vector<uint64_t> kEmpty;
    return list_ ? *list_ : kEmpty;
  }
  uint64_t Count() const { return List().size(); }
  // 0 when num is out of range.
  uint64_t UidOf(uint64_t num) const {
    const auto& l = List();
    return num == 0 || num > l.size() ? 0 : l[num - 1];
  }
  // 0 when uid is not in the view.
  uint64_t NumOf(uint64_t uid) const {
    const auto& l = List();
    auto it = std::lower_bound(l.begin(), l.end(), uid);
    return it == l.end() || *it != uid ? 0 : uint64_t(it - l.begin()) + 1;
  }
  uint64_t MaxUid() const { return List().empty() ? 0 : List().back(); }
  // The list as it is now, for a walk (Erase leaves a list a walk holds alone).
  std::shared_ptr<const std::vector<uint64_t>> Shared() const {
    static const auto kEmpty = std::make_shared<const std::vector<uint64_t>>();
    return list_ ? list_ : kEmpty;
  }
  // Drops uid and answers the number it had (0 when absent): the later
  // numbers move down by one, as after an EXPUNGE response.
  uint64_t Erase(uint64_t uid) {
    uint64_t num = NumOf(uid);
    if (num == 0) return 0;
    // list_ and own_ are two holders of this object's copy; a third is a walk.
    if (!own_ || own_.use_count() > 2) {
      own_ = std::make_shared<std::vector<uint64_t>>(List());
      list_ = own_;
    }
    own_->erase(own_->begin() + std::ptrdiff_t(num - 1));
    return num;
  }

 private:
  std::shared_ptr<const std::vector<uint64_t>> list_;
  std::shared_ptr<std::vector<uint64_t>> own_;  // list_ when it is this object's copy
};

// The folder object's walk over its number view, or over spans of it
// (index ranges [first, second) into the view, ascending and disjoint): each
// UID is looked up in the snapshot (both ascending, so the lookup only moves
// forward); a UID without a row or file is skipped and noted in missed. The
// record is made only when asked for and refilled in place while nobody else
// holds it.
class viewCursor final : public MsgCursor {
 public:
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  viewCursor(std::shared_ptr<const Snapshot> snap, std::shared_ptr<const std::vector<uint64_t>> list,
             std::string prefix, std::optional<Spans> spans = std::nullopt)
      : snap_(std::move(snap)), list_(std::move(list)), prefix_(std::move(prefix)),
        spans_(spans ? std::move(*spans) : Spans{{0, list_->size()}}) {
    count = list_->size();
    maxUid = list_->empty() ? 0 : list_->back();
    if (!spans_.empty()) pos_ = spans_.front().first;
  }

  bool Next() override {
    const auto& msgs = snap_->msgs;
    made_ = false;
    while (span_ < spans_.size()) {
      if (pos_ >= spans_[span_].second) {
        if (++span_ < spans_.size()) pos_ = spans_[span_].first;
        continue;
      }
      uint64_t u = (*list_)[pos_++];
      if (at_ < msgs.size() && msgs[at_].uid < u) {
        ++at_;
        if (at_ < msgs.size() && msgs[at_].uid < u)
          at_ = std::size_t(std::lower_bound(msgs.begin() + std::ptrdiff_t(at_), msgs.end(), u,
                                             [](const SnapMsg& m, uint64_t v) { return m.uid < v; }) -
                            msgs.begin());
      }
      if (at_ >= msgs.size()) {
        // The rest of the walk has no rows.
        missed = true;
        span_ = spans_.size();
        return false;
      }
      const SnapMsg& m = msgs[at_];
      if (m.uid != u || m.name.empty()) {
        missed = true;
        continue;
      }
      cur_ = &m;
      ref_.uid = u;
      ref_.num = pos_;
      ref_.date = m.time;
      ref_.size = m.size;
      ref_.mid = m.mid;
      if (!m.KeptLetters(ref_.letters)) ref_.letters = NameLetters(m.name);
      return true;
    }
    return false;
  }

  const MsgRef& Ref() const override { return ref_; }

  const std::shared_ptr<ImapMsgInfo>& Info() override {
    if (made_) return rec_;
    if (!rec_ || rec_.use_count() > 1) rec_ = std::make_shared<ImapMsgInfo>();
    rec_->Uid = ref_.uid;
    rec_->Num = ref_.num;
    rec_->Mid.assign(cur_->mid);
    rec_->Date = cur_->time;
    rec_->Size = cur_->size;
    if (rec_->Params.size() != 1) rec_->Params.clear();
    std::string& path = rec_->Params["path"];
    path.assign(prefix_);
    path.append(cur_->name);
    made_ = true;
    return rec_;
  }

 private:
  std::shared_ptr<const Snapshot> snap_;
  std::shared_ptr<const std::vector<uint64_t>> list_;
  std::string prefix_;
  Spans spans_;
  std::size_t span_ = 0;  // the span walked
  std::size_t pos_ = 0;   // the next number's index in list_
  std::size_t at_ = 0;    // the snapshot row looked at last
  const SnapMsg* cur_ = nullptr;
  MsgRef ref_;
  std::shared_ptr<ImapMsgInfo> rec_;
  bool made_ = false;
};

}  // namespace

namespace {

class folder final : public MaildirFolder {
 public:
  folder(std::string name, std::string path, std::string domain)
      : name_(std::move(name)), domain_(std::move(domain)), path_(std::move(path)) {
    std::replace(name_.begin(), name_.end(), '/', '^');
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  }

  Status Open(const Context& ctx) {
    for (const char* sub : {"cur", "new", "tmp"}) ORVO_TRY(tools::MakeDirs(path_ + "/" + sub, 0750));
    ORVO_TRY(MoveNewToCur());
    tools::SideDbNote note;
    conn_ = ORVO_TRY(sql::OpenInfoDb(path_, &note));
    // What the connection's last object confirmed last, for the first scan.
    left_ = std::static_pointer_cast<const Snapshot>(note.value.lock());
    leftDv_ = note.a;
    leftTc_ = note.b;
    (void)ctx;
    // The messages are read at the first operation that needs them: a
    // delivery only adds one.
    recentUids_.clear();
    recentShown_.clear();
    viewTaken_ = false;
    return Ok();
  }

  // Takes the object's first number view.
  Status TakeView(const Context& ctx) {
    if (viewTaken_) return Ok();
    auto snap = ORVO_TRY(Current(ctx));
    view_.Take(*snap);
    viewTaken_ = true;
    return Ok();
  }

  void MakeInbox(const std::string& root) {
    inbox_ = true;
    sdbPluginRoot_ = root;
  }
  void SetRoot(const std::string& root) { sdbPluginRoot_ = root; }

  // ImapFolder

  Status AddFolder(const Context& ctx, const std::string& name) override {
    auto f = ORVO_TRY(OpenChild(ctx, name));
    ORVO_TRY(f->Close(ctx));
    return Ok();
  }

  Result<std::string> AddMsg(const Context& ctx, std::shared_ptr<MessageReaderWriter> rw,
                             orvotypes::InternalDate date) override {
    auto added = ORVO_TRY(Store(ctx, rw, date, nullptr));
    return std::move(added.Mid);
  }

  Result<orvotypes::AddedMsg> AddMsgOnce(const Context& ctx, std::shared_ptr<MessageReaderWriter> rw,
                                         orvotypes::InternalDate date, const std::string& key) override {
    auto added = ORVO_TRY(Store(ctx, rw, date, key.empty() ? nullptr : &key));
    return added;
  }

  // The folder's database keeps the first UID no object took as recent
  // (sql::TakeRecent), whatever the messages' dates. The count of STATUS
  // reads one snapshot and leaves the number view as it is.
  Result<uint64_t> CheckRecent(const Context& ctx, bool keepRecent) override {
    if (!keepRecent) return ViewRecent(ctx, true);
    auto snap = ORVO_TRY(Current(ctx));
    const uint64_t from = ORVO_TRY(sql::RecentFrom(conn_));
    uint64_t n = 0;
    for (uint64_t u : recentUids_)
      if (u < from && snap->Find(u)) ++n;
    for (const auto& m : snap->msgs)
      if (m.uid >= from && !m.name.empty()) ++n;
    return n;
  }

  void RestartRecent() override {
    recentUids_.clear();
    recentShown_.clear();
  }

  // Takes a new number view and the recent messages of this object: the
  // ones it holds that are still numbered and those of the view no object
  // took yet, which take makes its own (below the view's UIDNEXT only, so
  // that a message arriving meanwhile is left for the next update).
  Result<uint64_t> ViewRecent(const Context& ctx, bool take) {
    ORVO_TRY(TakeView(ctx));
    ORVO_TRY(RefreshNumbers(ctx));
    auto snap = snap_;
    if (!snap) snap = ORVO_TRY(Current(ctx));
    const uint64_t next = snap->db.uidNext;
    const uint64_t from = ORVO_TRY(take ? BesideRows([&] { return sql::TakeRecent(conn_, next); }) : sql::RecentFrom(conn_));
    std::vector<uint64_t> held, untaken;
    for (uint64_t u : recentUids_)
      if (view_.NumOf(u) != 0) held.push_back(u);
    const auto& list = view_.List();
    for (auto it = std::lower_bound(list.begin(), list.end(), from); it != list.end() && *it < next; ++it)
      untaken.push_back(*it);
    if (take) {
      held.insert(held.end(), untaken.begin(), untaken.end());
      untaken.clear();
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    recentUids_ = std::move(held);
    recentShown_.clear();
    recentHint_ = 0;
    std::set_union(recentUids_.begin(), recentUids_.end(), untaken.begin(), untaken.end(),
                   std::back_inserter(recentShown_));
    std::erase_if(recentShown_, [&](uint64_t u) { return snap->Find(u) == nullptr; });
    return uint64_t(recentShown_.size());
  }

  ~folder() override {
    EndAhead();
    Unrelax(Unrelaxed::kNow);  // a last connection's close checkpoints with its syncs
    if (conn_.IsOpen()) FlushTexts();
    curFd_.Reset();
  }

  Status Close(const Context& ctx) override {
    EndAhead();
    curFd_.Reset();
    if (!conn_.IsOpen()) return Ok();
    FlushTexts(&ctx);
    Unrelax(Unrelaxed::kNow);
    sql::KeepInfoDb(path_, std::move(conn_), tools::SideDbNote{snap_, snapDv_, snapTc_});
    return Ok();
  }

  Status CopyTo(const Context& ctx, const std::string& msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                std::shared_ptr<orvotypes::ImapFolder> dstMbox, bool uid) override {
    if (!dstMbox) return commerr::Fail("no destination folder");
    auto defs = ORVO_TRY(GetIMAPDefaultFolders(ctx));
    std::string trash = helpers::ToImap4Utf7(defs["Trash"]);
    bool toTrash = !trash.empty() && dstMbox->GetName(ctx) == trash;
    auto allowed = [&](int64_t u) {
      if (uQuota <= 0 || u < uQuota) return true;
      return toTrash && u < uQuota + trashQuota;
    };
    if (!allowed(usage)) return commerr::Fail(orvoerrors::ErrImapUserQuotaExceeded());
    auto it = ORVO_TRY(Records(ctx, msgSet, uid));
    if (!uid && setMissed_) return commerr::Fail(orvoerrors::ErrImapMessageExpunged());
    std::vector<std::string> copied;
    auto undo = [&]() {
      if (copied.empty()) return;
      auto* dst = dynamic_cast<MaildirFolder*>(dstMbox.get());
      if (!dst) {
        journal::Debug(ctx, fmt::format("copy: {} copies left in {}", copied.size(), dstMbox->GetName(ctx)));
        return;
      }
      if (auto st = dst->DropMessages(ctx, copied); !st) journal::Debug(ctx, commerr::Trace(st.error()));
    };
    int64_t running = usage;
    while (it.Next()) {
      const auto& rec = it.Val();
      if (!allowed(running)) {
        undo();
        return commerr::Fail(orvoerrors::ErrImapUserQuotaExceeded());
      }
      auto date = GetMsgTime(ctx, rec);
      if (!date) {
        undo();
        return commerr::Fail(date.error());
      }
      auto src = GetMsgReaderWriter(ctx, *rec);
      // Expunged since the set was read: a UID set skips it, one by number copies nothing.
      if (!src && uid && msg::IsGone(src.error())) continue;
      if (!src) {
        undo();
        return commerr::Fail(msg::IsGone(src.error()) ? orvoerrors::ErrImapMessageExpunged() : src.error());
      }
      auto osFail = [&](const Error& err) -> Status {
        journal::Debug(ctx, commerr::Trace(err));
        (void)(*src)->Close();
        undo();
        return commerr::Fail(orvoerrors::ErrImapMailboxOsError());
      };
      auto tmp = dstMbox->GetReaderWriterForNewMessage(ctx);
      if (!tmp) return osFail(tmp.error());
      (*tmp)->SetFlags((*src)->GetFlags());
      if (auto st = CopyBytes(**src, **tmp); !st) {
        (void)(*tmp)->Destroy();
        return osFail(st.error());
      }
      if (auto st = (*src)->Close(); !st) {
        (void)(*tmp)->Destroy();
        undo();
        return commerr::Fail(st.error());
      }
      auto mid = dstMbox->AddMsg(ctx, *tmp, orvotypes::InternalDate(*date, tools::MidOffset(rec->Mid)));
      if (!mid) {
        (void)(*tmp)->Destroy();
        journal::Debug(ctx, commerr::Trace(mid.error()));
        undo();
        return commerr::Fail(orvoerrors::ErrImapMailboxOsError());
      }
      copied.push_back(*mid);
      if (auto st = (*tmp)->Close(); !st) journal::Debug(ctx, commerr::Trace(st.error()));
      running += rec->Size / 1024;
    }
    return Ok();
  }

  Result<std::vector<std::string>> ExistingFlags(const Context&) override {
    auto names = ORVO_TRY(flags::FlagNames(conn_));
    return names;
  }

  // Removes the files with the letter T that the folder's snapshot knows,
  // then their rows in one transaction. A file another object renamed
  // meanwhile (a flag change) is removed under its new name while that
  // still carries T; one removed meanwhile is left.
  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context& ctx) override {
    ORVO_TRY(TakeView(ctx));
    auto snap = ORVO_TRY(Current(ctx));
    std::vector<std::size_t> marked;  // indexes in snap->msgs
    for (std::size_t i = 0; i < snap->msgs.size(); ++i) {
      const SnapMsg& m = snap->msgs[i];
      if (!m.name.empty() && flags::MsgHasFlagSign(m.name, 'T')) marked.push_back(i);
    }
    if (marked.empty()) return std::vector<uint64_t>{};
    std::vector<std::size_t> gone;  // indexes of the files removed
    bool moved = false;             // one of them under a name the snapshot lacks
    Status failure = Ok();
    std::unique_lock lk(FollowMutex(path_));
    auto base = FollowBase();
    for (std::size_t i : marked) {
      if (ctx.Done()) break;
      auto removed = RemoveDeletedFile(snap->msgs[i], moved);
      if (!removed) {
        failure = commerr::Fail(removed.error());
        break;
      }
      if (*removed) gone.push_back(i);
    }
    if (moved) base.reset();
    std::vector<uint64_t> uids;
    for (std::size_t i : gone) uids.push_back(snap->msgs[i].uid);
    DbStamp before;
    if (!gone.empty()) {
      auto deleted = tools::InWriteTx(conn_, "expunge", [&]() -> Status {
        before = ORVO_TRY(ReadDbStamp());
        for (std::size_t i : gone) ORVO_TRY(info::DelInfo(conn_, snap->msgs[i].mid));
        ORVO_TRY(numUidCache::FollowRemoval(conn_, before.count, before.uidNext, uids));
        return Ok();
      });
      if (!deleted && failure) failure = commerr::Fail(deleted.error());
      // Followed when the snapshot knew each removed file under its name.
      std::vector<std::size_t> at;  // indexes in base->msgs
      for (std::size_t i = 0; base && i < gone.size(); ++i) {
        const SnapMsg& m = snap->msgs[gone[i]];
        const SnapMsg* b = base->Find(m.uid);
        if (!b || b->name != m.name) base.reset();
        else at.push_back(std::size_t(b - base->msgs.data()));
      }
      if (deleted && base && base->db == before) {
        auto next = FollowOf(base);
        next->Remove(at);
        next->db = DbStamp{before.count - gone.size(), before.uidNext, before.uidValidity};
        Publish(next);
      }
    }
    lk.unlock();
    std::vector<uint64_t> nums;
    for (uint64_t u : uids)
      if (view_.NumOf(u) != 0) nums.push_back(view_.Erase(u));
    if (!failure) return std::unexpected(failure.error());
    return nums;
  }

  // Removes the file of m, which the snapshot knows with T: true when it was
  // removed, false when it went meanwhile or another object's flag change
  // left it a name without T. A file renamed meanwhile is removed under its
  // new name, and moved is then set.
  Result<bool> RemoveDeletedFile(const SnapMsg& m, bool& moved) {
    std::string p = CurDir() + "/" + std::string(m.name);
    ImapMsgInfo at;
    for (int attempt = 0;; ++attempt) {
      if (::unlink(p.c_str()) == 0) return true;
      if (errno != ENOENT) return commerr::Fail(SysErr("remove", p, errno));
      at.Mid = std::string(m.mid);
      if (attempt == kRelocateTries || !Relocate(at)) return false;
      p = at.Params["path"];
      if (!flags::MsgHasFlagSign(Base(p), 'T')) return false;
      moved = true;
    }
  }

  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override {
    ORVO_TRY(RefreshNumbers(ctx));
    return view_.Count();
  }

  Result<std::shared_ptr<const std::vector<uint64_t>>> NumberedUids(const Context& ctx) override {
    ORVO_TRY(TakeView(ctx));
    return view_.Shared();
  }

  Result<std::shared_ptr<orvotypes::ImapFetchIter>> GetFetchIter(const Context& ctx, const std::string& msgSet,
                                                                 const std::string& query, bool uid) override {
#ifdef ORVO_MAILDIR_HAVE_FETCH
    auto it = ORVO_TRY(NewFetchIter(ctx, *this, msgSet, query, uid));
    return it;
#else
    (void)ctx, (void)msgSet, (void)query, (void)uid;
    return commerr::Fail("FETCH is not available");
#endif
  }

  Result<uint64_t> GetFirstUnseenNum(const Context& ctx) override {
    ORVO_TRY(TakeView(ctx));
    auto snap = ORVO_TRY(Current(ctx));
    if (snap->normalized) {
      for (uint64_t n = 1; n <= view_.Count(); ++n) {
        if (ctx.Done()) return uint64_t(0);
        const SnapMsg* m = snap->Find(view_.UidOf(n));
        if (!m || m->name.empty() || !OneColon(m->name)) continue;
        if (tools::SplitFileName(m->name).letters.find('S') == std::string_view::npos) return n;
      }
      return uint64_t(0);
    }
    auto rows = ORVO_TRY(info::Rows(conn_));
    std::unordered_map<uint64_t, std::string> midOf;
    for (const auto& r : rows) midOf[r.uid] = r.mid;
    auto entries = ORVO_TRY(ListDir(CurDir()));
    std::unordered_map<std::string, std::string> lettersOf;
    for (const auto& e : entries) {
      if (ctx.Done()) return uint64_t(0);
      if (e.dir) continue;
      auto letters = NormalizedLetters(ctx, CurDir(), e.name);
      if (!letters) continue;
      lettersOf[std::string(tools::SplitFileName(e.name).mid)] = *letters;
    }
    for (uint64_t n = 1; n <= view_.Count(); ++n) {
      auto m = midOf.find(view_.UidOf(n));
      if (m == midOf.end()) continue;
      auto l = lettersOf.find(m->second);
      if (l == lettersOf.end()) continue;
      if (l->second.find('S') == std::string::npos) return n;
    }
    return uint64_t(0);
  }

  Result<std::shared_ptr<orvotypes::ImapFolder>> GetFolder(const Context& ctx, const std::string& name) override {
    auto f = ORVO_TRY(OpenChild(ctx, name));
    return std::shared_ptr<orvotypes::ImapFolder>(f);
  }

  Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context& ctx) override {
    auto defs = ORVO_TRY(actions::GetDefDirs(ctx, sdbPluginRoot_, domain_));
    return defs;
  }

  Result<orvotypes::ImapBodystructure> GetMsgBodystructure(const Context& ctx,
                                                           std::shared_ptr<ImapMsgInfo> info) override {
    if (!info) return commerr::Fail("no message");
    auto t = Texts(ctx, *info, false);
    if (!t) return PassOn(t.error());
    return orvotypes::ImapBodystructure{(*t)->shortForm, (*t)->fullForm};
  }

  Result<std::string> GetMsgEnvelopeFields(const Context& ctx, std::shared_ptr<ImapMsgInfo> info) override {
    if (!info) return commerr::Fail("no message");
    auto t = Texts(ctx, *info, true);
    if (!t) return PassOn(t.error());
    return (*t)->envelope;
  }

  Result<orvotypes::TimePoint> GetMsgTime(const Context&, std::shared_ptr<ImapMsgInfo> info) override {
    if (!info) return commerr::Fail("no message");
    int64_t t = ORVO_TRY(tools::MidTime(info->Mid));
    return orvotypes::TimePoint(std::chrono::seconds(t));
  }

  std::string GetName(const Context&) override { return name_; }

  Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> GetParsedRules(const Context&) override {
    std::string p = ORVO_TRY(RulesPath(path_));
    auto rules = ORVO_TRY(ReadRules(p));
    return rules;
  }

  Result<std::shared_ptr<MessageReaderWriter>> GetReaderWriterForNewMessage(const Context& ctx) override {
    std::string name = NewHex();
    auto rw = msg::NewMessageFile(ctx, path_ + "/tmp/" + name, path_);
    if (!rw) return commerr::Fail(commerr::Wrap(rw.error(), "can't get temp RW"));
    return *rw;
  }

  Result<std::shared_ptr<orvotypes::ImapSearchIter>> GetSearchIter(const Context& ctx, const std::string& query,
                                                                   bool uid) override {
#ifdef ORVO_MAILDIR_HAVE_SEARCH
    auto it = ORVO_TRY(NewSearchIter(ctx, *this, query, uid));
    return it;
#else
    (void)ctx, (void)query, (void)uid;
    return commerr::Fail("SEARCH is not available");
#endif
  }

  Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> GetStoreIter(const Context& ctx, const std::string& msgSet,
                                                                      const std::string& op, const std::string& flagsS,
                                                                      bool uid, bool silent) override {
    auto parsed = ParseStoreOp(op);
    auto names = ORVO_TRY(StoreNames(ctx, parsed.op, SplitFlagText(flagsS)));
    auto it = ORVO_TRY(Records(ctx, msgSet, uid));
    return NewStoreIter(
        std::move(it), [this](const Context& c, ImapMsgInfo& info, char o, const std::vector<std::string>& n) {
          return ChangeFlags(c, info, o, n);
        },
        parsed.op, std::move(names), uid, silent || parsed.silent, setMissed_);
  }

  Result<std::shared_ptr<orvotypes::ImapSubscription>> GetSubscription(const Context& ctx) override {
    if (!inbox_) return commerr::Fail("not inbox");
    auto sub = ORVO_TRY(newSubscription(ctx, sdbPluginRoot_, path_, domain_));
    return sub;
  }

  Result<std::vector<std::string>> GetSystemFolders(const Context& ctx) override {
    auto defs = ORVO_TRY(GetIMAPDefaultFolders(ctx));
    auto list = ORVO_TRY(ListFolders(ctx));
    std::set<std::string> have(list.begin(), list.end());
    std::vector<std::string> out;
    for (const auto& [role, name] : defs) {
      std::string u7 = helpers::ToImap4Utf7(name);
      if (!u7.empty() && have.contains(u7)) out.push_back(u7);
    }
    return out;
  }

  Result<uint64_t> GetUidNext(const Context& ctx) override {
    // Files without a row get theirs first; the snapshot's stamp is the database's.
    auto snap = ORVO_TRY(Current(ctx));
    return snap->db.uidNext;
  }

  Result<orvotypes::ImapMboxInfo> GetMboxInfo(const Context& ctx, bool keepRecent) override {
    // One snapshot for every figure: they agree, and cur/ is listed once.
    struct Hold {
      folder& f;
      explicit Hold(folder& of) : f(of) {
        f.holding_ = true;
        f.held_.reset();
      }
      ~Hold() {
        f.holding_ = false;
        f.held_.reset();
      }
    } hold(*this);
    orvotypes::ImapMboxInfo i;
    i.Uidvalidity = ORVO_TRY(GetUidValidity(ctx));
    i.Exists = ORVO_TRY(GetCurrentMsgCount(ctx));
    i.Uidnext = ORVO_TRY(GetUidNext(ctx));
    i.Unseen = ORVO_TRY(GetFirstUnseenNum(ctx));
    i.Recent = ORVO_TRY(ViewRecent(ctx, !keepRecent));
    return i;
  }

  // The counts of one snapshot, without taking a new number view: a STATUS
  // of the selected folder leaves the numbers its session uses as its
  // client was told them.
  Result<orvotypes::ImapMboxInfo> GetStatusCounts(const Context& ctx, const std::vector<std::string>& items) override {
    ORVO_TRY(MoveNewToCur());
    auto snap = ORVO_TRY(Current(ctx));
    orvotypes::ImapMboxInfo i;
    if (helpers::StringSliceContains(items, "MESSAGES")) i.Exists = snap->UidList()->size();
    if (helpers::StringSliceContains(items, "UIDNEXT")) i.Uidnext = snap->db.uidNext;
    if (helpers::StringSliceContains(items, "UIDVALIDITY")) i.Uidvalidity = ORVO_TRY(GetUidValidity(ctx));
    if (helpers::StringSliceContains(items, "UNSEEN")) i.Unseen = ORVO_TRY(GetUnseenCount(ctx));
    return i;
  }

  Result<uint64_t> GetUidValidity(const Context&) override {
    auto v = ORVO_TRY(sql::UidValidity(conn_));
    return v;
  }

  Result<uint64_t> GetUnseenCount(const Context& ctx) override { return CountLetters(ctx, 'S', false); }

  Result<int64_t> GetUsage(const Context& ctx) override {
    ORVO_TRY(Current(ctx));
    auto u = ORVO_TRY(sql::MboxUsage(conn_));
    return u;
  }

  bool IsReadOnly(const Context&) override { return readOnly_; }
  bool IsRecovery(const Context&) override { return false; }

  Result<std::vector<std::string>> ListFolders(const Context&) override {
    auto entries = ORVO_TRY(ListDir(InboxDir()));
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (!e.dir) continue;
      if (auto n = tools::FolderNameFromDirName(e.name)) out.push_back(*n);
    }
    return out;
  }

  Status RemoveFolder(const Context& ctx, const std::string& name) override {
    std::string dir = ORVO_TRY(tools::FolderDir(InboxDir(), name, PathSep(ctx)));
    tools::DropKeptSideDbs(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      journal::Debug(ctx, commerr::Trace(commerr::Errorf("remove {}: {}", dir, ec.message())));
      return commerr::Fail(orvoerrors::ErrImapMailboxBusy());
    }
    return Ok();
  }

  Status RenameFolder(const Context& ctx, const std::string& oldName, const std::string& newName) override {
    std::string sep = PathSep(ctx);
    std::string inboxDir = InboxDir();
    std::string oldDir = ORVO_TRY(tools::FolderDir(inboxDir, oldName, sep));
    std::string newDir = ORVO_TRY(tools::FolderDir(inboxDir, newName, sep));
    struct stat st {};
    if (::lstat(oldDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return commerr::Fail(orvoerrors::ErrImapMailboxNameDoesNotExists());
    // The folder itself, then its inferiors (names beginning with old + sep).
    std::vector<std::pair<std::string, std::string>> moves{{oldDir, newDir}};
    auto entries = ORVO_TRY(ListDir(inboxDir));
    std::string prefix = oldName + sep;
    for (const auto& e : entries) {
      if (!e.dir) continue;
      auto n = tools::FolderNameFromDirName(e.name);
      if (!n || !n->starts_with(prefix)) continue;
      std::string target = newName + sep + n->substr(prefix.size());
      std::string to = ORVO_TRY(tools::FolderDir(inboxDir, target, sep));
      moves.emplace_back(inboxDir + "/" + e.name, to);
    }
    std::set<std::string> sources;
    for (const auto& m : moves) sources.insert(m.first);
    for (const auto& m : moves) {
      if (!sources.contains(m.second) && ::lstat(m.second.c_str(), &st) == 0)
        return commerr::Fail(orvoerrors::ErrImapMailboxNameExists());
    }
    // Kept connections close while their files are still at their paths.
    for (const auto& m : moves) tools::DropKeptSideDbs(m.first);
    std::vector<std::pair<std::string, std::string>> done;
    for (const auto& m : moves) {
      if (::renameat2(AT_FDCWD, m.first.c_str(), AT_FDCWD, m.second.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        for (auto d = done.rbegin(); d != done.rend(); ++d) {
          if (::rename(d->second.c_str(), d->first.c_str()) != 0)
            journal::Debug(ctx, commerr::Trace(SysErr("rename back", d->second, errno)));
        }
        if (e == EEXIST || e == ENOTEMPTY) return commerr::Fail(orvoerrors::ErrImapMailboxNameExists());
        return commerr::Fail(SysErr("rename", m.first, e));
      }
      done.push_back(m);
    }
    return Ok();
  }

  Status SaveRules(const Context&, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules) override {
    std::string p = ORVO_TRY(RulesPath(path_));
    ORVO_TRY(WriteRules(p, rules));
    return Ok();
  }

  Status SetReadOnly(const Context&, bool state) override {
    readOnly_ = state;
    return Ok();
  }

  bool Shared(const Context&) override { return false; }

  // MaildirFolder

  Result<uint64_t> GetDeletedCount(const Context& ctx) override { return CountLetters(ctx, 'T', true); }

  Status Repair(const Context& ctx) override {
    ORVO_TRY(Current(ctx));
    return Ok();
  }

  Status RefreshNumbers(const Context& ctx) override {
    ORVO_TRY(MoveNewToCur());
    auto snap = ORVO_TRY(Current(ctx));
    view_.Take(*snap);
    viewTaken_ = true;
    return Ok();
  }

  Result<std::shared_ptr<MessageReaderWriter>> GetMsgReaderWriter(const Context& ctx,
                                                                  const ImapMsgInfo& info) override {
    ImapMsgInfo rec = info;
    if (rec.Params["path"].empty()) return std::unexpected(commerr::New("empty message path"));
    auto rw = msg::OpenMessageFile(ctx, rec.Params["path"], path_);
    for (int i = 0; i < kRelocateTries && !rw && msg::IsGone(rw.error()) && Relocate(rec); ++i)
      rw = msg::OpenMessageFile(ctx, rec.Params["path"], path_);
    if (!rw) return commerr::Fail(rw.error());
    auto names = ORVO_TRY(MsgFlagNames(rec));
    (*rw)->SetFlags(std::move(names));
    return *rw;
  }

  Status DropMessages(const Context& ctx, const std::vector<std::string>& mids) override {
    UnfollowedChange unfollowed(path_);
    std::unordered_set<std::string> want(mids.begin(), mids.end());
    auto entries = ORVO_TRY(ListDir(CurDir()));
    Status failure = Ok();
    for (const auto& e : entries) {
      if (e.dir) continue;
      std::string mid(tools::SplitFileName(e.name).mid);
      if (!want.contains(mid)) continue;
      std::string p = CurDir() + "/" + e.name;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT && failure) failure = commerr::Fail(SysErr("remove", p, errno));
    }
    for (const auto& mid : mids) {
      if (auto st = info::DelInfo(conn_, mid); !st && failure) failure = commerr::Fail(st.error());
    }
    (void)ctx;
    return failure;
  }

  Result<std::set<uint64_t>> GetValidUidsByCondition(const Context&, const std::vector<uint64_t>& uidList,
                                                     const std::vector<structs::Range>& ranges) override {
    auto got = ORVO_TRY(uids::GetValidUidsByCondition(conn_, uidList, ranges));
    return got;
  }

  std::string Path() override { return path_; }
  std::string Domain() override { return domain_; }

  Status ResetDailySentMsgCount(const Context&) override {
    if (!inbox_) return commerr::Fail("not inbox");
    ORVO_TRY(ResetDailyCount(path_));
    return Ok();
  }
  Status IncDailySentMsgCount(const Context&, int64_t internalCount, int64_t externalCount) override {
    if (!inbox_) return commerr::Fail("not inbox");
    ORVO_TRY(IncDailyCount(path_, internalCount, externalCount));
    return Ok();
  }
  Result<int64_t> GetDailySentMsgCount(const Context&, const std::string& type) override {
    if (!inbox_) return commerr::Fail("not inbox");
    auto v = ORVO_TRY(GetDailyCount(path_, type));
    return v;
  }

  // FolderView

  orvotypes::ImapFolder& Folder() override { return *this; }

  Result<MsgInfos> AllMessages(const Context& ctx) override {
    auto it = ORVO_TRY(Records(ctx, "1:*", false));
    return it.Records();
  }

  Result<MsgInfos> SetMessages(const Context& ctx, const std::string& msgSet, bool uid) override {
    auto it = ORVO_TRY(Records(ctx, msgSet, uid));
    return it.Records();
  }
  bool SetMissedVanished() const override { return setMissed_; }

  // The view's count and largest UID stand for "*"; the view is not
  // refreshed (the session has not told the client of any change).
  Result<std::unique_ptr<MsgCursor>> Cursor(const Context& ctx) override {
    ORVO_TRY(TakeView(ctx));
    auto snap = ORVO_TRY(Current(ctx));
    return std::unique_ptr<MsgCursor>(std::make_unique<viewCursor>(std::move(snap), view_.Shared(), CurDir() + "/"));
  }

  // The walk over the messages Records would list, in spans of the view.
  Result<std::unique_ptr<MsgCursor>> SetCursor(const Context& ctx, const std::string& msgSet, bool uid) override {
    ORVO_TRY(TakeView(ctx));
    setMissed_ = false;
    auto list = view_.Shared();
    uids::SetConditionGenerator set(ctx, msgSet, uid ? view_.MaxUid() : view_.Count(), uid);
    viewCursor::Spans spans;
    if (!set.Empty()) {
      for (const auto& r : set.Merged()) {
        if (r.hi < r.lo) continue;
        std::size_t lo = 0, hi = 0;
        if (uid) {
          lo = std::size_t(std::lower_bound(list->begin(), list->end(), r.lo) - list->begin());
          hi = std::size_t(std::upper_bound(list->begin(), list->end(), r.hi) - list->begin());
        } else {
          lo = std::size_t(std::max<uint64_t>(r.lo, 1) - 1);
          hi = std::size_t(std::min<uint64_t>(r.hi, list->size()));
        }
        if (lo < hi) spans.emplace_back(lo, hi);
      }
    }
    std::shared_ptr<const Snapshot> snap;
    if (spans.empty()) {
      snap = std::make_shared<const Snapshot>();
    } else {
      snap = ORVO_TRY(Current(ctx));
    }
    return std::unique_ptr<MsgCursor>(
        std::make_unique<viewCursor>(std::move(snap), std::move(list), CurDir() + "/", std::move(spans)));
  }

  Result<std::shared_ptr<orvotypes::ImapMessage>> OpenMessage(const Context& ctx,
                                                              const std::shared_ptr<ImapMsgInfo>& info) override {
    if (!info) return commerr::Fail("no message");
    auto m = OpenRawMessage(ctx, info, path_);
    for (int i = 0; i < kRelocateTries && !m && msg::IsGone(m.error()) && Relocate(*info); ++i)
      m = OpenRawMessage(ctx, info, path_);
    if (!m) return commerr::Fail(m.error());
    return *m;
  }

  Result<std::string> ReadMessage(const Context& ctx, const std::shared_ptr<ImapMsgInfo>& info) override {
    if (!info) return commerr::Fail("no message");
    if (info->Params["path"].empty()) return std::unexpected(commerr::New("empty message path"));
    auto data = ReadFileBytes(ctx, info->Params["path"], info->Size);
    for (int i = 0; i < kRelocateTries && !data && msg::IsGone(data.error()) && Relocate(*info); ++i)
      data = ReadFileBytes(ctx, info->Params["path"], info->Size);
    if (!data) return commerr::Fail(data.error());
    return std::move(*data);
  }

  Result<std::optional<char>> FlagLetter(const Context&, const std::string& flagName) override {
    auto l = ORVO_TRY(flags::FindFlagSign(conn_, flagName));
    return l;
  }

  // Rows of the flags table are only ever added, so a letter once named keeps
  // its name: the kept map answers while it knows every letter asked for and
  // is read again (another object may have added a flag) when it does not.
  Result<std::vector<std::string>> FlagNames(const Context&, std::string_view letters) override {
    bool known = signsRead_;
    for (char c : letters) known = known && signs_.contains(c);
    if (!known) {
      signs_ = ORVO_TRY(flags::FlagSignsNames(conn_));
      signsRead_ = true;
    }
    return flags::NamesOfLetters(signs_, letters);
  }

  // A walk asks in ascending UID order: the look starts at the last answer,
  // whose next entry mostly is the one asked for.
  bool IsRecent(uint64_t uid) override {
    const auto& r = recentShown_;
    if (r.empty() || uid < r.front() || uid > r.back()) return false;
    std::size_t i = recentHint_ < r.size() && r[recentHint_] <= uid ? recentHint_ : 0;
    if (r[i] < uid) {
      if (i + 1 < r.size() && r[i + 1] >= uid)
        ++i;
      else
        i = std::size_t(std::lower_bound(r.begin() + std::ptrdiff_t(i), r.end(), uid) - r.begin());
    }
    recentHint_ = i;
    return r[i] == uid;
  }
  bool ReadOnly() override { return readOnly_; }

  Status SetSeen(const Context& ctx, ImapMsgInfo& info) override {
    auto r = ChangeFlags(ctx, info, '+', {"\\Seen"});
    if (!r) return commerr::Fail(r.error());
    return Ok();
  }

 private:
  static bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  std::string CurDir() const { return path_ + "/cur"; }

  // The name of a file directly in cur/ of this folder that path names;
  // empty for any other path.
  std::string_view CurName(std::string_view path) const {
    constexpr std::string_view kCur = "/cur/";
    if (path.size() <= path_.size() + kCur.size() || !path.starts_with(path_) ||
        path.substr(path_.size(), kCur.size()) != kCur)
      return {};
    std::string_view name = path.substr(path_.size() + kCur.size());
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
    return name;
  }

  // The object's descriptor of cur/ (opened at first use, not through a
  // symbolic link); opened again when the snapshot finds cur/ to be another
  // directory.
  Result<int> CurFd() {
    if (curFd_.fd >= 0 && snap_ && (snap_->cur.dev != curFd_.dev || snap_->cur.ino != curFd_.ino)) curFd_.Reset();
    if (curFd_.fd >= 0) return curFd_.fd;
    const std::string dir = CurDir();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return commerr::Fail(SysErr("open directory", dir, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return commerr::Fail(SysErr("stat", dir, e));
    }
    curFd_.fd = fd;
    curFd_.dev = st.st_dev;
    curFd_.ino = st.st_ino;
    return fd;
  }

  // The bytes of a message file, opened as the message-file opener does (no
  // symbolic link followed below the folder; a missing file gives an error
  // for which msg::IsGone holds). A file of cur/ is opened through the
  // object's descriptor of cur/ and read with its expected size as the
  // first read's size.
  Result<std::string> ReadFileBytes(const Context& ctx, const std::string& path, int64_t sizeHint) {
    std::string_view name = CurName(path);
    auto dfd = name.empty() ? Result<int>(-1) : CurFd();
    if (!dfd || *dfd < 0) {
      auto rw = ORVO_TRY(msg::OpenMessageFile(ctx, path, path_));
      auto data = rw->ReadAll();
      auto cl = rw->Close();
      if (!data) return commerr::Fail(data.error());
      if (!cl) return commerr::Fail(cl.error());
      return std::move(*data);
    }
    // name ends path: its bytes are NUL-terminated.
    return ReadCurFile(*dfd, path.c_str() + (path.size() - name.size()), path, sizeHint);
  }

  // ENVELOPE and BODYSTRUCTURE texts of a message, as stored in the folder
  // database. Both are computed together from one read of the file; the
  // computed ones are stored in batches (FlushTexts): they are rebuildable,
  // so their commit waits for no durability sync. Stored texts are read
  // ahead by UID windows; a UID's texts never change once stored.
  struct CachedTexts {
    std::optional<std::string> envelopeHave;
    std::string envelope;
    bool structHave = false;
    std::string shortForm;
    std::string fullForm;
    std::optional<std::string> header;
  };
  static constexpr uint64_t kTextWindow = 512;
  static constexpr std::size_t kPendingMax = 256;

  enum : unsigned { kEnvelopeTexts = 1, kStructureTexts = 2, kHeaderTexts = 4 };

  // Makes the window hold uid, with the stored texts of the kinds read (each
  // kind is read at its first use in the window).
  Status LoadTextWindow(uint64_t uid, unsigned kinds) {
    if (windowHi_ == 0 || uid < windowLo_ || uid > windowHi_) {
      window_.clear();
      windowLo_ = uid;
      windowHi_ = uid + kTextWindow - 1;
      windowKinds_ = 0;
    }
    const unsigned want = kinds & ~windowKinds_;
    if (want == 0) return Ok();
    // Marked first: a failed read leaves the kind missing, as the file then answers.
    windowKinds_ |= want;
    if (want & kEnvelopeTexts) {
      auto* st = ORVO_TRY(conn_.Cached("select info_id, data from envelope where info_id between ? and ?"));
      sq::ResetGuard g(*st);
      st->BindAll(int64_t(windowLo_), int64_t(windowHi_));
      while (ORVO_TRY(st->Step())) {
        auto& t = window_[uint64_t(st->Int(0))];
        t.envelopeHave = st->Text(1);
        t.envelope = *t.envelopeHave;
      }
    }
    if (want & kStructureTexts) {
      auto* st = ORVO_TRY(conn_.Cached("select info_id, short, full from structure where info_id between ? and ?"));
      sq::ResetGuard g(*st);
      st->BindAll(int64_t(windowLo_), int64_t(windowHi_));
      while (ORVO_TRY(st->Step())) {
        auto& t = window_[uint64_t(st->Int(0))];
        t.structHave = true;
        t.shortForm = st->Text(1);
        t.fullForm = st->Text(2);
      }
    }
    if (want & kHeaderTexts) {
      auto* st = ORVO_TRY(conn_.Cached("select info_id, data from header where info_id between ? and ?"));
      sq::ResetGuard g(*st);
      st->BindAll(int64_t(windowLo_), int64_t(windowHi_));
      while (ORVO_TRY(st->Step())) window_[uint64_t(st->Int(0))].header = st->Text(1);
    }
    return Ok();
  }

  Result<const CachedTexts*> Texts(const Context& ctx, ImapMsgInfo& info, bool envelope) {
    auto ready = [&](const CachedTexts& t) { return envelope ? t.envelopeHave.has_value() : t.structHave; };
    if (auto p = pending_.find(info.Uid); p != pending_.end() && ready(p->second)) return &p->second;
    ORVO_TRY(LoadTextWindow(info.Uid, envelope ? kEnvelopeTexts : kStructureTexts));
    if (auto w = window_.find(info.Uid); w != window_.end() && ready(w->second)) return &w->second;
    std::string path = info.Params["path"];
    if (path.empty()) return std::unexpected(commerr::New("empty message path"));
    auto textsOf = [&](const std::string& p) -> Result<MsgTexts> {
      auto data = ORVO_TRY(ReadFileBytes(ctx, p, info.Size));
      return ORVO_TRY(TextsOfBytes(ctx, data));
    };
    Result<MsgTexts> got = std::unexpected(Error());
    if (holds_ > 0) got = TakeAhead(ctx, info);
    if (!got) got = textsOf(path);
    for (int i = 0; i < kRelocateTries && !got && msg::IsGone(got.error()) && Relocate(info); ++i)
      got = textsOf(info.Params["path"]);
    if (!got) return commerr::Fail(got.error());
    if (pending_.size() >= kPendingMax) FlushTexts(&ctx);
    CachedTexts t;
    if (auto p = pending_.find(info.Uid); p != pending_.end()) t.header = std::move(p->second.header);
    t.envelopeHave = std::move(got->envelope);
    t.envelope = *t.envelopeHave;
    t.structHave = true;
    t.shortForm = std::move(got->bodystructure.Body);
    t.fullForm = std::move(got->bodystructure.Bodystructure);
    if (holds_ > 0) return &(pending_[info.Uid] = std::move(t));
    // Not held: stored at once.
    pending_[info.Uid] = t;
    FlushTexts(&ctx);
    lone_ = std::move(t);
    return &lone_;
  }

  Result<std::optional<std::string>> CachedHeader(const Context&, const ImapMsgInfo& info) override {
    const std::string* path = nullptr;
    if (auto p = info.Params.find("path"); p != info.Params.end() && !p->second.empty()) path = &p->second;
    if (!path) return std::optional<std::string>();
    const std::optional<std::string>* have = nullptr;
    if (auto p = pending_.find(info.Uid); p != pending_.end() && p->second.header) have = &p->second.header;
    if (!have) {
      ORVO_TRY(LoadTextWindow(info.Uid, kHeaderTexts));
      if (auto w = window_.find(info.Uid); w != window_.end() && w->second.header) have = &w->second.header;
    }
    if (!have) return std::optional<std::string>();
    // A message whose file is no longer under its name goes the file's way
    // (found under its new name, or skipped as gone).
    if (!NameHolds(info, *path)) {
      struct stat st {};
      if (::lstat(path->c_str(), &st) != 0) return std::optional<std::string>();
    }
    return *have;
  }

  // How long a look at cur/ vouches for the names of the snapshot.
  static constexpr int64_t kNameCheckNs = 10'000'000;

  // Whether the message's file is known to be under the name of path without
  // a look at the file: the object's trusted snapshot has the message under
  // that name and cur/ was found unchanged since that snapshot's scan less
  // than kNameCheckNs ago (no entry of cur/ was renamed, added or removed).
  bool NameHolds(const ImapMsgInfo& info, std::string_view path) {
    if (!snap_ || !snap_->trusted) return false;
    const SnapMsg* m = snap_->Find(info.Uid);
    if (!m || m->name.empty() || m->mid != info.Mid) return false;
    constexpr std::string_view kCur = "/cur/";
    if (path.size() != path_.size() + kCur.size() + m->name.size() || !path.starts_with(path_) ||
        path.substr(path_.size(), kCur.size()) != kCur || !path.ends_with(m->name))
      return false;
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (curLook_.gen != snapGen_ || ns - curLook_.at > kNameCheckNs) {
      auto st = StampOf(CurDir());
      curLook_ = {snapGen_, ns, st && *st == snap_->cur};
    }
    return curLook_.same;
  }

  void KeepHeader(const ImapMsgInfo& info, std::string_view header) override {
    if (holds_ == 0) return;
    if (auto w = window_.find(info.Uid); w != window_.end() && w->second.header) return;
    if (pending_.size() >= kPendingMax) FlushTexts();
    pending_[info.Uid].header = std::string(header);
  }

  // The empty-path refusal goes out as it was made; other errors traced.
  static std::unexpected<Error> PassOn(const Error& err) {
    if (!commerr::IsTracedError(err)) return std::unexpected(err);
    return commerr::Fail(err);
  }

  void EndAhead() {
    ahead_.clear();
    aheadRun_ = 0;
    lastMiss_ = 0;
  }

  void HoldTexts(bool hold) override {
    if (hold) {
      ++holds_;
      return;
    }
    if (holds_ > 0 && --holds_ == 0) {
      FlushTexts();
      EndAhead();
    }
  }

  // Within a command (a hold), messages whose texts are neither stored nor
  // computed are mostly asked for in a row (FETCH 1:* ENVELOPE of a folder
  // never fetched): from the second such message on, the texts of the next
  // messages of the snapshot without stored texts are computed on threads
  // (TextsAhead) in runs that double up to kAheadMax; while the command takes
  // the second half of a run, the next run is computed. A message met out of
  // UID order ends the runs. Taken by UID and message id: a file renamed or
  // removed meanwhile is left to the path of the single message.
  Result<MsgTexts> TakeAhead(const Context& ctx, const ImapMsgInfo& info) {
    auto none = [] { return Result<MsgTexts>(std::unexpected(Error())); };
    while (!ahead_.empty() && ahead_.front()->LastUid() < info.Uid) ahead_.pop_front();
    if (ahead_.empty() || info.Uid < ahead_.front()->FirstUid()) {
      ahead_.clear();
      aheadRun_ = (lastMiss_ != 0 && info.Uid > lastMiss_) ? std::clamp<std::size_t>(aheadRun_ * 2, 4, kAheadMax) : 0;
      lastMiss_ = info.Uid;
      if (aheadRun_ == 0) return none();
      StartAhead(ctx, info.Uid, aheadRun_ + 1);
      if (ahead_.empty()) return none();
    }
    TextsAhead& run = *ahead_.front();
    auto [job, at] = run.Take(info.Uid);
    if (!job) return none();
    if (ahead_.size() == 1 && at >= run.Size() / 2) {
      aheadRun_ = std::min(aheadRun_ * 2, kAheadMax);
      StartAhead(ctx, run.LastUid() + 1, aheadRun_);
    }
    if (!job->texts || job->mid != info.Mid) return none();
    return std::move(*job->texts);
  }

  // Starts a run of at most count messages of the snapshot from UID from on,
  // those with a file and without stored or computed texts.
  void StartAhead(const Context& ctx, uint64_t from, std::size_t count) {
    if (!snap_ || count == 0) return;
    auto dfd = CurFd();
    if (!dfd || *dfd < 0) return;
    const auto& msgs = snap_->msgs;
    auto m = std::lower_bound(msgs.begin(), msgs.end(), from, [](const SnapMsg& a, uint64_t u) { return a.uid < u; });
    // Stored and computed texts have both kinds; the window may have read one.
    auto have = [](const CachedTexts& t) { return t.envelopeHave.has_value() || t.structHave; };
    std::vector<TextsAhead::Job> jobs;
    for (; m != msgs.end() && jobs.size() < count; ++m) {
      if (m->name.empty()) continue;
      if (auto w = window_.find(m->uid); w != window_.end() && have(w->second)) continue;
      if (auto p = pending_.find(m->uid); p != pending_.end() && have(p->second)) continue;
      TextsAhead::Job j;
      j.uid = m->uid;
      j.mid = std::string(m->mid);
      j.name = std::string(m->name);
      j.size = m->size;
      jobs.push_back(std::move(j));
    }
    if (jobs.empty()) return;
    // Those whose texts are stored are left out.
    if (auto st = conn_.Cached("select info_id from structure where info_id between ? and ?"); st) {
      sq::ResetGuard g(**st);
      (*st)->BindAll(int64_t(jobs.front().uid), int64_t(jobs.back().uid));
      std::unordered_set<uint64_t> stored;
      for (auto row = (*st)->Step(); row && *row; row = (*st)->Step()) stored.insert(uint64_t((*st)->Int(0)));
      std::erase_if(jobs, [&](const TextsAhead::Job& j) { return stored.contains(j.uid); });
    } else {
      return;
    }
    if (jobs.empty()) return;
    const int fd = ::fcntl(*dfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    const std::size_t threads =
        std::min<std::size_t>({kAheadThreads, HelperThreads(), std::max<std::size_t>(1, jobs.size() / 16)});
    ahead_.push_back(std::make_unique<TextsAhead>(ctx, fd, CurDir() + "/", std::move(jobs), threads));
  }

  // A first look's rows (a whole folder's, some megabytes of pages) are
  // committed without a sync and without the checkpoint that follows a
  // commit: a thread of its own then checkpoints them with their syncs
  // (FirstLookSyncs), while the command goes on. Until it is done and the
  // next look of this object sees it done (Unrelax), the commits of this
  // connection sync nothing either (a sync of the WAL would wait for those
  // pages too); a message to store waits for it first. A crash before then
  // loses only rows of the side database: the files get theirs again at the
  // next look.
  void Relax() {
    if (relaxed_ || conn_.InTransaction()) return;
    auto level = [&](const char* pragma, int64_t& out) {
      auto q = conn_.Cached(pragma);
      if (!q) return false;
      sq::ResetGuard g(**q);
      auto row = (*q)->Step();
      if (!row || !*row) return false;
      out = (*q)->Int(0);
      return true;
    };
    if (!level("PRAGMA synchronous", relaxedSync_) || !level("PRAGMA wal_autocheckpoint", relaxedCheckpoint_)) return;
    // No sync at all, not even of a WAL begun anew: this connection writes
    // no page to the database file while relaxed (its checkpoints are off;
    // the thread's checkpoint syncs the WAL before it copies).
    if (!conn_.Exec("PRAGMA wal_autocheckpoint = 0") || !conn_.Exec("PRAGMA synchronous = OFF")) {
      (void)conn_.Exec(fmt::format("PRAGMA wal_autocheckpoint = {}", relaxedCheckpoint_));
      return;
    }
    relaxed_ = std::make_shared<std::atomic<bool>>(false);
  }

  // After the relaxed commit: its checkpoint, on its thread (none when the
  // commit failed: the settings go back at once).
  void StartRelaxedSync(bool committed) {
    if (!relaxed_) return;
    if (!committed) {
      Unrelax(Unrelaxed::kNow);
      return;
    }
    Syncs().Start(::sqlite3_db_filename(conn_.handle(), "main"), relaxed_);
  }

  // The connection's syncs and checkpoints as before Relax: once its
  // checkpoint ended, after waiting for it to end, or now.
  enum class Unrelaxed { kIfDone, kWait, kNow };
  void Unrelax(Unrelaxed when) {
    if (!relaxed_ || conn_.InTransaction()) return;
    if (when == Unrelaxed::kWait) relaxed_->wait(false);
    if (when == Unrelaxed::kIfDone && !relaxed_->load()) return;
    (void)conn_.Exec(fmt::format("PRAGMA synchronous = {}", relaxedSync_));
    (void)conn_.Exec(fmt::format("PRAGMA wal_autocheckpoint = {}", relaxedCheckpoint_));
    relaxed_.reset();
  }

  // Stores the computed texts in one transaction without a sync of its own
  // (the next durable commit of the database carries it); texts of messages
  // whose row is gone are dropped. A failure only costs the cache.
  void FlushTexts(const Context* ctx = nullptr) {
    if (pending_.empty() || !conn_.IsOpen() || conn_.InTransaction()) return;
    std::map<uint64_t, CachedTexts> batch;
    batch.swap(pending_);
    // Read again at the next lookup, with what is stored now.
    window_.clear();
    windowHi_ = 0;
    int64_t level = 2;
    if (auto q = conn_.Cached("PRAGMA synchronous"); q) {
      sq::ResetGuard g(**q);
      if (auto row = (*q)->Step(); row && *row) level = (*q)->Int(0);
    }
    (void)conn_.Exec("PRAGMA synchronous = NORMAL");
    auto st = BesideRows([&] { return tools::InWriteTx(conn_, "store_texts", [&]() -> Status {
      auto* env = ORVO_TRY(conn_.Cached(
          "insert or ignore into envelope (info_id, data) select ?1, ?2 where exists (select 1 from info where uid = ?1)"));
      auto* str = ORVO_TRY(conn_.Cached(
          "insert or ignore into structure (info_id, short, full) select ?1, ?2, ?3 "
          "where exists (select 1 from info where uid = ?1)"));
      auto* hdr = ORVO_TRY(conn_.Cached(
          "insert or ignore into header (info_id, data) select ?1, ?2 where exists (select 1 from info where uid = ?1)"));
      for (const auto& [uid, t] : batch) {
        if (t.envelopeHave) {
          env->Reset();
          ORVO_TRY(env->BindAll(int64_t(uid), std::string_view(t.envelope)).Run());
        }
        if (t.structHave) {
          str->Reset();
          ORVO_TRY(str->BindAll(int64_t(uid), std::string_view(t.shortForm), std::string_view(t.fullForm)).Run());
        }
        if (t.header) {
          hdr->Reset();
          ORVO_TRY(hdr->BindAll(int64_t(uid), std::string_view(*t.header)).Run());
        }
      }
      return Ok();
    }); });
    (void)conn_.Exec(fmt::format("PRAGMA synchronous = {}", level));
    if (!st && ctx) journal::Debug(*ctx, commerr::Trace(st.error()));
  }

  // Runs write, commits of this connection that add or remove no info row
  // (texts, the recent mark). The database stamp the object confirmed for
  // its snapshot stays confirmed over them while no other connection
  // committed meanwhile: the next look reuses the snapshot without counting
  // the rows again.
  template <typename Fn>
  auto BesideRows(Fn&& write) -> decltype(write()) {
    const bool confirmed = snap_ && sqlite3_total_changes64(conn_.handle()) == snapTc_;
    auto r = write();
    if (confirmed) {
      auto dv = DataVersion();
      if (dv && *dv == snapDv_) snapTc_ = sqlite3_total_changes64(conn_.handle());
    }
    return r;
  }

  static bool OneColon(std::string_view name) {
    auto c = name.find(':');
    return c != std::string_view::npos && name.find(':', c + 1) == std::string_view::npos;
  }

  Result<DbStamp> ReadDbStamp() {
    auto one = [&](std::string_view sql) -> Result<int64_t> {
      auto* st = ORVO_TRY(conn_.Cached(sql));
      sq::ResetGuard g(*st);
      if (!ORVO_TRY(st->Step())) return int64_t(0);
      return st->Int(0);
    };
    CountDbStampRead();
    DbStamp d;
    d.count = ORVO_TRY(info::MsgCount(conn_));
    d.uidNext = uint64_t(ORVO_TRY(one("select coalesce(max(seq), 0) from sqlite_sequence where name = 'info'"))) + 1;
    d.uidValidity = uint64_t(ORVO_TRY(one("select uidvalidity from system limit 1")));
    return d;
  }

  // The letters of rw's flags as this folder's database signs them.
  std::string LettersOf(const Context& ctx, MessageReaderWriter& rw) {
    std::string letters;
    for (const auto& name : rw.GetFlags()) {
      if (name.empty() || IEquals(name, "\\Recent")) continue;
      auto l = flags::FlagSign(conn_, name);
      if (!l) {
        journal::Debug(ctx, commerr::Trace(l.error()));
        continue;
      }
      if (letters.find(*l) == std::string::npos) letters += *l;
    }
    return letters;
  }

  // Whether the copy stored as mid is complete: its row is gone (expunged
  // since) or its file is in cur/, looked up by the name it got (letters)
  // and else, renamed by a flag change, in the folder's snapshot.
  Result<bool> CopyDone(const Context& ctx, const std::string& mid, const std::string& letters,
                        const std::string& key) {
    if (!ORVO_TRY(info::FindInfo(conn_, mid))) return true;
    struct stat st {};
    if (::stat((CurDir() + "/" + tools::MsgFileName(mid, letters)).c_str(), &st) == 0) return true;
    auto snap = ORVO_TRY(Current(ctx));
    for (const auto& m : snap->msgs)
      if (m.mid == mid) return !m.name.empty();
    // The row went meanwhile: expunged (its key stays), or dropped by the
    // rescan as a row without a file (its key went with it).
    return ORVO_TRY(info::FindDeliveryKey(conn_, key)).has_value();
  }

  // Stores rw's body as a new message. With a key: the row, its texts and
  // the key are committed together, before the file is renamed into cur/;
  // a key found already names the copy of an earlier attempt, which is
  // answered unless that attempt ended between its commit and its rename
  // (row without file): then the row and key go and the copy is stored anew.
  // Concurrent stores into one folder in this process are committed as one
  // group (StoreGroup).
  Result<orvotypes::AddedMsg> Store(const Context& ctx, const std::shared_ptr<MessageReaderWriter>& rw,
                                    orvotypes::InternalDate date, const std::string* key) {
    if (!rw) return commerr::Fail("no message to store");
    // A stored message's row is synced with its commit.
    Unrelax(Unrelaxed::kWait);
    PendingStore p;
    p.key = key;
    p.tmpPath = rw->Name();
    Error panic = noerrors::PanicToError([&] { p.mid = helpers::MessageIDfromTime(date.At); });
    if (panic) return commerr::Fail(panic);
    if (date.Offset) p.mid = tools::MidWithOffset(std::move(p.mid), *date.Offset);
    std::string letters = LettersOf(ctx, *rw);
    p.finalName = tools::MsgFileName(p.mid, letters);
    p.t = ORVO_TRY(tools::MidTime(p.mid));
    p.size = ORVO_TRY(rw->Size());
    FileSync sync(*rw);
    p.sync = &sync;
    auto texts = ORVO_TRY(TextsOfFile(ctx, p.tmpPath, path_));
    p.texts = &texts;
    InFlight().Add(path_, p.mid);
    struct Landed {
      std::string folder, mid;  // copies: the id is moved into the result
      ~Landed() { InFlight().Remove(folder, mid); }
    } landed{path_, p.mid};
    for (bool dropped = false;;) {
      p.done = false;
      p.outcome = PendingStore::Outcome::kAlone;
      Groups().Run(path_, p, [&](const std::vector<PendingStore*>& members) { StoreGroup(ctx, members); });
      // The leading store's run threw: whether this one's row went in is
      // not known (a keyed store repeated finds it).
      if (p.abandoned) return commerr::Fail(fmt::format("maildir {}: the store group failed", path_));
      // The group's commit failed (another member's row, the leader's
      // context): once more on this object's own connection.
      if (p.outcome == PendingStore::Outcome::kAlone) StoreGroup(ctx, {&p});
      switch (p.outcome) {
        case PendingStore::Outcome::kStored:
          ORVO_TRY(SyncCur(ctx, p));
          return orvotypes::AddedMsg{std::move(p.mid), true};
        case PendingStore::Outcome::kAlone:
        case PendingStore::Outcome::kFailed:
          return std::unexpected(p.st.error());
        case PendingStore::Outcome::kEarlier:
          break;
      }
      const std::string earlier = *p.earlier;
      if (dropped || ORVO_TRY(CopyDone(ctx, earlier, letters, *key))) {
        // The earlier attempt may have stopped between its rename and its
        // sync of cur/: the name it gave is made durable before it counts.
        ORVO_TRY(SyncCurShared());
        return orvotypes::AddedMsg{earlier, false};
      }
      journal::Debug(ctx, fmt::format("maildir {}: unfinished copy {} stored anew", path_, earlier));
      ORVO_TRY(tools::InWriteTx(conn_, "drop_unfinished", [&]() -> Status {
        ORVO_TRY(info::DelInfo(conn_, earlier));
        ORVO_TRY(info::DelDeliveryKey(conn_, *key));
        return Ok();
      }));
      dropped = true;
    }
  }

  // A sync of cur/ that begins after this call, shared by the stores of the
  // folder waiting for one when it begins.
  Status SyncCurShared() {
    PendingDirSync d;
    DirSyncs().Run(path_, d, [&](const std::vector<PendingDirSync*>& members) {
      const Status synced = helpers::SyncDir(CurDir());
      for (PendingDirSync* m : members) m->st = synced;
    });
    if (d.abandoned) return commerr::Fail(commerr::Errorf("maildir {}: the sync of cur/ failed", path_));
    return d.st;
  }

  // The sync of cur/ after p's file came in, shared by the stores of the
  // folder waiting for it when it begins; it runs outside the store group,
  // so the next group commits meanwhile. The new name must outlast a crash
  // as the file's bytes do: when the sync fails, the file goes back and
  // its row and key are undone.
  Status SyncCur(const Context& ctx, const PendingStore& p) {
    Status synced = SyncCurShared();
    if (synced) return Ok();
    Error err = synced.error();
    {
      UnfollowedChange unfollowed(path_);
      (void)::rename((CurDir() + "/" + p.finalName).c_str(), p.tmpPath.c_str());
    }
    UndoAdded(ctx, {&p});
    return commerr::Fail(std::move(err));
  }

  // Takes back the rows and keys of stores whose files did not come in.
  void UndoAdded(const Context& ctx, const std::vector<const PendingStore*>& undo) {
    auto undone = tools::InWriteTx(conn_, "undo_add_msg", [&]() -> Status {
      for (const PendingStore* m : undo) {
        ORVO_TRY(info::DelInfo(conn_, m->mid));
        if (m->key) ORVO_TRY(info::DelDeliveryKey(conn_, *m->key));
      }
      return Ok();
    });
    if (!undone) journal::Debug(ctx, commerr::Trace(undone.error()));
  }

  // Stores a group of new messages of this folder: their rows, texts and
  // keys in one transaction on this object's connection, then, once each
  // file's own sync has ended, their files renamed into cur/ (each store
  // then syncs cur/, SyncCur). FollowMutex is held
  // from the commit to the last rename: an object of this process sees the
  // rows and the files together. Sets each member's outcome; when the
  // transaction fails, every member is left kAlone with its error.
  void StoreGroup(const Context& ctx, const std::vector<PendingStore*>& members) {
    using Outcome = PendingStore::Outcome;
    std::unique_lock follow(FollowMutex(path_));
    DbStamp before;
    std::vector<PendingStore*> added;
    auto tx = tools::InWriteTx(conn_, "add_msg", [&]() -> Status {
      added.clear();
      before = ORVO_TRY(ReadDbStamp());
      // The stored number map follows each row while it was current.
      uint64_t count = before.count, next = before.uidNext;
      for (PendingStore* m : members) {
        m->earlier.reset();
        if (m->key) {
          m->earlier = ORVO_TRY(info::FindDeliveryKey(conn_, *m->key));
          if (m->earlier) continue;
        }
        uint64_t uid = ORVO_TRY(info::AddInfo(conn_, m->mid, m->t, m->size));
        ORVO_TRY(numUidCache::FollowAppend(conn_, count, next, uid));
        ORVO_TRY(info::SetMsgStruct(conn_, uid, m->texts->bodystructure.Body, m->texts->bodystructure.Bodystructure));
        ORVO_TRY(info::SetMsgEnvelope(conn_, uid, m->texts->envelope));
        if (m->key) ORVO_TRY(info::AddDeliveryKey(conn_, *m->key, m->mid, std::time(nullptr)));
        m->uid = uid;
        ++count;
        next = std::max(next, uid + 1);
        added.push_back(m);
      }
      return Ok();
    });
    if (!tx) {
      for (PendingStore* m : members) {
        m->outcome = Outcome::kAlone;
        m->st = std::unexpected(tx.error());
      }
      return;
    }
    for (PendingStore* m : members)
      if (m->earlier) m->outcome = Outcome::kEarlier;
    auto fail = [](PendingStore* m, Error err) {
      m->outcome = Outcome::kFailed;
      m->st = commerr::Fail(std::move(err));
    };
    std::vector<PendingStore*> renamed;
    {
      auto base = FollowBase();
      for (PendingStore* m : added) {
        if (const Status& synced = m->sync ? m->sync->Wait() : Status{}; !synced) {
          fail(m, synced.error());
          continue;
        }
        std::string dst = CurDir() + "/" + m->finalName;
        if (::renameat2(AT_FDCWD, m->tmpPath.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
          fail(m, SysErr("rename", m->tmpPath, errno));
          continue;
        }
        struct timespec ts[2] = {{m->t, 0}, {m->t, 0}};
        if (::utimensat(AT_FDCWD, dst.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
          int e = errno;
          // Put the file back so that the caller's Destroy removes it.
          (void)::rename(dst.c_str(), m->tmpPath.c_str());
          fail(m, SysErr("set times of", dst, e));
          continue;
        }
        renamed.push_back(m);
      }
      // Followed when the snapshot is the database as it was before the
      // rows, every file came in, and no other row came or went meanwhile.
      bool inOrder = !added.empty() && renamed.size() == added.size();
      for (std::size_t i = 0; inOrder && i < added.size(); ++i) inOrder = added[i]->uid == before.uidNext + i;
      if (base && inOrder && base->db == before) {
        auto next = FollowOf(base);
        for (PendingStore* m : added) next->Append(m->uid, m->t, m->size, m->mid, m->finalName);
        next->db = DbStamp{before.count + added.size(), added.back()->uid + 1, before.uidValidity};
        Publish(next);
      }
    }
    follow.unlock();
    for (PendingStore* m : renamed) m->outcome = Outcome::kStored;
    std::vector<const PendingStore*> undo;
    for (PendingStore* m : added)
      if (m->outcome == Outcome::kFailed) undo.push_back(m);
    if (!undo.empty()) UndoAdded(ctx, undo);
  }

  Result<int64_t> DataVersion() {
    auto* st = ORVO_TRY(conn_.Cached("PRAGMA data_version"));
    sq::ResetGuard g(*st);
    if (!ORVO_TRY(st->Step())) return int64_t(0);
    return st->Int(0);
  }

  void Remember(std::shared_ptr<const Snapshot> snap, int64_t dv) {
    ++snapGen_;
    snap_ = std::move(snap);
    snapDv_ = dv;
    snapTc_ = sqlite3_total_changes64(conn_.handle());
  }

  // The folder's snapshot as it is now; inside GetMboxInfo, the one it took first.
  Result<std::shared_ptr<const Snapshot>> Current(const Context& ctx) {
    follows_ = 0;
    Unrelax(Unrelaxed::kIfDone);
    if (holding_ && held_) return held_;
    auto snap = ORVO_TRY(Scan(ctx));
    if (holding_) held_ = snap;
    return snap;
  }

  // The shared snapshot while its change detectors hold, else a new scan.
  Result<std::shared_ptr<const Snapshot>> Scan(const Context& ctx) {
    Look look;
    if (auto snap = ORVO_TRY(Reuse(look))) return snap;
    const int64_t asked = look.startNs;
    // One full scan of a folder at a time in this process, and no followed
    // change of this process while it runs: the changes after it follow it,
    // and an object that waited takes a scan that began after it asked (as
    // new as its own would be).
    std::lock_guard lk(FollowMutex(path_));
    if (auto snap = ORVO_TRY(Reuse(look))) return snap;
    if (auto cached = Snapshots().Get(path_); cached && cached->scannedAtNs >= asked) {
      Remember(cached, -1);
      return cached;
    }
    return FullScan(ctx, look);
  }

  // What a look at the folder found: when it began, the directory stamps and
  // the snapshot it compared them with.
  struct Look {
    struct timespec start {};
    int64_t startNs = 0;
    DirStamp cur, nw;
    std::shared_ptr<const Snapshot> cand;
  };

  // The cached snapshot (or this object's) when its stamps and the
  // database's still hold; null when a full scan is needed.
  Result<std::shared_ptr<const Snapshot>> Reuse(Look& look) {
    ::clock_gettime(CLOCK_REALTIME, &look.start);
    look.startNs = int64_t(look.start.tv_sec) * 1'000'000'000 + look.start.tv_nsec;
    look.cur = ORVO_TRY(StampOf(CurDir()));
    look.nw = ORVO_TRY(StampOf(path_ + "/new"));
    auto cand = Snapshots().Get(path_);
    if (!cand) cand = snap_;
    look.cand = cand;
    const auto left = std::move(left_);  // for the first look only
    left_.reset();
    if (!cand || !cand->Reusable(look.startNs) || cand->cur != look.cur || cand->nw != look.nw) return nullptr;
    int64_t dv = ORVO_TRY(DataVersion());
    const int64_t tc = sqlite3_total_changes64(conn_.handle());
    // Nothing written to the database since this object last read its stamp.
    const bool sameDb = snap_ && dv == snapDv_ && tc == snapTc_;
    if (cand == snap_ && sameDb) return cand;
    // The same holds for what the object that used this connection before
    // confirmed: no commit since on any connection, none of its own.
    if (left && cand == left && dv == leftDv_ && tc == leftTc_) {
      Remember(cand, dv);
      return cand;
    }
    if ((sameDb && cand->db == snap_->db) || ORVO_TRY(ReadDbStamp()) == cand->db) {
      Remember(cand, dv);
      return cand;
    }
    return nullptr;
  }

  // A new scan of cur/ and the info rows, in which message files without a
  // row get one (a single write transaction). Under FollowMutex.
  Result<std::shared_ptr<const Snapshot>> FullScan(const Context& ctx, const Look& look) {
    CountFullScan();
    const struct timespec& start = look.start;
    const int64_t startNs = look.startNs;
    const DirStamp& cur = look.cur;
    const DirStamp& nw = look.nw;
    const auto& cand = look.cand;
    auto snap = std::make_shared<Snapshot>();
    snap->cur = cur;
    snap->nw = nw;
    snap->trusted = TrustedStamp(cur, start) && TrustedStamp(nw, start);
    snap->scannedAtNs = startNs;

    // Rows below this UID were committed before the listing began.
    const uint64_t uidNextBefore = ORVO_TRY(uids::UidNext(conn_));
    // The listing: every name back to back in snap->names.
    using File = Snapshot::Entry;
    std::vector<File>& files = snap->listing;
    std::vector<char>& names = snap->names;
    {
      DIR* d = ::opendir(CurDir().c_str());
      if (!d) return commerr::Fail(SysErr("open directory", CurDir(), errno));
      if (cand) {
        files.reserve(cand->listing.size() + 16);
        names.reserve(cand->names.size() + 1024);
      }
      errno = 0;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        File f{names.size(), uint32_t(name.size()), false, -1};
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) f.dir = S_ISDIR(st.st_mode);
        } else {
          f.dir = e->d_type == DT_DIR;
        }
        names.insert(names.end(), name.begin(), name.end());
        files.push_back(f);
        errno = 0;
      }
      int e = errno;
      ::closedir(d);
      if (e != 0) return commerr::Fail(SysErr("read directory", CurDir(), e));
    }
    auto nameOf = [&](const File& f) { return snap->NameOf(f); };
    // The rows: those of the snapshot before while the database stamp says
    // they are the same, else read anew.
    std::shared_ptr<const SnapRows> rows;
    auto readRows = [&]() -> Status {
      auto tx = ORVO_TRY(sq::Tx::Begin(conn_, sq::TxMode::kDeferred));
      auto infoRows = ORVO_TRY(info::Rows(conn_));
      snap->db = ORVO_TRY(ReadDbStamp());
      ORVO_TRY(tx.Commit());
      rows = std::make_shared<const SnapRows>(infoRows);
      return Ok();
    };
    int64_t dv = ORVO_TRY(DataVersion());
    if (cand && cand->rows) {
      auto tx = ORVO_TRY(sq::Tx::Begin(conn_, sq::TxMode::kDeferred));
      snap->db = ORVO_TRY(ReadDbStamp());
      ORVO_TRY(tx.Commit());
      if (snap->db == cand->db) rows = cand->rows;
    }
    if (!rows) ORVO_TRY(readRows());
    // The row of each entry. Over the same rows the listing mostly repeats
    // the one before in the same order, so it is walked alongside that one
    // and only the entries that differ are looked up.
    auto matchRows = [&](const Snapshot* before) {
      const Snapshot* listed = before ? &before->Listed() : nullptr;
      const std::vector<File>* old = listed && listed->rows == rows ? &listed->listing : nullptr;
      std::size_t j = 0;
      for (auto& f : files) {
        const std::string_view name = nameOf(f);
        bool same = false;
        // Up to two entries gone since (renamed or removed) are stepped over.
        for (std::size_t k = j; old && !same && k < old->size() && k < j + 3; ++k) {
          if (listed->NameOf((*old)[k]) != name) continue;
          f.row = (*old)[k].row;
          j = k + 1;
          same = true;
        }
        if (!same) f.row = int32_t(rows->Find(tools::SplitFileName(name).mid));
      }
    };
    matchRows(cand.get());
    if (ORVO_TRY(DropVanished(ctx, *snap, *rows, uidNextBefore))) {
      dv = ORVO_TRY(DataVersion());
      ORVO_TRY(readRows());
      for (auto& f : files) f.row = -1;
      matchRows(nullptr);
    }

    // Files without a row, in the order of their ids and then names (the
    // order of their UIDs; the names of one id next to each other), and
    // their sizes.
    std::vector<NewFile> fresh;
    // Two files of one id (left by a crash) both go in: the first regular
    // file of the id gets the row.
    for (const auto& f : files) {
      if (f.dir || f.row >= 0) continue;
      const std::string_view name = nameOf(f);
      std::string_view mid = tools::SplitFileName(name).mid;
      if (mid.empty()) continue;
      if (!tools::IsMsgFileName(name)) {
        journal::Debug(ctx, fmt::format("maildir {}: foreign file name {} skipped", CurDir(), name));
        continue;
      }
      if (fresh.empty()) fresh.reserve(files.size() - std::size_t(&f - files.data()));
      fresh.push_back(NewFile{name, mid, std::size_t(&f - files.data())});
    }
    SortById(fresh);
    // The files are stat'd while the rows of those stat'd before go in.
    FileStats stats(fresh);
    if (!fresh.empty()) ORVO_TRY(stats.Start(CurDir()));
    std::vector<structs::InfoRow> missing;
    missing.reserve(fresh.size());
    std::vector<std::size_t> missingFile;  // the listing index of each
    missingFile.reserve(fresh.size());
    // The rows of the files of run r, once stat'd, into missing.
    auto takeRun = [&](std::size_t r) -> Status {
      stats.Wait(r);
      for (std::size_t i = r * FileStats::kRun; i < std::min(fresh.size(), (r + 1) * FileStats::kRun); ++i) {
        const NewFile& nf = fresh[i];
        if (nf.err == ENOENT) continue;  // renamed or removed meanwhile
        if (nf.err != 0) return commerr::Fail(SysErr("stat", fmt::format("{}/{}", CurDir(), nf.name), nf.err));
        if (!S_ISREG(nf.mode)) {
          journal::Debug(ctx, fmt::format("maildir {}: {} is no regular file, skipped", CurDir(), nf.name));
          continue;
        }
        if (!missing.empty() && missing.back().mid == nf.mid) continue;
        int64_t t = ORVO_TRY(tools::MidTime(nf.mid));
        missing.push_back(structs::InfoRow{0, std::string(nf.mid), t, nf.size});
        missingFile.push_back(nf.file);
      }
      return Ok();
    };
    // The rows read and those just added (the UIDs above every row's that
    // the inserts gave them): nothing to read back. The rows before keep
    // their indexes: the entries matched keep theirs, each added row is its
    // file's, and the other entries (another name of an added id) are
    // looked up. Touches no database.
    auto takeAdded = [&] {
      std::vector<SnapRows::Row> all(rows->Rows().begin(), rows->Rows().end());
      all.reserve(all.size() + missing.size());
      for (const auto& r : missing)
        if (r.uid != 0) all.push_back(SnapRows::Row{r.uid, r.time, r.size, r.mid});
      const auto before = int32_t(rows->Rows().size());
      rows = std::make_shared<const SnapRows>(all);
      int32_t next = before;
      for (std::size_t k = 0; k < missing.size(); ++k)
        if (missing[k].uid != 0) files[missingFile[k]].row = next++;
      for (auto& f : files)
        if (f.row < 0) f.row = int32_t(rows->Find(tools::SplitFileName(nameOf(f)).mid));
      // The ids are in rows now; the copies go here, beside the command.
      std::vector<structs::InfoRow>().swap(missing);
    };
    // The messages of the snapshot from rows and the listing, and the counts
    // of the names. Touches no database.
    auto buildMsgs = [&] {
      const auto& rr = rows->Rows();
      snap->msgs.assign(rr.size(), SnapMsg{});
      snap->unseen = snap->deleted = 0;
      snap->normalized = true;
      for (std::size_t i = 0; i < rr.size(); ++i) {
        SnapMsg& m = snap->msgs[i];
        m.uid = rr[i].uid;
        m.time = rr[i].time;
        m.size = rr[i].size;
        m.mid = rr[i].mid;
      }
      for (const auto& f : files) {
        const std::string_view name = nameOf(f);
        if (f.row >= 0 && snap->msgs[std::size_t(f.row)].name.empty()) {
          SnapMsg& m = snap->msgs[std::size_t(f.row)];
          m.name = name;
          m.KeepLetters(NameLetters(name));
        }
        if (f.dir || !OneColon(name)) continue;
        std::string_view info = name.substr(name.find(':') + 1);
        auto comma = info.find(',');
        if (comma == std::string_view::npos || info.find(',', comma + 1) != std::string_view::npos)
          snap->normalized = false;
        std::string_view letters = comma == std::string_view::npos ? std::string_view() : info.substr(comma + 1);
        if (letters.find('S') == std::string_view::npos) ++snap->unseen;
        if (letters.find('T') != std::string_view::npos) ++snap->deleted;
      }
    };
    // A large batch of new rows (a folder's first look) gets a larger page
    // cache until the rows and the number map are written, and no foreign
    // key checks: the rows are new, the map's rows are made from them (set
    // outside the transaction, where the setting takes effect).
    struct CacheBoost {
      sq::Db* db = nullptr;
      void On(sq::Db& d) {
        if (d.InTransaction() || !d.Exec("PRAGMA foreign_keys = off")) return;
        db = &d;
        (void)d.Exec("PRAGMA cache_size = -65536");
      }
      void Off() {
        if (!db) return;
        (void)db->Exec(fmt::format("PRAGMA cache_size = -{}", sql::kInfoDbCacheKiB));
        (void)db->Exec("PRAGMA foreign_keys = on");
        db = nullptr;
      }
      ~CacheBoost() { Off(); }
    } boost;
    if (!fresh.empty()) {
      if (fresh.size() >= 1000) {
        boost.On(conn_);
        Relax();
      }
      // The rows and the stored number map that follows them in one write
      // transaction. Once the rows are in and their UIDs known, the
      // snapshot is built from them on a thread of its own while this one
      // writes the number map and commits; it is taken only when the commit
      // succeeds.
      bool unchanged = false;
      DbStamp after;
      Beside beside;
      bool built = false;  // the thread built the snapshot from missing
      auto added = tools::InWriteTx(conn_, "add_rows", [&]() -> Status {
        // The count and the UID sequence as read with the rows: no row was
        // added or removed since, so no file of missing has one.
        unchanged = ORVO_TRY(ReadDbStamp()) == snap->db;
        missing.clear();
        missingFile.clear();
        std::size_t added = 0;
        const bool countedOnce = fresh.size() >= kCountOnceRows && ORVO_TRY(info::BeginCountingOnce(conn_));
        for (std::size_t r = 0; r < stats.Runs(); ++r) {
          const std::size_t from = missing.size();
          ORVO_TRY(takeRun(r));
          added += ORVO_TRY(info::AddRows(conn_, std::span(missing).subspan(from), unchanged));
        }
        if (countedOnce) ORVO_TRY(info::EndCountingOnce(conn_, added));
        after = ORVO_TRY(ReadDbStamp());
        // The UIDs given are the next ones in a row, no other.
        const DbStamp before = snap->db;
        unchanged = unchanged && after.count == before.count + added && after.uidNext == before.uidNext + added;
        if (unchanged && missing.size() >= kBuildBesideRows)
          beside.Start([&] {
            takeAdded();
            buildMsgs();
            built = true;
          });
        if (unchanged) ORVO_TRY(numUidCache::FollowAppendRun(conn_, before.count, before.uidNext, after.uidNext));
        ORVO_TRY(numUidCache::CheckNumUidMap(conn_));
        // No other connection commits while this one writes.
        dv = ORVO_TRY(DataVersion());
        return Ok();
      });
      beside.Join();
      StartRelaxedSync(bool(added));
      if (!added) return std::unexpected(added.error());
      if (unchanged && !beside.Failed()) {
        snap->db = after;
        if (!built) {
          takeAdded();
          buildMsgs();
        }
      } else {
        ORVO_TRY(readRows());
        for (auto& f : files) f.row = -1;
        matchRows(nullptr);
        buildMsgs();
      }
    } else {
      // The stored number map follows the rows (only a changed folder
      // rewrites it).
      ORVO_TRY(numUidCache::CheckNumUidMap(conn_));
      buildMsgs();
    }
    boost.Off();

    snap->rows = std::move(rows);
    std::shared_ptr<const Snapshot> out = std::move(snap);
    Snapshots().Put(path_, out);
    Remember(out, dv);
    return out;
  }

  // Under FollowMutex: the cached snapshot while it is the folder as it is
  // now (the directories keep its stamps and it may be reused), the base a
  // change of this object is followed from; null when the change is left to
  // the next full scan.
  std::shared_ptr<const Snapshot> FollowBase() {
    if (follows_ >= kFollowsPerLook) return nullptr;
    auto& unfollowed = UnfollowedChanges(path_);
    followSeq_ = unfollowed.begun.load();
    if (unfollowed.ended.load() != followSeq_) return nullptr;
    auto base = Snapshots().Get(path_);
    if (!base) return nullptr;
    const int64_t now = NowNs();
    if (!base->Reusable(now)) return nullptr;
    if (base->arena && base->arena->Bytes() > kMaxArenaBytes) return nullptr;
    auto cur = StampOf(CurDir());
    auto nw = StampOf(path_ + "/new");
    if (!cur || !nw || base->cur != *cur || base->nw != *nw) return nullptr;
    return base;
  }

  // Under FollowMutex, after the change: caches next with the directory
  // stamps the change left.
  void Publish(const std::shared_ptr<Snapshot>& next) {
    auto cur = StampOf(CurDir());
    auto nw = StampOf(path_ + "/new");
    if (!cur || !nw || UnfollowedChanges(path_).begun.load() != followSeq_) return;
    next->cur = *cur;
    next->nw = *nw;
    next->trusted = false;
    ++follows_;
    Snapshots().Put(path_, next);
  }

  // Drops the rows whose file has gone from cur/ (removed by hand, or left by
  // a stop between a store's commit and its rename): the messages count as
  // expunged. A row counts as gone only when it was committed before the
  // listing began, no store of this process is still bringing its file in,
  // and kConfirmListings more listings miss its file too (a file renamed
  // while a listing runs may be missing from it). A row whose file the first
  // listing missed and a later one has gets that entry in snap's listing.
  // True when rows were dropped.
  static constexpr int kConfirmListings = 2;
  Result<bool> DropVanished(const Context& ctx, Snapshot& snap, const SnapRows& rows, uint64_t uidNextBefore) {
    auto& files = snap.listing;
    const auto& rr = rows.Rows();
    std::vector<bool> seen(rr.size(), false);
    for (const auto& f : files)
      if (f.row >= 0) seen[std::size_t(f.row)] = true;
    std::vector<std::size_t> missing;  // row indexes
    for (std::size_t i = 0; i < rr.size(); ++i)
      if (!seen[i] && rr[i].uid < uidNextBefore && !InFlight().Has(path_, rr[i].mid)) missing.push_back(i);
    for (int pass = 0; pass < kConfirmListings && !missing.empty(); ++pass) {
      auto entries = ORVO_TRY(ListDir(CurDir()));
      std::unordered_map<std::string_view, std::string_view> present;  // id -> name
      for (const auto& e : entries)
        if (!e.dir) present.emplace(tools::SplitFileName(e.name).mid, e.name);
      std::erase_if(missing, [&](std::size_t i) {
        auto p = present.find(rr[i].mid);
        if (p == present.end()) return false;
        files.push_back(Snapshot::Entry{snap.names.size(), uint32_t(p->second.size()), false, int32_t(i)});
        snap.names.insert(snap.names.end(), p->second.begin(), p->second.end());
        return true;
      });
    }
    if (missing.empty()) return false;
    std::vector<std::string_view> gone;
    for (std::size_t i : missing) gone.push_back(rr[i].mid);
    // A delivery key of such a message goes too: a repeated delivery (after a
    // stop between a store's commit and its rename) stores the copy anew.
    ORVO_TRY(tools::InWriteTx(conn_, "drop_vanished", [&]() -> Status {
      for (std::string_view mid : gone) {
        ORVO_TRY(info::DelInfo(conn_, mid));
        ORVO_TRY(info::DelDeliveryKeysOf(conn_, mid));
      }
      return Ok();
    }));
    journal::Debug(ctx, fmt::format("maildir {}: {} message(s) without a file dropped", CurDir(), gone.size()));
    return true;
  }

  // The messages of a set (UIDs when uid) in ascending UID order, numbered
  // by this object's view; a UID of the view whose row or file is gone is
  // skipped.
  Result<uids::InfoIter> Records(const Context& ctx, std::string_view setText, bool uid) {
    ORVO_TRY(TakeView(ctx));
    setMissed_ = false;
    uids::SetConditionGenerator set(ctx, setText, uid ? view_.MaxUid() : view_.Count(), uid);
    if (set.Empty()) return uids::InfoIter{};
    auto snap = ORVO_TRY(Current(ctx));
    const std::string prefix = CurDir() + "/";
    std::vector<std::shared_ptr<ImapMsgInfo>> recs;
    // Room for what the set can hold, not the folder (a one-message set is common).
    uint64_t wanted = 0;
    for (const auto& r : set.Merged()) {
      if (r.hi < r.lo) continue;
      if (r.hi - r.lo >= view_.Count() || (wanted += r.hi - r.lo + 1) >= view_.Count()) {
        wanted = view_.Count();
        break;
      }
    }
    recs.reserve(std::min<std::size_t>(std::size_t(wanted), snap->msgs.size()));
    auto add = [&](uint64_t u, uint64_t num) {
      const SnapMsg* m = snap->Find(u);
      if (!m || m->name.empty()) {
        // Expunged by another session, or its file removed by hand.
        setMissed_ = true;
        return;
      }
      auto rec = std::make_shared<ImapMsgInfo>();
      rec->Uid = u;
      rec->Num = num;
      rec->Mid = m->mid;
      rec->Date = m->time;
      rec->Size = m->size;
      std::string path;
      path.reserve(prefix.size() + m->name.size());
      path.append(prefix).append(m->name);
      rec->Params.emplace("path", std::move(path));
      recs.push_back(std::move(rec));
    };
    for (const auto& r : set.Merged()) {
      if (uid) {
        const auto& list = view_.List();
        for (auto it = std::lower_bound(list.begin(), list.end(), r.lo); it != list.end() && *it <= r.hi; ++it)
          add(*it, uint64_t(it - list.begin()) + 1);
      } else {
        for (uint64_t num = std::max<uint64_t>(r.lo, 1); num <= std::min(r.hi, view_.Count()); ++num)
          add(view_.UidOf(num), num);
      }
    }
    return uids::InfoIter(std::move(recs));
  }

  std::string InboxDir() const { return inbox_ ? path_ : fs::path(path_).parent_path().string(); }

  Result<std::shared_ptr<folder>> OpenChild(const Context& ctx, const std::string& name) {
    std::string dir = ORVO_TRY(tools::FolderDir(InboxDir(), name, PathSep(ctx)));
    auto f = std::make_shared<folder>(name, dir, domain_);
    f->SetRoot(sdbPluginRoot_);
    ORVO_TRY(f->Open(ctx));
    return f;
  }

  Status MoveNewToCur() {
    std::string newDir = path_ + "/new";
    auto entries = ORVO_TRY(ListDir(newDir));
    for (const auto& e : entries) {
      if (e.dir) continue;
      UnfollowedChange unfollowed(path_);
      std::string from = newDir + "/" + e.name;
      std::string to = CurDir() + "/" + e.name;
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT)
        return commerr::Fail(SysErr("move", from, errno));
    }
    return Ok();
  }

  Result<uint64_t> CountLetters(const Context& ctx, char letter, bool withLetter) {
    auto snap = ORVO_TRY(Current(ctx));
    if (ctx.Done()) return uint64_t(0);
    if (snap->normalized && letter == 'S' && !withLetter) return snap->unseen;
    if (snap->normalized && letter == 'T' && withLetter) return snap->deleted;
    UnfollowedChange unfollowed(path_);  // names brought to the normal form are renamed
    auto entries = ORVO_TRY(ListDir(CurDir()));
    uint64_t n = 0;
    for (const auto& e : entries) {
      if (ctx.Done()) return uint64_t(0);
      if (e.dir) continue;
      auto letters = NormalizedLetters(ctx, CurDir(), e.name);
      if (!letters) continue;
      bool has = letters->find(letter) != std::string::npos;
      if (has == withLetter) ++n;
    }
    return n;
  }

  static Status CopyBytes(MessageReaderWriter& src, MessageReaderWriter& dst) {
    ORVO_TRY(src.Seek(0, SEEK_SET));
    char buf[65536];
    while (true) {
      auto n = src.Read(buf, sizeof buf);
      if (!n) {
        if (commerr::Is(n.error(), orvotypes::ErrEOF())) break;
        return commerr::Fail(n.error());
      }
      if (*n == 0) break;
      ORVO_TRY(dst.Write(std::string_view(buf, *n)));
    }
    return Ok();
  }

  // Finds the message's file under the name it has now (another session
  // changed its flags): true when a file of the message was found, and the
  // record's path is then that file's. A listing of cur/ may miss a file
  // renamed while it runs: while the message keeps its row, cur/ is listed
  // again, kRelocateListings times in all.
  static constexpr int kRelocateListings = 3;
  // How many times a read that found the file gone looks for it again.
  static constexpr int kRelocateTries = 3;
  bool Relocate(ImapMsgInfo& info) {
    for (int i = 0; i < kRelocateListings; ++i) {
      auto entries = ListDir(CurDir());
      if (!entries) return false;
      for (const auto& e : *entries) {
        if (e.dir || tools::SplitFileName(e.name).mid != info.Mid) continue;
        info.Params["path"] = CurDir() + "/" + e.name;
        return true;
      }
      auto row = info::FindInfo(conn_, info.Mid);
      if (!row || !*row) return false;  // expunged
    }
    return false;
  }

  Result<std::vector<std::string>> MsgFlagNames(ImapMsgInfo& info) {
    const std::string& path = info.Params["path"];
    if (path.empty()) return std::unexpected(commerr::New("empty message path"));
    auto signs = ORVO_TRY(flags::FlagSignsNames(conn_));
    return flags::NamesOfLetters(signs, tools::SplitFileName(Base(path)).letters);
  }

  // The command's names in their stored form. Replacing and adding give new
  // names a letter; when none is left the whole command is refused before
  // any file changes. Removing allocates nothing: unknown names are dropped.
  Result<std::vector<std::string>> StoreNames(const Context& ctx, char op, const std::vector<std::string>& names) {
    auto signs = ORVO_TRY(flags::FlagSignsNames(conn_));
    std::vector<std::string> out;
    for (const auto& n : names) {
      if (IEquals(n, "\\Recent")) continue;
      std::optional<char> l;
      if (op == '-') {
        l = ORVO_TRY(flags::FindFlagSign(conn_, n));
      } else if (op == 0 || op == '+') {
        // A new name's letter outlasts a crash as the file names that carry
        // it do: not committed in a first look's unsynced window.
        if (relaxed_ && !ORVO_TRY(flags::FindFlagSign(conn_, n))) Unrelax(Unrelaxed::kWait);

        auto got = flags::FlagSign(conn_, n);
        if (!got) {
          journal::Debug(ctx, commerr::Trace(got.error()));
          return commerr::Fail(got.error());
        }
        l = *got;
        if (!signs.contains(*l)) signs = ORVO_TRY(flags::FlagSignsNames(conn_));
      }
      if (!l) continue;
      auto name = signs.find(*l);
      if (name == signs.end()) continue;
      if (std::find(out.begin(), out.end(), name->second) == out.end()) out.push_back(name->second);
    }
    return out;
  }

  // Renames the message's file to carry exactly the letters of names
  // (sorted); the record's path follows.
  Status RenameToNames(ImapMsgInfo& info, const std::vector<std::string>& names) {
    std::string letters;
    for (const auto& n : names) {
      auto l = ORVO_TRY(flags::FindFlagSign(conn_, n));
      if (l && letters.find(*l) == std::string::npos) letters += *l;
    }
    std::string oldPath = info.Params["path"];
    std::string newPath = Dir(oldPath) + tools::MsgFileName(info.Mid, flags::SortedLetters(letters));
    if (newPath == oldPath) return Ok();
    // Past its follows a rename leaves the folder to one full scan and waits
    // for none.
    std::unique_lock lk(FollowMutex(path_), std::defer_lock);
    std::optional<UnfollowedChange> unfollowed;
    if (follows_ < kFollowsPerLook)
      lk.lock();
    else
      unfollowed.emplace(path_);
    auto base = lk.owns_lock() ? FollowBase() : nullptr;
    if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      if (e == ENOENT) return commerr::Fail(commerr::Wrap(msg::ErrFileGone(), fmt::format("rename {}: {}", oldPath, std::strerror(e))));
      return commerr::Fail(SysErr("rename", oldPath, e));
    }
    info.Params["path"] = newPath;
    // Followed when the snapshot knew the file under its old name.
    const SnapMsg* m = base ? base->Find(info.Uid) : nullptr;
    if (m && m->mid == info.Mid && m->name == Base(oldPath) && Dir(oldPath) == CurDir() + "/") {
      auto next = FollowOf(base);
      next->Rename(std::size_t(m - base->msgs.data()), Base(newPath));
      Publish(next);
    }
    return Ok();
  }

  // One flag change of a message: op 0 replaces, '+' adds, '-' removes.
  // Answers the number of names changed and the names afterwards. A file
  // that another object renamed meanwhile is looked for under its new name
  // and the change made from the flags it has there.
  Result<FlagChange> ChangeFlags(const Context&, ImapMsgInfo& info, char op, const std::vector<std::string>& names) {
    if (info.Params["path"].empty()) return std::unexpected(commerr::New("empty message path"));
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
    for (int attempt = 0;; ++attempt) {
      auto cur = MsgFlagNames(info);
      if (cur && !helpers::FileExists(info.Params["path"]) && Relocate(info)) cur = MsgFlagNames(info);
      if (!cur) return commerr::Fail(cur.error());
      std::vector<std::string> target;
      int64_t count = 0;
      if (op == 0) {
        for (const auto& c : *cur)
          if (!has(names, c)) ++count;
        for (const auto& n : names)
          if (!has(*cur, n)) ++count;
        target = names;
      } else if (op == '+') {
        target = *cur;
        for (const auto& n : names)
          if (!has(target, n)) target.push_back(n), ++count;
      } else if (op == '-') {
        for (const auto& c : *cur) {
          if (has(names, c))
            ++count;
          else
            target.push_back(c);
        }
      } else {
        return FlagChange{0, *cur};
      }
      if (count == 0) return FlagChange{0, *cur};
      auto renamed = RenameToNames(info, target);
      if (!renamed && msg::IsGone(renamed.error()) && attempt < kRelocateTries && Relocate(info)) continue;
      if (!renamed) return commerr::Fail(renamed.error());
      auto after = ORVO_TRY(MsgFlagNames(info));
      return FlagChange{count, std::move(after)};
    }
  }

  bool inbox_ = false;
  std::string name_;
  std::string domain_;
  std::string path_;
  // The UIDs this object took as recent, ascending; the UIDs with a row
  // that FETCH shows as recent (those and, for a look, the ones no object
  // took), ascending, and where IsRecent answered last.
  std::vector<uint64_t> recentUids_;
  std::vector<uint64_t> recentShown_;
  std::size_t recentHint_ = 0;
  bool readOnly_ = false;
  sq::Db conn_;
  // Set while conn_ commits without syncs and leaves its WAL to the
  // checkpoint of a first look's rows (Relax); the checkpoint sets it true.
  std::shared_ptr<std::atomic<bool>> relaxed_;
  int64_t relaxedSync_ = 2;
  int64_t relaxedCheckpoint_ = 1000;
  std::string sdbPluginRoot_;
  NumView view_;
  bool viewTaken_ = false;
  // Whether the last set (Records) named a message of the view that is gone
  // (expunged by another object, or its file removed by hand).
  bool setMissed_ = false;
  // cur/ held open for reading message files (CurFd).
  struct CurDirFd {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    void Reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } curFd_;
  // Flag letters and names as last read (see FlagNames).
  std::map<char, std::string> signs_;
  bool signsRead_ = false;
  // The snapshot this object last checked, with the database's data_version
  // and this connection's change count at that moment.
  std::map<uint64_t, CachedTexts> pending_;
  CachedTexts lone_;
  int holds_ = 0;
  // The runs of texts computed ahead (TakeAhead): the one taken from and
  // the next; the size of the last run started and the UID of the last miss.
  static constexpr std::size_t kAheadMax = 256;
  static constexpr std::size_t kAheadThreads = 4;
  std::deque<std::unique_ptr<TextsAhead>> ahead_;
  std::size_t aheadRun_ = 0;
  uint64_t lastMiss_ = 0;
  std::unordered_map<uint64_t, CachedTexts> window_;
  uint64_t windowLo_ = 0;
  uint64_t windowHi_ = 0;
  unsigned windowKinds_ = 0;
  std::shared_ptr<const Snapshot> snap_;
  int64_t snapDv_ = -1;
  int64_t snapTc_ = -1;
  // The snapshot the connection's previous object confirmed last and the
  // connection's data_version and total changes then (none when new).
  std::shared_ptr<const Snapshot> left_;
  int64_t leftDv_ = -1;
  int64_t leftTc_ = -1;
  // Bumped with every snap_; the last look at cur/ (NameHolds): for which
  // snap_, when, and whether cur/ was as that snapshot found it.
  uint64_t snapGen_ = 0;
  // Inside GetMboxInfo: the snapshot every figure is taken from.
  bool holding_ = false;
  std::shared_ptr<const Snapshot> held_;
  struct {
    uint64_t gen = 0;
    int64_t at = 0;
    bool same = false;
  } curLook_;
  // Changes followed since the last look at the folder (Current): a command
  // that changes many messages (STORE 1:*) follows the first few, copying
  // the messages each time, and leaves the rest to one full scan.
  static constexpr int kFollowsPerLook = 16;
  int follows_ = 0;
  uint64_t followSeq_ = 0;  // the unfollowed changes begun when FollowBase took its base
};

}  // namespace

Result<std::shared_ptr<MaildirFolder>> NewFolder(const Context& ctx, const std::string& folderDir,
                                                 const std::string& name, const std::string& mailDomain) {
  auto f = std::make_shared<folder>(name, folderDir, mailDomain);
  ORVO_TRY(f->Open(ctx));
  return std::shared_ptr<MaildirFolder>(f);
}

Result<std::shared_ptr<MaildirFolder>> GetInbox(const Context& ctx, const std::string& settingsRoot,
                                                const std::string& inboxDir, const std::string& mailDomain) {
  ORVO_TRY(tools::MakeDirs(inboxDir, 0750));
  auto defs = ORVO_TRY(actions::GetDefDirs(ctx, settingsRoot, mailDomain));
  std::string sep = PathSep(ctx);
  for (const auto& [role, name] : defs) {
    if (name.empty()) continue;  // no setting: the inbox itself, opened below
    std::string u7 = helpers::ToImap4Utf7(name);
    auto dir = tools::FolderDir(inboxDir, u7, sep);
    if (u7.empty() || !dir) {
      journal::Debug(ctx, fmt::format("default folder {} {:?} skipped: not a valid folder name", role, name));
      continue;
    }
    // A folder already made needs no opening here: it is checked when it is
    // opened itself.
    if (IsMadeFolder(*dir)) continue;
    auto f = std::make_shared<folder>(u7, *dir, mailDomain);
    f->SetRoot(settingsRoot);
    ORVO_TRY(f->Open(ctx));
    ORVO_TRY(f->Close(ctx));
  }
  auto inbox = std::make_shared<folder>("INBOX", inboxDir, mailDomain);
  inbox->MakeInbox(settingsRoot);
  ORVO_TRY(inbox->Open(ctx));
  return std::shared_ptr<MaildirFolder>(inbox);
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
