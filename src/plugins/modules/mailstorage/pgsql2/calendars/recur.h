// The occurrences of a stored calendar object inside a time window, for
// free-busy: its stored data (the JSON form of its iCalendar component tree)
// read back into iCalendar and its recurrences expanded with libical.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur {

using orvotypes::TimePoint;

struct Span {
  TimePoint start, end;
  bool operator==(const Span&) const = default;
};

// The iCalendar text of a stored component tree: every component a JSON
// object with "Name", "Props" (property name -> list of {"Name", "Params":
// name -> list of values, "Value"}) and "Children" (list or null). "" when
// data is not such a tree.
std::string TreeToIcs(std::string_view data);

// The spans of the object that overlap [from, to) (start < to and end >
// from), in ascending order. When the first VEVENT of data recurs (RRULE or
// RDATE), its occurrences: each starts where the recurrence puts it (EXDATE
// removed, an instance that a RECURRENCE-ID component replaces taken from
// that component unless it is transparent or cancelled) and lasts as long
// as the stored span. Otherwise, or when data cannot be read, the stored
// span. A time without zone (floating, or a date) is read in the server's
// local zone, a TZID zone from the object's VTIMEZONE or the system's zones.
std::vector<Span> Occurrences(std::string_view data, Span stored, TimePoint from, TimePoint to);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur
