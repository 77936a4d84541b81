// How this process follows its own changes of a folder's directories into
// the cached snapshot (see snapshot.h). FollowMutex(folder) serializes a
// followed change, and a full scan, with the snapshot that follows it;
// an UnfollowedChange marks a change made without that mutex, so that no
// snapshot taken across it is published. Both live in 64 slots chosen by
// the hash of the folder path (folders of one slot share its lock); the
// counters are atomics that nothing waits on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Serializes this process's changes of a folder's directories with the
// snapshot that follows them (see snapshot.h), by folder path.
std::mutex& FollowMutex(const std::string& folder);

// The changes of a folder's directories that this process makes without
// FollowMutex, by folder path: begun (bumped before each) and ended (after
// it). A change is followed only from a base taken while none was under way,
// and published only while none has begun since: its stamps would cover a
// change its copy lacks.
struct UnfollowedCounts {
  std::atomic<uint64_t> begun{0}, ended{0};
};

UnfollowedCounts& UnfollowedChanges(const std::string& folder);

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

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
