// The queue stores' console pages (start, status, list and their commands),
// one implementation over the back end of each store.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pagekit/tk/tk.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::smtpqueue::pages {

// Items per list page.
inline constexpr int64_t kPageSize = 50;

using Items = std::vector<std::shared_ptr<orvotypes::QueueItem>>;

struct QueueCounts {
  int64_t All = -1;
  int64_t New = -1;      // retry_count = 0
  int64_t Waiting = -1;  // retry_count > 0
};

// What the pages ask of a store. Pages are numbered from 1; "process" makes
// an item due at once (retry_count lowered by one, last_try_time 0) and
// applies to items with retry_count > 0 only; acting on an unknown id is no
// failure. The search-based operations work item by item and stop at the
// first failure.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<QueueCounts> QueueStatus(const Context& ctx) = 0;
  virtual Result<int64_t> ItemsCount(const Context& ctx) = 0;
  virtual Result<int64_t> SearchItemsCount(const Context& ctx, const std::string& search) = 0;
  virtual Result<Items> GetItemsChunk(const Context& ctx, int64_t offset, int64_t limit) = 0;
  virtual Result<Items> GetSearchItemsChunk(const Context& ctx, const std::string& search, int64_t offset,
                                            int64_t limit) = 0;
  virtual Status RetryAll(const Context& ctx) = 0;
  virtual Status RetryItem(const Context& ctx, const std::string& id) = 0;
  // all: every item; otherwise the items with retry_count > 0.
  virtual Status ClearQueue(const Context& ctx, bool all) = 0;
  virtual Status ClearItem(const Context& ctx, const std::string& id) = 0;
  virtual Status ClearPageSearchItems(const Context& ctx, const std::string& search, int64_t page) = 0;
  virtual Status ClearAllSearchItems(const Context& ctx, const std::string& search, int64_t count) = 0;
  virtual Status RetryPageSearchItems(const Context& ctx, const std::string& search, int64_t page) = 0;
  virtual Status RetryAllSearchItems(const Context& ctx, const std::string& search, int64_t count) = 0;
};

// Runs the page of subAction with the form values (which carry
// "PluginName") and answers a pagekit::tk::Result in the std::any; a failure
// of the back end is answered with the error page, not an error. An unknown
// subAction fails with "action not found".
Result<std::any> Web(const Context& ctx, Backend& backend, const std::string& subAction,
                     const orvotypes::FormParams& params);

// The error page: err goes to the debug journal, the page says "ошибка сервера".
pagekit::tk::Result TracedServerError(const Context& ctx, const Error& err);

// t in local time as DD.MM.YYYY hh:mm:ss.
std::string DateTime(int64_t t);

}  // namespace orvo::plugins::modules::smtpqueue::pages
