// The fixture of the calendar tests: the plug-in over a test database shared
// by two domains (d.org and e.org), with shortcuts for calendars and objects.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <string>
#include <vector>

#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::test {

namespace ms = orvo::plugins::actions::mailstorage;
using boxes::test::kDomain;
using boxes::test::Txt;
using orvotypes::CalendarAttendee;
using orvotypes::CalendarObject;
using orvotypes::CalendarObjectWithData;
using orvotypes::DoArgs;
using orvotypes::TimePoint;
using Strings = std::vector<std::string>;
using Attendees = std::vector<CalendarAttendee>;

using testutil::kOther;

inline TimePoint At(int64_t unixSeconds) { return TimePoint(std::chrono::seconds(unixSeconds)); }

class CalSuite : public boxes::test::BoxSuite {};

struct Env : testutil::TwoDomainEnv {
  using TwoDomainEnv::TwoDomainEnv;
  // A new calendar of user in domain, by its id.
  int64_t NewCalendar(const std::string& user, const std::string& name = "Cal", const std::string& domain = kDomain,
                      bool freebusy = true, int64_t fromWeeks = 0, int64_t toWeeks = 0) {
    auto st = ms::AddUserCalendar(ctx, domain, user, name, fromWeeks, toWeeks, freebusy, "#aabbcc");
    EXPECT_TRUE(st) << Txt(st.error());
    return Count("select max(cal_id) from cals_calendars_access where is_owner and access_to = $1 and domain = $2",
                 {user, domain});
  }
  static CalendarObjectWithData Object(int64_t cal, const std::string& uid, const std::string& organizer,
                                       Attendees attendees, TimePoint start = At(1700000000),
                                       TimePoint end = At(1700003600)) {
    CalendarObjectWithData o;
    o.CalId = cal;
    o.Uid = uid;
    o.Organizer = organizer;
    o.Attendees = std::move(attendees);
    o.Start = start;
    o.End = end;
    o.UpdatedAt = TimePoint(std::chrono::microseconds(1690000000123456));
    o.Data = "{\"Name\": \"VCALENDAR\"}";
    return o;
  }
  void Add(const std::string& user, const CalendarObjectWithData& o, const std::string& domain = kDomain) {
    auto st = ms::AddCalendarObjectData(ctx, user, domain, o);
    EXPECT_TRUE(st) << Txt(st.error());
  }
  // The stored object uid of calendar cal (Id 0 when there is none).
  CalendarObjectWithData Get(int64_t cal, const std::string& uid, const std::string& domain = kDomain) {
    auto got = ms::GetCalendarObjectData(ctx, domain, cal, uid);
    EXPECT_TRUE(got) << Txt(got.error());
    // None reads as an empty record (Id 0).
    return got && *got ? **got : CalendarObjectWithData{};
  }
  // The attendee rows stored for the object id, "address=status" in address order.
  Strings Rows(int64_t objectId) {
    auto rows = tdb->pool().Query(
        ctx, "select attendee || '=' || partstat from cals_objects_attendees where object_id = $1 order by 1",
        {objectId});
    EXPECT_TRUE(rows) << Txt(rows.error());
    Strings out;
    for (int i = 0; rows && i < rows->Count(); ++i) out.emplace_back(rows->Text(i, 0));
    return out;
  }
};

inline Strings Texts(const Attendees& l) {
  Strings out;
  for (const auto& a : l) out.push_back(a.Attendee + "=" + a.Partstat);
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::test
