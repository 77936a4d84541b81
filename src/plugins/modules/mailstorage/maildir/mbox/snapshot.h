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
// timestamp tick; such a snapshot is never reused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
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
  std::string mid;
  std::string name;  // the file's name in cur/; empty when it has no file
};

struct Snapshot {
  DirStamp cur;
  DirStamp nw;
  DbStamp db;
  // Whether both directory times were older than the scan by kTrustMargin.
  bool trusted = false;
  // Every info row, ascending UID.
  std::vector<SnapMsg> msgs;
  // Over the files of cur/ whose name has exactly one ":": those without
  // the letter S, and those with T.
  uint64_t unseen = 0;
  uint64_t deleted = 0;
  // Whether each of those names already has the "<piece>,<letters>" form.
  bool normalized = true;

  // The message of uid, null when it has no row.
  const SnapMsg* Find(uint64_t uid) const;
  // The UIDs of every row, ascending.
  std::vector<uint64_t> Uids() const;
  // The same list, made once when the snapshot is taken and shared by the
  // number views of the folder objects that use the snapshot.
  std::shared_ptr<const std::vector<uint64_t>> uidList;
  // Rough heap size, for the cache bound.
  std::size_t Bytes() const;
};

inline constexpr int64_t kTrustMarginNs = 1'000'000'000;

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
