// The queue worker's entry: one pass over the queue store's items.
#pragma once

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::mailengine::queue {

// One pass of queue processing under ctx's time limit. Delivery of the items
// is not built yet: the pass does nothing and succeeds.
Status ProcessQueue(const Context& ctx);

}  // namespace orvo::mailengine::queue
