/*
 * Builds the server's shared error values. The macro turns each name and text pair into an
 * accessor whose error is made on the first call and handed out by reference from then on, so
 * there is one object per name. A new error needs one line here and one declaration in the header.
 */
#include "errobjs/errobjs.h"

namespace orvo::errobjs {

// The function-local static is initialised once even when several threads call together, and it
// does not depend on the initialisation order of globals elsewhere.
#define ORVO_SHARED_ERROR(name, text)          \
  const Error& name() {                        \
    static const Error e = commerr::New(text); \
    return e;                                  \
  }
ORVO_SHARED_ERROR(ErrQueueRejectedByRule, "queue. deliver rejected by rule")
ORVO_SHARED_ERROR(ErrQueueQuotaExceeded, "queue. deliver failed due to quota exceeded")
ORVO_SHARED_ERROR(ErrQueueDeliveryFailed, "queue. delivery failed")
ORVO_SHARED_ERROR(ErrQueueSendmailFailed, "queue. send mail failed")
ORVO_SHARED_ERROR(ErrQueueSendmailPermanentError, "queue. send mail permanent error")
ORVO_SHARED_ERROR(ErrQueueRetryTimeNotReached, "queue. retry time not reached")
ORVO_SHARED_ERROR(ErrQueueDuplicate, "queue. discard duplicate message")
ORVO_SHARED_ERROR(ErrPluginsUserDBNotLoadedAny, "no userdb plugins loaded")
ORVO_SHARED_ERROR(ErrPluginsMailstorageNotLoadedAny, "no mailstorage plugins loaded")
ORVO_SHARED_ERROR(ErrPluginsSmtpQueueNotLoadedAny, "no smtp queue plugins loaded")
ORVO_SHARED_ERROR(ErrPluginsSettingsDbNotLoadedAny, "no settings db plugins loaded")
ORVO_SHARED_ERROR(ErrPluginsUserDBProviderNameExists, "userdb provider with this name exists")
ORVO_SHARED_ERROR(ErrPluginsMailStorageDomainExists, "mail storage for this domain exists")
#undef ORVO_SHARED_ERROR

}  // namespace orvo::errobjs
