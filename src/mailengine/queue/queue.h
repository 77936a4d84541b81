// The queue worker's entry: one pass over the queue store's items.
#pragma once

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::mailengine::queue {

// One pass over the items the queue store hands out: each is delivered
// locally or remotely by an item task (at most QueueConcurrentJobs at once)
// and settled: deleted when delivered, duplicate or finally refused, else
// kept with a higher retry count until SMTPRetryStrategy runs out. A call
// while a pass runs returns success at once. Once ctx ends no further item
// is started; the pass still waits for the running ones, and settles them
// under a short context of its own. The store hears "finish_process" at the
// end. Errors: the store's GetQueueItems, a settings read.
Status ProcessQueue(const Context& ctx);

}  // namespace orvo::mailengine::queue
