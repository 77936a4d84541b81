// The item operations of the CockroachDB queue store: due selection with
// in-progress marks, the stored body, deletion, retry update and the
// duplicate guard. Reads are single statements on the pool; every write is a
// unit run through ExecWithRetry, so its function may run more than once.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/smtpqueue/cockroach/tools/tools.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::cockroach {

// What MaxQueueItems 0 (or never stored) and below mean: the queue never
// stalls because of a missing setting.
inline constexpr int64_t kDefaultMaxQueueItems = 20;
// Duplicate records are kept one week.
inline constexpr int64_t kDupKeepSeconds = 604800;

// Due items in receipt order (ties by id), at most MaxQueueItems (read under root), each
// marked in progress in the same unit. The messages take turns: the oldest
// due recipient of each message, then the second of each, and so on; where
// another selection holds some of the rows so chosen, the oldest free items
// fill the rest. nodeId is not used.
Result<tools::Items> getQueueItems(const Context& ctx, util::pg::Pool& pool, const std::string& root,
                                   const std::string& nodeId);
// The stored body as an in-memory reader-writer; none (and no error) when
// the item has no body.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> getQueueItemRW(const Context& ctx, util::pg::Pool& pool,
                                                                       const std::string& qId);
// The item (its body by cascade) and its mark; an unknown id is no error.
Status deleteQueueItem(const Context& ctx, util::pg::Pool& pool, const std::string& qId);
// Sets last try, node id and retry count, and removes the mark.
Status updateQueueRetry(const Context& ctx, util::pg::Pool& pool, const std::string& nodeId, const std::string& qId,
                        int64_t retryCount, int64_t lastTryTime);
// Whether (mId, rcpt) is recorded; both are compared exactly (the caller
// lower-cases the recipient).
Result<bool> checkDup(const Context& ctx, util::pg::Pool& pool, const std::string& mId, const std::string& rcpt);
// Records (mId, rcpt); an existing pair is left as it is.
Status insertMidRcptMap(const Context& ctx, util::pg::Pool& pool, const std::string& mId, const std::string& rcpt);
// Drops records older than one week by the database's clock.
Status deleteExpiredMidRcptMaps(const Context& ctx, util::pg::Pool& pool);
// insertMidRcptMap and deleteQueueItem as one unit.
Status insertMidRcptMapAndDelete(const Context& ctx, util::pg::Pool& pool, const std::string& mId,
                                 const std::string& rcpt, const std::string& qId);

}  // namespace orvo::plugins::modules::smtpqueue::cockroach
