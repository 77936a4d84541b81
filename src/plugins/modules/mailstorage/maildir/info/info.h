// Message rows of a folder database and their cached ENVELOPE and
// BODYSTRUCTURE texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/modules/mailstorage/maildir/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::mailstorage::maildir::info {

namespace sqlite = orvo::util::sqlite;
using structs::InfoRow;

// Stores a row (mid, time, size) unless the mid has one; answers the UID of
// the mid's row (the existing one unchanged on a second call).
Result<uint64_t> AddInfo(sqlite::Db& db, std::string_view mid, int64_t time, int64_t size);
// Stores the rows (mid, time, size) whose mid has none, in their order, all in
// one write transaction (or the caller's), and sets the uid of each row: the
// UID it got, 0 when it was not added; answers how many were added.
// knownAbsent: the caller found, in this transaction, that no mid of rows has
// a row yet, so no mid is looked up (only a repeated mid is left out).
Result<std::size_t> AddRows(sqlite::Db& db, std::span<InfoRow> rows, bool knownAbsent = false);
// Many rows added in one write transaction (a folder's first look) are
// counted once at its end rather than one by one by the counting trigger,
// which takes more time than the inserts themselves. BeginCountingOnce drops
// the trigger; false when it could not (the rows are then counted by it).
// After it, EndCountingOnce adds the rows added meanwhile to the count and
// puts the trigger back, in the same transaction; a rollback puts it back
// too.
Result<bool> BeginCountingOnce(sqlite::Db& db);
Status EndCountingOnce(sqlite::Db& db, std::size_t added);
// Deletes the mid's row; its map, structure and envelope rows go with it.
Status DelInfo(sqlite::Db& db, std::string_view mid);
// The mid's row; when there is none, one is added with the size of the file
// at filePath and the time taken from the mid.
Result<InfoRow> GetInfo(sqlite::Db& db, std::string_view mid, const std::string& filePath);
// The mid's row, nullopt when there is none.
Result<std::optional<InfoRow>> FindInfo(sqlite::Db& db, std::string_view mid);
// Every row in ascending UID order.
Result<std::vector<InfoRow>> Rows(sqlite::Db& db);
// The rows of these UIDs (those that exist), ascending UID order.
Result<std::vector<InfoRow>> RowsByUids(sqlite::Db& db, const std::vector<uint64_t>& uids);
// Number of rows of info.
Result<uint64_t> MsgCount(sqlite::Db& db);

// Delivery keys: one per copy stored by the queue, naming the mid it got, so
// that a delivery repeated after a crash finds its copy.
// The mid stored under key, nullopt when there is none.
Result<std::optional<std::string>> FindDeliveryKey(sqlite::Db& db, std::string_view key);
// Records key for mid at time (Unix seconds); fails when key is recorded.
Status AddDeliveryKey(sqlite::Db& db, std::string_view key, std::string_view mid, int64_t time);
Status DelDeliveryKey(sqlite::Db& db, std::string_view key);
// Removes the delivery keys that name the message mid.
Status DelDeliveryKeysOf(sqlite::Db& db, std::string_view mid);
// Deletes the keys recorded before time; answers how many.
Result<int64_t> PruneDeliveryKeys(sqlite::Db& db, int64_t before);

struct MsgStruct {
  std::string shortForm;  // BODY
  std::string fullForm;   // BODYSTRUCTURE
};
Result<std::optional<std::string>> GetMsgEnvelope(sqlite::Db& db, uint64_t uid);
// Keeps the first text stored for a UID; answers the connection's last insert row id.
Result<int64_t> SetMsgEnvelope(sqlite::Db& db, uint64_t uid, std::string_view data);
Result<std::optional<MsgStruct>> GetMsgStruct(sqlite::Db& db, uint64_t uid);
Result<int64_t> SetMsgStruct(sqlite::Db& db, uint64_t uid, std::string_view shortForm, std::string_view fullForm);

}  // namespace orvo::plugins::modules::mailstorage::maildir::info
