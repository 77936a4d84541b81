// The SQLite side files of a maildir mailbox: opening (schema and seeds),
// UIDVALIDITY, usage and compaction of a folder database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/commerr/commerr.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::mailstorage::maildir::sql {

namespace sqlite = orvo::util::sqlite;

inline constexpr std::string_view kInfoDbFile = "orvo_info.sqlite3";
// SQLite page cache of each folder connection, KiB.
inline constexpr int kInfoDbCacheKiB = 256;
inline constexpr std::string_view kSubscriptionDbFile = "orvo_subscription.sqlite3";
inline constexpr std::string_view kDailyCountDbFile = "orvo_daily_sent_msg_count.sqlite3";

// The trigger that counts each row added to info into info_count.
inline constexpr std::string_view kInfoCountAddTrigger =
    "create trigger if not exists info_count_add after insert on info begin update info_count set n = n + 1; end";

// A folder database is compacted at the first open more than this long after
// its creation or last compaction.
inline constexpr int64_t kVacuumPeriodSec = 43200;

// GetInfoDB: opens folderDir/orvo_info.sqlite3 (tools::OpenSideDb, foreign
// keys on), creates the tables (those missing in a database made by an older
// version too), seeds system, num_uid_status_cache and flags when empty, then
// runs the compaction check. The connection is closed on
// failure.
// A connection a closed folder object left (tools::OpenSideDb) gives its
// note to note.
Result<sqlite::Db> OpenInfoDb(const std::string& folderDir, tools::SideDbNote* note = nullptr);
// Hands the connection of a closing folder object, with its note, to the
// next OpenInfoDb of the folder in this process (tools::KeepSideDb).
void KeepInfoDb(const std::string& folderDir, sqlite::Db db, tools::SideDbNote note = {});

// The folder's UIDVALIDITY (first row of system): never 0; a database made
// anew gets one above every value this process gave before, and one above
// the previous database's when the clock has moved on (time-based).
Result<uint64_t> UidValidity(sqlite::Db& db);
// \Recent of the folder: the first UID that no folder object has taken as
// recent yet (every message of a database made before the mark counts as
// taken).
Result<uint64_t> RecentFrom(sqlite::Db& db);
// Takes the UIDs [RecentFrom, upto) as recent, in one write transaction, so
// that of two connections only one gets each: answers the RecentFrom read
// in it (nothing is taken, and no write lock taken, when it is not below
// upto).
Result<uint64_t> TakeRecent(sqlite::Db& db, uint64_t upto);
// Sum of info.size in bytes; 0 for an empty folder.
Result<int64_t> MboxUsage(sqlite::Db& db);
// Delivery keys older than this are dropped by the compaction.
inline constexpr int64_t kDeliveryKeyKeepSec = 30 * 86400;

// The compaction check at time now (Unix seconds): when now > vacuum_time +
// kVacuumPeriodSec, drop the delivery keys older than kDeliveryKeyKeepSec,
// vacuum and stamp.
Status InfoVacuum(sqlite::Db& db, int64_t now);

// inboxDir/orvo_subscription.sqlite3 with foreign keys on and the table
// subscription(id, folder) created.
Result<sqlite::Db> OpenSubscriptionDb(const std::string& inboxDir);
// The same hand-over for the subscription list's connection.
void KeepSubscriptionDb(const std::string& inboxDir, sqlite::Db db);
// inboxDir/orvo_daily_sent_msg_count.sqlite3 with its table and its one row
// (0, 0) created when missing.
Result<sqlite::Db> OpenDailyCountDb(const std::string& inboxDir);

}  // namespace orvo::plugins::modules::mailstorage::maildir::sql
