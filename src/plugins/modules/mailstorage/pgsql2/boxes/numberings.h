// The folder numberings the process read last, shared by the folder objects
// of all sessions: a session that opens a folder that did not change since
// takes the numbering another one read instead of reading every UID again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugins/modules/mailstorage/pgsql2/boxes/view.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

// A numbering as read with the folder's UIDVALIDITY. A numbering holds for
// the folder as long as its message count and largest UID are the same
// (UIDs only grow), which the caller's next state read checks.
struct SharedNumbering {
  std::shared_ptr<const Numbering> numbering;
  uint64_t uidvalidity = 0;
};

// The one kept for the folder key (domain, table prefix, folder name), or
// none. Thread-safe.
SharedNumbering FindNumbering(const std::string& key);
// Keeps n for key in place of the one before. The numberings kept hold at
// most kSharedUids UIDs together; the least recently used go first.
void KeepNumbering(const std::string& key, SharedNumbering n);
inline constexpr uint64_t kSharedUids = uint64_t{1} << 22;

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
