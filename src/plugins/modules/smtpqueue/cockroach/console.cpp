/*
 * Counts, lists, retries and deletes the rows of the SMTP queue table for the console pages. Each
 * operation builds its SQL with the sql builders and runs it on the pool; the object made by
 * NewBackend only passes the pages' calls on to these functions. Counts and listings go through
 * Count and Chunk, and a search adds the same filter to both, so a search count and its pages
 * agree on what matches. The page and search operations read a chunk first and then change its
 * items one by one, so a failure leaves the earlier changes in place.
 */
#include "plugins/modules/smtpqueue/cockroach/console.h"

#include "plugins/modules/smtpqueue/cockroach/sql/sql.h"
#include "plugins/modules/smtpqueue/cockroach/tables/tables.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::console {

using sql::Expr;
using sql::L;
using util::pg::Pool;
using util::pg::Tx;

namespace {

const auto& Q = tables::SmtpQueue;

// The operator becomes part of the SQL text, so it has to be a constant from this code; the value
// travels as an argument of the expression.
Expr Cond(std::string_view op, const sql::Col& c, sql::Arg v) {
  return L(std::string("? ") + std::string(op) + " ?", {c, std::move(v)});
}

sql::Select CountRows() { return sql::Select({util::sqlhelpers::Count1()}).From(Q.T); }

// Both the sender and the recipient match the pattern (bound once for each).
void WhereMatches(sql::Select& s, const std::string& search) {
  std::string p = helpers::SearchPattern(search);
  s.Where(Cond("ILIKE", Q.SenderEmail, p)).Where(Cond("ILIKE", Q.RcptEmail, p));
}

// An aggregate without grouping yields one row even when nothing matches, so cell (0, 0) is there
// to read after a successful query.
Result<int64_t> Count(const Context& ctx, Pool& pool, const sql::Select& s) {
  auto rows = ORVO_TRY(sql::Query(ctx, pool, s.Build()));
  return ORVO_TRY(rows.Int(0, 0));
}

// A null search lists the whole queue. The ten columns stand in the same order as those selected
// in items.cpp, because tools::ReadItems reads both results; the two lists must change together.
Result<tools::Items> Chunk(const Context& ctx, Pool& pool, const std::string* search, int64_t offset, int64_t limit) {
  sql::Select s(
      {Q.ID, Q.RetryCount, Q.LastTryTime, Q.MessageID, Q.Helo, Q.IP, Q.TLS, Q.RecvTime, Q.SenderEmail, Q.RcptEmail});
  s.From(Q.T);
  if (search) WhereMatches(s, *search);
  // The id keeps items of one receipt second on the same page between queries.
  s.OrderBy(Q.RecvTime).OrderBy(Q.ID).Limit(limit).Offset(offset);
  auto rows = ORVO_TRY(sql::Query(ctx, pool, s.Build()));
  return ORVO_TRY(tools::ReadItems(rows));
}

// Pages of kPageSize for count items, a remainder adding one.
int64_t Pages(int64_t count) { return count / kPageSize + (count % kPageSize ? 1 : 0); }

}  // namespace

Result<QueueCounts> queueStatus(const Context& ctx, Pool& pool) {
  sql::Select all = CountRows();
  sql::Select fresh = CountRows();
  fresh.Where(Cond("=", Q.RetryCount, 0));
  sql::Select waiting = CountRows();
  waiting.Where(Cond(">", Q.RetryCount, 0));
  QueueCounts c;
  c.All = ORVO_TRY(Count(ctx, pool, all));
  c.New = ORVO_TRY(Count(ctx, pool, fresh));
  c.Waiting = ORVO_TRY(Count(ctx, pool, waiting));
  return c;
}

Result<int64_t> itemsCount(const Context& ctx, Pool& pool) { return ORVO_TRY(Count(ctx, pool, CountRows())); }

Result<int64_t> searchItemsCount(const Context& ctx, Pool& pool, const std::string& search) {
  sql::Select s = CountRows();
  WhereMatches(s, search);
  return ORVO_TRY(Count(ctx, pool, s));
}

Result<tools::Items> getItemsChunk(const Context& ctx, Pool& pool, int64_t offset, int64_t limit) {
  return ORVO_TRY(Chunk(ctx, pool, nullptr, offset, limit));
}

Result<tools::Items> getSearchItemsChunk(const Context& ctx, Pool& pool, const std::string& search, int64_t offset,
                                         int64_t limit) {
  return ORVO_TRY(Chunk(ctx, pool, &search, offset, limit));
}

namespace {

// Zeroing last_try_time lets any delay count as elapsed, and lowering retry_count brings back an
// item that has just run off the delay list used by getQueueItems. With three strategy entries
// that list has four elements: retry_count 4 looks up element 5, which is NULL and never due,
// while 3 finds element 4. The condition keeps the count from falling below 0.
sql::Update RetryUpdate() {
  sql::Update u(Q.T);
  u.Set(Q.LastTryTime, 0).Set(Q.RetryCount, L("? - ?", {Q.RetryCount, 1})).Where(Cond(">", Q.RetryCount, 0));
  return u;
}

}  // namespace

Status retryAll(const Context& ctx, Pool& pool) {
  ORVO_TRY(sql::ExecQuery(ctx, pool, RetryUpdate().Build()));
  return Ok();
}

Status retryItem(const Context& ctx, Pool& pool, const std::string& qId) {
  // The id condition is added to retry_count > 0, so an item still at 0 is left untouched.
  ORVO_TRY(sql::ExecQuery(ctx, pool, RetryUpdate().Where(Cond("=", Q.ID, util::pg::Param::Inferred(qId))).Build()));
  return Ok();
}

// The delete runs in batches to bound the size of each statement, but all batches share one
// transaction: either the whole clearing takes effect or none of it.
Status clearQueue(const Context& ctx, Pool& pool, bool all) {
  sql::Select pick({Q.ID});
  pick.From(Q.T);
  if (!all) pick.Where(Cond(">", Q.RetryCount, 0));
  pick.Limit(kClearBatch);
  Expr del = sql::Delete(Q.T).Where(L("? IN (?)", {Q.ID, pick.Build()})).Returning({Q.ID}).Build();
  // RETURNING gives the outer select one row per deleted item, so a single statement both deletes
  // a batch and reports its size.
  Expr batch = L("WITH deleted AS (?) SELECT ? FROM deleted", {del, util::sqlhelpers::Count1()});
  ORVO_TRY(util::sqlhelpers::ExecWithRetry(ctx, pool, [&](Tx& tx) -> Status {
    for (;;) {
      auto rows = ORVO_TRY(sql::Query(tx, batch));
      // Each statement sees the deletions of the ones before it, so the loop ends once nothing is
      // left to pick. With 2500 matching rows the counts are 1000, 1000, 500 and 0.
      if (ORVO_TRY(rows.Int(0, 0)) == 0) return Ok();
    }
  }));
  return Ok();
}

Status clearItem(const Context& ctx, Pool& pool, const std::string& qId) {
  ORVO_TRY(sql::ExecQuery(ctx, pool, sql::Delete(Q.T).Where(Cond("=", Q.ID, util::pg::Param::Inferred(qId))).Build()));
  return Ok();
}

Status clearPageSearchItems(const Context& ctx, Pool& pool, const std::string& search, int64_t page) {
  // Pages are numbered from 1: page 1 starts at offset 0, page 3 at 2 * kPageSize.
  auto items = ORVO_TRY(getSearchItemsChunk(ctx, pool, search, page * kPageSize - kPageSize, kPageSize));
  for (const auto& it : items) ORVO_TRY(clearItem(ctx, pool, it->QId));
  return Ok();
}

Status clearAllSearchItems(const Context& ctx, Pool& pool, const std::string& search, int64_t count) {
  for (int64_t b = 0; b < Pages(count); ++b) {
    // The offset stays 0 because each pass deletes what it read and the next items move up to the
    // front; advancing it would skip a page each time. The count only limits the passes, and a
    // pass that finds nothing does no harm.
    auto items = ORVO_TRY(getSearchItemsChunk(ctx, pool, search, 0, kPageSize));
    for (const auto& it : items) ORVO_TRY(clearItem(ctx, pool, it->QId));
  }
  return Ok();
}

Status retryPageSearchItems(const Context& ctx, Pool& pool, const std::string& search, int64_t page) {
  auto items = ORVO_TRY(getSearchItemsChunk(ctx, pool, search, page * kPageSize - kPageSize, kPageSize));
  // Skipping items at 0 saves a statement. The update checks retry_count again, so a value that
  // changed since the read cannot push it below 0.
  for (const auto& it : items)
    if (it->RetryCount > 0) ORVO_TRY(retryItem(ctx, pool, it->QId));
  return Ok();
}

Status retryAllSearchItems(const Context& ctx, Pool& pool, const std::string& search, int64_t count) {
  // Unlike clearing, this walks forward through the pages: a retry changes neither the sort
  // columns nor the searched addresses, so the items keep their places.
  for (int64_t page = 1; page <= Pages(count); ++page) ORVO_TRY(retryPageSearchItems(ctx, pool, search, page));
  return Ok();
}

namespace {

// Adapts the functions above to the interface of the shared pages. Its only state is the pool,
// which must not be null since each call dereferences it; the shared pointer keeps the pool alive
// as long as the back end.
class Backend final : public pages::Backend {
 public:
  explicit Backend(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Result<QueueCounts> QueueStatus(const Context& ctx) override { return queueStatus(ctx, *pool_); }
  Result<int64_t> ItemsCount(const Context& ctx) override { return itemsCount(ctx, *pool_); }
  Result<int64_t> SearchItemsCount(const Context& ctx, const std::string& search) override {
    return searchItemsCount(ctx, *pool_, search);
  }
  Result<pages::Items> GetItemsChunk(const Context& ctx, int64_t offset, int64_t limit) override {
    return getItemsChunk(ctx, *pool_, offset, limit);
  }
  Result<pages::Items> GetSearchItemsChunk(const Context& ctx, const std::string& search, int64_t offset,
                                           int64_t limit) override {
    return getSearchItemsChunk(ctx, *pool_, search, offset, limit);
  }
  Status RetryAll(const Context& ctx) override { return retryAll(ctx, *pool_); }
  Status RetryItem(const Context& ctx, const std::string& id) override { return retryItem(ctx, *pool_, id); }
  Status ClearQueue(const Context& ctx, bool all) override { return clearQueue(ctx, *pool_, all); }
  Status ClearItem(const Context& ctx, const std::string& id) override { return clearItem(ctx, *pool_, id); }
  Status ClearPageSearchItems(const Context& ctx, const std::string& search, int64_t page) override {
    return clearPageSearchItems(ctx, *pool_, search, page);
  }
  Status ClearAllSearchItems(const Context& ctx, const std::string& search, int64_t count) override {
    return clearAllSearchItems(ctx, *pool_, search, count);
  }
  Status RetryPageSearchItems(const Context& ctx, const std::string& search, int64_t page) override {
    return retryPageSearchItems(ctx, *pool_, search, page);
  }
  Status RetryAllSearchItems(const Context& ctx, const std::string& search, int64_t count) override {
    return retryAllSearchItems(ctx, *pool_, search, count);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::unique_ptr<pages::Backend> NewBackend(std::shared_ptr<Pool> pool) {
  return std::make_unique<Backend>(std::move(pool));
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::console
