// Participation replies of attendees that arrive by mail at the calendar-sender
// address: the calendar part is read and the attendee's status written to the
// stored events through the groupware facade. Local delivery and the DAV
// server's invitations both build on it.
#pragma once

#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::actions::mailstorage {

// What a mailed calendar file did: an attendee's status was written, or why nothing was.
struct MailedReply {
  bool applied = false;
  std::string ignored;  // why nothing was written; empty when applied
};

// An attendee's address as compared and mailed: trimmed, lower-cased, without
// a leading "mailto:" in any letter case.
std::string attendeeAddress(const std::string& value);

// A calendar file mailed by sender to the calendar-sender address of domain:
// a reply of an attendee updates his stored participation status on the
// copies of the event that its ORGANIZER organizes, when he is an attendee of
// the organizer's own copy and the sender is that attendee.
Result<MailedReply> PutIcsFromEmail(const Context& ctx, const std::string& domain, const std::string& sender,
                                    const std::string& ics);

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

}  // namespace orvo::plugins::actions::mailstorage
