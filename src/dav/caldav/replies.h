// Mail to the calendar-sender address: its iCalendar attachment goes to the calendar store.
#pragma once

#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::dav::caldav {

// Hands the first attachment of message (a multipart/mixed part, or the whole
// message as application/octet-stream attachment) whose file name ends in
// ".ics" (any letter case) or whose type is application/ics to
// PutIcsFromEmail for the domain of rcpt. A message without one, or one whose
// own authentication results disown its sender (an Authentication-Results SPF
// result or a Received-SPF field that is not a pass, DKIM results of which
// none passes), is done with success and changes nothing; a message that does
// not parse, or an error of PutIcsFromEmail, is returned.
Status ForwardIcsToCalendars(const Context& ctx, const std::string& rcpt, const std::string& sender,
                             std::string_view message);

}  // namespace orvo::dav::caldav
