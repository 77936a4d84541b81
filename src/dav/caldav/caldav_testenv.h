// The fixture of the calendar back-end tests: the calendar store of d.org and e.org, a back end whose
// invitations are recorded, request contexts and iCalendar texts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dav/caldav/backend.h"
#include "dav/caldav/stored.h"
#include "davcore/internal/http.h"
#include "plugins/modules/mailstorage/pgsql2/calendars/cal_testenv.h"

namespace orvo::dav::caldav::test {

namespace ms = plugins::actions::mailstorage;
using davcore::caldav::PutCalendarObjectOptions;
using plugins::modules::mailstorage::pgsql2::calendars::test::CalSuite;
using plugins::modules::mailstorage::pgsql2::boxes::test::kDomain;
using Strings = std::vector<std::string>;

// The HTTP status of an error (0: none), looked up as the handler does.
inline int StatusOf(const Error& e) {
  const auto* h = davcore::internal::FindHTTPError(commerr::UnTrace(e));
  return h ? h->Code : 0;
}

inline std::string Text(const Error& e) { return commerr::UnTrace(e).Text(); }

// The invitations the back end asked for.
struct Invites {
  struct Call {
    std::string domain, title, ics;
    Strings to;  // sorted
  };
  std::vector<Call> calls;
  bool fail = false;

  InviteSender Sender() {
    return [this](const Context&, const std::string& domain, const std::string& title, davcore::ical::Component& obj,
                  const std::vector<orvotypes::CalendarAttendee>& to) -> Status {
      Call c{domain, title, davcore::ical::WriteCalendar(obj), {}};
      for (const auto& a : to) c.to.push_back(a.Attendee);
      std::sort(c.to.begin(), c.to.end());
      calls.push_back(std::move(c));
      if (fail) return commerr::Fail("queue is down");
      return Ok();
    };
  }
};

// "BEGIN:VCALENDAR" .. with one VEVENT of the lines (joined by CRLF) and, before it, the top lines.
inline std::string Ics(const Strings& event, const Strings& top = {}) {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
  for (const auto& l : top) s += l + "\r\n";
  s += "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\n";
  for (const auto& l : event) s += l + "\r\n";
  return s + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

inline davcore::ical::Component Parse(const std::string& ics) {
  auto c = davcore::ical::ReadCalendar(ics);
  EXPECT_TRUE(c) << Text(c.error());
  return c ? *c : davcore::ical::Component{};
}

// The lines of the first VEVENT named name, as "PARAMS:value" with the parameters in order.
inline Strings EventLines(const davcore::ical::Component& cal, const std::string& name) {
  Strings out;
  const auto* ev = cal.FirstEvent();
  for (const auto& p : ev ? ev->props : std::vector<davcore::ical::ContentLine>{}) {
    if (p.name != name) continue;
    std::string s;
    for (const auto& pa : p.params) s += ";" + pa.name + "=" + (pa.values.empty() ? "" : pa.values[0]);
    out.push_back(s + ":" + p.value);
  }
  return out;
}

inline std::string UTC(orvotypes::TimePoint t) { return UTCForm(t); }
inline orvotypes::TimePoint Now() { return std::chrono::system_clock::now(); }
inline orvotypes::TimePoint Days(orvotypes::TimePoint t, int n) { return t + std::chrono::hours(24 * n); }

struct DavEnv : plugins::modules::mailstorage::pgsql2::calendars::test::Env {
  using Env::Env;
  Invites invites;
  Backend be{invites.Sender()};
  const std::string org = User();
  const std::string ev = "ev-" + NewUser();  // an event UID of this test alone: UIDs join copies across calendars

  Context As(const std::string& user, const std::string& domain = kDomain) {
    return WithValue(WithValue(ctx, "user", user), "domain", domain);
  }
  Result<std::string> Put(const std::string& user, int64_t cal, const std::string& uid, const std::string& ics,
                          const PutCalendarObjectOptions& opts = {}) {
    return be.PutCalendarObject(As(user), ObjectPath(user, cal, uid), Parse(ics), opts);
  }
  // Put that must succeed.
  void MustPut(const std::string& user, int64_t cal, const std::string& uid, const std::string& ics) {
    auto r = Put(user, cal, uid, ics);
    ASSERT_TRUE(r) << Text(r.error());
  }
  Result<davcore::caldav::CalendarObject> GetObj(const std::string& user, int64_t cal, const std::string& uid) {
    return be.GetCalendarObject(As(user), ObjectPath(user, cal, uid), {});
  }
  // The calendar's change time as the user's listing shows it.
  orvotypes::TimePoint Ctag(const std::string& user, int64_t cal) {
    auto cals = be.Calendars(As(user));
    EXPECT_TRUE(cals) << Text(cals.error());
    for (const auto& c : cals ? *cals : std::vector<davcore::caldav::Calendar>{})
      if (c.Internal.Id == cal) return c.Internal.UpdatedAt;
    ADD_FAILURE() << "calendar " << cal << " not listed";
    return {};
  }
  void Grant(int64_t cal, const std::string& to, const std::string& perm, bool group = false) {
    auto st = ms::AddCalendarAccess(ctx, kDomain, cal, to, perm, group);
    ASSERT_TRUE(st) << Text(st.error());
  }
};

}  // namespace orvo::dav::caldav::test
