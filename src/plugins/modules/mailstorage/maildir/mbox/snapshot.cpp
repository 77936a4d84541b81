/*
 * Builds and changes the in-memory picture of a folder, and keeps the newest ones in a
 * process-wide cache. The id table is built once per set of rows and then only read, so adding or
 * removing a row makes a new set and points the messages' ids into it. To follow a change,
 * FollowOf makes a copy, Rename, Append or Remove alters it, and Put caches it. Messages and rows
 * run in parallel, index for index, and Append and Remove depend on that.
 */
#include "plugins/modules/mailstorage/maildir/mbox/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "plugins/modules/mailstorage/maildir/mbox/folderview.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

Result<DirStamp> StampOf(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return commerr::Fail(commerr::Errorf("stat {}: {}", dir, std::strerror(errno)));
  return DirStamp{st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

// Binary search, so msgs must ascend by UID: with 3, 7 and 9, a search for 8 stops at 9 and
// answers null.
const SnapMsg* Snapshot::Find(uint64_t uid) const {
  auto it = std::lower_bound(msgs.begin(), msgs.end(), uid, [](const SnapMsg& m, uint64_t u) { return m.uid < u; });
  return it != msgs.end() && it->uid == uid ? &*it : nullptr;
}

namespace {

uint64_t HashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

void SnapRows::Index() {
  // At least twice as many slots as rows, 9 rows giving 32, so a free slot is left to end every
  // probe; the power of two lets a mask stand in for the modulo.
  std::size_t cap = 16;
  while (cap < rows_.size() * 2) cap <<= 1;
  slots_.assign(cap, 0);
  const uint64_t mask = cap - 1;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const uint64_t h = HashOf(rows_[i].mid);
    const uint64_t tag = h >> 32;
    for (uint64_t at = h & mask;; at = (at + 1) & mask) {
      uint64_t& slot = slots_[at];
      if (slot == 0) {
        slot = tag << 32 | uint64_t(i + 1);
        break;
      }
      // A second row with the same id: the first one is found.
      if (slot >> 32 == tag && rows_[(slot & 0xffffffffu) - 1].mid == rows_[i].mid) break;
    }
  }
  auto uids = std::make_shared<std::vector<uint64_t>>();
  uids->reserve(rows_.size());
  for (const auto& r : rows_) uids->push_back(r.uid);
  uids_ = std::move(uids);
}

std::ptrdiff_t SnapRows::Find(std::string_view mid) const {
  const uint64_t h = HashOf(mid);
  const uint64_t tag = h >> 32;
  const uint64_t mask = slots_.size() - 1;
  for (uint64_t at = h & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return -1;
    if (slot >> 32 == tag) {
      const std::size_t i = (slot & 0xffffffffu) - 1;
      if (rows_[i].mid == mid) return std::ptrdiff_t(i);
    }
  }
}

std::size_t SnapRows::Bytes() const {
  return sizeof(SnapRows) + ids_.capacity() + rows_.capacity() * sizeof(Row) + slots_.capacity() * sizeof(uint64_t) +
         (uids_ ? uids_->capacity() * sizeof(uint64_t) : 0);
}

std::size_t Snapshot::Bytes() const {
  // The rows are counted with every snapshot that holds them: a bound, not a sum.
  return sizeof(Snapshot) + msgs.capacity() * sizeof(SnapMsg) + listing.capacity() * sizeof(Entry) + names.capacity() +
         (rows ? rows->Bytes() : 0) + (root ? root->Bytes() : 0) + (arena ? arena->Bytes() : 0);
}

namespace {

int64_t NsOf(const DirStamp& d) { return d.sec * 1'000'000'000 + d.nsec; }

std::atomic<uint64_t> fullScans{0};
std::atomic<uint64_t> dbStampReads{0};

}  // namespace

uint64_t FullScans() { return fullScans.load(); }
void CountFullScan() { ++fullScans; }
uint64_t DbStampReads() { return dbStampReads.load(); }
void CountDbStampRead() { ++dbStampReads; }

bool Snapshot::Reusable(int64_t nowNs) const {
  if (trusted) return true;
  // With the newest directory time at 100.0 s and the scan begun at 100.2 s, reuse ends at 101.0
  // s. Followed changes can move the first limit on, but the second stays at 110.2 s.
  return nowNs < std::max(NsOf(cur), NsOf(nw)) + kTrustMarginNs && nowNs < scannedAtNs + kFollowMaxNs;
}

// The copy's trusted stays false, so the time limits of Reusable apply to it, and the scan time is
// taken over so that a chain of changes cannot extend the ten seconds. Pointing at the full scan
// rather than at base keeps the chain one link deep.
std::shared_ptr<Snapshot> FollowOf(const std::shared_ptr<const Snapshot>& base) {
  auto s = std::make_shared<Snapshot>();
  s->cur = base->cur;
  s->nw = base->nw;
  s->db = base->db;
  s->rows = base->rows;
  s->msgs = base->msgs;
  s->unseen = base->unseen;
  s->deleted = base->deleted;
  s->normalized = base->normalized;
  s->scannedAtNs = base->scannedAtNs;
  s->root = base->root ? base->root : base;
  s->arena = base->arena ? base->arena : std::make_shared<NameArena>();
  return s;
}

// Takes "12:2,FS" as seen and not deleted, and "12:2" as unseen with normalized cleared. A sign of
// -1 wraps to the largest unsigned value, so adding it subtracts one. Taking a name back does not
// set normalized again.
void Snapshot::Tally(std::string_view name, int sign) {
  auto c = name.find(':');
  if (c == std::string_view::npos || name.find(':', c + 1) != std::string_view::npos) return;
  std::string_view info = name.substr(c + 1);
  auto comma = info.find(',');
  if (comma == std::string_view::npos || info.find(',', comma + 1) != std::string_view::npos) normalized = false;
  std::string_view letters = comma == std::string_view::npos ? std::string_view() : info.substr(comma + 1);
  if (letters.find('S') == std::string_view::npos) unseen += uint64_t(int64_t(sign));
  if (letters.find('T') != std::string_view::npos) deleted += uint64_t(int64_t(sign));
}

// The old name must leave the counters before it is overwritten. The arena has to be set, as
// FollowOf does, and owns the text that the message then views.
void Snapshot::Rename(std::size_t i, std::string_view name) {
  SnapMsg& m = msgs[i];
  if (!m.name.empty()) Tally(m.name, -1);
  m.name = arena->Keep(name);
  m.KeepLetters(NameLetters(m.name));
  Tally(m.name, 1);
}

void Snapshot::Append(uint64_t uid, int64_t time, int64_t size, std::string_view mid, std::string_view name) {
  std::vector<SnapRows::Row> rr = rows->Rows();
  rr.push_back(SnapRows::Row{uid, time, size, mid});
  rows = std::make_shared<const SnapRows>(rr);
  const auto& now = rows->Rows();
  // The messages still view ids in the former rows, which may be freed once no other snapshot
  // holds them.
  for (std::size_t i = 0; i < msgs.size(); ++i) msgs[i].mid = now[i].mid;
  SnapMsg m;
  m.uid = uid;
  m.time = time;
  m.size = size;
  m.mid = now.back().mid;
  msgs.push_back(m);
  Rename(msgs.size() - 1, name);
}

// The indexes must not repeat either, since k moves on only at a match. Removing 1 and 3 from four
// messages leaves 0 and 2, which become 0 and 1 in both rows and msgs.
void Snapshot::Remove(const std::vector<std::size_t>& at) {
  if (at.empty()) return;
  std::vector<SnapRows::Row> rr;
  rr.reserve(msgs.size() - at.size());
  std::vector<SnapMsg> kept;
  kept.reserve(msgs.size() - at.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (k < at.size() && at[k] == i) {
      ++k;
      if (!msgs[i].name.empty()) Tally(msgs[i].name, -1);
      continue;
    }
    rr.push_back(rows->Rows()[i]);
    kept.push_back(msgs[i]);
  }
  rows = std::make_shared<const SnapRows>(rr);
  const auto& now = rows->Rows();
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i].mid = now[i].mid;
  msgs = std::move(kept);
}


bool TrustedStamp(const DirStamp& d, const struct timespec& scanStart) {
  // 128 bits keep seconds times a billion from overflowing for far-off times. A directory time
  // exactly one second before the start is not yet trusted.
  __int128 at = __int128(d.sec) * 1'000'000'000 + d.nsec;
  __int128 start = __int128(scanStart.tv_sec) * 1'000'000'000 + scanStart.tv_nsec;
  return at + kTrustMarginNs < start;
}

namespace {

struct CacheState {
  std::mutex mu;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const Snapshot>>> lru;
  std::unordered_map<std::string, decltype(lru)::iterator> index;
  std::size_t bytes = 0;
  // The bytes charged at Put, kept because a snapshot's Bytes() can grow later through its shared
  // arena; Unlink takes off the same figure.
  std::unordered_map<const Snapshot*, std::size_t> sizes;
};

CacheState& State() {
  static CacheState s;
  return s;
}

// The caller holds mu. The list node goes last, since it owns the key and the pointer that the
// other two lookups use.
void Unlink(CacheState& s, decltype(CacheState::lru)::iterator it) {
  auto sz = s.sizes.find(it->second.get());
  if (sz != s.sizes.end()) {
    s.bytes -= sz->second;
    s.sizes.erase(sz);
  }
  s.index.erase(it->first);
  s.lru.erase(it);
}

}  // namespace

std::shared_ptr<const Snapshot> SnapshotCache::Get(const std::string& dir) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  auto it = s.index.find(dir);
  if (it == s.index.end()) return nullptr;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->second;
}

void SnapshotCache::Put(const std::string& dir, std::shared_ptr<const Snapshot> snap) {
  if (!snap) return;
  std::size_t size = snap->Bytes();
  auto& s = State();
  std::lock_guard lk(s.mu);
  if (auto it = s.index.find(dir); it != s.index.end()) Unlink(s, it->second);
  // Checked after the old entry is gone, so an oversized snapshot leaves the folder uncached
  // rather than served from the outdated one.
  if (size > kMaxBytes) return;
  s.lru.emplace_front(dir, snap);
  s.index[dir] = s.lru.begin();
  s.sizes[snap.get()] = size;
  s.bytes += size;
  while ((s.bytes > kMaxBytes || s.lru.size() > kMaxFolders) && !s.lru.empty()) Unlink(s, std::prev(s.lru.end()));
}

void SnapshotCache::Drop(const std::string& dir) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  if (auto it = s.index.find(dir); it != s.index.end()) Unlink(s, it->second);
}

std::size_t SnapshotCache::Bytes() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  return s.bytes;
}

SnapshotCache& Snapshots() {
  static SnapshotCache c;
  return c;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
