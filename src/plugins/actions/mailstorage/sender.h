// Tests of senders against the calendar service and delivery-daemon addresses
// of the local domains, as the mail storages serve them.
#pragma once

#include <string>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::actions::mailstorage {

// The local part of the calendar service address: the CalSenderLP setting,
// "calendars" when empty. Aborts (noerrors::Panic) when it cannot be read.
std::string CalendarSenderLP(const Context& ctx);

// Whether address is the calendar service address of a local domain whose
// storage supports calendar features (exact comparisons, nothing trimmed).
Result<bool> IsCalendarSender(const Context& ctx, const std::string& address);

// Whether sender (a display name allowed) is "delivery-daemon@" a local
// domain, letter case ignored. False when it cannot tell.
bool IsDeliveryDaemon(const Context& ctx, const std::string& sender);

}  // namespace orvo::plugins::actions::mailstorage
