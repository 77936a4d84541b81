// The folder's messages numbered for a FETCH or STORE statement: the derived
// table m (num, id, date, size) restricted by a message set, written so
// that the database numbers no more of the folder than the set needs.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/modules/mailstorage/pgsql2/set/set.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

struct Numbered {
  std::string from;   // "(select ...) m"
  std::string where;  // the condition of the outer statement
};

// folderParam is the "$n" bound to the folder's stored name; gen's condition
// must not be "()". A sequence set numbers the folder with row_number()
// and bounds it by the highest number asked for, so the numbering stops
// there; a UID set numbers only the messages up to its highest UID, or,
// naming at most kCountedUids messages, counts each one's predecessors.
Numbered NumberedMessages(const std::string& prefix, const set::ConditionGenerator& gen,
                          const std::string& folderParam);

// No more messages than this can match the set (duplicates counted once at most).
uint64_t SelectionBound(const set::ConditionGenerator& gen);

inline constexpr uint64_t kCountedUids = 2;

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
