// Tests of the stored-object parts: paths, ETag texts, times, organizer and attendees, query filters.
#include "dav/caldav/stored.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "dav/caldav/caldav_testenv.h"

namespace orvo::dav::caldav::test {
namespace {

using namespace std::chrono;
using davcore::caldav::CompFilter;

// The date and time parts are added up as durations from a UTC midnight, so the result doesn't
// depend on TZ. Expected values stay the same under any LocalZone a test sets.
TimePoint Utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return TimePoint(sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s));
}

// The server's local zone for one test.
class LocalZone {
 public:
  // TZ belongs to the whole process, so the previous value is saved before it is replaced, and the
  // object has to live as long as the code that reads the local zone. tzset() makes the C library
  // take up the new value.
  explicit LocalZone(const char* tz) {
    // The value is copied into a string, since the pointer getenv() returns may no longer hold
    // after the setenv() below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back what the constructor found. A TZ that was not set is removed rather than set to an
  // empty text, because the C library treats the two differently. The second tzset() is needed so
  // that later tests don't run in this test's zone.
  ~LocalZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // nullopt means TZ was not set at all; an empty string is a value that was set and is restored
  // as such.
  std::optional<std::string> old_;
};

// The rows fix the borders of the parser. The id has to be a whole int64 number: "-3" passes, "7x"
// and the empty id don't, and 99999999999999999999 is above the int64 maximum of about 9.2e18. The
// object is what follows the id's slash, inner slashes included, less one ".ics": "x.ics.ics"
// gives "x.ics". The slash after the id is required, so ".../7/" is a calendar with an empty
// object while ".../7" is a bad path.
TEST(CalPathTest, Table) {
  struct Case {
    std::string path;
    int64_t id;
    std::string object;
    std::string error;  // start of the error text; empty: success
  } cases[] = {
      {"/caldav/u@d.org/calendars/7/ev1.ics", 7, "ev1", ""},
      {"/caldav/u@d.org/calendars/7/", 7, "", ""},
      {"/caldav/u@d.org/calendars/7/ev1", 7, "ev1", ""},
      {"/caldav/u@d.org/calendars/7/a/b.ics", 7, "a/b", ""},
      {"/caldav/u@d.org/calendars/7/x.ics.ics", 7, "x.ics", ""},
      {"/caldav/u@d.org/calendars/-3/x.ics", -3, "x", ""},
      {"/caldav/u@d.org/calendars/7", 0, "", "404 Not Found: bad path format: /caldav/u@d.org/calendars/7"},
      {"/caldav/u@d.org/", 0, "", "404 Not Found: bad path format"},
      {"/caldav/u@d.org/calendars/seven/x.ics", 0, "", "404 Not Found: invalid calendar id"},
      {"/caldav/u@d.org/calendars/7x/x.ics", 0, "", "404 Not Found: invalid calendar id"},
      {"/caldav/u@d.org/calendars//x.ics", 0, "", "404 Not Found: invalid calendar id"},
      {"/caldav/u@d.org/calendars/99999999999999999999/x.ics", 0, "", "404 Not Found: invalid calendar id"},
  };
  for (const auto& c : cases) {
    auto r = ParseCalPath(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.path;
      // The comparison is by prefix, so a row may leave out the tail of the text. The first
      // failing row spells the message out with its path; the others stop at the reason.
      EXPECT_TRUE(Text(r.error()).starts_with(c.error)) << c.path << ": " << Text(r.error());
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so r.error() is not read
    // from a result that holds a value.
    ASSERT_TRUE(r) << c.path << ": " << Text(r.error());
    EXPECT_EQ(r->CalId, c.id) << c.path;
    EXPECT_EQ(r->Object, c.object) << c.path;
  }
}

// These are the forms ParseCalPath reads back. CalendarPath ends with the slash without which the
// parser answers 404, and ObjectPath adds the one ".ics" that the parser takes off again.
TEST(PathsTest, Forms) {
  EXPECT_EQ(PrincipalPath("u@d.org"), "/caldav/u@d.org/");
  EXPECT_EQ(HomePath("u@d.org"), "/caldav/u@d.org/calendars/");
  EXPECT_EQ(CalendarPath("u@d.org", 12), "/caldav/u@d.org/calendars/12/");
  EXPECT_EQ(ObjectPath("u@d.org", 12, "ev"), "/caldav/u@d.org/calendars/12/ev.ics");
}

// The text is local time with offset and zone name, and reading it must give the exact instant
// back. Berlin is one hour ahead in January, so 10:00 UTC is written as 11:00 CET, and two ahead
// in July, giving 12:00 CEST. The fraction loses its trailing zeros (123400 microseconds become
// ".1234"), a whole second has none, and 5 nanoseconds still survive as ".000000005".
TEST(ETagTextTest, WrittenInLocalZoneAndReadBack) {
  // This has to stand before the loop, since ETagText writes in the zone that is local at the time
  // of the call.
  LocalZone z("Europe/Berlin");
  struct Case {
    TimePoint t;
    std::string text;
  } cases[] = {
      {Utc(2024, 1, 2, 10) + microseconds(123400), "2024-01-02 11:00:00.1234 +0100 CET"},
      {Utc(2024, 7, 2, 10), "2024-07-02 12:00:00 +0200 CEST"},
      {Utc(2024, 7, 2, 10) + microseconds(1), "2024-07-02 12:00:00.000001 +0200 CEST"},
      {Utc(1999, 12, 31, 23, 59, 59) + nanoseconds(5), "2000-01-01 00:59:59.000000005 +0100 CET"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ETagText(c.t), c.text);
    auto back = ParseETagText(c.text);
    ASSERT_TRUE(back) << c.text << ": " << Text(back.error());
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

// No LocalZone is set, because each accepted text carries its own offset: 05:00 at -0500 and 15:30
// at +0530 are both 10:00 UTC. The zone name is required as well, a dot needs digits after it, and
// a day that doesn't exist, such as 30 February, is an error rather than being moved into March.
TEST(ETagTextTest, ReadsOtherZonesAndRefusesOtherTexts) {
  struct Case {
    std::string text;
    // nullopt marks a text that must be refused.
    std::optional<TimePoint> want;
  } cases[] = {
      {"2024-01-02 05:00:00.5 -0500 EST", Utc(2024, 1, 2, 10) + milliseconds(500)},
      {"2024-01-02 15:30:00 +0530 IST", Utc(2024, 1, 2, 10)},
      {"2024-01-02 10:00:00 +0000 UTC", Utc(2024, 1, 2, 10)},
      {"2024-01-02 10:00:00 +0000", std::nullopt},
      {"2024-01-02 10:00:00", std::nullopt},
      {"2024-01-02T10:00:00 +0000 UTC", std::nullopt},
      {"2024-13-02 10:00:00 +0000 UTC", std::nullopt},
      {"2024-02-30 10:00:00 +0000 UTC", std::nullopt},
      {"2024-01-02 10:00:00. +0000 UTC", std::nullopt},
      {"2024-01-02 10:00:00 +0000 UTC extra", std::nullopt},
      {"etag-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseETagText(c.text);
    if (!c.want) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << Text(r.error());
    EXPECT_EQ(*r, *c.want) << c.text;
  }
}

// The rows show the order in which a zone is chosen: a trailing "Z", then the TZID, then the
// server's local zone. New York's 10:00 is 15:00 UTC in January and 14:00 in July; an unknown TZID
// or none falls back to Berlin, where 10:00 is 09:00 UTC. A bare date is midnight in the chosen
// zone, hence 23:00 UTC on the day before for Berlin and 05:00 UTC for New York.
TEST(ConvertToTimeTest, Table) {
  LocalZone z("Europe/Berlin");
  struct Case {
    std::string line;
    std::optional<TimePoint> want;
  } cases[] = {
      {"DTSTART:20240102T100000Z", Utc(2024, 1, 2, 10)},
      {"DTSTART;TZID=America/New_York:20240102T100000Z", Utc(2024, 1, 2, 10)},  // "Z" wins over TZID
      {"DTSTART;TZID=America/New_York:20240102T100000", Utc(2024, 1, 2, 15)},
      {"DTSTART;TZID=America/New_York:20240702T100000", Utc(2024, 7, 2, 14)},
      {"DTSTART;TZID=\"\":20240102T100000", Utc(2024, 1, 2, 10)},                // empty name: UTC
      {"DTSTART;TZID=Nowhere/Atlantis:20240102T100000", Utc(2024, 1, 2, 9)},     // unknown: local zone
      {"DTSTART:20240102T100000", Utc(2024, 1, 2, 9)},                           // floating: local zone
      {"DTSTART;VALUE=DATE:20240102", Utc(2024, 1, 1, 23)},                      // local midnight
      {"DTSTART;TZID=America/New_York;VALUE=DATE:20240102", Utc(2024, 1, 2, 5)},
      {"DTSTART:2024-01-02", std::nullopt},
      {"DTSTART:20240102T10", std::nullopt},
      {"DTSTART:20240230T100000", std::nullopt},
      {"DTSTART:20240102T250000", std::nullopt},
      {"DTSTART:20240102T100000ZZ", std::nullopt},
      {"DTSTART:", std::nullopt},
  };
  for (const auto& c : cases) {
    auto line = davcore::ical::ParseContentLine(c.line);
    // Rows with a bad value must still parse as content lines; this way their refusal is known to
    // come from ConvertToTime and not from the line parser.
    ASSERT_TRUE(line) << c.line;
    auto r = ConvertToTime(*line);
    if (!c.want) {
      EXPECT_FALSE(r) << c.line;
      continue;
    }
    ASSERT_TRUE(r) << c.line << ": " << Text(r.error());
    EXPECT_EQ(*r, *c.want) << c.line;
  }
}

// The end comes from DTEND, else from DTSTART plus DURATION: 10:00 on 2 January plus P1DT2H30M is
// 12:30 on 3 January. With neither, a date lasts one day and an instant ends where it starts. The
// all-day row names TZID=UTC to keep the machine's local zone out of the result. An object without
// a VEVENT is no error and leaves both times at their default.
TEST(EventStartEndTest, Table) {
  struct Case {
    std::string name;
    std::string ics;
    TimePoint start, end;
    int status;  // -1: success; else the error's HTTP status (0: none)
  } cases[] = {
      {"dtend", Ics({"DTSTART:20240102T100000Z", "DTEND:20240102T113000Z"}), Utc(2024, 1, 2, 10),
       Utc(2024, 1, 2, 11, 30), -1},
      {"duration", Ics({"DTSTART:20240102T100000Z", "DURATION:P1DT2H30M"}), Utc(2024, 1, 2, 10),
       Utc(2024, 1, 3, 12, 30), -1},
      {"weeks", Ics({"DTSTART:20240102T100000Z", "DURATION:P2W"}), Utc(2024, 1, 2, 10), Utc(2024, 1, 16, 10), -1},
      {"all-day without end", Ics({"DTSTART;TZID=UTC;VALUE=DATE:20240102"}), Utc(2024, 1, 2), Utc(2024, 1, 3), -1},
      {"instant without end", Ics({"DTSTART:20240102T100000Z"}), Utc(2024, 1, 2, 10), Utc(2024, 1, 2, 10), -1},
      {"no DTSTART", Ics({"DTEND:20240102T100000Z"}), {}, {}, 400},
      {"bad DURATION", Ics({"DTSTART:20240102T100000Z", "DURATION:1H"}), {}, {}, 400},
      {"bad DTEND", Ics({"DTSTART:20240102T100000Z", "DTEND:tomorrow"}), {}, {}, 400},
      {"impossible DTSTART", Ics({"DTSTART:20231345T250000"}), {}, {}, 400},
      {"no VEVENT", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nDTSTART:20240102T100000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
       {}, {}, -1},
  };
  for (const auto& c : cases) {
    auto r = GetEventStartEnd(Parse(c.ics));
    // The comparison includes 0, because 0 expects an error that carries no HTTP status; -1 is the
    // value for success.
    if (c.status >= 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(StatusOf(r.error()), c.status) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << Text(r.error());
    EXPECT_EQ(r->Start, c.start) << c.name;
    EXPECT_EQ(r->End, c.end) << c.name;
  }
}

// The TZID of a stored start and end names the object's own VTIMEZONE
// first, then a zone of the database, by its whole name or a tail of it.
TEST(EventStartEndTest, ZonesOfTheObject) {
  // Tokyo is nine hours ahead, so an unresolved name turns 09:00 into 00:00 UTC. No resolved row
  // expects that value, so a name that silently fell back to the local zone would show up.
  LocalZone z("Asia/Tokyo");  // where an unresolved name would land
  // +05:30 all year, under the name given.
  auto own = [](const std::string& tzid) {
    // Both offsets are +05:30 and there is no DAYLIGHT part, so 09:00 is 03:30 UTC on every date.
    // For "Europe/Berlin" this tells the two sources apart: the database would give 07:00 UTC in
    // July.
    return Strings{"BEGIN:VTIMEZONE",       "TZID:" + tzid,       "BEGIN:STANDARD", "DTSTART:19700101T000000",
                   "TZOFFSETFROM:+0530",    "TZOFFSETTO:+0530",   "END:STANDARD",   "END:VTIMEZONE"};
  };
  // Start and end carry the same TZID and lie one hour apart. The check of End against start + 1h
  // thus also shows that DTEND is resolved in the same way as DTSTART.
  auto at = [](const std::string& tzid) {
    return Strings{"DTSTART;TZID=\"" + tzid + "\":20240702T090000", "DTEND;TZID=\"" + tzid + "\":20240702T100000"};
  };
  struct Case {
    std::string name;
    // Lines placed beside the VEVENT at calendar level, where a VTIMEZONE belongs; empty when the
    // name has to be found in the database.
    Strings top;
    std::string tzid;
    TimePoint start;
  } cases[] = {
      {"a custom name with its VTIMEZONE", own("Office Hours"), "Office Hours", Utc(2024, 7, 2, 3, 30)},
      {"a Windows name with its VTIMEZONE", own("India Standard Time"), "India Standard Time", Utc(2024, 7, 2, 3, 30)},
      {"the object's VTIMEZONE before the database", own("Europe/Berlin"), "Europe/Berlin", Utc(2024, 7, 2, 3, 30)},
      {"a prefixed name", {}, "/mozilla.org/20050126_1/Europe/Berlin", Utc(2024, 7, 2, 7)},
      {"another prefix", {}, "/freeassociation.sourceforge.net/Tzfile/America/New_York", Utc(2024, 7, 2, 13)},
      {"a VTIMEZONE of another name", own("Office"), "Nowhere/Atlantis", Utc(2024, 7, 2, 0)},
  };
  for (const auto& c : cases) {
    auto r = GetEventStartEnd(Parse(Ics(at(c.tzid), c.top)));
    ASSERT_TRUE(r) << c.name << ": " << Text(r.error());
    EXPECT_EQ(r->Start, c.start) << c.name;
    EXPECT_EQ(r->End, c.start + hours(1)) << c.name;
  }
}

// The function both returns a list and edits the calendar, so each row checks the two sides. The
// returned addresses are in lower case and without repeats, while the lines keep their spelling
// and their duplicates. The organizer counts as accepted, on the ORGANIZER line and on an ATTENDEE
// line of his own, whatever status the client sent; SCHEDULE-AGENT is dropped.
TEST(OrganizerAndAttendeesTest, Table) {
  struct Case {
    std::string name;
    Strings event;
    std::string organizer;
    Strings attendees;        // "address=status"
    Strings organizerLine;    // the ORGANIZER afterwards
    Strings attendeeLines;    // the ATTENDEEs afterwards
  } cases[] = {
      {"organizer parameters",
       {"ORGANIZER;CN=Org;SCHEDULE-AGENT=CLIENT;PARTSTAT=NEEDS-ACTION:mailto:Org@D.org"},
       "org@d.org",
       {},
       {";CN=Org;PARTSTAT=ACCEPTED:mailto:Org@D.org"},
       {}},
      {"organizer's own attendee accepted",
       {"ORGANIZER:mailto:org@d.org", "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:ORG@d.org",
        "ATTENDEE;PARTSTAT=TENTATIVE:mailto:b@d.org"},
       "org@d.org",
       {"org@d.org=ACCEPTED", "b@d.org=TENTATIVE"},
       {";PARTSTAT=ACCEPTED:mailto:org@d.org"},
       {";PARTSTAT=ACCEPTED:mailto:ORG@d.org", ";PARTSTAT=TENTATIVE:mailto:b@d.org"}},
      {"one attendee twice: the first wins",
       {"ORGANIZER:mailto:org@d.org", "ATTENDEE;PARTSTAT=DECLINED:mailto:b@d.org",
        "ATTENDEE;PARTSTAT=ACCEPTED:mailto:B@D.ORG", "ATTENDEE:mailto:c@e.org"},
       "org@d.org",
       {"b@d.org=DECLINED", "c@e.org="},
       {";PARTSTAT=ACCEPTED:mailto:org@d.org"},
       {";PARTSTAT=DECLINED:mailto:b@d.org", ";PARTSTAT=ACCEPTED:mailto:B@D.ORG", ":mailto:c@e.org"}},
      {"mailto in any letter case",
       {"ORGANIZER:MAILTO:Org@d.org", "ATTENDEE;PARTSTAT=NEEDS-ACTION:Mailto:ORG@d.org",
        "ATTENDEE;PARTSTAT=ACCEPTED:MailTo:B@d.org"},
       "org@d.org",
       {"org@d.org=ACCEPTED", "b@d.org=ACCEPTED"},
       {";PARTSTAT=ACCEPTED:MAILTO:Org@d.org"},
       {";PARTSTAT=ACCEPTED:Mailto:ORG@d.org", ";PARTSTAT=ACCEPTED:MailTo:B@d.org"}},
      {"no organizer: the writer", {"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:writer@d.org"}, "writer@d.org",
       {"writer@d.org=ACCEPTED"}, {}, {";PARTSTAT=ACCEPTED:mailto:writer@d.org"}},
  };
  for (const auto& c : cases) {
    // The calendar needs a name of its own because the call below changes it in place and its
    // lines are read afterwards.
    auto cal = Parse(Ics(c.event));
    // The writer is given in mixed case and matters only in the row without an ORGANIZER. There
    // his address, in lower case, becomes the organizer, but no ORGANIZER line is added to the
    // event.
    const auto got = GetOrganizerAndAttendees(cal, "Writer@D.org");
    EXPECT_EQ(got.Organizer, c.organizer) << c.name;
    Strings att;
    for (const auto& a : got.Attendees) att.push_back(a.Attendee + "=" + a.Partstat);
    EXPECT_EQ(att, c.attendees) << c.name;
    EXPECT_EQ(EventLines(cal, "ORGANIZER"), c.organizerLine) << c.name;
    EXPECT_EQ(EventLines(cal, "ATTENDEE"), c.attendeeLines) << c.name;
  }
  // The ORGANIZER of a VTODO is not looked at, and without a VEVENT the writer doesn't step in as
  // organizer either: the result stays empty.
  auto noEvent = Parse("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nORGANIZER:mailto:o@d.org\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  const auto none = GetOrganizerAndAttendees(noEvent, "w@d.org");
  EXPECT_EQ(none.Organizer, "");
  EXPECT_TRUE(none.Attendees.empty());
}

// attendeeChanged compares the sets of addresses, not their order or status, and is reported only
// when the writer is the organizer. A replaced address counts although both lists hold two.
// statusChanged looks at the writer's own entry alone, so b's change to DECLINED goes unreported
// when a writes. Users are matched in any letter case.
TEST(AttendeesChangedTest, Table) {
  using A = std::vector<CalendarAttendee>;
  const A stored = {{"a@d.org", "NEEDS-ACTION"}, {"b@e.org", "ACCEPTED"}};
  struct Case {
    std::string name, user, organizer;
    A fresh;
    bool attendeeChanged, statusChanged;
  } cases[] = {
      {"same set, organizer", "o@d.org", "o@d.org", {{"b@e.org", "ACCEPTED"}, {"a@d.org", "X"}}, false, false},
      {"one added, organizer", "O@d.org", "o@d.org", {{"a@d.org", ""}, {"b@e.org", ""}, {"c@d.org", ""}}, true, false},
      {"one replaced, organizer", "o@d.org", "o@d.org", {{"a@d.org", ""}, {"c@d.org", ""}}, true, false},
      {"one added, not organizer", "x@d.org", "o@d.org", {{"a@d.org", ""}, {"b@e.org", ""}, {"c@d.org", ""}}, false,
       false},
      {"own status changed", "A@d.org", "o@d.org", {{"a@d.org", "ACCEPTED"}, {"b@e.org", "ACCEPTED"}}, false, true},
      {"own status same", "a@d.org", "o@d.org", {{"a@d.org", "NEEDS-ACTION"}, {"b@e.org", "DECLINED"}}, false, false},
      {"writer only among the new", "c@d.org", "o@d.org", {{"c@d.org", "ACCEPTED"}}, false, false},
  };
  for (const auto& c : cases) {
    const auto got = IsAteendeesChanged(c.user, c.organizer, c.fresh, stored);
    EXPECT_EQ(got.attendeeChanged, c.attendeeChanged) << c.name;
    EXPECT_EQ(got.statusChanged, c.statusChanged) << c.name;
  }
}

// Attendees are taken out of the event for storing and written back from address and status alone.
// The CN of the first line is therefore gone for good, and the four parameters are rebuilt. amy
// comes before zed although she is passed second, and an empty status is written as "PARTSTAT=".
TEST(AttendeeLinesTest, PutBackSortedWithFourParameters) {
  auto cal = Parse(Ics({"SUMMARY:Plan\\, again", "ATTENDEE;CN=X:mailto:x@d.org"}));
  RemoveAttendees(cal);
  EXPECT_TRUE(EventLines(cal, "ATTENDEE").empty());
  AddAttendees(cal, {{"zed@d.org", "ACCEPTED"}, {"amy@e.org", ""}});
  EXPECT_EQ(EventLines(cal, "ATTENDEE"),
            (Strings{";ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=:mailto:amy@e.org",
                     ";ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=ACCEPTED:mailto:zed@d.org"}));
  // The title is the raw property value: the backslash before the comma stays as it stands in the
  // file. Without a SUMMARY it is empty.
  EXPECT_EQ(GetEventTitle(cal), "Plan\\, again");
  EXPECT_EQ(GetEventTitle(Parse(Ics({}))), "");
}

// Each filter runs against four records. A time range is half open: for an event from 10:00 to
// 11:00, a range that ends at 10:00 or starts at 11:00 doesn't match. An event of no length
// matches when its moment lies in the range, the range's start included.
TEST(QueryMatchesTest, Table) {
  const TimePoint t0 = Utc(2024, 3, 1, 10);
  orvotypes::CalendarObject event;
  event.Organizer = "o@d.org";
  event.Start = t0;
  event.End = t0 + hours(1);
  orvotypes::CalendarObject instant = event;
  instant.End = instant.Start;
  // A recurring event whose first hour lies 400 days back. Its own End is long past, yet ranges
  // around t0 must match because Scheduled is set; a range that closes before the first start, 500
  // to 450 days back, must not.
  orvotypes::CalendarObject weekly = event;
  weekly.Start = t0 - days(400);
  weekly.End = weekly.Start + hours(1);
  weekly.Scheduled = true;
  // The record stays at its defaults, with no Organizer and no times, which is how these rows
  // stand for an object without a VEVENT.
  orvotypes::CalendarObject todo;  // no VEVENT

  // Builds a VCALENDAR filter with a single nested component filter. A default TimePoint leaves
  // that side of the range open, and with both sides default there is no time condition at all.
  auto range = [](std::string name, TimePoint s, TimePoint e, bool notDefined = false) {
    CompFilter top{"VCALENDAR", false, {}, {}, {}, {}};
    top.Comps.push_back({std::move(name), notDefined, s, e, {}, {}});
    return top;
  };
  const CompFilter any{"VCALENDAR", false, {}, {}, {}, {}};
  struct Case {
    std::string name;
    CompFilter f;
    // The expected answer for each of the four records above, in the order in which the loop asks.
    bool event, instant, weekly, todo;
  } cases[] = {
      {"no comp filter", any, true, true, true, true},
      {"empty top name", CompFilter{}, true, true, true, true},
      {"top not VCALENDAR", CompFilter{"VEVENT", false, {}, {}, {}, {}}, false, false, false, false},
      {"VEVENT", range("VEVENT", {}, {}), true, true, true, false},
      {"vevent in lower case", range("vevent", {}, {}), true, true, true, false},
      {"VTODO", range("VTODO", {}, {}), false, false, false, true},
      {"VEVENT not defined", range("VEVENT", {}, {}, true), false, false, false, true},
      {"VTODO not defined", range("VTODO", {}, {}, true), true, true, true, true},
      {"range around", range("VEVENT", t0 - hours(1), t0 + hours(3)), true, true, true, false},
      {"range ends at start", range("VEVENT", t0 - hours(2), t0), false, false, true, false},
      {"range starts at end", range("VEVENT", t0 + hours(1), t0 + hours(2)), false, false, true, false},
      {"range inside", range("VEVENT", t0 + minutes(10), t0 + minutes(20)), true, false, true, false},
      {"range starts at the instant", range("VEVENT", t0, t0 + hours(1)), true, true, true, false},
      {"open end", range("VEVENT", t0 + minutes(30), {}), true, false, true, false},
      {"open start", range("VEVENT", {}, t0 + minutes(1)), true, true, true, false},
      {"before the recurrence began", range("VEVENT", t0 - days(500), t0 - days(450)), false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryMatches(event, c.f), c.event) << c.name;
    EXPECT_EQ(QueryMatches(instant, c.f), c.instant) << c.name;
    EXPECT_EQ(QueryMatches(weekly, c.f), c.weekly) << c.name;
    EXPECT_EQ(QueryMatches(todo, c.f), c.todo) << c.name;
  }
}

}  // namespace
}  // namespace orvo::dav::caldav::test
