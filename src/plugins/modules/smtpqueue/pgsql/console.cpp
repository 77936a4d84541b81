/*
 * Serves the console's queue pages from smtp_queue: counts, paged and searched listings, retries
 * and deletions. Reads go straight to the pool, while changes run inside a write function supplied
 * by the caller, which hands over a transaction. The listings share one query builder with a fixed
 * order, and the bulk search operations combine its page reads with single-item writes, so they
 * depend on that order. The Backend class at the end binds a pool and a write function to the
 * interface the pages use.
 */
#include "plugins/modules/smtpqueue/pgsql/console.h"

#include "qaxlibs/helpers/helpers.h"

#include <fmt/format.h>

namespace orvo::plugins::modules::smtpqueue::pgsql::console {

using util::pg::Params;
using util::pg::Pool;
using util::pg::Tx;

namespace {

// Matches sender or recipient without regard to case. It refers to $1, so a query that embeds it
// must bind the pattern as its first parameter.
constexpr const char* kMatch = "(sender_email ilike $1 or rcpt_email ilike $1)";

// For statements that answer one row with one integer column, as select count(*) does even on an
// empty table.
Result<int64_t> count(const Context& ctx, Pool& pool, std::string_view sql, const Params& params = {}) {
  auto rows = ORVO_TRY(pool.Query(ctx, sql, params));
  return ORVO_TRY(rows.Int(0, 0));
}

// A null search lists the whole queue. The placeholder numbers follow from the parameters bound so
// far: with a search the pattern is $1, limit $2 and offset $3; without one, limit is $1 and
// offset $2. The id in the order breaks ties between equal recv_time values, without which an item
// could appear on two pages or on none.
Result<Items> chunk(const Context& ctx, Pool& pool, const std::string* search, int64_t offset, int64_t limit) {
  std::string sql = fmt::format("select {} from smtp_queue", items::kItemColumns);
  Params params;
  if (search) {
    sql += fmt::format(" where {}", kMatch);
    params.emplace_back(SearchPattern(*search));
  }
  sql += fmt::format(" order by recv_time, id limit ${} offset ${}", params.size() + 1, params.size() + 2);
  params.emplace_back(limit);
  params.emplace_back(offset);
  auto rows = ORVO_TRY(pool.Query(ctx, sql, params));
  return ORVO_TRY(items::ReadItems(rows));
}

// Pages count from 1. With a page size of 20, page 3 starts at offset 3 * 20 - 20 = 40; page 0
// would give a negative offset, which PostgreSQL rejects.
Result<Items> searchPage(const Context& ctx, Pool& pool, const std::string& search, int64_t page) {
  return chunk(ctx, pool, &search, page * kPageSize - kPageSize, kPageSize);
}

}  // namespace

std::string SearchPattern(std::string_view search) { return helpers::SearchPattern(search); }

// Rounds up: with a page size of 20, 41 items give (41 + 19) / 20 = 3 pages and 40 give 2. Zero or
// a negative count gives no pages, so the loops over pages don't run.
int64_t Pages(int64_t count) { return count <= 0 ? 0 : (count + kPageSize - 1) / kPageSize; }

// Takes three separate statements, so a write between them can make New and Waiting add up to
// something other than All.
Result<QueueCounts> QueueStatus(const Context& ctx, Pool& pool) {
  QueueCounts c;
  c.All = ORVO_TRY(count(ctx, pool, "select count(*) from smtp_queue"));
  c.New = ORVO_TRY(count(ctx, pool, "select count(*) from smtp_queue where retry_count = 0"));
  c.Waiting = ORVO_TRY(count(ctx, pool, "select count(*) from smtp_queue where retry_count > 0"));
  return c;
}

Result<int64_t> ItemsCount(const Context& ctx, Pool& pool) {
  return ORVO_TRY(count(ctx, pool, "select count(*) from smtp_queue"));
}

Result<int64_t> SearchItemsCount(const Context& ctx, Pool& pool, const std::string& search) {
  return ORVO_TRY(count(ctx, pool, fmt::format("select count(*) from smtp_queue where {}", kMatch),
                        {SearchPattern(search)}));
}

Result<Items> GetItemsChunk(const Context& ctx, Pool& pool, int64_t offset, int64_t limit) {
  return ORVO_TRY(chunk(ctx, pool, nullptr, offset, limit));
}

Result<Items> GetSearchItemsChunk(const Context& ctx, Pool& pool, const std::string& search, int64_t offset,
                                  int64_t limit) {
  return ORVO_TRY(chunk(ctx, pool, &search, offset, limit));
}

// Takes back one attempt and clears the time of the last one: a count of 3 becomes 2, and a count
// of 1 becomes 0, which QueueStatus then counts as New. The condition keeps untried items from
// going below zero.
Status RetryAll(const Context& ctx, Pool& pool, const WriteFn& write) {
  ORVO_TRY(write(ctx, pool, [](Tx& tx) -> Status {
    ORVO_TRY(tx.Exec("update smtp_queue set retry_count = retry_count - 1, last_try_time = 0 where retry_count > 0"));
    return Ok();
  }));
  return Ok();
}

// Changes a single item under the same rule as RetryAll. An unknown id or an item not yet tried
// matches no row, which still counts as success.
Status RetryItem(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& id) {
  ORVO_TRY(write(ctx, pool, [&](Tx& tx) -> Status {
    ORVO_TRY(tx.Exec(
        "update smtp_queue set retry_count = retry_count - 1, last_try_time = 0 where id = $1::bpchar and retry_count > 0",
        {id}));
    return Ok();
  }));
  return Ok();
}

// Deletes in batches of kClearBatch until a statement removes nothing. With batches of 100, 250
// rows take four statements: 100, 100, 50 and 0. The loop runs inside one write unit, so the
// batches limit each statement, not the transaction. With all false, untried items stay.
Status ClearQueue(const Context& ctx, Pool& pool, const WriteFn& write, bool all) {
  const std::string sql =
      fmt::format("delete from smtp_queue where id in (select id from smtp_queue{} limit $1)",
                  all ? "" : " where retry_count > 0");
  ORVO_TRY(write(ctx, pool, [&](Tx& tx) -> Status {
    while (ORVO_TRY(tx.Exec(sql, {kClearBatch})) > 0) {
    }
    return Ok();
  }));
  return Ok();
}

Status ClearItem(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& id) {
  ORVO_TRY(write(ctx, pool, [&](Tx& tx) -> Status {
    ORVO_TRY(tx.Exec("delete from smtp_queue where id = $1::bpchar", {id}));
    return Ok();
  }));
  return Ok();
}

// Reads the page first and then deletes its items one by one, each in its own write unit. An error
// stops the loop, and the items deleted before it stay deleted.
Status ClearPageSearchItems(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& search,
                            int64_t page) {
  for (const auto& it : ORVO_TRY(searchPage(ctx, pool, search, page))) ORVO_TRY(ClearItem(ctx, pool, write, it->QId));
  return Ok();
}

// Reads page 1 on each pass, because deleting a page moves the following matches up; advancing the
// page number would skip them. With a page size of 20 and a count of 45, three passes remove 20,
// 20 and 5. The count only fixes the number of passes.
Status ClearAllSearchItems(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& search,
                           int64_t count) {
  for (int64_t i = 0, n = Pages(count); i < n; ++i)
    for (const auto& it : ORVO_TRY(searchPage(ctx, pool, search, 1))) ORVO_TRY(ClearItem(ctx, pool, write, it->QId));
  return Ok();
}

// The test on RetryCount saves a write unit for untried items. RetryItem repeats the condition in
// its SQL, which covers a count that has changed since the page was read.
Status RetryPageSearchItems(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& search,
                            int64_t page) {
  for (const auto& it : ORVO_TRY(searchPage(ctx, pool, search, page)))
    if (it->RetryCount > 0) ORVO_TRY(RetryItem(ctx, pool, write, it->QId));
  return Ok();
}

// Moves forward through the pages, unlike ClearAllSearchItems: a retry changes neither the sort
// columns nor the matched addresses, so items keep their places. Rereading page 1 would lower the
// same counts again and again.
Status RetryAllSearchItems(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& search,
                           int64_t count) {
  for (int64_t page = 1, n = Pages(count); page <= n; ++page)
    ORVO_TRY(RetryPageSearchItems(ctx, pool, write, search, page));
  return Ok();
}

namespace {

// Forwards to the functions above with its pool and write function. The console:: qualifier is
// needed, since inside the class the plain names would find the members and hide the free
// functions.
class Backend final : public pages::Backend {
 public:
  Backend(std::shared_ptr<Pool> pool, WriteFn write) : pool_(std::move(pool)), write_(std::move(write)) {}

  Result<QueueCounts> QueueStatus(const Context& ctx) override { return console::QueueStatus(ctx, *pool_); }
  Result<int64_t> ItemsCount(const Context& ctx) override { return console::ItemsCount(ctx, *pool_); }
  Result<int64_t> SearchItemsCount(const Context& ctx, const std::string& search) override {
    return console::SearchItemsCount(ctx, *pool_, search);
  }
  Result<Items> GetItemsChunk(const Context& ctx, int64_t offset, int64_t limit) override {
    return console::GetItemsChunk(ctx, *pool_, offset, limit);
  }
  Result<Items> GetSearchItemsChunk(const Context& ctx, const std::string& search, int64_t offset,
                                    int64_t limit) override {
    return console::GetSearchItemsChunk(ctx, *pool_, search, offset, limit);
  }
  Status RetryAll(const Context& ctx) override { return console::RetryAll(ctx, *pool_, write_); }
  Status RetryItem(const Context& ctx, const std::string& id) override {
    return console::RetryItem(ctx, *pool_, write_, id);
  }
  Status ClearQueue(const Context& ctx, bool all) override { return console::ClearQueue(ctx, *pool_, write_, all); }
  Status ClearItem(const Context& ctx, const std::string& id) override {
    return console::ClearItem(ctx, *pool_, write_, id);
  }
  Status ClearPageSearchItems(const Context& ctx, const std::string& search, int64_t page) override {
    return console::ClearPageSearchItems(ctx, *pool_, write_, search, page);
  }
  Status ClearAllSearchItems(const Context& ctx, const std::string& search, int64_t count) override {
    return console::ClearAllSearchItems(ctx, *pool_, write_, search, count);
  }
  Status RetryPageSearchItems(const Context& ctx, const std::string& search, int64_t page) override {
    return console::RetryPageSearchItems(ctx, *pool_, write_, search, page);
  }
  Status RetryAllSearchItems(const Context& ctx, const std::string& search, int64_t count) override {
    return console::RetryAllSearchItems(ctx, *pool_, write_, search, count);
  }

 private:
  // Shared ownership keeps the pool alive as long as this object, which goes on using the pool it
  // was built with even if its creator switches to another.
  std::shared_ptr<Pool> pool_;
  WriteFn write_;
};

}  // namespace

std::unique_ptr<pages::Backend> NewBackend(std::shared_ptr<Pool> pool, WriteFn write) {
  return std::make_unique<Backend>(std::move(pool), std::move(write));
}

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::console
