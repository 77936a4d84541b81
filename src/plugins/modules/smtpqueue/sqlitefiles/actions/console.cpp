/*
 * Serves the console's work on the queue: counting, paging, searching, retrying and deleting
 * items. Each queue operation runs on a database handle opened for it and closed afterwards, so
 * calls share no state but the database and the spool directory. Deleting commits the removal of
 * the rows first and then unlinks the files they named. The bulk search operations go through the
 * matches in pages of kPageSize, with the number of pages taken from the caller's count.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/actions/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "plugins/modules/smtpqueue/sqlitefiles/actions/actions.h"
#include "plugins/modules/smtpqueue/sqlitefiles/tools/filerw.h"
#include "plugins/modules/smtpqueue/sqlitefiles/tools/rows.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

namespace sq = orvo::util::sqlite;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCols = tools::kSelectItems;

// Runs fn on a handle of its own, closed on every way out.
template <typename Fn>
auto WithDb(const Context& ctx, const std::string& root, Fn&& fn) -> decltype(fn(std::declval<sq::Db&>())) {
  sq::Db db = ORVO_TRY(OpenQueueDb(ctx, root));
  // An ORVO_TRY inside fn leaves only fn, so its failures still pass through the close below. The
  // result outlives the handle, so fn must return copies and nothing that points into a statement.
  auto r = fn(db);
  if (auto cl = db.Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
  if (!r) return commerr::Fail(r.error());
  return r;
}

// A pattern is bound twice, once for each address column, so sql needs exactly two placeholders
// with a pattern and none without. The guard resets the cached statement on return, before the
// caller commits.
Result<int64_t> Count(sq::Db& db, std::string_view sql, const std::string* pattern) {
  sq::Stmt* s = ORVO_TRY(db.Cached(sql));
  sq::ResetGuard g(*s);
  if (pattern) s->BindAll(*pattern, *pattern);
  if (!ORVO_TRY(s->Step())) return commerr::Fail("count gave no row");
  return s->Int(0);
}

Result<int64_t> CountIn(sq::Db& db, std::string_view sql, const std::string* pattern) {
  // Deferred mode only reads here, so under WAL the count doesn't hold up writers.
  sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kDeferred));
  int64_t n = ORVO_TRY(Count(db, sql, pattern));
  ORVO_TRY(tx.Commit());
  return n;
}

Result<Items> Chunk(sq::Db& db, const std::string* pattern, int64_t offset, int64_t limit) {
  // SQLite takes a negative limit as no limit at all, so it is refused. This also catches page 0
  // from the page functions, whose offset would be -kPageSize.
  if (offset < 0 || limit < 0) return commerr::Fail(commerr::Errorf("invalid page window {}/{}", offset, limit));
  std::string sql(kCols);
  if (pattern) sql += " where sender_email like ? or rcpt_email like ?";
  // The id settles ties in recv_time. Without it, rows received at the same time could change
  // places between two queries and appear on two pages or on none. The limit comes before the
  // offset, and the binds below follow that order.
  sql += " order by recv_time, id limit ? offset ?";
  sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kDeferred));
  sq::Stmt* s = ORVO_TRY(db.Cached(sql));
  sq::ResetGuard g(*s);
  if (pattern)
    s->BindAll(*pattern, *pattern, limit, offset);
  else
    s->BindAll(limit, offset);
  Items out;
  while (ORVO_TRY(s->Step())) {
    out.push_back(tools::ItemFromRow(*s));
  }
  s->Reset();
  ORVO_TRY(tx.Commit());
  return out;
}

// Takes one try off the item and clears its last try time: a count of 3 becomes 2, and 1 becomes
// 0, which QueueStatus counts as new. An unknown id or a count of 0 matches no row and still gives
// Ok, so the count never goes below zero here.
Status RetryOne(sq::Db& db, const std::string& id) {
  sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kImmediate));
  sq::Stmt* s = ORVO_TRY(
      db.Cached("update queue set retry_count = retry_count - 1, last_try_time = 0 where id = ? and retry_count > 0"));
  sq::ResetGuard g(*s);
  ORVO_TRY(s->BindAll(id).Run());
  ORVO_TRY(tx.Commit());
  return Ok();
}

// Removes the named spool files in order; one already gone is skipped.
Status RemoveSpool(const Context& ctx, const std::string& root, const std::vector<std::string>& names) {
  if (names.empty()) return Ok();
  std::string dir = ORVO_TRY(tools::QueueDir(ctx, root));
  for (const auto& name : names) {
    // An empty name would make the path the spool directory itself, and the failing unlink would
    // end the loop before the remaining files.
    if (name.empty()) continue;
    std::string path = (fs::path(dir) / "spool" / name).string();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return commerr::Fail(commerr::Errorf("remove {}: {}", path, std::strerror(errno)));
  }
  return Ok();
}

// Reads the file names that select_sql picks and deletes the rows that
// delete_sql picks, in one transaction; then removes the files.
Status DeleteRows(const Context& ctx, const std::string& root, sq::Db& db, std::string_view select_sql,
                  std::string_view delete_sql, const std::string* id) {
  std::vector<std::string> names;
  {
    // The write lock is held from before the select, so no other writer can change the queue
    // between the two statements. The names then belong to exactly the deleted rows, provided both
    // statements carry the same condition.
    sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kImmediate));
    {
      sq::Stmt* s = ORVO_TRY(db.Cached(select_sql));
      sq::ResetGuard g(*s);
      if (id) s->BindAll(*id);
      while (ORVO_TRY(s->Step())) names.push_back(s->Text(0));
    }
    sq::Stmt* d = ORVO_TRY(db.Cached(delete_sql));
    sq::ResetGuard g(*d);
    if (id) d->BindAll(*id);
    ORVO_TRY(d->Run());
    ORVO_TRY(tx.Commit());
  }
  // Files go only after the commit, so a transaction that fails leaves its rows with their files.
  // An error from here doesn't bring the rows back.
  return RemoveSpool(ctx, root, names);
}

Status ClearOne(const Context& ctx, const std::string& root, sq::Db& db, const std::string& id) {
  return DeleteRows(ctx, root, db, "select file_name from queue where id = ?", "delete from queue where id = ?", &id);
}

// Rounds up without adding to count first, which could overflow. With a page size of 50, 101 items
// would give 2 + 1 = 3 pages, 100 would give 2 and 0 none.
int64_t Pages(int64_t count) { return count / kPageSize + (count % kPageSize ? 1 : 0); }

}  // namespace

std::string SearchPattern(const std::string& search) { return helpers::SearchPattern(search); }

Result<QueueCounts> QueueStatus(const Context& ctx, const std::string& root) {
  return WithDb(ctx, root, [&](sq::Db& db) -> Result<QueueCounts> {
    // One transaction gives the three counts the same snapshot, so an item changed meanwhile can't
    // be counted in two states.
    sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kDeferred));
    QueueCounts c;
    c.All = ORVO_TRY(Count(db, "select count() from queue", nullptr));
    c.New = ORVO_TRY(Count(db, "select count() from queue where retry_count = 0", nullptr));
    c.Waiting = ORVO_TRY(Count(db, "select count() from queue where retry_count > 0", nullptr));
    ORVO_TRY(tx.Commit());
    return c;
  });
}

Result<int64_t> ItemsCount(const Context& ctx, const std::string& root) {
  return WithDb(ctx, root, [&](sq::Db& db) { return CountIn(db, "select count() from queue", nullptr); });
}

Result<int64_t> SearchItemsCount(const Context& ctx, const std::string& root, const std::string& search) {
  std::string p = SearchPattern(search);
  return WithDb(ctx, root, [&](sq::Db& db) {
    return CountIn(db, "select count() from queue where sender_email like ? or rcpt_email like ?", &p);
  });
}

Result<Items> GetItemsChunk(const Context& ctx, const std::string& root, int64_t offset, int64_t limit) {
  return WithDb(ctx, root, [&](sq::Db& db) { return Chunk(db, nullptr, offset, limit); });
}

Result<Items> GetSearchItemsChunk(const Context& ctx, const std::string& root, const std::string& search,
                                  int64_t offset, int64_t limit) {
  std::string p = SearchPattern(search);
  return WithDb(ctx, root, [&](sq::Db& db) { return Chunk(db, &p, offset, limit); });
}

Status RetryAll(const Context& ctx, const std::string& root) {
  return WithDb(ctx, root, [&](sq::Db& db) -> Status {
    sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kImmediate));
    // The same change as in RetryOne, made by one statement, so either all the waiting items get
    // it or none.
    ORVO_TRY(db.Exec("update queue set retry_count = retry_count - 1, last_try_time = 0 where retry_count > 0"));
    ORVO_TRY(tx.Commit());
    return Ok();
  });
}

Status RetryItem(const Context& ctx, const std::string& root, const std::string& id) {
  return WithDb(ctx, root, [&](sq::Db& db) { return RetryOne(db, id); });
}

Status ClearQueue(const Context& ctx, const std::string& root, bool all) {
  return WithDb(ctx, root, [&](sq::Db& db) {
    // Without all, only items already tried go, those QueueStatus counts as waiting; new ones
    // stay.
    if (all) return DeleteRows(ctx, root, db, "select file_name from queue", "delete from queue", nullptr);
    return DeleteRows(ctx, root, db, "select file_name from queue where retry_count > 0",
                      "delete from queue where retry_count > 0", nullptr);
  });
}

Status ClearItem(const Context& ctx, const std::string& root, const std::string& id) {
  return WithDb(ctx, root, [&](sq::Db& db) { return ClearOne(ctx, root, db, id); });
}

Status ClearPageSearchItems(const Context& ctx, const std::string& root, const std::string& search, int64_t page) {
  std::string p = SearchPattern(search);
  return WithDb(ctx, root, [&](sq::Db& db) -> Status {
    // Pages count from 1, so page 1 starts at offset 0 and page 2 at kPageSize. The page is read
    // in full before the first deletion. Each item then has a transaction of its own, so an error
    // midway leaves the earlier ones deleted.
    Items items = ORVO_TRY(Chunk(db, &p, page * kPageSize - kPageSize, kPageSize));
    for (const auto& it : items) ORVO_TRY(ClearOne(ctx, root, db, it->QId));
    return Ok();
  });
}

Status ClearAllSearchItems(const Context& ctx, const std::string& root, const std::string& search, int64_t count) {
  std::string p = SearchPattern(search);
  return WithDb(ctx, root, [&](sq::Db& db) -> Status {
    for (int64_t i = 0, n = Pages(count); i < n; ++i) {
      // The offset stays 0 because each round deletes what it read and the next matches move to
      // the front; an advancing offset would skip them. With pages of 50 and 120 matches, the
      // rounds take 50, 50 and 20. The count bounds the rounds even if new matches keep arriving.
      Items items = ORVO_TRY(Chunk(db, &p, 0, kPageSize));
      for (const auto& it : items) ORVO_TRY(ClearOne(ctx, root, db, it->QId));
    }
    return Ok();
  });
}

Status RetryPageSearchItems(const Context& ctx, const std::string& root, const std::string& search, int64_t page) {
  std::string p = SearchPattern(search);
  return WithDb(ctx, root, [&](sq::Db& db) -> Status {
    Items items = ORVO_TRY(Chunk(db, &p, page * kPageSize - kPageSize, kPageSize));
    // Spares a write transaction for items never tried. RetryOne tests the count again in its
    // update, since the row may have changed after the page was read.
    for (const auto& it : items)
      if (it->RetryCount > 0) ORVO_TRY(RetryOne(db, it->QId));
    return Ok();
  });
}

Status RetryAllSearchItems(const Context& ctx, const std::string& root, const std::string& search, int64_t count) {
  // Here the page does advance, because a retry changes neither the match nor the sort order and
  // the items stay where they are. Each page opens its own handle, and a count of 0 returns Ok
  // without opening one.
  for (int64_t page = 1, n = Pages(count); page <= n; ++page) ORVO_TRY(RetryPageSearchItems(ctx, root, search, page));
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
