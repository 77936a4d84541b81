// Invitation mail for calendar events.
#pragma once

#include <string>
#include <vector>

#include "davcore/ical/ical.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::dav::caldav {

// Queues one scheduling mail from the calendar-sender address of domain to
// the attendees' addresses. An object with METHOD:REPLY is a participation
// reply: it is sent as it is, to the attendees given (its organizer). Any
// other object is an invitation: it gets their ATTENDEE properties and
// METHOD:REQUEST. Recipients are taken as SMTP submission takes them: only a
// value that is one valid address (mailableAddress), and no more than one
// message's recipient limit (the first ones in the order given; the others
// are left out with a warning). No recipient: nothing is read, changed or sent.
Status FormAndSendInviteMessage(const Context& ctx, const std::string& domain, const std::string& title,
                                davcore::ical::Component& object, const std::vector<orvotypes::CalendarAttendee>& attendees);

}  // namespace orvo::dav::caldav
