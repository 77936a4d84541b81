// Back ends of the CockroachDB queue store's console pages. Reads are single
// statements on the pool (counts and pages may see the queue change between
// two of them); every write is a unit through ExecWithRetry. A search
// matches an item only when both its sender and its recipient match.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/modules/smtpqueue/cockroach/tools/tools.h"
#include "plugins/modules/smtpqueue/pages/pages.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::console {

inline constexpr int64_t kPageSize = pages::kPageSize;
// Rows deleted by one statement of clearQueue.
inline constexpr int64_t kClearBatch = 1000;

using QueueCounts = pages::QueueCounts;

// The three counts, one statement each; the first failure ends it.
Result<QueueCounts> queueStatus(const Context& ctx, util::pg::Pool& pool);
Result<int64_t> itemsCount(const Context& ctx, util::pg::Pool& pool);
Result<int64_t> searchItemsCount(const Context& ctx, util::pg::Pool& pool, const std::string& search);
// Items by receipt time, then id.
Result<tools::Items> getItemsChunk(const Context& ctx, util::pg::Pool& pool, int64_t offset, int64_t limit);
Result<tools::Items> getSearchItemsChunk(const Context& ctx, util::pg::Pool& pool, const std::string& search,
                                         int64_t offset, int64_t limit);

// Waiting items become due at once: retry_count lowered by one, last_try_time 0.
Status retryAll(const Context& ctx, util::pg::Pool& pool);
// The same for one item when its retry_count > 0; an unknown id is no failure.
Status retryItem(const Context& ctx, util::pg::Pool& pool, const std::string& qId);
// Deletes every item (all) or the waiting ones, kClearBatch rows a
// statement, all in one unit.
Status clearQueue(const Context& ctx, util::pg::Pool& pool, bool all);
Status clearItem(const Context& ctx, util::pg::Pool& pool, const std::string& qId);

// Item by item, each in a unit of its own; the first failure stops them.
Status clearPageSearchItems(const Context& ctx, util::pg::Pool& pool, const std::string& search, int64_t page);
Status clearAllSearchItems(const Context& ctx, util::pg::Pool& pool, const std::string& search, int64_t count);
Status retryPageSearchItems(const Context& ctx, util::pg::Pool& pool, const std::string& search, int64_t page);
Status retryAllSearchItems(const Context& ctx, util::pg::Pool& pool, const std::string& search, int64_t count);

// The back ends above on pool, as the shared console pages take them.
std::unique_ptr<pages::Backend> NewBackend(std::shared_ptr<util::pg::Pool> pool);

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::console
