/*
 * Defines the outcome values of a queue delivery as functions, each returning a reference to its
 * own Error object.
 */
#include "mailengine/queue/errors.h"

namespace orvo::mailengine::queue {

// The object is built on the first call and lives until the process ends, so the reference stays
// valid and the order of static initialisation across files does not matter.
#define ORVO_QUEUE_ERROR(name, text)               \
  const Error& name() {                            \
    static const Error e = commerr::New(text);     \
    return e;                                      \
  }
ORVO_QUEUE_ERROR(ErrQueueRetryTimeNotReached, "queue. retry time not reached")
ORVO_QUEUE_ERROR(ErrQueueRetryExhausted, "queue. retry limit exceeded")
ORVO_QUEUE_ERROR(ErrQueueDuplicate, "queue. discard duplicate message")
ORVO_QUEUE_ERROR(ErrQueueDeliveryFailed, "queue. delivery failed")
ORVO_QUEUE_ERROR(ErrQueueRejectedByRule, "queue. deliver rejected by rule")
ORVO_QUEUE_ERROR(ErrQueueQuotaExceeded, "queue. deliver failed due to quota exceeded")
ORVO_QUEUE_ERROR(ErrQueueSendmailPermanentError, "queue. send mail permanent error")
ORVO_QUEUE_ERROR(ErrQueueSendmailFailed, "queue. send mail failed")
#undef ORVO_QUEUE_ERROR

}  // namespace orvo::mailengine::queue
