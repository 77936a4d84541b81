// Paths, ETag texts, event times, attendees and query filters of stored calendar objects.
#include "dav/caldav/stored.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "davcore/internal/http.h"
#include "util/util.h"

namespace orvo::dav::caldav {

namespace {

using namespace std::chrono;
using ical::Component;
using ical::ContentLine;

// n decimal digits at s[pos], advancing pos; -1 when they are not there.
int64_t digits(std::string_view s, size_t& pos, size_t n) {
  // Checked before any character is read. On each failure pos keeps its old value, since it moves
  // only after all n digits were seen.
  if (pos + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

// Steps over c only when it is there; at the end of the text or on another character pos stays.
bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The time fields start at 0, so a value with a date alone comes out as midnight.
struct Civil {
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
};

// The civil fields as a local time; nullopt when a field is out of range.
std::optional<local_seconds> localOf(const Civil& c) {
  // Building the date does not normalise it, so ok() can refuse days such as 20260230.
  const year_month_day ymd{year(int(c.y)), month(unsigned(c.mo)), day(unsigned(c.d))};
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || c.h > 23 || c.mi > 59 || c.s > 60) return std::nullopt;
  return local_days(ymd) + hours(c.h) + minutes(c.mi) + seconds(c.s);
}

// An iCalendar DURATION value ("-P1DT2H", "P2W").
std::optional<TimePoint::duration> parseDuration(std::string_view v) {
  // Adds up number and unit pairs: "-P1DT2H" gives 86400 + 7200 = 93600 seconds, negated at the
  // end. Any text that does not fit gives nullopt.
  size_t pos = 0;
  bool neg = false;
  if (pos < v.size() && (v[pos] == '+' || v[pos] == '-')) neg = v[pos++] == '-';
  if (!expect(v, pos, 'P')) return std::nullopt;
  // any refuses "P" and "PT", which hold no number at all. inTime decides which units are allowed.
  bool inTime = false, any = false;
  seconds total{0};
  while (pos < v.size()) {
    // Only the first T is taken here; a second one reaches the digit scan, finds no digit and
    // fails.
    if (v[pos] == 'T' && !inTime) {
      inTime = true;
      ++pos;
      continue;
    }
    // Takes at most nine digits, which keeps n and the sums in range. A tenth digit would then
    // stand in the place of the unit and be refused.
    size_t end = pos;
    while (end < v.size() && end - pos < 9 && v[end] >= '0' && v[end] <= '9') ++end;
    if (end == pos || end >= v.size()) return std::nullopt;
    int64_t n = 0;
    std::from_chars(v.data() + pos, v.data() + end, n);
    const char unit = v[end];
    pos = end + 1;
    // Weeks and days count only before the T, hours, minutes and seconds only after it. So "PT5M"
    // is five minutes, while "P5M" is refused.
    if (!inTime && unit == 'W') total += weeks(n);
    else if (!inTime && unit == 'D') total += days(n);
    else if (inTime && unit == 'H') total += hours(n);
    else if (inTime && unit == 'M') total += minutes(n);
    else if (inTime && unit == 'S') total += seconds(n);
    else return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return neg ? -total : total;
}

// The first property of name in c, mutable.
ContentLine* propOf(Component& c, std::string_view name) {
  // The result points into c.props, so adding or removing properties makes it invalid. Names are
  // compared exactly as stored.
  for (auto& p : c.props)
    if (p.name == name) return &p;
  return nullptr;
}

// Sets the parameter to the single value, in the place of its first occurrence.
void setParam(ContentLine& line, const std::string& name, const std::string& value) {
  auto first = std::find_if(line.params.begin(), line.params.end(), [&](const auto& p) { return p.name == name; });
  if (first == line.params.end()) {
    line.params.push_back({name, {value}});
    return;
  }
  // Later duplicates go, so that one value is left: PARTSTAT=X, CN=Y, PARTSTAT=Z set to ACCEPTED
  // becomes PARTSTAT=ACCEPTED, CN=Y. Erasing starts behind first, so first stays valid.
  first->values = {value};
  line.params.erase(std::remove_if(first + 1, line.params.end(), [&](const auto& p) { return p.name == name; }),
                    line.params.end());
}

// The form in which addresses are compared in this file; both sides of a comparison must have gone
// through it or AddressOf.
std::string lowerUser(const std::string& user) { return util::SplitEmail(user).Email; }

// address must already be in lowerUser form, as only the list's side is converted here. The result
// points into l, or is null when nobody matches.
const CalendarAttendee* findAttendee(const std::vector<CalendarAttendee>& l, const std::string& address) {
  for (const auto& a : l)
    if (lowerUser(a.Attendee) == address) return &a;
  return nullptr;
}

bool overlaps(const orvotypes::CalendarObject& row, TimePoint from, TimePoint to) {
  const TimePoint none{};
  if (from == none && to == none) return true;
  // The end is exclusive: an event that starts exactly at to lies outside.
  const bool beforeEnd = to == none || row.Start < to;
  // A recurring object's row holds its first occurrence only.
  if (row.Scheduled) return beforeEnd;
  // An event without length would fail the test below at its own start, as End > from is false
  // there. So one at 10:00 matches a range that begins at 10:00.
  if (row.End <= row.Start) return beforeEnd && (from == none || from <= row.Start);
  return beforeEnd && (from == none || row.End > from);
}

bool hasRange(const davcore::caldav::CompFilter& f) { return f.Start != TimePoint{} || f.End != TimePoint{}; }

// One to-do against [from, to) (TimePoint{}: an open bound).
bool todoOverlaps(const Component& todo, const ical::Zones& zones, TimePoint from, TimePoint to) {
  // A property that is there but cannot be read counts as absent, so the to-do is judged by its
  // remaining times.
  auto timeOf = [&](const char* name) -> std::optional<TimePoint> {
    const ContentLine* p = todo.Prop(name);
    if (!p) return std::nullopt;
    auto t = ConvertToTime(*p, zones);
    return t ? std::optional(*t) : std::nullopt;
  };
  // Open bounds become the smallest and largest time, which lets the comparisons below do without
  // special cases.
  const TimePoint lo = from != TimePoint{} ? from : TimePoint::min();
  const TimePoint hi = to != TimePoint{} ? to : TimePoint::max();
  const auto start = timeOf("DTSTART"), due = timeOf("DUE"), done = timeOf("COMPLETED"), made = timeOf("CREATED");
  std::optional<TimePoint::duration> length;
  if (const ContentLine* d = todo.Prop("DURATION")) length = parseDuration(d->value);
  // The order of these cases matters, the first that fits decides. With start 10:00 and a length
  // of one hour, the range 11:00 to 12:00 matches because lo may equal the end; with DUE 11:00 in
  // place of the length the next line refuses it.
  if (start && length) return lo <= *start + *length && (hi > *start || hi >= *start + *length);
  if (start && due) return (lo < *due || lo <= *start) && (hi > *start || hi >= *due);
  if (start) return lo <= *start && hi > *start;
  if (due) return lo < *due && hi >= *due;
  if (done && made) return (lo <= *made || lo <= *done) && (hi >= *made || hi >= *done);
  if (done) return lo <= *done && hi >= *done;
  if (made) return hi > *made;
  return true;
}

// One matching to-do is enough. The zones are built once from the whole object, because the
// to-dos' TZIDs refer to its VTIMEZONEs.
bool todoMatches(const Component& cal, TimePoint from, TimePoint to) {
  const ical::Zones zones(cal);
  return std::any_of(cal.children.begin(), cal.children.end(), [&](const Component& c) {
    return c.name == "VTODO" && todoOverlaps(c, zones, from, to);
  });
}

bool compMatches(const orvotypes::CalendarObject& row, const davcore::caldav::CompFilter& f,
                 const Component* data) {
  // Every object with a VEVENT has an organizer (the writer at least).
  const bool hasEvent = !row.Organizer.empty();
  if (ical::Upper(f.Name) != "VEVENT") {
    // The row does not tell other components apart; only an event excludes them.
    if (f.IsNotDefined || hasEvent) return f.IsNotDefined || !hasEvent;
    // Without data a to-do range matches nothing, so the caller has to read the object first;
    // HasTodoRange tells when.
    if (ical::Upper(f.Name) == "VTODO" && hasRange(f)) return data && todoMatches(*data, f.Start, f.End);
    return true;
  }
  if (f.IsNotDefined) return !hasEvent;
  return hasEvent && overlaps(row, f.Start, f.End);
}

}  // namespace

std::string PrincipalPath(const std::string& user) { return fmt::format("{}/{}/", kRoot, user); }
std::string HomePath(const std::string& user) { return fmt::format("{}/{}/calendars/", kRoot, user); }
std::string CalendarPath(const std::string& user, int64_t calId) {
  return fmt::format("{}/{}/calendars/{}/", kRoot, user, calId);
}
// ParseCalPath undoes this, even for a uid with slashes, since it joins the pieces behind the
// calendar id again.
std::string ObjectPath(const std::string& user, int64_t calId, const std::string& uid) {
  return fmt::format("{}/{}/calendars/{}/{}.ics", kRoot, user, calId, uid);
}

// Splits at each slash and goes by position: "/caldav/u/calendars/7/a.ics" gives "", "caldav",
// "u", "calendars", "7", "a.ics", so the id is piece 4 and the name starts at piece 5. The fixed
// words are not compared here.
Result<CalPath> ParseCalPath(const std::string& path) {
  std::vector<std::string_view> pieces;
  std::string_view rest = path;
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
    pieces.push_back(rest.substr(0, slash));
  // The text behind the last slash is a piece even when empty. This gives "/caldav/u/calendars/7/"
  // its sixth piece and an empty Object.
  pieces.push_back(rest);
  // Paths the server never hands out name nothing: 404, not a server fault.
  if (pieces.size() < 6) return commerr::Fail(davcore::internal::HTTPErrorf(404, "bad path format: {}", path));
  CalPath out;
  const auto id = pieces[4];
  // The number must fill the whole piece: "7x" stops early and an id too large for int64 sets ec,
  // and both end in a 404.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.CalId);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size())
    return commerr::Fail(davcore::internal::HTTPErrorf(404, "invalid calendar id {:?}", std::string(id)));
  for (size_t i = 5; i < pieces.size(); ++i) {
    if (i > 5) out.Object += '/';
    out.Object += pieces[i];
  }
  // Removes one suffix only, so "a.ics.ics" names the object "a.ics".
  if (out.Object.ends_with(".ics")) out.Object.resize(out.Object.size() - 4);
  return out;
}



std::string UTCForm(TimePoint t) {
  // Rounds down, also before 1970, where a plain cast would round towards zero and give the
  // following second.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Result<TimePoint> ConvertToTime(const ContentLine& prop) { return ConvertToTime(prop, ical::Zones()); }

Result<TimePoint> ConvertToTime(const ContentLine& prop, const ical::Zones& zones) {
  std::string_view v = prop.value;
  const bool utc = v.ends_with('Z');
  // The Z is taken off first, so the check that pos reached the end of v holds for both forms.
  if (utc) v.remove_suffix(1);
  auto bad = [&] { return commerr::Fail(fmt::format("cannot parse {} time {:?}", prop.name, prop.value)); };
  size_t pos = 0;
  Civil c;
  // Each call moves pos on for the next one, so the order year, month, day must stay; the first
  // failure ends the chain.
  if ((c.y = digits(v, pos, 4)) < 0 || (c.mo = digits(v, pos, 2)) < 0 || (c.d = digits(v, pos, 2)) < 0) return bad();
  // Behind the date there is either nothing or a full T and six digits: "20260105" and
  // "20260105T100000" pass, "20260105T10" does not.
  if (pos < v.size() && (!expect(v, pos, 'T') || (c.h = digits(v, pos, 2)) < 0 || (c.mi = digits(v, pos, 2)) < 0 ||
                         (c.s = digits(v, pos, 2)) < 0))
    return bad();
  const auto local = localOf(c);
  if (pos != v.size() || !local) return bad();
  // With Z the fields already are UTC, so they are taken over unchanged and a TZID is not looked
  // at.
  if (utc) return TimePoint(sys_seconds(local->time_since_epoch()));
  return TimePoint(zones.Resolve(prop.ParamValue("TZID"), *local));
}

Result<EventTimes> GetEventStartEnd(const Component& cal) {
  const Component* ev = MainEvent(cal);
  if (!ev) return EventTimes{};
  const ContentLine* start = ev->Prop("DTSTART");
  if (!start) return std::unexpected(davcore::internal::HTTPErrorf(400, "VEVENT has no DTSTART"));
  const ical::Zones zones(cal);
  // A time the client wrote wrong is its fault, told in our words.
  auto timeOf = [&](const ContentLine& p) -> Result<TimePoint> {
    auto t = ConvertToTime(p, zones);
    if (!t) return std::unexpected(davcore::internal::HTTPErrorf(400, "{}", commerr::UnTrace(t.error()).Text()));
    return t;
  };
  EventTimes out;
  out.Start = ORVO_TRY(timeOf(*start));
  // DTEND wins when both it and DURATION are present; the latter is then not even read.
  if (const ContentLine* end = ev->Prop("DTEND")) {
    out.End = ORVO_TRY(timeOf(*end));
  } else if (const ContentLine* dur = ev->Prop("DURATION")) {
    auto d = parseDuration(dur->value);
    if (!d) return std::unexpected(davcore::internal::HTTPErrorf(400, "cannot parse DURATION {:?}", dur->value));
    // A start of 10:00 with "PT1H30M" ends at 11:30.
    out.End = out.Start + *d;
  } else if (start->value.find('T') == std::string::npos) {
    out.End = out.Start + days(1);
  } else {
    out.End = out.Start;
  }
  return out;
}

std::string AddressOf(std::string_view value) {
  std::string a = util::SplitEmail(std::string(value)).Email;
  if (a.starts_with("mailto:")) a.erase(0, 7);
  return a;
}

Component* FirstEvent(Component& cal) {
  for (auto& c : cal.children)
    if (c.name == "VEVENT") return &c;
  return nullptr;
}

const Component* MainEvent(const Component& cal) {
  for (const auto& c : cal.children)
    if (c.name == "VEVENT" && !c.Prop("RECURRENCE-ID")) return &c;
  return cal.FirstEvent();
}

// Only appends: ATTENDEE lines already there stay, so call RemoveAttendees first to replace the
// list. The list is a copy because it is sorted here. Without a VEVENT nothing happens.
void AddAttendees(Component& cal, std::vector<CalendarAttendee> list) {
  Component* ev = FirstEvent(cal);
  if (!ev) return;
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Attendee < b.Attendee; });
  for (const auto& a : list) {
    ContentLine line;
    line.name = "ATTENDEE";
    line.params = {{"ROLE", {"REQ-PARTICIPANT"}},
                   {"CUTYPE", {"INDIVIDUAL"}},
                   {"RSVP", {"TRUE"}},
                   {"PARTSTAT", {a.Partstat}}};
    line.value = "mailto:" + a.Attendee;
    ev->props.push_back(std::move(line));
  }
}

void RemoveAttendees(Component& cal) {
  if (Component* ev = FirstEvent(cal))
    std::erase_if(ev->props, [](const ContentLine& p) { return p.name == "ATTENDEE"; });
}

OrganizerAndAttendees GetOrganizerAndAttendees(Component& cal, const std::string& user) {
  OrganizerAndAttendees out;
  Component* ev = FirstEvent(cal);
  if (!ev) return out;
  if (ContentLine* org = propOf(*ev, "ORGANIZER")) {
    std::erase_if(org->params, [](const auto& p) { return p.name == "SCHEDULE-AGENT"; });
    // Done before the address is read, but it changes a parameter only, so the value that
    // AddressOf sees is the client's.
    setParam(*org, "PARTSTAT", "ACCEPTED");
    out.Organizer = AddressOf(org->value);
  } else {
    out.Organizer = lowerUser(user);
  }
  for (auto& p : ev->props) {
    if (p.name != "ATTENDEE") continue;
    const std::string address = AddressOf(p.value);
    // Comes before the duplicate check and the reading of the status. So repeated lines of the
    // organizer are changed too, and the entry returned for him says ACCEPTED.
    if (address == out.Organizer) setParam(p, "PARTSTAT", "ACCEPTED");
    // A repeated address keeps the status of its first line.
    if (findAttendee(out.Attendees, address)) continue;
    const std::string* status = p.ParamValue("PARTSTAT");
    // A line without PARTSTAT gives an empty status, not NEEDS-ACTION.
    out.Attendees.push_back({address, status ? *status : ""});
  }
  return out;
}

AttendeeChanges IsAteendeesChanged(const std::string& user, const std::string& organizer,
                                   const std::vector<CalendarAttendee>& fresh,
                                   const std::vector<CalendarAttendee>& stored) {
  const std::string me = lowerUser(user);
  // Equal sizes and every fresh address found in stored mean equal sets as long as no list repeats
  // an address, which holds for those GetOrganizerAndAttendees returns. Order and status play no
  // part.
  bool sameSet = fresh.size() == stored.size();
  for (size_t i = 0; sameSet && i < fresh.size(); ++i) sameSet = findAttendee(stored, lowerUser(fresh[i].Attendee));
  AttendeeChanges out;
  // A different set counts only when the writer is the organizer; from an attendee it is not
  // reported.
  out.attendeeChanged = !sameSet && me == lowerUser(organizer);
  const CalendarAttendee* mine = findAttendee(fresh, me);
  const CalendarAttendee* was = findAttendee(stored, me);
  // Needs the writer in both lists, so being newly added or removed is no change of status.
  out.statusChanged = mine && was && mine->Partstat != was->Partstat;
  return out;
}

std::string GetEventTitle(const Component& cal) {
  const Component* ev = cal.FirstEvent();
  const ContentLine* s = ev ? ev->Prop("SUMMARY") : nullptr;
  return s ? s->value : "";
}

bool QueryMatches(const orvotypes::CalendarObject& row, const davcore::caldav::CompFilter& top,
                  const Component* data) {
  if (!top.Name.empty() && ical::Upper(top.Name) != "VCALENDAR") return false;
  // Every nested filter must match; a filter without any matches each row.
  return std::all_of(top.Comps.begin(), top.Comps.end(), [&](const auto& f) { return compMatches(row, f, data); });
}

// Uses the same conditions under which compMatches turns to data, so the two must be changed
// together; otherwise a range could be tested without the object and match nothing.
bool HasTodoRange(const davcore::caldav::CompFilter& top) {
  return std::any_of(top.Comps.begin(), top.Comps.end(), [](const auto& f) {
    return !f.IsNotDefined && ical::Upper(f.Name) == "VTODO" && hasRange(f);
  });
}

}  // namespace orvo::dav::caldav
