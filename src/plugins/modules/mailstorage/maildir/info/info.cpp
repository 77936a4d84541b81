/*
 * Keeps the message index of a folder in SQLite: info rows that give each mid its uid, delivery
 * keys that lead to a mid, and stored envelopes and structures found by uid. AddInfo and GetInfo
 * look a mid up before inserting it, so a known message keeps its uid and the sequence does not
 * move. A bulk load calls BeginCountingOnce, AddRows and EndCountingOnce inside one transaction,
 * which changes the count read by MsgCount once instead of once per row.
 */
#include "plugins/modules/mailstorage/maildir/info/info.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <functional>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::maildir::info {

namespace {

// Reads columns by position: a select that feeds it must list uid, mid, time, size in this order.
InfoRow RowOf(const sqlite::Stmt& st) {
  return InfoRow{static_cast<uint64_t>(st.Int(0)), st.Text(1), st.Int(2), st.Int(3)};
}

// An absent mid is an empty optional, not an error, so callers can tell "not there" from a failed
// read.
Result<std::optional<InfoRow>> Find(sqlite::Db& db, std::string_view mid) {
  auto* st = ORVO_TRY(db.Cached("select uid, mid, time, size from info where mid = ?"));
  sqlite::ResetGuard g(*st);
  st->BindAll(mid);
  if (!ORVO_TRY(st->Step())) return std::optional<InfoRow>{};
  return std::optional<InfoRow>(RowOf(*st));
}

// Inserts only when the mid has no row: an ignored insert would still
// advance the autoincrement sequence (UIDNEXT) for nothing.
Status Insert(sqlite::Db& db, std::string_view mid, int64_t time, int64_t size) {
  if (ORVO_TRY(Find(db, mid))) return Ok();
  auto* st = ORVO_TRY(db.Cached("insert or ignore into info (mid, time, size) values (?, ?, ?)"));
  ORVO_TRY(st->BindAll(mid, time, size).Run());
  return Ok();
}

}  // namespace

// For a mid that already has a row, the stored time and size stay as they are and its existing uid
// is returned.
Result<uint64_t> AddInfo(sqlite::Db& db, std::string_view mid, int64_t time, int64_t size) {
  ORVO_TRY(tools::InWriteTx(db, "add_info", [&]() -> Status { return Insert(db, mid, time, size); }));
  // Read back by mid instead of taking the last insert id, which would belong to some other row
  // when nothing was inserted.
  auto row = ORVO_TRY(Find(db, mid));
  if (!row) return commerr::Fail(fmt::format("no info row for {:?} after insert", mid));
  return row->uid;
}

namespace {

// Rows per insert statement of a batch without look-ups (3 parameters each).
constexpr std::size_t kRowsPerInsert = 256;

// The insert of n rows in one statement.
std::string InsertOfRows(std::size_t n) {
  // Needs n of at least 1, since the first group of parameters is already in the text.
  std::string sql = "insert into info (mid, time, size) values (?, ?, ?)";
  for (std::size_t i = 1; i < n; ++i) sql += ", (?, ?, ?)";
  return sql;
}

// Inserts rows whose mids have no row and are distinct, kRowsPerInsert to a
// statement; each row gets the UID of its insert: a statement gives its
// rows consecutive UIDs, the last one's is the connection's last insert id.
Status InsertAbsent(sqlite::Db& db, const std::vector<InfoRow*>& rows) {
  for (std::size_t at = 0; at < rows.size(); at += kRowsPerInsert) {
    // 600 rows go in as 256, 256 and 88; a full batch binds 768 parameters.
    const std::size_t n = std::min(kRowsPerInsert, rows.size() - at);
    sqlite::Stmt* st = nullptr;
    std::optional<sqlite::Stmt> tail;  // a shorter last batch: not kept
    if (n == kRowsPerInsert) {
      // Full batches share one text, so the cached statement is reused between batches and calls.
      static const std::string kFull = InsertOfRows(kRowsPerInsert);
      st = ORVO_TRY(db.Cached(kFull));
    } else {
      tail = ORVO_TRY(db.Prepare(InsertOfRows(n)));
      st = &*tail;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const InfoRow& r = *rows[at + i];
      // Parameters count from 1: the row with i = 2 has p = 6 and fills parameters 7, 8 and 9.
      const int p = static_cast<int>(3 * i);
      st->Bind(p + 1, std::string_view(r.mid));
      st->Bind(p + 2, r.time);
      st->Bind(p + 3, r.size);
    }
    ORVO_TRY(st->Run());
    const auto last = static_cast<uint64_t>(db.LastInsertRowid());
    // With n = 3 and a last id of 110, the rows get 108, 109 and 110. This relies on every row
    // having been inserted, which is why the mids must be absent and distinct.
    for (std::size_t i = 0; i < n; ++i) rows[at + i]->uid = last - (n - 1 - i);
  }
  return Ok();
}

}  // namespace

// Returns the number of rows inserted. With knownAbsent the caller vouches that no mid is in the
// table yet; repeats within the span are still sorted out here. The uids are meaningful only when
// the call succeeds.
Result<std::size_t> AddRows(sqlite::Db& db, std::span<InfoRow> rows, bool knownAbsent) {
  std::size_t added = 0;
  ORVO_TRY(tools::InWriteTx(db, "add_rows", [&]() -> Status {
    added = 0;
    // A uid that is still 0 afterwards marks a row that this call did not insert.
    for (auto& r : rows) r.uid = 0;
    if (knownAbsent) {
      // A repeated mid is found among the rows of equal hash: the first
      // row of each mid goes in.
      std::vector<std::pair<std::size_t, std::size_t>> keys;  // (hash, index)
      keys.reserve(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(std::hash<std::string>{}(rows[i].mid), i);
      // Pairs of equal hash end up side by side, ordered by index, so the earliest row of a mid
      // comes first and is the one kept.
      std::sort(keys.begin(), keys.end());
      std::vector<bool> repeated(rows.size(), false);
      for (std::size_t g = 0; g < keys.size();) {
        std::size_t end = g + 1;
        while (end < keys.size() && keys[end].first == keys[g].first) ++end;
        // Mids are compared as text too, since different ones may share a hash. For "a", "b", "a"
        // rows 0 and 2 fall into one group, and row 2 is marked as repeated.
        for (std::size_t a = g; a < end; ++a)
          for (std::size_t b = g; b < a && !repeated[keys[a].second]; ++b)
            if (!repeated[keys[b].second] && rows[keys[b].second].mid == rows[keys[a].second].mid)
              repeated[keys[a].second] = true;
        g = end;
      }
      std::vector<InfoRow*> fresh;
      fresh.reserve(rows.size());
      // Goes through the rows in input order, not hash order, so the uids ascend in the order the
      // caller gave.
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (!repeated[i]) fresh.push_back(&rows[i]);
      ORVO_TRY(InsertAbsent(db, fresh));
      added = fresh.size();
      return Ok();
    }
    // A probe and a plain insert: an insert from a select on the same table
    // goes through a temporary table for each row.
    for (auto& r : rows) {
      // Also catches a mid repeated within the span, because its first row is already in the table
      // by then.
      if (ORVO_TRY(Find(db, r.mid))) continue;
      auto* st = ORVO_TRY(db.Cached("insert into info (mid, time, size) values (?, ?, ?)"));
      ORVO_TRY(st->BindAll(std::string_view(r.mid), r.time, r.size).Run());
      r.uid = static_cast<uint64_t>(db.LastInsertRowid());
      ++added;
    }
    return Ok();
  }));
  return added;
}

// True means that the trigger is gone and EndCountingOnce must follow in the same transaction. On
// false it is still in place and counts row by row, so calling EndCountingOnce would add the rows
// twice.
Result<bool> BeginCountingOnce(sqlite::Db& db) {
  // Schema changes in SQLite roll back with the transaction, so a load that fails gets its trigger
  // back, and other connections do not see the table without it.
  if (!db.InTransaction()) return commerr::Fail("rows are counted once only inside a transaction");
  // A statement still running on the connection makes the drop fail.
  return bool(db.Exec("drop trigger if exists info_count_add"));
}

Status EndCountingOnce(sqlite::Db& db, std::size_t added) {
  // Adds the whole batch at once: a count of 40 and 3 added rows give 43. The trigger comes back
  // only after this, ready for later single inserts.
  auto* st = ORVO_TRY(db.Cached("update info_count set n = n + ?"));
  ORVO_TRY(st->BindAll(static_cast<int64_t>(added)).Run());
  ORVO_TRY(db.Exec(sql::kInfoCountAddTrigger));
  return Ok();
}

Status DelInfo(sqlite::Db& db, std::string_view mid) {
  // A savepoint can nest, so this may run inside a caller's larger transaction. Deleting a mid
  // without a row succeeds.
  ORVO_TRY(tools::InSavepoint(db, "del_info", [&]() -> Status {
    auto* st = ORVO_TRY(db.Cached("delete from info where mid = ?"));
    ORVO_TRY(st->BindAll(mid).Run());
    return Ok();
  }));
  return Ok();
}

Result<std::optional<std::string>> FindDeliveryKey(sqlite::Db& db, std::string_view key) {
  auto* st = ORVO_TRY(db.Cached("select mid from delivery_key where key = ?"));
  sqlite::ResetGuard g(*st);
  st->BindAll(key);
  if (!ORVO_TRY(st->Step())) return std::optional<std::string>{};
  return std::optional<std::string>(st->Text(0));
}

Status AddDeliveryKey(sqlite::Db& db, std::string_view key, std::string_view mid, int64_t time) {
  // There is no ignore clause here, so a constraint conflict comes back as an error.
  auto* st = ORVO_TRY(db.Cached("insert into delivery_key (key, mid, time) values (?, ?, ?)"));
  ORVO_TRY(st->BindAll(key, mid, time).Run());
  return Ok();
}

Status DelDeliveryKeysOf(sqlite::Db& db, std::string_view mid) {
  auto* st = ORVO_TRY(db.Cached("delete from delivery_key where mid = ?"));
  ORVO_TRY(st->BindAll(mid).Run());
  return Ok();
}

Status DelDeliveryKey(sqlite::Db& db, std::string_view key) {
  auto* st = ORVO_TRY(db.Cached("delete from delivery_key where key = ?"));
  ORVO_TRY(st->BindAll(key).Run());
  return Ok();
}

Result<int64_t> PruneDeliveryKeys(sqlite::Db& db, int64_t before) {
  // The bound is exclusive: with before = 100, a key of time 99 goes and one of time 100 stays.
  auto* st = ORVO_TRY(db.Cached("delete from delivery_key where time < ?"));
  ORVO_TRY(st->BindAll(before).Run());
  return db.Changes();
}

// The file is touched only when the mid has no row; otherwise filePath is not used at all.
Result<InfoRow> GetInfo(sqlite::Db& db, std::string_view mid, const std::string& filePath) {
  // A known mid needs no write lock.
  if (auto row = ORVO_TRY(Find(db, mid))) return std::move(*row);
  InfoRow out;
  ORVO_TRY(tools::InWriteTx(db, "get_info", [&]() -> Status {
    // Another connection may have inserted the row while this one waited for the lock.
    if (auto row = ORVO_TRY(Find(db, mid))) {
      out = std::move(*row);
      return Ok();
    }
    struct stat sb{};
    if (::stat(filePath.c_str(), &sb) != 0)
      return commerr::Fail(fmt::format("stat {}: {}", filePath, std::strerror(errno)));
    // The time is taken from the mid and only the size from the file. If either step fails,
    // nothing has been inserted yet.
    int64_t time = ORVO_TRY(tools::MidTime(mid));
    ORVO_TRY(Insert(db, mid, time, sb.st_size));
    auto row = ORVO_TRY(Find(db, mid));
    if (!row) return commerr::Fail(fmt::format("no info row for {:?} after insert", mid));
    out = std::move(*row);
    return Ok();
  }));
  return out;
}

Result<std::optional<InfoRow>> FindInfo(sqlite::Db& db, std::string_view mid) {
  return ORVO_TRY(Find(db, mid));
}

Result<std::vector<InfoRow>> Rows(sqlite::Db& db) {
  auto* st = ORVO_TRY(db.Cached("select uid, mid, time, size from info order by uid"));
  sqlite::ResetGuard g(*st);
  std::vector<InfoRow> out;
  while (ORVO_TRY(st->Step())) out.push_back(RowOf(*st));
  return out;
}

// The result ascends by uid whatever the order of the input. Unknown uids are left out, repeated
// ones appear once, and an empty list gives an empty result without a query.
Result<std::vector<InfoRow>> RowsByUids(sqlite::Db& db, const std::vector<uint64_t>& uids) {
  // Bound in batches below SQLite's parameter limit.
  constexpr size_t kBatch = 500;
  std::vector<InfoRow> out;
  for (size_t at = 0; at < uids.size(); at += kBatch) {
    // 1200 uids are read as 500, 500 and 200.
    size_t n = std::min(kBatch, uids.size() - at);
    std::string sql = "select uid, mid, time, size from info where uid in (?";
    for (size_t i = 1; i < n; ++i) sql += ",?";
    sql += ") order by uid";
    // Not kept: the text differs with the number of UIDs.
    auto st = ORVO_TRY(db.Prepare(sql));
    for (size_t i = 0; i < n; ++i) st.Bind(static_cast<int>(i + 1), static_cast<int64_t>(uids[at + i]));
    while (ORVO_TRY(st.Step())) out.push_back(RowOf(st));
  }
  // Each batch arrives sorted, but the batches can overlap when the input is unordered, so the
  // whole is sorted again. That also brings together a uid asked for in two batches, which unique
  // then reduces to one row.
  std::sort(out.begin(), out.end(), [](const InfoRow& a, const InfoRow& b) { return a.uid < b.uid; });
  out.erase(std::unique(out.begin(), out.end(), [](const InfoRow& a, const InfoRow& b) { return a.uid == b.uid; }),
            out.end());
  return out;
}

Result<uint64_t> MsgCount(sqlite::Db& db) {
  // The count that the database's triggers keep (one page); count(*), which
  // walks every page of the smallest index, only where its row is missing.
  auto* st = ORVO_TRY(db.Cached("select coalesce((select n from info_count), (select count(*) from info))"));
  sqlite::ResetGuard g(*st);
  // A select without a from clause yields exactly one row, so the step needs no test for "no row".
  ORVO_TRY(st->Step());
  return static_cast<uint64_t>(st->Int(0));
}

// An empty optional means that no envelope is stored, which differs from a stored empty text.
Result<std::optional<std::string>> GetMsgEnvelope(sqlite::Db& db, uint64_t uid) {
  auto* st = ORVO_TRY(db.Cached("select data from envelope where info_id = ?"));
  sqlite::ResetGuard g(*st);
  st->BindAll(static_cast<int64_t>(uid));
  if (!ORVO_TRY(st->Step())) return std::optional<std::string>{};
  return std::optional<std::string>(st->Text(0));
}

Result<int64_t> SetMsgEnvelope(sqlite::Db& db, uint64_t uid, std::string_view data) {
  ORVO_TRY(tools::InSavepoint(db, "set_envelope", [&]() -> Status {
    // On a conflict the insert is ignored, so an envelope stored earlier is kept and not replaced.
    auto* st = ORVO_TRY(db.Cached("insert or ignore into envelope (info_id, data) values (?, ?)"));
    ORVO_TRY(st->BindAll(static_cast<int64_t>(uid), data).Run());
    return Ok();
  }));
  return db.LastInsertRowid();
}

Result<std::optional<MsgStruct>> GetMsgStruct(sqlite::Db& db, uint64_t uid) {
  auto* st = ORVO_TRY(db.Cached("select short, full from structure where info_id = ?"));
  sqlite::ResetGuard g(*st);
  st->BindAll(static_cast<int64_t>(uid));
  if (!ORVO_TRY(st->Step())) return std::optional<MsgStruct>{};
  return std::optional<MsgStruct>(MsgStruct{st->Text(0), st->Text(1)});
}

Result<int64_t> SetMsgStruct(sqlite::Db& db, uint64_t uid, std::string_view shortForm, std::string_view fullForm) {
  ORVO_TRY(tools::InSavepoint(db, "set_structure", [&]() -> Status {
    // Works as for the envelope: the forms stored first stay.
    auto* st = ORVO_TRY(db.Cached("insert or ignore into structure (info_id, short, full) values (?, ?, ?)"));
    ORVO_TRY(st->BindAll(static_cast<int64_t>(uid), shortForm, fullForm).Run());
    return Ok();
  }));
  return db.LastInsertRowid();
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::info
