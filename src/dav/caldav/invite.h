// Invitation mail for calendar events, and participation replies that arrive by mail.
#pragma once

#include <string>
#include <vector>

#include "davcore/ical/ical.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::dav::caldav {

// Queues one invitation from the calendar-sender address of domain to every
// attendee's address; object gets the ATTENDEE properties and METHOD:REQUEST.
// No attendees: nothing is read, changed or sent.
Status FormAndSendInviteMessage(const Context& ctx, const std::string& domain, const std::string& title,
                                davcore::ical::Component& object, const std::vector<orvotypes::CalendarAttendee>& attendees);

// A calendar file mailed by sender to the calendar-sender address of domain:
// a reply of an attendee updates his stored participation status.
Status PutIcsFromEmail(const Context& ctx, const std::string& domain, const std::string& sender,
                       const std::string& ics);

}  // namespace orvo::dav::caldav
