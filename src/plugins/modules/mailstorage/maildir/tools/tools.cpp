#include "plugins/modules/mailstorage/maildir/tools/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "plugins/modules/settingsdb/sqlite/uri.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::maildir::tools {

namespace {

bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

Error Refused(const Error& base, std::string_view what, std::string_view name) {
  return commerr::Wrap(base, fmt::format("{}: {:?}", what, name));
}

// Splits on any of the separator texts.
std::vector<std::string_view> Levels(std::string_view name, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= name.size();) {
    size_t len = 0;
    if (i == name.size()) {
      len = 0;
    } else if (name[i] == '/') {
      len = 1;
    } else if (!sep.empty() && name.substr(i, sep.size()) == sep) {
      len = sep.size();
    } else {
      ++i;
      continue;
    }
    out.push_back(name.substr(start, i - start));
    if (i == name.size()) break;
    i += len;
    start = i;
  }
  return out;
}

std::string ErrnoText(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

const Error& ErrBadName() {
  static const Error e = commerr::New("invalid name");
  return e;
}

Status CheckPathName(std::string_view name) {
  if (name.empty()) return commerr::Fail(Refused(ErrBadName(), "empty name", name));
  if (name == "." || name == "..") return commerr::Fail(Refused(ErrBadName(), "reserved name", name));
  if (name.size() > kMaxNameLen) return commerr::Fail(Refused(ErrBadName(), "name too long", name));
  for (char c : name) {
    if (c == '/') return commerr::Fail(Refused(ErrBadName(), "slash in name", name));
    if (IsControl(c)) return commerr::Fail(Refused(ErrBadName(), "control character in name", name));
  }
  return Ok();
}

Status CheckFolderName(std::string_view name, std::string_view sep) {
  const Error& base = orvoerrors::ErrImapMailboxInvalidName();
  if (name.empty()) return commerr::Fail(Refused(base, "empty folder name", name));
  for (char c : name) {
    if (IsControl(c)) return commerr::Fail(Refused(base, "control character in folder name", name));
    if (c == '^') return commerr::Fail(Refused(base, "\"^\" in folder name", name));
  }
  if (name.size() + 1 > kMaxNameLen) return commerr::Fail(Refused(base, "folder name too long", name));
  for (auto level : Levels(name, sep)) {
    if (level.empty() || level == "." || level == "..")
      return commerr::Fail(Refused(base, "empty or reserved level in folder name", name));
  }
  return Ok();
}

std::string FolderDirName(std::string_view name) {
  std::string out = ".";
  out.reserve(name.size() + 1);
  for (char c : name) out += c == '/' ? '^' : c;
  return out;
}

Result<std::string> FolderDir(const std::string& inboxDir, std::string_view name, std::string_view sep) {
  ORVO_TRY(CheckFolderName(name, sep));
  return inboxDir + "/" + FolderDirName(name);
}

std::optional<std::string> FolderNameFromDirName(std::string_view dirName) {
  if (dirName.empty() || dirName[0] != '.') return std::nullopt;
  size_t i = dirName.find_first_not_of('.');
  if (i == std::string_view::npos) return std::nullopt;
  std::string out(dirName.substr(i));
  for (char& c : out)
    if (c == '^') c = '/';
  return out;
}

Result<std::string> FillInboxPath(std::string_view format, std::string_view domain, std::string_view localPart) {
  if (format.empty()) format = "%s/%s/.maildir";
  ORVO_TRY(CheckPathName(domain));
  ORVO_TRY(CheckPathName(localPart));
  std::string out;
  int filled = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if (next == '%') {
      out += '%';
    } else if (next == 's' && filled < 2) {
      out += filled == 0 ? domain : localPart;
      ++filled;
    } else {
      return commerr::Fail(fmt::format("bad inbox path format {:?}", format));
    }
    ++i;
  }
  if (filled != 2) return commerr::Fail(fmt::format("bad inbox path format {:?}", format));
  return out;
}

Result<std::string> InboxDir(const std::string& root, std::string_view format, std::string_view domain,
                             std::string_view localPart) {
  std::string rel = ORVO_TRY(FillInboxPath(format, domain, localPart));
  if (rel.empty() || rel[0] == '/') return commerr::Fail(fmt::format("bad inbox path {:?}", rel));
  for (auto level : Levels(rel, "")) {
    if (level.empty() || level == "." || level == "..")
      return commerr::Fail(fmt::format("bad inbox path {:?}", rel));
  }
  return root + "/" + rel;
}

std::string MsgFileName(std::string_view mid, std::string_view letters) {
  return fmt::format("{}:2,{}", mid, letters);
}

FileNameParts SplitFileName(std::string_view name) {
  FileNameParts p;
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    p.mid = name;
    return p;
  }
  p.mid = name.substr(0, colon);
  size_t comma = name.find(',', colon + 1);
  if (comma == std::string_view::npos) return p;
  std::string_view rest = name.substr(comma + 1);
  p.letters = rest.substr(0, rest.find(','));
  return p;
}

Result<int64_t> MidTime(std::string_view mid) {
  std::string_view secs = mid.substr(0, mid.find('.'));
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), v);
  if (secs.empty() || ec != std::errc() || ptr != secs.data() + secs.size() || v < 0)
    return commerr::Fail(fmt::format("message id {:?} does not begin with a number of seconds", mid));
  return v;
}

std::string MidWithOffset(std::string mid, int offsetMinutes) {
  int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  mid += fmt::format("_{}{:02d}{:02d}", offsetMinutes < 0 ? 'w' : 'e', a / 60 % 100, a % 60);
  return mid;
}

std::optional<int> MidOffset(std::string_view mid) {
  size_t at = mid.rfind('_');
  if (at == std::string_view::npos || mid.size() - at != 6) return std::nullopt;
  std::string_view z = mid.substr(at + 1);
  if (z[0] != 'e' && z[0] != 'w') return std::nullopt;
  for (char c : z.substr(1))
    if (c < '0' || c > '9') return std::nullopt;
  int hh = (z[1] - '0') * 10 + (z[2] - '0'), mm = (z[3] - '0') * 10 + (z[4] - '0');
  if (mm > 59) return std::nullopt;
  int off = hh * 60 + mm;
  return z[0] == 'w' ? -off : off;
}

bool IsMsgFileName(std::string_view name) {
  if (!CheckPathName(name)) return false;
  return MidTime(SplitFileName(name).mid).has_value();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return commerr::Fail("empty directory path");
  // Mostly the directory is there: one look instead of a mkdir and a look
  // per level (a path that resolves to a directory has a directory at each).
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) {
      // The umask may have narrowed the mode.
      ::chmod(part.c_str(), mode);
      continue;
    }
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return commerr::Fail(ErrnoText("mkdir", part, err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

Result<int> OpenUnder(const std::string& baseDir, std::string_view rel, int flags, mode_t mode) {
  int dir = ::open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return commerr::Fail(ErrnoText("open", baseDir, errno));
  auto levels = Levels(rel, "");
  for (size_t i = 0; i < levels.size(); ++i) {
    std::string level(levels[i]);
    if (level.empty() || level == "." || level == "..") {
      ::close(dir);
      return commerr::Fail(Refused(ErrBadName(), "bad relative path", rel));
    }
    bool last = i + 1 == levels.size();
    int fd = last ? ::openat(dir, level.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                  : ::openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (fd < 0) return commerr::Fail(ErrnoText("open", baseDir + "/" + std::string(rel), err));
    dir = fd;
  }
  return dir;
}

std::string DbUri(const std::string& dir, std::string_view file) {
  return settingsdb::sqlite::FileUri(dir + "/" + std::string(file));
}

namespace {

// Whether the connection's main file is no longer at the path it was opened
// by (renamed, removed, replaced); a failed check counts as moved.
bool FileMoved(sqlite::Db& db) {
  int moved = 1;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
  return moved != 0;
}

// Whether the connection is idle: no transaction, no statement stepping.
bool Idle(sqlite::Db& db) {
  if (db.InTransaction()) return false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s))
    if (sqlite3_stmt_busy(s)) return false;
  return true;
}

// The kept connections, oldest first; closed outside the lock.
class KeptDbs {
 public:
  std::optional<sqlite::Db> Take(const std::string& path, SideDbNote* note) {
    for (;;) {
      std::optional<sqlite::Db> db;
      SideDbNote n;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
          if (it->path != path) continue;
          db = std::move(it->db);
          n = std::move(it->note);
          kept_.erase(std::next(it).base());
          break;
        }
      }
      if (!db) return std::nullopt;
      if (!FileMoved(*db)) {
        if (note) *note = std::move(n);
        return db;
      }
      // Another program removed or replaced the file: this one is done
      // (SQLite leaves the WAL of a moved file alone when it closes).
      (void)db->Close();
    }
  }

  void Keep(const std::string& path, sqlite::Db db, SideDbNote note) {
    std::vector<sqlite::Db> closing;
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      closing.push_back(std::move(db));
      return;
    }
    std::size_t same = 0;
    for (const auto& k : kept_) same += k.path == path;
    for (auto it = kept_.begin(); same >= kKeptSideDbsPerFile && it != kept_.end();) {
      if (it->path != path) {
        ++it;
        continue;
      }
      closing.push_back(std::move(it->db));
      it = kept_.erase(it);
      --same;
    }
    while (kept_.size() >= kKeptSideDbs) {
      closing.push_back(std::move(kept_.front().db));
      kept_.pop_front();
    }
    kept_.push_back(Entry{path, std::move(db), std::move(note)});
  }

  // At exit: every kept connection closes (its WAL checkpointed) and none is
  // kept from then on.
  void CloseAll() {
    std::vector<sqlite::Db> closing;
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    for (auto& k : kept_) closing.push_back(std::move(k.db));
    kept_.clear();
  }

  void Drop(const std::string& dir) {
    std::vector<sqlite::Db> closing;
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      const std::string& p = it->path;
      if (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/') {
        closing.push_back(std::move(it->db));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Entry {
    std::string path;
    sqlite::Db db;
    SideDbNote note;
  };
  std::mutex mu_;
  std::deque<Entry> kept_;  // the vectors named closing are closed after the lock
  bool closed_ = false;
};

// Never destroyed (a session may still close a folder while the process
// exits); emptied at exit.
KeptDbs& Kept() {
  static KeptDbs* k = [] {
    auto* p = new KeptDbs();
    std::atexit([] { Kept().CloseAll(); });
    return p;
  }();
  return *k;
}

std::string SideDbPath(const std::string& dir, std::string_view file) { return dir + "/" + std::string(file); }

}  // namespace

void KeepSideDb(const std::string& dir, std::string_view file, sqlite::Db db, SideDbNote note) {
  if (!db.IsOpen()) return;
  db.BindContext(std::nullopt);
  if (FileMoved(db) || !Idle(db)) {
    (void)db.Close();
    return;
  }
  Kept().Keep(SideDbPath(dir, file), std::move(db), std::move(note));
}

void DropKeptSideDbs(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  Kept().Drop(d);
}

Result<sqlite::Db> OpenSideDb(const std::string& dir, std::string_view file, bool foreignKeys, SideDbNote* note) {
  if (note) *note = {};
  if (auto kept = Kept().Take(SideDbPath(dir, file), note)) {
    // Set only when it differs: setting it (even to what it is) makes every
    // statement the connection keeps prepared be compiled again.
    auto* st = ORVO_TRY(kept->Cached("PRAGMA foreign_keys"));
    bool on = false;
    {
      sqlite::ResetGuard g(*st);
      on = ORVO_TRY(st->Step()) && st->Int(0) != 0;
    }
    if (on != foreignKeys) ORVO_TRY(kept->Exec(foreignKeys ? "PRAGMA foreign_keys = on" : "PRAGMA foreign_keys = off"));
    return std::move(*kept);
  }
  sqlite::OpenOptions opt;
  opt.busy_timeout = std::chrono::milliseconds(kBusyTimeoutMs);
  opt.create_mode = 0600;
  sqlite::Db db = ORVO_TRY(sqlite::Db::Open(DbUri(dir, file), opt));
  // The pragma answers the mode in force; a file that cannot change keeps
  // its old one without an error. While another connection creates the
  // same file the switch can answer "locked" without waiting: try again
  // for up to kWalSwitchWaitMs.
  std::string mode;
  for (auto start = std::chrono::steady_clock::now();;) {
    auto st = ORVO_TRY(db.Prepare("PRAGMA journal_mode = WAL"));
    auto row = st.Step();
    if (row) {
      mode = *row ? st.Text(0) : "";
      break;
    }
    if (!IsTemporary(row.error()) ||
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kWalSwitchWaitMs))
      return commerr::Fail(row.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (mode != "wal") return commerr::Fail(fmt::format("{}/{}: journal mode {:?}, not wal", dir, file, mode));
  if (foreignKeys) ORVO_TRY(db.Exec("PRAGMA foreign_keys = on"));
  return db;
}

bool IsTemporary(const Error& err) {
  int code = sqlite::Code(err) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

Status RunCached(sqlite::Db& db, std::string_view sql) {
  auto* st = ORVO_TRY(db.Cached(sql));
  sqlite::ResetGuard g(*st);
  return st->Run();
}

Status InSavepoint(sqlite::Db& db, std::string_view name, const std::function<Status()>& fn) {
  std::string n(name);
  ORVO_TRY(RunCached(db, "SAVEPOINT " + n));
  Status st = fn();
  if (st) {
    Status rel = RunCached(db, "RELEASE " + n);
    if (rel) return Ok();
    st = std::move(rel);
  }
  // Keep the first failure; the rollback's own failure adds nothing useful.
  (void)RunCached(db, "ROLLBACK TO " + n);
  (void)RunCached(db, "RELEASE " + n);
  return std::unexpected(commerr::Trace(std::move(st.error())));
}

namespace {

// The write transactions of one database file in this process take turns
// before they ask SQLite for its write lock: a writer that waits wakes as
// the one before it ends, where SQLite's busy handler would poll the lock
// with growing pauses (up to 100 ms) while writers that came later took it.
// Writers of other processes still meet at SQLite's lock. A turn not had
// within the busy timeout is gone without: SQLite's lock then decides, as
// it would have.
class WriteTurn {
 public:
  explicit WriteTurn(sqlite::Db& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return;  // a private database: no other connection
    file_ = file;
    {
      std::lock_guard lk(mu_);
      auto& g = Gates()[file_];
      if (!g) g = std::make_unique<Gate>();
      ++g->users;
      gate_ = g.get();
    }
    held_ = gate_->turn.try_lock_for(std::chrono::milliseconds(kBusyTimeoutMs));
  }
  ~WriteTurn() {
    if (!gate_) return;
    if (held_) gate_->turn.unlock();
    std::lock_guard lk(mu_);
    if (--gate_->users == 0) Gates().erase(file_);
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

 private:
  struct Gate {
    std::timed_mutex turn;
    std::size_t users = 0;  // turns taken or waited for; the entry goes with the last
  };
  static std::unordered_map<std::string, std::unique_ptr<Gate>>& Gates() {
    static std::unordered_map<std::string, std::unique_ptr<Gate>> gates;
    return gates;
  }
  static inline std::mutex mu_;
  std::string file_;
  Gate* gate_ = nullptr;
  bool held_ = false;
};

}  // namespace

Status InWriteTx(sqlite::Db& db, std::string_view name, const std::function<Status()>& fn) {
  if (db.InTransaction()) {
    ORVO_TRY(InSavepoint(db, name, fn));
    return Ok();
  }
  WriteTurn turn(db);  // ends after the transaction
  auto tx = ORVO_TRY(sqlite::Tx::Begin(db, sqlite::TxMode::kImmediate));
  ORVO_TRY(fn());
  ORVO_TRY(tx.Commit());
  return Ok();
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::tools
