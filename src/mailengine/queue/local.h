// Local delivery of one queued message: over LMTP when LMTPDelivery is on,
// else into the user's mailbox after the quota checks and incoming rules.
#pragma once

#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::queue {

// Delivers item (its Body prepared by the queue pass) to the mailbox of user.
// Success: stored, redirected by a rule, calendar reply taken or accepted by
// the LMTP server. ErrQueueQuotaExceeded and ErrQueueRejectedByRule are
// final, and so is ErrQueueSendmailPermanentError for a 5xx reply of the
// LMTP server (after the notice to the sender); ErrQueueDeliveryFailed and
// any other error are temporary. The reply
// marker of automatic replies is removed from item.Body on the mailbox route.
Status DeliverMsg(const Context& ctx, orvotypes::DeliveryItem& item, const std::string& user);

}  // namespace orvo::mailengine::queue
