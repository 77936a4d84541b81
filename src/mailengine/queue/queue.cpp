#include "mailengine/queue/queue.h"

namespace orvo::mailengine::queue {

Status ProcessQueue(const Context&) { return Ok(); }

}  // namespace orvo::mailengine::queue
