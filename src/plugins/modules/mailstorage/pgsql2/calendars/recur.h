// The occurrences of a stored calendar object inside a time window, for
// free-busy: its stored data (the JSON form of its iCalendar component tree)
// read back into iCalendar and its recurrences expanded with libical.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur {

using orvotypes::TimePoint;

// An object expands at most kObjectInstances instances over all its rules
// and dates, and one request no more than its budget over all the objects
// it expands: a rule of seconds, or a hundred of them, must not hold a
// request or the server.
inline constexpr int64_t kObjectInstances = 20000;

// The instances one request may still expand; one per request, passed to
// every Occurrences of it.
using Budget = orvotypes::BusyBudget;

struct Span {
  TimePoint start, end;
  // The span stands for the rest of a series whose expansion stopped at an
  // instance limit: from its first unexpanded instance to the window's end.
  bool cut = false;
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
// local zone, a TZID as the object's zones resolve it (ical::Zones: its own
// VTIMEZONE, then the system's zones). Every instance a rule steps through,
// inside the window or before it, counts against the object's limit and
// the budget; past either the series ends in one cut span.
std::vector<Span> Occurrences(std::string_view data, Span stored, TimePoint from, TimePoint to, Budget& budget);
// The same with a budget of its own.
std::vector<Span> Occurrences(std::string_view data, Span stored, TimePoint from, TimePoint to);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur
