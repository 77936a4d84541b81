// The shared number-to-UID map of a folder database (num_uid_map) with its
// status pair, and the per-session snapshot of it that a folder object keeps.
#pragma once

#include <cstdint>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::mailstorage::maildir::numUidCache {

namespace sqlite = orvo::util::sqlite;

// True when the status cache holds exactly (msgCount, uidNext).
Result<bool> IsNumUidMapCacheValid(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext);
// Rewrites the map from info (num = rank by ascending uid) and records the
// pair, as one unit: in its own write transaction, or in a savepoint of the
// caller's when one is open.
Status RebuildNumUidCache(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext);
// Reads count and UIDNEXT and rebuilds the map when the pair changed, all in
// one write transaction (or the caller's). The repair of an empty database
// is the caller's and comes first.
Status CheckNumUidMap(sqlite::Db& db);

// Inside the caller's write transaction, after the row of uid (above every
// other) was added to a folder that had (msgCount, uidNext): a map that held
// that pair gets the row as number msgCount + 1; another map is left to
// CheckNumUidMap.
Status FollowAppend(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext, uint64_t uid);
// Inside the caller's write transaction, after rows with every UID from
// uidNext up to below uidNextAfter were added to a folder that had
// (msgCount, uidNext): a map that held that pair numbers them on from
// msgCount + 1; another map is left to CheckNumUidMap.
Status FollowAppendRun(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext, uint64_t uidNextAfter);
// Inside the caller's write transaction, after the rows of uids (ascending)
// were removed from a folder that had (msgCount, uidNext): a map that held
// that pair drops them and numbers the rest again (a rebuild for many).
Status FollowRemoval(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext, const std::vector<uint64_t>& uids);

// Number n is uids[n-1]; UIDs ascending.
struct NumUidView {
  std::vector<uint64_t> uids;

  uint64_t Count() const { return uids.size(); }
  // 0 when num is out of range.
  uint64_t UidOf(uint64_t num) const;
  // 0 when uid is not in the view.
  uint64_t NumOf(uint64_t uid) const;
  // The largest UID in the view, 0 when empty.
  uint64_t MaxUid() const { return uids.empty() ? 0 : uids.back(); }
  // Drops uid and answers the number it had (0 when absent): the later
  // numbers move down by one, as after an EXPUNGE response.
  uint64_t Erase(uint64_t uid);
};

// Checks the map (CheckNumUidMap) and reads it, in one transaction: the
// folder's snapshot, changed afterwards only by the folder itself.
Result<NumUidView> LoadNumUidView(sqlite::Db& db);

}  // namespace orvo::plugins::modules::mailstorage::maildir::numUidCache
