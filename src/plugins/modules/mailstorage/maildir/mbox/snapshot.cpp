#include "plugins/modules/mailstorage/maildir/mbox/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

Result<DirStamp> StampOf(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return commerr::Fail(commerr::Errorf("stat {}: {}", dir, std::strerror(errno)));
  return DirStamp{st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

const SnapMsg* Snapshot::Find(uint64_t uid) const {
  auto it = std::lower_bound(msgs.begin(), msgs.end(), uid, [](const SnapMsg& m, uint64_t u) { return m.uid < u; });
  return it != msgs.end() && it->uid == uid ? &*it : nullptr;
}

std::vector<uint64_t> Snapshot::Uids() const {
  std::vector<uint64_t> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) out.push_back(m.uid);
  return out;
}

std::size_t Snapshot::Bytes() const {
  std::size_t n = sizeof(Snapshot) + msgs.capacity() * sizeof(SnapMsg);
  for (const auto& m : msgs) {
    if (m.mid.capacity() > 15) n += m.mid.capacity() + 1;
    if (m.name.capacity() > 15) n += m.name.capacity() + 1;
  }
  if (uidList) n += uidList->capacity() * sizeof(uint64_t);
  return n;
}

bool TrustedStamp(const DirStamp& d, const struct timespec& scanStart) {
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
  std::unordered_map<const Snapshot*, std::size_t> sizes;
};

CacheState& State() {
  static CacheState s;
  return s;
}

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
