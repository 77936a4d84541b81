// The folder object's look at its folder (see folderimpl.h).
#include "plugins/modules/mailstorage/maildir/mbox/folderimpl.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/beside.h"
#include "plugins/modules/mailstorage/maildir/mbox/firstlook.h"
#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"
#include "plugins/modules/mailstorage/maildir/mbox/follow.h"
#include "plugins/modules/mailstorage/maildir/mbox/inflight.h"
#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/numUidCache/numuidcache.h"
#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "plugins/modules/mailstorage/maildir/uids/uids.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

int64_t NowNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// A first look's rows (a whole folder's, some megabytes of pages) are
// committed without a sync and without the checkpoint that follows a
// commit: a thread of its own then checkpoints them with their syncs
// (FirstLookSyncs), while the command goes on. Until it is done and the
// next look of this object sees it done (Unrelax), the commits of this
// connection sync nothing either (a sync of the WAL would wait for those
// pages too); a message to store waits for it first. A crash before then
// loses only rows of the side database: the files get theirs again at the
// next look.
void folder::Relax() {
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
void folder::StartRelaxedSync(bool committed) {
  if (!relaxed_) return;
  if (!committed) {
    Unrelax(Unrelaxed::kNow);
    return;
  }
  Syncs().Start(::sqlite3_db_filename(conn_.handle(), "main"), relaxed_);
}

void folder::Unrelax(Unrelaxed when) {
  if (!relaxed_ || conn_.InTransaction()) return;
  if (when == Unrelaxed::kWait) relaxed_->wait(false);
  if (when == Unrelaxed::kIfDone && !relaxed_->load()) return;
  (void)conn_.Exec(fmt::format("PRAGMA synchronous = {}", relaxedSync_));
  (void)conn_.Exec(fmt::format("PRAGMA wal_autocheckpoint = {}", relaxedCheckpoint_));
  relaxed_.reset();
}

Result<DbStamp> folder::ReadDbStamp() {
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

Result<int64_t> folder::DataVersion() {
  auto* st = ORVO_TRY(conn_.Cached("PRAGMA data_version"));
  sq::ResetGuard g(*st);
  if (!ORVO_TRY(st->Step())) return int64_t(0);
  return st->Int(0);
}

void folder::Remember(std::shared_ptr<const Snapshot> snap, int64_t dv) {
  ++snapGen_;
  snap_ = std::move(snap);
  snapDv_ = dv;
  snapTc_ = sqlite3_total_changes64(conn_.handle());
}

// The folder's snapshot as it is now; inside GetMboxInfo, the one it took first.
Result<std::shared_ptr<const Snapshot>> folder::Current(const Context& ctx) {
  follows_ = 0;
  Unrelax(Unrelaxed::kIfDone);
  if (holding_ && held_) return held_;
  auto snap = ORVO_TRY(Scan(ctx));
  if (holding_) held_ = snap;
  return snap;
}

// The shared snapshot while its change detectors hold, else a new scan.
Result<std::shared_ptr<const Snapshot>> folder::Scan(const Context& ctx) {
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

// The cached snapshot (or this object's) when its stamps and the
// database's still hold; null when a full scan is needed.
Result<std::shared_ptr<const Snapshot>> folder::Reuse(Look& look) {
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
Result<std::shared_ptr<const Snapshot>> folder::FullScan(const Context& ctx, const Look& look) {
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
    RowsChange rowsChange(usageKey_);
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
std::shared_ptr<const Snapshot> folder::FollowBase() {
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
void folder::Publish(const std::shared_ptr<Snapshot>& next) {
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
Result<bool> folder::DropVanished(const Context& ctx, Snapshot& snap, const SnapRows& rows, uint64_t uidNextBefore) {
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
  RowsChange rowsChange(usageKey_);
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

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
