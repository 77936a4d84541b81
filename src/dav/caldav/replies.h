// Mail to the calendar-sender address: its calendar part goes to the calendar store.
#pragma once

#include <string>
#include <string_view>

#include "dav/caldav/invite.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::dav::caldav {

// Hands the first calendar part of message to PutIcsFromEmail for the domain
// of rcpt. A calendar part is a text/calendar or application/ics body, or one
// whose file name ends in ".ics" (any letter case): the whole message, or a
// part of a multipart at any depth (mixed, alternative), walked in order; its
// transfer encoding is undone and a charset other than UTF-8 converted to it.
// A message without one, or one whose own authentication results disown its
// sender (an Authentication-Results SPF result or a Received-SPF field that is
// not a pass, DKIM results of which none passes), changes nothing and is no
// error; a message or calendar part that does not read, or an error of
// PutIcsFromEmail, is returned.
Result<MailedReply> ForwardIcsToCalendars(const Context& ctx, const std::string& rcpt, const std::string& sender,
                                          std::string_view message);

}  // namespace orvo::dav::caldav
