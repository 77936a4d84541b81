// The queue worker's entry: one pass over the queue store's items.
#pragma once

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::mailengine::queue {

// One pass over the items the queue store hands out: each is delivered
// locally or remotely by an item task and settled: deleted when delivered,
// duplicate or finally refused, else kept with a higher retry count until
// SMTPRetryStrategy runs out. Local items (mailboxes, LMTP) and remote ones
// run in two lanes of at most QueueConcurrentJobs workers each, so local
// mail never waits behind remote hosts; the remote lane starts one
// recipient of each message in turn, and one message's recipients hold at
// most half its workers while other messages' items wait; one recipient
// mailbox holds at most half the local lane's workers over all running
// passes (its further items wait, for a later pass if need be). Passes may
// overlap: a pass leaves alone the items a running pass of this process
// holds. Once ctx ends no further item is started; the pass still waits for
// the running ones, and settles them under a short context of its own. The
// store hears "finish_process" at the end; then a pass that took items out
// of the queue notes orvofuncs::ProcessQueueWake(), since a store may hand
// out only part of its due items per pass. Errors: the store's
// GetQueueItems, a settings read.
Status ProcessQueue(const Context& ctx);

}  // namespace orvo::mailengine::queue
