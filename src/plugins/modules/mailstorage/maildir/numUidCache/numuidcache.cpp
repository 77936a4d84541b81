/*
 * Keeps num_uid_map, the ranking of the UIDs in info, in step with that table. The pair of message
 * count and UIDNEXT stored beside the map tells whether it is current. After a change, the Follow
 * functions patch a map that was current before it and store the new pair; a stale map stays stale
 * until a check or a load compares the pair with the folder and rebuilds. Map and pair must change
 * in one transaction, or a wrong map would pass as valid.
 */
#include "plugins/modules/mailstorage/maildir/numUidCache/numuidcache.h"

#include <algorithm>
#include <cstdint>

#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::maildir::numUidCache {

namespace {

Result<int64_t> One(sqlite::Db& db, std::string_view sql) {
  auto* st = ORVO_TRY(db.Cached(sql));
  // A select left on a row would hold its read lock open, so the guard resets the cached statement
  // on every way out.
  sqlite::ResetGuard g(*st);
  if (!ORVO_TRY(st->Step())) return 0;
  return st->Int(0);
}

// The pair of the folder as it is now: message count and UIDNEXT.
Result<std::pair<uint64_t, uint64_t>> CurrentPair(sqlite::Db& db) {
  auto count = ORVO_TRY(info::MsgCount(db));
  // sqlite_sequence keeps the highest UID ever given, also after its row is deleted, so UIDNEXT
  // does not fall when the newest message goes. Without an entry the result is 0 and UIDNEXT is 1.
  auto seq = ORVO_TRY(One(db, "select coalesce(max(seq), 0) from sqlite_sequence where name = 'info'"));
  return std::pair<uint64_t, uint64_t>(static_cast<uint64_t>(count), static_cast<uint64_t>(seq) + 1);
}

Status Rebuild(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext) {
  ORVO_TRY(db.Exec("delete from num_uid_map"));
  // UIDs 3, 7 and 9 get the numbers 1, 2 and 3.
  ORVO_TRY(db.Exec("insert into num_uid_map (num, uid) select row_number() over (order by uid), uid from info"));
  ORVO_TRY(tools::RunCached(db, "delete from num_uid_status_cache"));
  auto* st = ORVO_TRY(db.Cached("insert into num_uid_status_cache (msg_count, uid_next) values (?, ?)"));
  ORVO_TRY(st->BindAll(static_cast<int64_t>(msgCount), static_cast<int64_t>(uidNext)).Run());
  return Ok();
}

// Whether the map matches the folder now; rebuilds it when not. Runs inside
// the caller's transaction.
Result<bool> ValidNow(sqlite::Db& db) {
  // Only compares; a caller that gets false rebuilds in a write transaction.
  auto [count, next] = ORVO_TRY(CurrentPair(db));
  return ORVO_TRY(IsNumUidMapCacheValid(db, count, next));
}

Status CheckAndRebuild(sqlite::Db& db) {
  auto [count, next] = ORVO_TRY(CurrentPair(db));
  if (ORVO_TRY(IsNumUidMapCacheValid(db, count, next))) return Ok();
  ORVO_TRY(Rebuild(db, count, next));
  return Ok();
}

Result<std::vector<uint64_t>> ReadMap(sqlite::Db& db) {
  // The number itself is dropped: the position in the vector stands for it, which needs numbers
  // running from 1 without gaps.
  auto* st = ORVO_TRY(db.Cached("select uid from num_uid_map order by num"));
  sqlite::ResetGuard g(*st);
  std::vector<uint64_t> out;
  while (ORVO_TRY(st->Step())) out.push_back(static_cast<uint64_t>(st->Int(0)));
  return out;
}

}  // namespace

Result<bool> IsNumUidMapCacheValid(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext) {
  auto* st = ORVO_TRY(db.Cached("select 1 from num_uid_status_cache where msg_count = ? and uid_next = ? limit 1"));
  sqlite::ResetGuard g(*st);
  st->BindAll(static_cast<int64_t>(msgCount), static_cast<int64_t>(uidNext));
  return ORVO_TRY(st->Step());
}

namespace {

Status SetPair(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext) {
  ORVO_TRY(db.Exec("delete from num_uid_status_cache"));
  auto* st = ORVO_TRY(db.Cached("insert into num_uid_status_cache (msg_count, uid_next) values (?, ?)"));
  sqlite::ResetGuard g(*st);
  ORVO_TRY(st->BindAll(static_cast<int64_t>(msgCount), static_cast<int64_t>(uidNext)).Run());
  return Ok();
}

}  // namespace

Status FollowAppend(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext, uint64_t uid) {
  // Adding a row to a stale map and storing the new pair would make its old errors look current.
  if (!ORVO_TRY(IsNumUidMapCacheValid(db, msgCount, uidNext))) return Ok();
  auto* st = ORVO_TRY(db.Cached("insert into num_uid_map (num, uid) values (?, ?)"));
  sqlite::ResetGuard g(*st);
  ORVO_TRY(st->BindAll(static_cast<int64_t>(msgCount + 1), static_cast<int64_t>(uid)).Run());
  ORVO_TRY(SetPair(db, msgCount + 1, std::max(uidNext, uid + 1)));
  return Ok();
}

Status FollowAppendRun(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext, uint64_t uidNextAfter) {
  if (uidNextAfter <= uidNext || !ORVO_TRY(IsNumUidMapCacheValid(db, msgCount, uidNext))) return Ok();
  // The UIDs of the run are consecutive: each one's number follows from it
  // (no ranking over the whole table).
  auto* st = ORVO_TRY(db.Cached("insert into num_uid_map (num, uid) select uid - ?, uid from info where uid >= ?"));
  sqlite::ResetGuard g(*st);
  // With 5 messages and UIDNEXT 10 the offset is 4, so new UIDs 10, 11 and 12 become numbers 6, 7
  // and 8, and the pair becomes (8, 13).
  ORVO_TRY(st->BindAll(static_cast<int64_t>(uidNext) - static_cast<int64_t>(msgCount) - 1,
                       static_cast<int64_t>(uidNext))
               .Run());
  ORVO_TRY(SetPair(db, msgCount + (uidNextAfter - uidNext), uidNextAfter));
  return Ok();
}

Status FollowRemoval(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext, const std::vector<uint64_t>& uids) {
  if (uids.empty() || !ORVO_TRY(IsNumUidMapCacheValid(db, msgCount, uidNext))) return Ok();
  auto [count, next] = ORVO_TRY(CurrentPair(db));
  constexpr std::size_t kRenumberAtMost = 16;
  // Shifting is right only if the listed UIDs account for the whole change; a UID listed twice or
  // one that had no row breaks the sum and leads to a rebuild. Longer lists rebuild too, since
  // each UID costs an update.
  if (count + uids.size() != msgCount || next != uidNext || uids.size() > kRenumberAtMost) {
    ORVO_TRY(Rebuild(db, count, next));
    return Ok();
  }
  auto* del = ORVO_TRY(db.Cached("delete from num_uid_map where uid = ?"));
  for (uint64_t u : uids) {
    del->Reset();
    ORVO_TRY(del->BindAll(static_cast<int64_t>(u)).Run());
  }
  del->Reset();
  // The numbers above the j-th removed UID move down by j + 1.
  auto* shift = ORVO_TRY(db.Cached("update num_uid_map set num = num - ? where uid > ? and uid < ?"));
  for (std::size_t j = 0; j < uids.size(); ++j) {
    // Each range ends below the next removed UID, so a row moves only once. With UIDs 1 to 6 and 2
    // and 5 removed, 3 and 4 move down by 1 and 6 by 2, giving numbers 1 to 4.
    const int64_t hi = j + 1 < uids.size() ? static_cast<int64_t>(uids[j + 1]) : INT64_MAX;
    shift->Reset();
    ORVO_TRY(shift->BindAll(static_cast<int64_t>(j + 1), static_cast<int64_t>(uids[j]), hi).Run());
  }
  shift->Reset();
  ORVO_TRY(SetPair(db, count, next));
  return Ok();
}

// Stores the pair as given without reading the folder, so it must describe info as it stands.
Status RebuildNumUidCache(sqlite::Db& db, uint64_t msgCount, uint64_t uidNext) {
  ORVO_TRY(tools::InWriteTx(db, "rebuild_num_uid", [&]() -> Status { return Rebuild(db, msgCount, uidNext); }));
  return Ok();
}

Status CheckNumUidMap(sqlite::Db& db) {
  if (!db.InTransaction()) {
    // Most checks find the map current: look under a read lock first.
    auto tx = ORVO_TRY(sqlite::Tx::Begin(db, sqlite::TxMode::kDeferred));
    bool valid = ORVO_TRY(ValidNow(db));
    ORVO_TRY(tx.Commit());
    if (valid) return Ok();
  }
  // Compares again under the write lock, as another connection may have changed or rebuilt the map
  // since the read.
  ORVO_TRY(tools::InWriteTx(db, "check_num_uid", [&]() -> Status { return CheckAndRebuild(db); }));
  return Ok();
}

uint64_t NumUidView::UidOf(uint64_t num) const {
  if (num == 0 || num > uids.size()) return 0;
  return uids[num - 1];
}

uint64_t NumUidView::NumOf(uint64_t uid) const {
  // The binary search relies on ascending UIDs. In 3, 7, 9 the UID 7 is at index 1 and so number
  // 2.
  auto it = std::lower_bound(uids.begin(), uids.end(), uid);
  if (it == uids.end() || *it != uid) return 0;
  return static_cast<uint64_t>(it - uids.begin()) + 1;
}

uint64_t NumUidView::Erase(uint64_t uid) {
  uint64_t num = NumOf(uid);
  if (num != 0) uids.erase(uids.begin() + static_cast<std::ptrdiff_t>(num - 1));
  return num;
}

Result<NumUidView> LoadNumUidView(sqlite::Db& db) {
  NumUidView view;
  if (!db.InTransaction()) {
    auto tx = ORVO_TRY(sqlite::Tx::Begin(db, sqlite::TxMode::kDeferred));
    if (ORVO_TRY(ValidNow(db))) {
      // Read in the same transaction as the check, so no other connection's commit can fall
      // between them.
      view.uids = ORVO_TRY(ReadMap(db));
      ORVO_TRY(tx.Commit());
      return view;
    }
    // Ends the read before writing: in WAL mode a read snapshot cannot become a writer once
    // another connection has committed.
    ORVO_TRY(tx.Rollback());
  }
  ORVO_TRY(tools::InWriteTx(db, "load_num_uid", [&]() -> Status {
    ORVO_TRY(CheckAndRebuild(db));
    view.uids = ORVO_TRY(ReadMap(db));
    return Ok();
  }));
  return view;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::numUidCache
