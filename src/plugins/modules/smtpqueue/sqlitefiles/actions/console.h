// Back ends of the queue's console pages. Each call opens a handle of its own
// on the metadata database (never the plug-in's) and closes it again; every
// statement runs in a transaction. root is the store's settings root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/modules/smtpqueue/pages/pages.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

inline constexpr int64_t kPageSize = pages::kPageSize;

using Items = pages::Items;
using QueueCounts = pages::QueueCounts;

// The LIKE pattern of a search text: its words joined by "%", with "%" around.
std::string SearchPattern(const std::string& search);

Result<QueueCounts> QueueStatus(const Context& ctx, const std::string& root);
Result<int64_t> ItemsCount(const Context& ctx, const std::string& root);
Result<int64_t> SearchItemsCount(const Context& ctx, const std::string& root, const std::string& search);
// Items by receipt time (then id), limit and offset as in SQL.
Result<Items> GetItemsChunk(const Context& ctx, const std::string& root, int64_t offset, int64_t limit);
Result<Items> GetSearchItemsChunk(const Context& ctx, const std::string& root, const std::string& search,
                                  int64_t offset, int64_t limit);

// Makes waiting items due at once: retry_count lowered by one, last_try_time 0.
Status RetryAll(const Context& ctx, const std::string& root);
// The same for one item when its retry_count > 0; an unknown id is no failure.
Status RetryItem(const Context& ctx, const std::string& root, const std::string& id);
// Deletes all rows (all) or the waiting ones, then their spool files; files
// already gone are skipped.
Status ClearQueue(const Context& ctx, const std::string& root, bool all);
// Deletes one row and its spool file; an unknown id is no failure.
Status ClearItem(const Context& ctx, const std::string& root, const std::string& id);

// Item by item, each in a transaction of its own; the first failure stops.
Status ClearPageSearchItems(const Context& ctx, const std::string& root, const std::string& search, int64_t page);
Status ClearAllSearchItems(const Context& ctx, const std::string& root, const std::string& search, int64_t count);
Status RetryPageSearchItems(const Context& ctx, const std::string& root, const std::string& search, int64_t page);
Status RetryAllSearchItems(const Context& ctx, const std::string& root, const std::string& search, int64_t count);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
