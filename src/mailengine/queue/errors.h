// Outcome values of one queue delivery: they tell the queue pass what became
// of the item. Compare with commerr::Is.
#pragma once

#include "qaxlibs/commerr/commerr.h"

namespace orvo::mailengine::queue {

// Not due yet; the item is left untouched.
const Error& ErrQueueRetryTimeNotReached();
// Past the last retry; bounced and deleted without delivery.
const Error& ErrQueueRetryExhausted();
// Duplicate message; deleted without delivery.
const Error& ErrQueueDuplicate();
// Temporary local delivery failure.
const Error& ErrQueueDeliveryFailed();
// A rule refused the message; final.
const Error& ErrQueueRejectedByRule();
// Mailbox full; final.
const Error& ErrQueueQuotaExceeded();
// Refused for good by a remote or LMTP server; final, the sender was notified.
const Error& ErrQueueSendmailPermanentError();
// Temporary remote delivery failure.
const Error& ErrQueueSendmailFailed();

}  // namespace orvo::mailengine::queue
