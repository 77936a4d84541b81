// Shared error values of the server; compare with commerr::Is.
#pragma once

#include "qaxlibs/commerr/commerr.h"

namespace orvo::errobjs {

// Each accessor returns a reference to one object that lasts until static destruction at program
// exit, so callers may keep it. Being functions, they also work while globals elsewhere are still
// being initialised.
const Error& ErrQueueRejectedByRule();
const Error& ErrQueueQuotaExceeded();
const Error& ErrQueueDeliveryFailed();
const Error& ErrQueueSendmailFailed();
const Error& ErrQueueSendmailPermanentError();
const Error& ErrQueueRetryTimeNotReached();
const Error& ErrQueueDuplicate();
const Error& ErrPluginsUserDBNotLoadedAny();
const Error& ErrPluginsMailstorageNotLoadedAny();
const Error& ErrPluginsSmtpQueueNotLoadedAny();
const Error& ErrPluginsSettingsDbNotLoadedAny();
const Error& ErrPluginsUserDBProviderNameExists();
const Error& ErrPluginsMailStorageDomainExists();

}  // namespace orvo::errobjs
