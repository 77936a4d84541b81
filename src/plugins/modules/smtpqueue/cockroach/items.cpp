/*
 * Hands out due queue items, gives access to their stored bodies and records what became of them.
 * getQueueItems locks and marks the items it returns, and a marked item is not selected again
 * until its mark is gone. The caller therefore ends its work on an item with deleteQueueItem,
 * updateQueueRetry or insertMidRcptMapAndDelete, which remove the mark in the same transaction as
 * the change to the item. A separate table of message id and recipient pairs serves the duplicate
 * check, and its old rows are removed by deleteExpiredMidRcptMaps.
 */
#include "plugins/modules/smtpqueue/cockroach/items.h"

#include <algorithm>
#include <tuple>

#include "plugins/modules/smtpqueue/cockroach/sql/sql.h"
#include "plugins/modules/smtpqueue/cockroach/structs/structs.h"
#include "plugins/modules/smtpqueue/cockroach/tables/tables.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "util/sqlhelpers/sqlhelpers.h"

namespace orvo::plugins::modules::smtpqueue::cockroach {

using sql::Expr;
using sql::L;
using tables::IdRcptMap;
using tables::InProgress;
using tables::MessagePayload;
using tables::SmtpQueue;
using util::pg::Param;
using util::pg::Pool;
using util::pg::Tx;

namespace {

const auto& Q = SmtpQueue;

// The ten columns of a queue item.
std::vector<sql::Arg> ItemColumns() {
  // The order matters: tools::ReadItems reads these columns, and getQueueItems appends its own
  // count after them at index 10.
  return {Q.ID, Q.RetryCount, Q.LastTryTime, Q.MessageID, Q.Helo, Q.IP, Q.TLS, Q.RecvTime, Q.SenderEmail, Q.RcptEmail};
}

Expr Eq(const sql::Col& c, sql::Arg v) { return L("? = ?", {c, std::move(v)}); }

// The statements, in order, as one unit.
Status RunUnit(const Context& ctx, Pool& pool, const std::vector<Expr>& stmts) {
  // The statements are built beforehand, so a repeated run sends exactly the same ones. The first
  // failure ends the unit and undoes those before it.
  ORVO_TRY(util::sqlhelpers::ExecWithRetry(ctx, pool, [&](Tx& tx) -> Status {
    for (const auto& s : stmts) ORVO_TRY(sql::Query(tx, s));
    return Ok();
  }));
  return Ok();
}

Expr DeleteMark(const std::string& qId) {
  return sql::Delete(InProgress.T).Where(Eq(InProgress.MessageID, util::pg::Param::Inferred(qId))).Build();
}

// A pair already present counts as success, so repeating the call is harmless; the Time of the
// existing row is not renewed.
Expr InsertDup(const std::string& mId, const std::string& rcpt) {
  return sql::Insert(IdRcptMap.T)
      .Columns({IdRcptMap.ID, IdRcptMap.Rcpt})
      .Values({mId, rcpt})
      .Suffix(L("ON CONFLICT DO NOTHING"))
      .Build();
}

// Missing context values or settings become an ordinary error here, so callers can use the
// returned pointer without a null check.
Result<std::shared_ptr<orvotypes::SettingsDbPlugin>> SettingsDb(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  return cv->Settings;
}

}  // namespace

Result<tools::Items> getQueueItems(const Context& ctx, Pool& pool, const std::string& root, const std::string&) {
  auto db = ORVO_TRY(SettingsDb(ctx));
  auto strategy = ORVO_TRY(db->GetIntList(ctx, "SMTPRetryStrategy"));
  int64_t limit = ORVO_TRY(db->GetInt(ctx, root + "|MaxQueueItems"));
  if (limit <= 0) limit = kDefaultMaxQueueItems;
  // The leading 0 is the delay of an item with retry_count 0, and SQL arrays count from 1. With a
  // strategy of 5 and 10 the list is 0, 5, 10: retry_count 0 reads element 1 and is due at once,
  // retry_count 1 reads element 2 and waits 5 seconds after its last try, and retry_count 3 reads
  // element 4, which does not exist.
  structs::Int64Array delays{{0}};
  delays.values.insert(delays.values.end(), strategy.begin(), strategy.end());

  // The delay of an item is element retry_count + 1 of the list; past its
  // end the element is NULL and the item is never due.
  auto due = [&] {
    return L("? <= ? - (?::integer[])[? + 1]", {Q.LastTryTime, sql::NowSeconds(), delays.Param(), Q.RetryCount});
  };
  auto unmarked = [] {
    // NOT IN is true for no row once the inner list holds a NULL, so the marks' MessageID has to
    // stay free of NULLs.
    return L("? NOT IN (?)", {Q.ID, sql::Select({InProgress.MessageID}).From(InProgress.T).Build()});
  };
  // The messages take turns in the choice: the oldest due recipient of each,
  // then the second of each, and so on (ties by receipt). The chosen rows
  // are locked, skipping those another selection holds; each row also
  // carries the number chosen.
  Expr chosen = L(
      "SELECT t.id FROM (SELECT ?, ?, row_number() OVER (PARTITION BY ? ORDER BY ?, ?) AS turn"
      " FROM smtp_queue AS sq WHERE ? AND ?) AS t ORDER BY t.turn, t.recv_time, t.id LIMIT ?",
      {Q.ID, Q.RecvTime, Q.MessageID, Q.RecvTime, Q.ID, due(), unmarked(), Param(limit)});
  std::vector<sql::Arg> turnCols = ItemColumns();
  // This count includes chosen rows that SKIP LOCKED leaves out of the result, so comparing it
  // with the rows received shows whether another selection held some.
  turnCols.push_back(L("(SELECT count(1) FROM (?) AS c)", {chosen}));
  Expr turns = sql::Select(std::move(turnCols))
                   .From(Q.T)
                   .Where(L("? IN (?)", {Q.ID, chosen}))
                   .OrderBy(Q.RecvTime)
                   .OrderBy(Q.ID)
                   .ForUpdateSkipLocked()
                   .Build();
  // The oldest free items apart from those taken: the rest of a selection
  // whose chosen rows another selection held.
  auto oldest = [&](const std::vector<std::string>& taken, int64_t n) {
    return sql::Select(ItemColumns())
        .From(Q.T)
        .Where(due())
        .Where(unmarked())
        .Where(L("NOT (? = ANY(?))", {Q.ID, Param(taken)}))
        .OrderBy(Q.RecvTime)
        .OrderBy(Q.ID)
        .Limit(n)
        .ForUpdateSkipLocked()
        .Build();
  };
  tools::Items items;
  ORVO_TRY(util::sqlhelpers::ExecWithRetry(ctx, pool, [&](Tx& tx) -> Status {
    items.clear();  // what an earlier run selected is not this run's
    auto rows = ORVO_TRY(sql::Query(tx, turns));
    auto got = ORVO_TRY(tools::ReadItems(rows));
    // Without a row there is no count to read, hence -1. With a limit of 10, a count of 10 and 7
    // rows received, the second query asks for 3 more; with a count of 6 and 6 rows, everything
    // due was obtained and no second query runs.
    const int64_t count = got.empty() ? -1 : ORVO_TRY(rows.Int(0, 10));
    // Another selection held some of the chosen rows (or, when none came,
    // perhaps all of them): the oldest free items fill the rest.
    if (int64_t(got.size()) < limit && (got.empty() || int64_t(got.size()) < count)) {
      std::vector<std::string> taken;
      for (const auto& it : got) taken.push_back(it->QId);
      // SKIP LOCKED does not skip rows locked by the same transaction, so those already taken must
      // be excluded by id or they would come back twice. An empty list excludes nothing.
      auto more = ORVO_TRY(sql::Query(tx, oldest(taken, limit - int64_t(got.size()))));
      auto rest = ORVO_TRY(tools::ReadItems(more));
      if (!rest.empty()) {
        got.insert(got.end(), rest.begin(), rest.end());
        // Each part is in receipt order by itself, but the joined list is not, so it is sorted
        // again by the same two keys.
        std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
          return std::tie(a->RecvTimestamp, a->QId) < std::tie(b->RecvTimestamp, b->QId);
        });
      }
    }
    // An INSERT needs at least one row of values, so an empty selection writes no marks.
    if (!got.empty()) {
      sql::Insert marks(InProgress.T);
      marks.Columns({InProgress.MessageID});
      for (const auto& it : got) marks.Values({it->QId});
      // A leftover mark gets a new time instead of failing the whole selection. SQL wants bare
      // column names in the conflict target and on the left of SET, hence ColName.
      marks.Suffix(L("ON CONFLICT (?) DO UPDATE SET ? = ?",
                     {sql::Col(util::sqlhelpers::ColName(InProgress.MessageID)),
                      sql::Col(util::sqlhelpers::ColName(InProgress.CreatedAt)), sql::NowSeconds()}));
      // The marks are written while the row locks are still held. Both end with the commit, so
      // another selection finds the items either locked or marked.
      ORVO_TRY(sql::Query(tx, marks.Build()));
    }
    items = std::move(got);
    return Ok();
  }));
  return items;
}

// A successful result can hold a null pointer, so callers must test it before reading. The whole
// body is loaded into memory.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> getQueueItemRW(const Context& ctx, Pool& pool,
                                                                       const std::string& qId) {
  auto rows = ORVO_TRY(sql::Query(
      ctx, pool,
      sql::Select({MessagePayload.Data}).From(MessagePayload.T).Where(Eq(MessagePayload.SmtpQueueID, util::pg::Param::Inferred(qId))).Build()));
  if (rows.Count() == 0) return std::shared_ptr<orvotypes::MessageReaderWriter>();
  auto data = ORVO_TRY(util::pg::DecodeBytea(rows.Text(0, 0)));
  return std::shared_ptr<orvotypes::MessageReaderWriter>(helpers::NewBytesReaderWriter(ctx, std::move(data)));
}

Status deleteQueueItem(const Context& ctx, Pool& pool, const std::string& qId) {
  ORVO_TRY(RunUnit(ctx, pool, {sql::Delete(Q.T).Where(Eq(Q.ID, util::pg::Param::Inferred(qId))).Build(), DeleteMark(qId)}));
  return Ok();
}

// The new values and the removal of the mark take effect together; were the mark to go first, the
// old retry values could make the item due again. The caller works out retryCount and lastTryTime,
// which are stored as given.
Status updateQueueRetry(const Context& ctx, Pool& pool, const std::string& nodeId, const std::string& qId,
                        int64_t retryCount, int64_t lastTryTime) {
  Expr item = sql::Update(Q.T)
                  .Set(Q.LastTryTime, lastTryTime)
                  .Set(Q.NodeID, nodeId)
                  .Set(Q.RetryCount, retryCount)
                  .Where(Eq(Q.ID, util::pg::Param::Inferred(qId)))
                  .Build();
  ORVO_TRY(RunUnit(ctx, pool, {item, DeleteMark(qId)}));
  return Ok();
}

Result<bool> checkDup(const Context& ctx, Pool& pool, const std::string& mId, const std::string& rcpt) {
  auto rows = ORVO_TRY(sql::Query(ctx, pool,
                                  sql::Select({util::sqlhelpers::Count1()})
                                      .From(IdRcptMap.T)
                                      .Where(Eq(IdRcptMap.ID, mId))
                                      .Where(Eq(IdRcptMap.Rcpt, rcpt))
                                      .Build()));
  return ORVO_TRY(rows.Int(0, 0)) > 0;
}

Status insertMidRcptMap(const Context& ctx, Pool& pool, const std::string& mId, const std::string& rcpt) {
  ORVO_TRY(sql::ExecQuery(ctx, pool, InsertDup(mId, rcpt)));
  return Ok();
}

// The comparison is strict: at second 1000000 the limit is 395200, so a record of 395199 goes and
// one of 395200 stays.
Status deleteExpiredMidRcptMaps(const Context& ctx, Pool& pool) {
  Expr stmt =
      sql::Delete(IdRcptMap.T).Where(L("? < ? - ?", {IdRcptMap.Time, sql::NowSeconds(), kDupKeepSeconds})).Build();
  ORVO_TRY(sql::ExecQuery(ctx, pool, stmt));
  return Ok();
}

// In one transaction the item cannot vanish without its duplicate record, nor the record appear
// while the item stays queued. A pair recorded earlier does not prevent the deletion.
Status insertMidRcptMapAndDelete(const Context& ctx, Pool& pool, const std::string& mId, const std::string& rcpt,
                                 const std::string& qId) {
  ORVO_TRY(RunUnit(ctx, pool, {InsertDup(mId, rcpt), sql::Delete(Q.T).Where(Eq(Q.ID, util::pg::Param::Inferred(qId))).Build(), DeleteMark(qId)}));
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach
