// Tests of the recurrence expansion of stored calendar objects.
#include "plugins/modules/mailstorage/pgsql2/calendars/recur.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur {
namespace {

using nlohmann::json;
using Props = std::vector<std::pair<std::string, std::string>>;  // name, value

// 2027-01-01T00:00:00Z and friends.
constexpr int64_t kJan1 = 1798761600;
constexpr int64_t kHour = 3600, kDay = 86400;
TimePoint At(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

json Component(const std::string& name, const Props& props, json children = nullptr) {
  json p = json::object();
  for (const auto& [n, v] : props) {
    std::string key = n.substr(0, n.find(';'));
    json params = json::object();
    if (auto semi = n.find(';'); semi != std::string::npos) {
      const std::string kv = n.substr(semi + 1);
      params[kv.substr(0, kv.find('='))] = json::array({kv.substr(kv.find('=') + 1)});
    }
    p[key].push_back({{"Name", key}, {"Params", params}, {"Value", v}});
  }
  return {{"Name", name}, {"Props", p}, {"Children", children}};
}

std::string Calendar(std::vector<json> events) {
  return Component("VCALENDAR", {{"VERSION", "2.0"}}, json(std::move(events))).dump();
}

std::vector<int64_t> Starts(const std::vector<Span>& spans) {
  std::vector<int64_t> out;
  for (const auto& s : spans) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.start.time_since_epoch()).count());
  return out;
}

}  // namespace

void PrintTo(const Span& s, std::ostream* os) {
  auto secs = [](TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
  *os << "[" << secs(s.start) << ", " << secs(s.end) << (s.cut ? ") cut" : ")");
}

namespace {

TEST(Recur, TreeToIcs) {
  json tree = Component("VCALENDAR", {{"VERSION", "2.0"}},
                        json::array({Component("VEVENT", {{"SUMMARY;LANGUAGE=en", "a\\, b"}, {"UID", "1"}})}));
  tree["Children"][0]["Props"]["ORGANIZER"] = json::array(
      {{{"Name", "ORGANIZER"}, {"Params", {{"CN", {"Doe: J"}}, {"X-A", {"1", "2"}}}}, {"Value", "mailto:j@d.org"}}});
  EXPECT_EQ(TreeToIcs(tree.dump()),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nORGANIZER;CN=\"Doe: J\";X-A=1,2:mailto:j@d.org\r\n"
            "SUMMARY;LANGUAGE=en:a\\, b\r\nUID:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // A line break inside a text cannot start a property of its own.
  EXPECT_EQ(TreeToIcs(Component("VEVENT", {{"SUMMARY", "x\r\nRRULE:FREQ=DAILY"}}).dump()),
            "BEGIN:VEVENT\r\nSUMMARY:xRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n");
  for (const char* bad : {"BEGIN:VCALENDAR", "[]", "{}", "{\"Name\": 3}", ""}) EXPECT_EQ(TreeToIcs(bad), "") << bad;
}

TEST(Recur, Occurrences) {
  const Span hour{At(kJan1 + 10 * kHour), At(kJan1 + 11 * kHour)};  // Jan 1, 10:00-11:00Z
  const Props daily = {{"UID", "x"}, {"DTSTART", "20270101T100000Z"}, {"DTEND", "20270101T110000Z"}};
  auto with = [](Props p, const Props& more) {
    p.insert(p.end(), more.begin(), more.end());
    return p;
  };
  struct Case {
    const char* name;
    std::string data;
    Span stored;
    int64_t from, to;
    std::vector<int64_t> want;
  } cases[] = {
      {"not recurring: the stored span", Calendar({Component("VEVENT", daily)}), hour, kJan1, kJan1 + kDay,
       {kJan1 + 10 * kHour}},
      {"not recurring, outside", Calendar({Component("VEVENT", daily)}), hour, kJan1 + 11 * kHour, kJan1 + kDay, {}},
      {"unreadable data: the stored span", "{\"a\": 1}", hour, kJan1, kJan1 + kDay, {kJan1 + 10 * kHour}},
      {"count and exdate",
       Calendar({Component("VEVENT", with(daily, {{"RRULE", "FREQ=DAILY;COUNT=4"}, {"EXDATE", "20270102T100000Z"}}))}),
       hour, kJan1, kJan1 + 30 * kDay, {kJan1 + 10 * kHour, kJan1 + 2 * kDay + 10 * kHour, kJan1 + 3 * kDay + 10 * kHour}},
      {"started before the window, still running",
       Calendar({Component("VEVENT", with(daily, {{"RRULE", "FREQ=DAILY"}}))}), hour, kJan1 + 5 * kDay + 10 * kHour + 1800,
       kJan1 + 5 * kDay + 10 * kHour + 2000, {kJan1 + 5 * kDay + 10 * kHour}},
      {"ends at the window's start", Calendar({Component("VEVENT", with(daily, {{"RRULE", "FREQ=DAILY"}}))}), hour,
       kJan1 + 5 * kDay + 11 * kHour, kJan1 + 5 * kDay + 12 * kHour, {}},
      {"rule parts in any order and letter case",
       Calendar({Component("VEVENT", with(daily, {{"RRULE", "interval=2;COUNT=3;Freq=WEEKLY"}}))}), hour, kJan1,
       kJan1 + 60 * kDay, {kJan1 + 10 * kHour, kJan1 + 14 * kDay + 10 * kHour, kJan1 + 28 * kDay + 10 * kHour}},
      {"rule without a frequency", Calendar({Component("VEVENT", with(daily, {{"RRULE", "INTERVAL=2;COUNT=3"}}))}),
       hour, kJan1, kJan1 + 60 * kDay, {kJan1 + 10 * kHour}},
      {"rdate", Calendar({Component("VEVENT", with(daily, {{"RDATE", "20270110T100000Z"}}))}), hour, kJan1,
       kJan1 + 30 * kDay, {kJan1 + 10 * kHour, kJan1 + 9 * kDay + 10 * kHour}},
      // Europe/Berlin goes to summer time on 2027-03-28: 09:00 local is 08:00Z, then 07:00Z.
      {"zone across the clock change",
       Calendar({Component("VEVENT", {{"DTSTART;TZID=Europe/Berlin", "20270301T090000"},
                                      {"DTEND;TZID=Europe/Berlin", "20270301T100000"},
                                      {"RRULE", "FREQ=WEEKLY"}})}),
       {At(1803888000), At(1803891600)}, 1805500000, 1806800000, {1805702400, 1806303600}},
      {"exdate of a date and a list of times",
       Calendar({Component("VEVENT", with(daily, {{"RRULE", "FREQ=DAILY;COUNT=5"}, {"EXDATE;VALUE=DATE", "20270102"},
                                                  {"EXDATE", "20270103T100000Z,20270104T100000Z"}}))}),
       hour, kJan1, kJan1 + 30 * kDay, {kJan1 + 10 * kHour, kJan1 + 4 * kDay + 10 * kHour}},
      {"moved and cancelled instances",
       Calendar({Component("VEVENT", with(daily, {{"RRULE", "FREQ=DAILY;COUNT=10"}})),
                 Component("VEVENT", {{"UID", "x"}, {"RECURRENCE-ID", "20270105T100000Z"},
                                      {"DTSTART", "20270105T150000Z"}, {"DTEND", "20270105T160000Z"}}),
                 Component("VEVENT", {{"UID", "x"}, {"RECURRENCE-ID", "20270106T100000Z"},
                                      {"DTSTART", "20270106T100000Z"}, {"STATUS", "CANCELLED"}})}),
       hour, kJan1 + 3 * kDay, kJan1 + 6 * kDay, {kJan1 + 3 * kDay + 10 * kHour, kJan1 + 4 * kDay + 15 * kHour}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Starts(Occurrences(c.data, c.stored, At(c.from), At(c.to))), c.want) << c.name;
}

// A weekly 09:00 from 2027-03-01 read in the zone a TZID names, asked for
// the two Mondays around Berlin's clock change (2027-03-28).
TEST(Recur, ZonesOfTheObjectThenTheDatabase) {
  // A zone of the object's own: +05:30 all year, under names the database
  // does not know or knows otherwise.
  auto own = [](const std::string& tzid) {
    return Component("VTIMEZONE", {{"TZID", tzid}},
                     json::array({Component("STANDARD", {{"DTSTART", "19700101T000000"},
                                                          {"TZOFFSETFROM", "+0530"},
                                                          {"TZOFFSETTO", "+0530"}})}));
  };
  // Berlin's rules as an exporting client writes them.
  auto berlin = [](const std::string& tzid) {
    return Component(
        "VTIMEZONE", {{"TZID", tzid}},
        json::array({Component("DAYLIGHT", {{"DTSTART", "19700329T020000"},
                                            {"RRULE", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"},
                                            {"TZOFFSETFROM", "+0100"},
                                            {"TZOFFSETTO", "+0200"}}),
                     Component("STANDARD", {{"DTSTART", "19701025T030000"},
                                            {"RRULE", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"},
                                            {"TZOFFSETFROM", "+0200"},
                                            {"TZOFFSETTO", "+0100"}})}));
  };
  auto weekly = [](const std::string& tzid) {
    return Component("VEVENT", {{"DTSTART;TZID=" + tzid, "20270301T090000"},
                                {"DTEND;TZID=" + tzid, "20270301T100000"},
                                {"RRULE", "FREQ=WEEKLY"}});
  };
  const std::vector<int64_t> inBerlin{1805702400, 1806303600};  // 08:00Z, then 07:00Z
  const std::vector<int64_t> atPlus0530{1805686200, 1806291000};  // 03:30Z both
  struct Case {
    std::string name, data;
    std::vector<int64_t> want;
  } cases[] = {
      {"a prefixed name, no VTIMEZONE", Calendar({weekly("/mozilla.org/20050126_1/Europe/Berlin")}), inBerlin},
      {"a Windows name with its VTIMEZONE",
       Calendar({berlin("W. Europe Standard Time"), weekly("W. Europe Standard Time")}), inBerlin},
      {"a custom name with its VTIMEZONE", Calendar({own("Office"), weekly("Office")}), atPlus0530},
      {"the object's VTIMEZONE before the database", Calendar({own("Europe/Berlin"), weekly("Europe/Berlin")}),
       atPlus0530},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Starts(Occurrences(c.data, {At(1803888000), At(1803891600)}, At(1805500000), At(1806800000))), c.want)
        << c.name;
}

// An object expands at most kObjectInstances instances over all its rules,
// a request at most its budget over all its objects; the rest of a series
// is one cut span to the window's end.
TEST(Recur, InstanceLimits) {
  auto secondly = [](int rules) {
    Props p = {{"DTSTART", "20270101T000000Z"}, {"DTEND", "20270101T000001Z"}};
    for (int i = 0; i < rules; ++i) p.push_back({"RRULE", "FREQ=SECONDLY"});
    return Calendar({Component("VEVENT", p)});
  };
  const Span first{At(kJan1), At(kJan1 + 1)};
  const TimePoint dayEnd = At(kJan1 + kDay);
  // One rule: its seconds up to the object's share, then the rest of the
  // day as one cut span.
  Budget budget;
  budget.left = 30000;
  const auto one = Occurrences(secondly(1), first, At(kJan1), dayEnd, budget);
  ASSERT_EQ(one.size(), size_t(kObjectInstances) + 1);
  EXPECT_EQ(one[one.size() - 2], (Span{At(kJan1 + kObjectInstances - 1), At(kJan1 + kObjectInstances)}));
  EXPECT_EQ(one.back(), (Span{At(kJan1 + kObjectInstances), dayEnd, true}));
  EXPECT_EQ(budget.left, 30000 - kObjectInstances);
  // A hundred rules share one object's limit: the second rule is not
  // expanded at all, so the day is busy from its first instance after
  // DTSTART on. The budget is spent, and a later object is cut at once.
  EXPECT_EQ(Occurrences(secondly(100), first, At(kJan1), dayEnd, budget),
            (std::vector<Span>{first, {At(kJan1 + 1), dayEnd, true}}));
  EXPECT_EQ(budget.left, 0);
  const std::string daily = Calendar({Component(
      "VEVENT", {{"DTSTART", "20270101T100000Z"}, {"DTEND", "20270101T110000Z"}, {"RRULE", "FREQ=DAILY"}})});
  EXPECT_EQ(Occurrences(daily, {At(kJan1 + 10 * kHour), At(kJan1 + 11 * kHour)}, At(kJan1 + 2 * kDay),
                        At(kJan1 + 3 * kDay), budget),
            (std::vector<Span>{{At(kJan1 + 2 * kDay), At(kJan1 + 3 * kDay), true}}));
  // A series that ends inside its share is not cut.
  EXPECT_EQ(Occurrences(daily, {At(kJan1 + 10 * kHour), At(kJan1 + 11 * kHour)}, At(kJan1 + 2 * kDay),
                        At(kJan1 + 3 * kDay)),
            (std::vector<Span>{{At(kJan1 + 2 * kDay + 10 * kHour), At(kJan1 + 2 * kDay + 11 * kHour)}}));
}

// Rules of seconds and hours since 2000 asked for a window of 2027: counted
// out to the window, not walked from 2000.
TEST(Recur, DenseRuleJumpsToTheWindow) {
  const std::string data = Calendar({Component(
      "VEVENT", {{"DTSTART", "20000101T000000Z"}, {"DTEND", "20000101T000001Z"}, {"RRULE", "FREQ=SECONDLY"}})});
  const auto got = Occurrences(data, {At(946684800), At(946684801)}, At(kJan1), At(kJan1 + 60));
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(Starts(got).front(), kJan1);
  EXPECT_EQ(Starts(got).back(), kJan1 + 59);
  // Every 5 hours from 2000-01-01T10:30Z keeps its phase 27 years on.
  const std::string every5h = Calendar({Component(
      "VEVENT", {{"DTSTART", "20000101T103000Z"}, {"DTEND", "20000101T113000Z"}, {"RRULE", "FREQ=HOURLY;INTERVAL=5"}})});
  EXPECT_EQ(Starts(Occurrences(every5h, {At(946722600), At(946726200)}, At(kJan1), At(kJan1 + 10 * kHour))),
            (std::vector<int64_t>{kJan1 + 9000, kJan1 + 27000}));
}

// Floating times are the server's local wall clock.
TEST(Recur, FloatingTimesAreLocal) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  const std::string data = Calendar({Component(
      "VEVENT", {{"DTSTART", "20270101T090000"}, {"DTEND", "20270101T100000"}, {"RRULE", "FREQ=DAILY"}})});
  const auto got = Occurrences(data, {At(kJan1), At(kJan1 + kHour)}, At(kJan1 + 2 * kDay), At(kJan1 + 3 * kDay));
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(Starts(got), (std::vector<int64_t>{kJan1 + 2 * kDay}));  // 09:00 in Tokyo is 00:00Z
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur
