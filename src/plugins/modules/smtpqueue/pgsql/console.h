// Back ends of the queue's console pages on the SQL queue stores: counts,
// pages of items (all or matching a search), making waiting items due at
// once, and deletions. Every value is a bound parameter. The writes run
// through the store's write runner, each operation (or, for the search-based
// ones, each item) in one transaction; none touches the in-progress marks.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/modules/smtpqueue/pages/pages.h"
#include "plugins/modules/smtpqueue/pgsql/items.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::console {

using items::Items;
using items::WriteFn;

// Items per list page.
inline constexpr int64_t kPageSize = pages::kPageSize;
// Rows deleted per statement when the queue is cleared.
inline constexpr int64_t kClearBatch = 1000;

using QueueCounts = pages::QueueCounts;

// The ILIKE pattern of a search text: its blank-separated words joined by
// "%", with "%" before and after ("%%" for no words). "%" and "_" typed in
// keep their pattern meaning.
std::string SearchPattern(std::string_view search);
// Pages of kPageSize that count items fill.
int64_t Pages(int64_t count);

// Three counts, each its own statement outside a transaction.
Result<QueueCounts> QueueStatus(const Context& ctx, util::pg::Pool& pool);
Result<int64_t> ItemsCount(const Context& ctx, util::pg::Pool& pool);
// Items whose sender or recipient matches the search pattern.
Result<int64_t> SearchItemsCount(const Context& ctx, util::pg::Pool& pool, const std::string& search);
// Items in receipt order (then id); the database refuses a negative offset.
Result<Items> GetItemsChunk(const Context& ctx, util::pg::Pool& pool, int64_t offset, int64_t limit);
Result<Items> GetSearchItemsChunk(const Context& ctx, util::pg::Pool& pool, const std::string& search,
                                  int64_t offset, int64_t limit);

// Every waiting item: retry_count lowered by one, last_try_time 0.
Status RetryAll(const Context& ctx, util::pg::Pool& pool, const WriteFn& write);
// The same for one item when its retry_count > 0; otherwise, or for an
// unknown id, nothing changes.
Status RetryItem(const Context& ctx, util::pg::Pool& pool, const WriteFn& write, const std::string& id);
// Deletes every item (all) or the waiting ones, kClearBatch rows a
// statement until a statement deletes none, all in one transaction.
Status ClearQueue(const Context& ctx, util::pg::Pool& pool, const WriteFn& write, bool all);
// Deletes one item; an unknown id is no failure.
Status ClearItem(const Context& ctx, util::pg::Pool& pool, const WriteFn& write, const std::string& id);

// Item by item (ClearItem, RetryItem), in list order; the first failure
// stops and is returned, the items done before it stay done.
// The items of one page (from 1) of the search.
Status ClearPageSearchItems(const Context& ctx, util::pg::Pool& pool, const WriteFn& write,
                            const std::string& search, int64_t page);
// Pages(count) times the first page of what still matches.
Status ClearAllSearchItems(const Context& ctx, util::pg::Pool& pool, const WriteFn& write,
                           const std::string& search, int64_t count);
// The waiting items of one page of the search.
Status RetryPageSearchItems(const Context& ctx, util::pg::Pool& pool, const WriteFn& write,
                            const std::string& search, int64_t page);
// RetryPageSearchItems for pages 1 to Pages(count).
Status RetryAllSearchItems(const Context& ctx, util::pg::Pool& pool, const WriteFn& write,
                           const std::string& search, int64_t count);

// The back ends above on pool, writing through write, as the shared console
// pages take them.
std::unique_ptr<pages::Backend> NewBackend(std::shared_ptr<util::pg::Pool> pool, WriteFn write);

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::console
