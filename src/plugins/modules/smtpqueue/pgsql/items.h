// Queue items of the SQL queue stores: due selection with in-progress marks,
// the stored message, deletion, the retry update and the duplicate guard.
// Every write is one unit run through the store's write runner; a
// connection lost on the way comes back as a temporary failure
// (ErrUnavailable).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::items {

using Items = std::vector<std::shared_ptr<orvotypes::QueueItem>>;
// Runs fn in a transaction of pool as the store runs its writes; fn may run
// more than once.
using WriteFn =
    std::function<Status(const Context&, util::pg::Pool&, const std::function<Status(util::pg::Tx&)>&)>;

// Items taken by one due selection when MaxQueueItems is 0 or was never stored.
inline constexpr int64_t kDefaultMaxItems = 20;
// How long a delivered (Message-ID, recipient) pair is remembered, in seconds.
inline constexpr int64_t kSeenKeep = 7 * 24 * 3600;

// The ten item columns in QueueItem order, for "select <cols> from smtp_queue".
inline constexpr std::string_view kItemColumns =
    "id, retry_count, last_try_time, message_id, helo, ip, tls, recv_time, sender_email, rcpt_email";
// Every row of rows (selected with kItemColumns) as an item, in order; a
// value that cannot be read fails the whole read.
Result<Items> ReadItems(const util::pg::Rows& rows);

// The delay of retry_count k is element k + 1 (database arrays count from 1):
// 0 for new items, then the strategy's entries.
std::vector<int64_t> DelayArray(const std::vector<int64_t>& strategy);

// The items due now by the database clock, not marked in progress and not
// locked by another selection, at most maxItems (kDefaultMaxItems when
// maxItems <= 0), oldest receipt first. The messages take turns: the oldest
// due recipient of each message, then the second of each, and so on, so a
// message with many recipients leaves room for the others in a selection.
// Where another selection holds some of the rows so chosen, the oldest free
// items fill the rest. They are marked in progress (an existing mark is renewed) in the same
// transaction. A failure takes and marks nothing.
Result<Items> SelectDue(const Context& ctx, util::pg::Pool& pool, const WriteFn& write,
                        const std::vector<int64_t>& strategy, int64_t maxItems);

// A new in-memory reader-writer over the item's stored message, or null when
// it has none.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> ReadMessage(const Context& ctx, util::pg::Pool& pool,
                                                                    const std::string& qId);

// Deletes the item (its stored message goes with it) and its mark. An
// unknown id is no failure.
Status Delete(const Context& ctx, util::pg::Pool& pool, const WriteFn& write, const std::string& qId);
// Records a failed attempt (node id, count, time of the attempt) and removes
// the mark. An unknown id is no failure.
Status UpdateRetry(const Context& ctx, util::pg::Pool& pool, const WriteFn& write, const std::string& nodeId,
                   const std::string& qId, int64_t retryCount, int64_t lastTry);

// The duplicate guard. Both operations first drop the pairs recorded before
// now - kSeenKeep (now: this server's Unix time); a failure there fails the
// operation. The Message-ID is compared exactly, the recipient lower-cased.
Result<bool> IsSeen(const Context& ctx, util::pg::Pool& pool, const WriteFn& write, const std::string& mId,
                    const std::string& rcpt, int64_t now);
// Records the pair; a pair already recorded is left as it is.
Status MarkAsSeen(const Context& ctx, util::pg::Pool& pool, const WriteFn& write, const std::string& mId,
                  const std::string& rcpt, int64_t now);
// MarkAsSeen and Delete of qId in one write unit.
Status MarkAsSeenAndDelete(const Context& ctx, util::pg::Pool& pool, const WriteFn& write, const std::string& mId,
                           const std::string& rcpt, const std::string& qId, int64_t now);

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::items
