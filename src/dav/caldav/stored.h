// Calendar objects as the back end stores them: paths, ETag texts, event times, attendees, query filters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dav/etag.h"
#include "davcore/caldav/backend.h"
#include "davcore/ical/ical.h"
#include "davcore/ical/zones.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::dav::caldav {

using orvotypes::CalendarAttendee;
using orvotypes::TimePoint;
namespace ical = davcore::ical;

inline constexpr std::string_view kRoot = "/caldav";

std::string PrincipalPath(const std::string& user);
std::string HomePath(const std::string& user);
std::string CalendarPath(const std::string& user, int64_t calId);
std::string ObjectPath(const std::string& user, int64_t calId, const std::string& uid);

// A request path "/caldav/<user>/calendars/<id>/<name>[.ics]": the calendar
// id and the object name (empty for the calendar itself). Fewer than six
// "/"-pieces: "bad path format: <path>".
struct CalPath {
  int64_t CalId = 0;
  std::string Object;
};
Result<CalPath> ParseCalPath(const std::string& path);

// The ETag text of a stored object's update time.
using dav::ETagText;
using dav::ParseETagText;

// "20060102T150405Z".
std::string UTCForm(TimePoint t);

// The instant of a DATE or DATE-TIME property: "Z" is UTC; else the zone of
// its TZID as the object's zones resolve it (an empty name is UTC), or the
// server's local zone when there is no TZID or it names no known zone. A
// date means midnight. Without zones, the zone database alone.
Result<TimePoint> ConvertToTime(const ical::ContentLine& prop, const ical::Zones& zones);
Result<TimePoint> ConvertToTime(const ical::ContentLine& prop);

struct EventTimes {
  TimePoint Start{}, End{};
};
// DTSTART and DTEND of the MainEvent, their TZIDs read against the
// object's own VTIMEZONEs first; zero times without a VEVENT. A VEVENT
// without DTSTART, or with a time or DURATION that cannot be read, is a
// 400; a missing DTEND is taken from DURATION, else it is one day after a
// date, else the start.
Result<EventTimes> GetEventStartEnd(const ical::Component& cal);

// The address of an ORGANIZER or ATTENDEE value: "mailto:" (in any case)
// removed, lower-cased.
std::string AddressOf(std::string_view value);

// The first VEVENT, or null.
ical::Component* FirstEvent(ical::Component& cal);
// The VEVENT that a series' rules and times belong to: the first without
// RECURRENCE-ID, else the first VEVENT (an object of overridden instances
// alone); null without VEVENT.
const ical::Component* MainEvent(const ical::Component& cal);

// Appends to the first VEVENT one ATTENDEE per entry, sorted by address, with
// ROLE, CUTYPE, RSVP and PARTSTAT.
void AddAttendees(ical::Component& cal, std::vector<CalendarAttendee> list);
// Removes every ATTENDEE of the first VEVENT.
void RemoveAttendees(ical::Component& cal);

struct OrganizerAndAttendees {
  std::string Organizer;
  std::vector<CalendarAttendee> Attendees;  // first occurrence of each address, in order
};
// Reads and changes the first VEVENT: the ORGANIZER loses SCHEDULE-AGENT and
// gets PARTSTAT=ACCEPTED, and so does the organizer's own ATTENDEE. Without
// ORGANIZER the organizer is user.
OrganizerAndAttendees GetOrganizerAndAttendees(ical::Component& cal, const std::string& user);

struct AttendeeChanges {
  bool attendeeChanged = false;  // the organizer changed the set of addresses
  bool statusChanged = false;    // the writer changed his own status
};
AttendeeChanges IsAteendeesChanged(const std::string& user, const std::string& organizer,
                                   const std::vector<CalendarAttendee>& fresh,
                                   const std::vector<CalendarAttendee>& stored);

// The SUMMARY value of the first VEVENT, escapes kept, or "".
std::string GetEventTitle(const ical::Component& cal);

// Whether a stored object row may match the calendar-query filter: component
// names and time ranges are tested on what the row knows (a VEVENT, its
// start and end); property filters are left to the client. A VTODO time
// range is tested on the to-dos of data, the object read (none without it):
// their DTSTART, DUE or DURATION, else COMPLETED and CREATED, as the table
// of calendar-query time ranges for to-dos puts them; a to-do without any
// of them matches every range.
bool QueryMatches(const orvotypes::CalendarObject& row, const davcore::caldav::CompFilter& top,
                  const ical::Component* data = nullptr);
// Whether the filter has a VTODO time range, which QueryMatches tests on
// the object's data.
bool HasTodoRange(const davcore::caldav::CompFilter& top);

}  // namespace orvo::dav::caldav
