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

// folderParam is the "$n" bound to the folder's stored name; the set must
// select something (SelectionBound above 0). A sequence set numbers the
// folder with row_number() bounded by the highest number asked for, so the
// numbering stops there. A UID set numbers only the messages between its
// lowest and highest UID, from the count of the folder's messages below
// its lowest UID.
Numbered NumberedMessages(const std::string& prefix, const set::ConditionGenerator& gen,
                          const std::string& folderParam);

// No more messages than this can match the set (duplicates counted once at
// most); 0 when it selects nothing, also where its condition is not "()"
// (a range wholly above the highest number, the number 0).
uint64_t SelectionBound(const set::ConditionGenerator& gen);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
