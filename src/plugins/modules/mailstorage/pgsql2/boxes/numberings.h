// The folder numberings the process read last, shared by the folder objects
// of all sessions: a session that opens a folder that did not change since
// takes the numbering another one read instead of reading every UID again;
// and, the same way, what FETCH FLAGS and SEARCH read of a folder last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugins/modules/mailstorage/pgsql2/boxes/view.h"
#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"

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

// What FETCH and SEARCH read of the folder of key last, or none. Thread-safe;
// each is kept in place of the one before, the flags only for a numbering of
// no more than kSharedUids UIDs; past kSharedUids messages and UIDs found
// together, all that was kept goes.
std::shared_ptr<const ifaces::FlagsMemo> FindFlags(const std::string& key);
void KeepFlags(const std::string& key, std::shared_ptr<const ifaces::FlagsMemo> m);
std::shared_ptr<const ifaces::SearchMemo> FindSearch(const std::string& key);
void KeepSearch(const std::string& key, std::shared_ptr<const ifaces::SearchMemo> m);
// Drops both of key.
void ForgetMemos(const std::string& key);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
