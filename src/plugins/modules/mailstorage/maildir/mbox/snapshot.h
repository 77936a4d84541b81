// What a folder knows of its messages between two changes: every info row
// with the name its file has in cur/, taken together with the change
// detectors that tell whether it still holds. Folder objects of one process
// share the snapshots of a folder through a bounded process-wide cache.
//
// A snapshot holds while the cur/ and new/ directories keep their identity and
// modification time and the folder database keeps its (row count, UIDNEXT,
// UIDVALIDITY): every message change either renames, adds or removes a file
// (directory mtime) or adds or removes an info row (the count falls with a
// removal, UIDNEXT grows with an insert). A directory whose mtime was less
// than kTrustMargin older than the scan may still change within the same
// timestamp tick: such a snapshot (not trusted) is reused only while the
// folder is busy, within kTrustMargin of its directories' newest time and
// kFollowMax of its full scan; then a full scan looks again, so that a
// change by another program that fell into the tick of a scan or of a change
// of this process is seen within that bound.
//
// A change this process makes itself (a flag rename, a stored message, an
// expunge) is followed instead of read again: under the folder's follow lock
// (which a full scan holds too) the changing object takes the cached
// snapshot while the directories still carry its stamps, makes its change,
// and caches a copy of that snapshot with the change applied and the
// directory stamps as the change left them (FollowOf, Snapshot::root).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Identity and modification time of a directory.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const DirStamp&) const = default;
};

// stat of dir.
Result<DirStamp> StampOf(const std::string& dir);

// The database part of the change detectors.
struct DbStamp {
  uint64_t count = 0;
  uint64_t uidNext = 0;
  uint64_t uidValidity = 0;
  bool operator==(const DbStamp&) const = default;
};

struct SnapMsg {
  uint64_t uid = 0;
  int64_t time = 0;
  int64_t size = 0;
  std::string_view mid;   // in the snapshot's rows
  std::string_view name;  // the file's name in cur/ (in the snapshot); empty when it has no file

  // The flag letters of name (its letters piece), kept beside the row when
  // they fit: the names lie in listing order, so a walk in UID order that
  // reads only letters touches no name.
  static constexpr std::size_t kKeptLetters = 14;
  void KeepLetters(std::string_view letters) {
    if (letters.size() > kKeptLetters) {
      lettersLen_ = kNotKept;
      return;
    }
    std::copy(letters.begin(), letters.end(), letters_);
    lettersLen_ = uint8_t(letters.size());
  }
  // The kept letters; false when none are kept (the name has them).
  bool KeptLetters(std::string_view& out) const {
    if (lettersLen_ == kNotKept) return false;
    out = std::string_view(letters_, lettersLen_);
    return true;
  }

 private:
  static constexpr uint8_t kNotKept = 0xFF;
  uint8_t lettersLen_ = kNotKept;
  char letters_[kKeptLetters] = {};
};

// The info rows of a snapshot, shared by the snapshots that follow it while
// the rows stay the same: the ids back to back, the rows by ascending UID
// and a table from id to row.
class SnapRows {
 public:
  struct Row {
    uint64_t uid = 0;
    int64_t time = 0;
    int64_t size = 0;
    std::string_view mid;
  };
  // rows in ascending UID order.
  template <typename InfoRows>
  explicit SnapRows(const InfoRows& rows) {
    std::size_t len = 0;
    for (const auto& r : rows) len += r.mid.size();
    ids_.resize(len);
    rows_.reserve(rows.size());
    std::size_t at = 0;
    for (const auto& r : rows) {
      std::copy(r.mid.begin(), r.mid.end(), ids_.begin() + std::ptrdiff_t(at));
      rows_.push_back(Row{r.uid, r.time, r.size, std::string_view(ids_.data() + at, r.mid.size())});
      at += r.mid.size();
    }
    Index();
  }
  SnapRows(const SnapRows&) = delete;
  SnapRows& operator=(const SnapRows&) = delete;

  const std::vector<Row>& Rows() const { return rows_; }
  // The index in Rows() of the row of mid; -1 when it has none.
  std::ptrdiff_t Find(std::string_view mid) const;
  // The UIDs of every row, ascending.
  const std::shared_ptr<const std::vector<uint64_t>>& Uids() const { return uids_; }
  std::size_t Bytes() const;

 private:
  void Index();

  std::vector<char> ids_;
  std::vector<Row> rows_;
  // Open addressing: (high hash bits << 32 | row index + 1), 0 free.
  std::vector<uint64_t> slots_;
  std::shared_ptr<const std::vector<uint64_t>> uids_;
};

// The names of files renamed or stored by the changes followed since a full
// scan, shared by the snapshots that follow one another from it. Names once
// kept never move.
class NameArena {
 public:
  std::string_view Keep(std::string_view name) {
    std::lock_guard lk(mu_);
    bytes_ += name.size() + sizeof(std::string);
    return names_.emplace_back(name);
  }
  std::size_t Bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> names_;
  std::size_t bytes_ = 0;
};

struct Snapshot {
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  DirStamp cur;
  DirStamp nw;
  DbStamp db;
  // Whether both directory times were older than the scan by kTrustMargin.
  bool trusted = false;
  std::shared_ptr<const SnapRows> rows;
  // The entries of cur/ in listing order, their names back to back in names.
  struct Entry {
    std::size_t at = 0;
    uint32_t len = 0;
    bool dir = false;
    int32_t row = -1;  // index in rows of the message it is the file of
  };
  std::vector<Entry> listing;
  std::vector<char> names;
  std::string_view NameOf(const Entry& e) const { return {names.data() + e.at, e.len}; }
  // Every info row, ascending UID.
  std::vector<SnapMsg> msgs;
  // Over the files of cur/ whose name has exactly one ":": those without
  // the letter S, and those with T.
  uint64_t unseen = 0;
  uint64_t deleted = 0;
  // Whether each of those names already has the "<piece>,<letters>" form.
  bool normalized = true;

  // When the full scan this snapshot is or started from began (CLOCK_REALTIME, ns).
  int64_t scannedAtNs = 0;
  // On a snapshot made by following changes of this process from a full
  // scan (root), not by a scan: the listing is root's, the names of files
  // changed since are in arena. Null on a full scan.
  std::shared_ptr<const Snapshot> root;
  std::shared_ptr<NameArena> arena;
  // The snapshot whose listing this one's scan found (itself or root).
  const Snapshot& Listed() const { return root ? *root : *this; }

  // Whether a reader may take this snapshot while the directories keep its
  // stamps, at nowNs.
  bool Reusable(int64_t nowNs) const;
  // Changes of the followed copy. The counters follow the names.
  void Rename(std::size_t i, std::string_view name);
  // A message stored with a UID above every row's.
  void Append(uint64_t uid, int64_t time, int64_t size, std::string_view mid, std::string_view name);
  // Drops the messages at these indexes (ascending).
  void Remove(const std::vector<std::size_t>& at);
  // Adds (sign 1) or takes back (sign -1) a cur/ name in the counters.
  void Tally(std::string_view name, int sign);

  // The message of uid, null when it has no row.
  const SnapMsg* Find(uint64_t uid) const;
  // The UIDs of every row, ascending; shared by the number views of the
  // folder objects that use the rows.
  const std::shared_ptr<const std::vector<uint64_t>>& UidList() const { return rows->Uids(); }
  // Rough heap size, for the cache bound.
  std::size_t Bytes() const;
};

inline constexpr int64_t kTrustMarginNs = 1'000'000'000;
inline constexpr int64_t kFollowMaxNs = 10'000'000'000;
// Above this many bytes of kept names a change is no longer followed.
inline constexpr std::size_t kMaxArenaBytes = 16u << 20;

// A copy of base to apply followed changes to: the rows, the root (base
// itself when it is a full scan) and the arena are shared, the messages
// copied.
std::shared_ptr<Snapshot> FollowOf(const std::shared_ptr<const Snapshot>& base);

// The full scans of folders this process made (a figure for tests).
uint64_t FullScans();
void CountFullScan();
// The reads of a folder database's stamp (its rows counted), likewise.
uint64_t DbStampReads();
void CountDbStampRead();

// Whether a directory time taken before a scan started at scanStart lets the
// scan's result be reused.
bool TrustedStamp(const DirStamp& d, const struct timespec& scanStart);

// The process-wide cache: the newest snapshot of each folder directory, at
// most kMaxBytes in all (least recently used dropped first). Thread-safe.
class SnapshotCache {
 public:
  static constexpr std::size_t kMaxBytes = 256u << 20;
  static constexpr std::size_t kMaxFolders = 4096;

  std::shared_ptr<const Snapshot> Get(const std::string& dir);
  void Put(const std::string& dir, std::shared_ptr<const Snapshot> snap);
  void Drop(const std::string& dir);
  std::size_t Bytes();
};

SnapshotCache& Snapshots();

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
