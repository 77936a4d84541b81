// The pieces of one queue pass: the per-item delivery step and its
// settlement, and the hook through which tests stop a pass between steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::queue {

// The stored message split at its first CRLF CRLF: (header, rest), the rest
// starting with that CRLF CRLF. Without one, or with it at the very start,
// the header is empty and the rest is the whole text.
std::pair<std::string, std::string> SplitMessage(const std::string& msg);

// The id of the delivered-message record taken from a Message-ID value:
// lower-cased and trimmed of "<>()[]{}" at both ends.
std::string RecordID(std::string_view messageId);

// Whether the worker tries an item now under strategy, the "SMTPRetryStrategy"
// delays in seconds: a new item at once; one that failed n times once
// strategy[n-1] seconds have passed since its last try. An item that failed
// more often than the list has entries (the list was shortened, or is empty)
// is exhausted: it is bounced and deleted without another delivery.
enum class Due { kNow, kLater, kExhausted };
Due ItemDue(const orvotypes::QueueItem& item, const std::vector<int64_t>& strategy, int64_t now);
// Whether an item that has failed retryCount times has no try left.
bool RetriesExhausted(int64_t retryCount, const std::vector<int64_t>& strategy);

// The delivery step of one item under the pass's retry strategy: the outcome
// (success or an outcome value of errors.h, ErrQueueRetryExhausted before any
// delivery for an exhausted item, or another error for a temporary failure)
// and the id for the delivered-message record ("" when the step failed before
// its duplicate check).
std::pair<Status, std::string> ProcessMsg(const Context& ctx, const orvotypes::QueueItem& item,
                                          const std::vector<int64_t>& strategy);

// Whether ProcessMsg sends mail for rcpt to other servers (the MX hosts or a
// smart host of a domain that is not local, or the old servers of a migrating
// domain for a mailbox not moved yet) rather than into a local mailbox or
// over LMTP. Errors: the local-domain list cannot be read, rcpt has no "@".
Result<bool> DeliversRemotely(const Context& ctx, const std::string& rcpt);

// Called by the pass at its settlement steps: "deliver" (before the delivery
// step), "delivered" (after a successful delivery step, before anything is
// recorded), "seen" and "deleted" (after MarkAsSeenAndDelete; only "deleted"
// after a DeleteQueueItem without a seen mark) and
// "retry" (after UpdateQueueRetry), with the item. Tests set it; null clears.
using StepHook = std::function<void(std::string_view step, const orvotypes::QueueItem& item)>;
void SetStepHook(StepHook hook);
void RunStepHook(std::string_view step, const orvotypes::QueueItem& item);

}  // namespace orvo::mailengine::queue
