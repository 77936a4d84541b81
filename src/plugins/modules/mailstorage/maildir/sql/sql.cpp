#include "plugins/modules/mailstorage/maildir/sql/sql.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/flags/flags.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::maildir::sql {

namespace {

constexpr std::string_view kInfoSchema[] = {
    "create table if not exists system (uidvalidity integer not null, vacuum_time integer not null)",
    "create table if not exists info (uid integer primary key autoincrement, mid text not null, "
    "time integer not null, size integer not null)",
    "create unique index if not exists idx_info_mid on info(mid)",
    "create table if not exists num_uid_status_cache (msg_count integer default 0, "
    "uid_next integer default 1, unique(msg_count, uid_next))",
    "create table if not exists num_uid_map (num integer not null, uid integer not null, "
    "constraint fk_info foreign key (uid) references info(uid) on delete cascade)",
    "create table if not exists structure (id integer primary key, info_id integer unique, short text, "
    "full text, constraint fk_info foreign key (info_id) references info(uid) on delete cascade)",
    "create table if not exists envelope (id integer primary key, info_id integer unique, data text, "
    "constraint fk_info foreign key (info_id) references info(uid) on delete cascade)",
    "create table if not exists flags (id integer primary key, sign text not null, name text not null)",
    "create table if not exists header (id integer primary key, info_id integer unique, data blob, "
    "constraint fk_info foreign key (info_id) references info(uid) on delete cascade)",
    "create table if not exists delivery_key (key text primary key, mid text not null, time integer not null) "
    "without rowid",
    // One row: the first UID that no folder object has taken as recent.
    "create table if not exists recent (next_uid integer not null)",
    // One row: the number of rows of info, kept by the triggers below, so
    // that a store reads the count without walking an index.
    "create table if not exists info_count (n integer not null)",
    kInfoCountAddTrigger,
    "create trigger if not exists info_count_del after delete on info begin update info_count set n = n - 1; end",
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Time-based, so a database made anew gets a higher value than the one it
// replaces; above every value given before in this process, never 0.
uint64_t NewUidValidity() {
  static std::atomic<uint64_t> last{0};
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  uint64_t now = static_cast<uint64_t>(Now());
  uint64_t prev = last.load();
  uint64_t next = 0;
  do {
    next = std::max(now, prev + 1);
    if (next > kMax || next == 0) next = 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

Result<int64_t> CountRows(sqlite::Db& db, std::string_view table) {
  auto* st = ORVO_TRY(db.Cached(fmt::format("select count(*) from {}", table)));
  sqlite::ResetGuard g(*st);
  bool row = ORVO_TRY(st->Step());
  return row ? st->Int(0) : 0;
}

// Stamped into user_version once the schema and seeds are in place, so that
// later opens skip the set-up statements.
constexpr int64_t kInfoSchemaVersion = 6;
// Below this version the stored BODYSTRUCTURE and ENVELOPE texts were made by
// a reader that took a message/rfc822 part with parameters for a plain part
// and dropped address groups: they are made again on the next FETCH.
constexpr int64_t kTextsRebuiltVersion = 5;

Result<int64_t> UserVersion(sqlite::Db& db) {
  auto* st = ORVO_TRY(db.Cached("PRAGMA user_version"));
  sqlite::ResetGuard g(*st);
  if (!ORVO_TRY(st->Step())) return int64_t(0);
  return st->Int(0);
}

Status SetUpInfoDb(sqlite::Db& db) {
  const int64_t version = ORVO_TRY(UserVersion(db));
  if (version == kInfoSchemaVersion) {
    ORVO_TRY(InfoVacuum(db, Now()));
    return Ok();
  }
  // The tables, the seeds and the version stamp in one write transaction
  // (one commit for a new database).
  ORVO_TRY(tools::InWriteTx(db, "info_setup", [&]() -> Status {
    ORVO_TRY(tools::InWriteTx(db, "info_schema", [&]() -> Status {
      for (auto s : kInfoSchema) ORVO_TRY(db.Exec(s));
      return Ok();
    }));
    if (version > 0 && version < kTextsRebuiltVersion) {
      ORVO_TRY(tools::InWriteTx(db, "rebuild_texts", [&]() -> Status {
        ORVO_TRY(db.Exec("delete from structure"));
        ORVO_TRY(db.Exec("delete from envelope"));
        return Ok();
      }));
    }
    ORVO_TRY(tools::InWriteTx(db, "seed_system", [&]() -> Status {
      if (ORVO_TRY(CountRows(db, "system")) > 0) return Ok();
      auto* st = ORVO_TRY(db.Cached("insert into system (uidvalidity, vacuum_time) values (?, ?)"));
      ORVO_TRY(st->BindAll(static_cast<int64_t>(NewUidValidity()), Now()).Run());
      return Ok();
    }));
    ORVO_TRY(tools::InWriteTx(db, "seed_status", [&]() -> Status {
      if (ORVO_TRY(CountRows(db, "num_uid_status_cache")) > 0) return Ok();
      ORVO_TRY(db.Exec("insert into num_uid_status_cache default values"));
      return Ok();
    }));
    ORVO_TRY(tools::InWriteTx(db, "seed_flags", [&]() -> Status {
      if (ORVO_TRY(CountRows(db, "flags")) > 0) return Ok();
      auto* st = ORVO_TRY(db.Cached("insert into flags (sign, name) values (?, ?)"));
      for (const auto& f : flags::kDefaultFlags) {
        st->Reset();
        ORVO_TRY(st->BindAll(std::string_view(&f.sign, 1), f.name).Run());
      }
      return Ok();
    }));
    ORVO_TRY(tools::InWriteTx(db, "seed_recent", [&]() -> Status {
      if (ORVO_TRY(CountRows(db, "recent")) > 0) return Ok();
      // The messages of a database made before the table are not news.
      auto* st = ORVO_TRY(db.Cached("insert into recent (next_uid) select coalesce(max(seq), 0) + 1 "
                                    "from sqlite_sequence where name = 'info'"));
      ORVO_TRY(st->Run());
      return Ok();
    }));
    ORVO_TRY(tools::InWriteTx(db, "seed_count", [&]() -> Status {
      if (ORVO_TRY(CountRows(db, "info_count")) > 0) return Ok();
      ORVO_TRY(db.Exec("insert into info_count (n) select count(*) from info"));
      return Ok();
    }));
    ORVO_TRY(db.Exec(fmt::format("PRAGMA user_version = {}", kInfoSchemaVersion)));
    return Ok();
  }));
  ORVO_TRY(InfoVacuum(db, Now()));
  return Ok();
}

Result<uint64_t> ReadRecentFrom(sqlite::Db& db) {
  auto* st = ORVO_TRY(db.Cached("select coalesce(max(next_uid), 1) from recent"));
  sqlite::ResetGuard g(*st);
  ORVO_TRY(st->Step());
  return static_cast<uint64_t>(st->Int(0));
}

// The prefix of the names a new folder database is made under before it
// takes its own name: kInfoDbFile ".new." pid "." count.
std::string NewInfoDbPrefix() { return std::string(kInfoDbFile) + ".new."; }

void RemoveNewInfoDb(const std::string& path) {
  for (const char* end : {"", "-wal", "-shm", "-journal"}) (void)::unlink((path + end).c_str());
}

// What a process killed while it made a folder database left in folderDir:
// the files of the names whose process is gone.
void RemoveLeftNewInfoDbs(const std::string& folderDir) {
  DIR* d = ::opendir(folderDir.c_str());
  if (!d) return;
  const std::string prefix = NewInfoDbPrefix();
  std::vector<std::string> gone;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const pid_t pid = pid_t(std::strtol(std::string(rest.substr(0, rest.find('.'))).c_str(), nullptr, 10));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    gone.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : gone) (void)::unlink((folderDir + "/" + name).c_str());
}

bool SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// A folder without a database gets one made whole under another name and
// then linked to its own: its schema and seeds are written without syncs
// (a new file goes through a rollback journal for the switch to WAL, then
// the WAL: seven syncs) and the file and the folder are synced once each
// before it takes the name. So the name always stands for a whole
// database, also after a power loss, and of several processes or threads
// making it at once one link wins and the others open that one. Anything
// that fails leaves the making to OpenSideDb as before. True when this call
// made it.
bool MakeInfoDb(const std::string& folderDir) {
  const std::string path = folderDir + "/" + std::string(kInfoDbFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  RemoveLeftNewInfoDbs(folderDir);
  static std::atomic<uint64_t> made{0};
  const std::string name = fmt::format("{}{}.{}", NewInfoDbPrefix(), ::getpid(), made.fetch_add(1));
  const std::string tmp = folderDir + "/" + name;
  auto build = [&]() -> Status {
    sqlite::OpenOptions opt;
    opt.busy_timeout = std::chrono::milliseconds(tools::kBusyTimeoutMs);
    opt.create_mode = 0600;
    sqlite::Db db = ORVO_TRY(sqlite::Db::Open(tools::DbUri(folderDir, name), opt));
    ORVO_TRY(db.Exec("PRAGMA synchronous = OFF"));
    ORVO_TRY(db.Exec("PRAGMA journal_mode = WAL"));
    ORVO_TRY(db.Exec("PRAGMA foreign_keys = on"));
    ORVO_TRY(SetUpInfoDb(db));
    // The last connection's close copies the WAL into the file and removes it.
    ORVO_TRY(db.Close());
    return Ok();
  };
  struct stat wal {};
  if (!build() || ::stat((tmp + "-wal").c_str(), &wal) == 0 || !SyncPath(tmp, O_RDONLY) ||
      ::link(tmp.c_str(), path.c_str()) != 0) {
    RemoveNewInfoDb(tmp);
    return false;
  }
  RemoveNewInfoDb(tmp);
  (void)SyncPath(folderDir, O_RDONLY | O_DIRECTORY);
  return true;
}

// The first connection of a database MakeInfoDb made finds its WAL empty: its
// first commit would sync the WAL's header apart from the frames. A write
// that changes nothing begins the WAL now without a sync (a WAL torn or lost
// by a crash is dropped at the next open), so that the first commit syncs
// once, as every later one does.
Status BeginWal(sqlite::Db& db) {
  int64_t level = 0;
  {
    auto* st = ORVO_TRY(db.Cached("PRAGMA synchronous"));
    sqlite::ResetGuard g(*st);
    if (!ORVO_TRY(st->Step())) return Ok();
    level = st->Int(0);
  }
  ORVO_TRY(db.Exec("PRAGMA synchronous = OFF"));
  // (An update to the values a row has is not written; the stamp always is.)
  Status written = db.Exec(fmt::format("PRAGMA user_version = {}", kInfoSchemaVersion));
  ORVO_TRY(db.Exec(fmt::format("PRAGMA synchronous = {}", level)));
  return written;
}

}  // namespace

Result<sqlite::Db> OpenInfoDb(const std::string& folderDir, tools::SideDbNote* note) {
  const bool made = MakeInfoDb(folderDir);
  sqlite::Db db = ORVO_TRY(tools::OpenSideDb(folderDir, kInfoDbFile, true, note));
  // A selected folder keeps its connection for the whole session: a small
  // page cache bounds what an idle session holds (the file's pages stay in
  // the kernel's cache).
  ORVO_TRY(db.Exec(fmt::format("PRAGMA cache_size = -{}", kInfoDbCacheKiB)));
  ORVO_TRY(SetUpInfoDb(db));
  if (made) ORVO_TRY(BeginWal(db));
  return db;
}

void KeepInfoDb(const std::string& folderDir, sqlite::Db db, tools::SideDbNote note) {
  tools::KeepSideDb(folderDir, kInfoDbFile, std::move(db), std::move(note));
}

Result<uint64_t> RecentFrom(sqlite::Db& db) { return ReadRecentFrom(db); }

Result<uint64_t> TakeRecent(sqlite::Db& db, uint64_t upto) {
  // The mark only grows: when it is already at upto there is nothing to
  // take, and no write lock is waited for (another connection's commit may
  // hold it).
  uint64_t from = ORVO_TRY(ReadRecentFrom(db));
  if (from >= upto) return from;
  ORVO_TRY(tools::InWriteTx(db, "take_recent", [&]() -> Status {
    from = ORVO_TRY(ReadRecentFrom(db));
    if (from >= upto) return Ok();
    auto* st = ORVO_TRY(db.Cached("update recent set next_uid = ?"));
    ORVO_TRY(st->BindAll(static_cast<int64_t>(upto)).Run());
    return Ok();
  }));
  return from;
}

Result<uint64_t> UidValidity(sqlite::Db& db) {
  auto* st = ORVO_TRY(db.Cached("select uidvalidity from system limit 1"));
  sqlite::ResetGuard g(*st);
  if (!ORVO_TRY(st->Step())) return commerr::Fail("folder database has no system row");
  return static_cast<uint64_t>(st->Int(0));
}

Result<int64_t> MboxUsage(sqlite::Db& db) {
  auto* st = ORVO_TRY(db.Cached("select coalesce(sum(size), 0) from info"));
  sqlite::ResetGuard g(*st);
  ORVO_TRY(st->Step());
  return st->Int(0);
}

Status InfoVacuum(sqlite::Db& db, int64_t now) {
  int64_t last = 0;
  ORVO_TRY(tools::InSavepoint(db, "vacuum_time", [&]() -> Status {
    auto* st = ORVO_TRY(db.Cached("select vacuum_time from system limit 1"));
    sqlite::ResetGuard g(*st);
    if (!ORVO_TRY(st->Step())) return commerr::Fail("folder database has no system row");
    last = st->Int(0);
    return Ok();
  }));
  if (now <= last + kVacuumPeriodSec) return Ok();
  ORVO_TRY(tools::InWriteTx(db, "prune_delivery_keys", [&]() -> Status {
    auto* st = ORVO_TRY(db.Cached("delete from delivery_key where time < ?"));
    ORVO_TRY(st->BindAll(now - kDeliveryKeyKeepSec).Run());
    return Ok();
  }));
  ORVO_TRY(db.Exec("vacuum"));
  ORVO_TRY(tools::InWriteTx(db, "vacuum_stamp", [&]() -> Status {
    auto* st = ORVO_TRY(db.Cached("update system set vacuum_time = ?"));
    ORVO_TRY(st->BindAll(now).Run());
    return Ok();
  }));
  return Ok();
}

Result<sqlite::Db> OpenSubscriptionDb(const std::string& inboxDir) {
  sqlite::Db db = ORVO_TRY(tools::OpenSideDb(inboxDir, kSubscriptionDbFile, true));
  bool have = false;
  {
    // Most opens find the table: no write lock for them.
    auto* st = ORVO_TRY(db.Cached("select 1 from sqlite_master where type = 'table' and name = 'subscription'"));
    sqlite::ResetGuard g(*st);
    have = ORVO_TRY(st->Step());
  }
  if (have) return db;
  ORVO_TRY(tools::InWriteTx(db, "subscription_schema", [&]() -> Status {
    ORVO_TRY(db.Exec("create table if not exists subscription (id integer primary key, folder text not null)"));
    return Ok();
  }));
  return db;
}

void KeepSubscriptionDb(const std::string& inboxDir, sqlite::Db db) {
  tools::KeepSideDb(inboxDir, kSubscriptionDbFile, std::move(db));
}

Result<sqlite::Db> OpenDailyCountDb(const std::string& inboxDir) {
  sqlite::Db db = ORVO_TRY(tools::OpenSideDb(inboxDir, kDailyCountDbFile, false));
  ORVO_TRY(tools::InWriteTx(db, "daily_count_schema", [&]() -> Status {
    ORVO_TRY(db.Exec("create table if not exists daily_sent_msg_count (internal_count integer not null, "
                     "external_count integer not null)"));
    if (ORVO_TRY(CountRows(db, "daily_sent_msg_count")) > 0) return Ok();
    ORVO_TRY(db.Exec("insert into daily_sent_msg_count (internal_count, external_count) values (0, 0)"));
    return Ok();
  }));
  return db;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::sql
