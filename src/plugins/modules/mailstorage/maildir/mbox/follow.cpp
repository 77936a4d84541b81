/*
 * Maps a folder path to its mutex and change counters by hash, in two process-wide arrays.
 */
#include "plugins/modules/mailstorage/maildir/mbox/follow.h"

#include <array>
#include <functional>

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Two paths can yield the same mutex, so a thread holding one must not lock another.
std::mutex& FollowMutex(const std::string& folder) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(folder) % locks.size()];
}

UnfollowedCounts& UnfollowedChanges(const std::string& folder) {
  static std::array<UnfollowedCounts, 64> counts{};
  return counts[std::hash<std::string>{}(folder) % counts.size()];
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
