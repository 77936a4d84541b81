// Zone resolution of calendar objects: VTIMEZONE observances through libical, names through the zone database.
#include "davcore/ical/zones.h"

#include <date/tz.h>
#include <libical/ical.h>

#include <ctime>
#include <mutex>

namespace orvo::davcore::ical {

namespace {

using namespace std::chrono;

// Longer names are no zone of any database; a hostile one is not looked up.
constexpr size_t kMaxZoneName = 256;

const date::time_zone* databaseZone(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneName) return nullptr;
  // locate_zone throws for a name it does not know; the null returned instead lets databaseZoneOf
  // go on to the next tail.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The whole name, else its longest tail after a "/" that the database knows.
const date::time_zone* databaseZoneOf(std::string_view name) {
  if (name.size() > kMaxZoneName) return nullptr;
  // "/mozilla.org/20050126_1/Europe/Berlin" is tried as "mozilla.org/20050126_1/Europe/Berlin",
  // "20050126_1/Europe/Berlin" and then "Europe/Berlin", which is found. Stepping past the "/"
  // also keeps find from returning the same position for ever.
  for (size_t at = 0; at != std::string_view::npos; at = name.find('/', at)) {
    if (name[at] == '/') ++at;
    if (const auto* z = databaseZone(name.substr(at))) return z;
  }
  return nullptr;
}

struct Fields {
  int year, month, day, hour, minute, second;
};

Fields fieldsOf(local_seconds t) {
  // floor rounds down before 1970 too, so the time of day is not negative: one second before the
  // epoch is 1969-12-31 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  return {int(ymd.year()),          int(unsigned(ymd.month())),   int(unsigned(ymd.day())),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

}  // namespace

struct ZoneFree {
  void operator()(icaltimezone* z) const { icaltimezone_free(z, 1); }
};

namespace {

// The zone of one VTIMEZONE component, or null when libical cannot read it.
std::unique_ptr<icaltimezone, ZoneFree> ownZone(const Component& vtimezone) {
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
  icalcomponent* comp = icalparser_parse_string(WriteCalendar(vtimezone).c_str());
  if (!comp) return nullptr;
  if (icalcomponent_isa(comp) != ICAL_VTIMEZONE_COMPONENT) {
    icalcomponent_free(comp);
    return nullptr;
  }
  std::unique_ptr<icaltimezone, ZoneFree> z(icaltimezone_new());
  // On success the zone owns comp and frees it with itself; on failure comp is still ours and must
  // be freed here.
  if (!z || !icaltimezone_set_component(z.get(), comp)) {
    icalcomponent_free(comp);
    return nullptr;
  }
  return z;
}

}  // namespace

// An entry with both members null records a name that neither source knows, so that it is not
// looked up again.
struct Zones::Entry {
  std::unique_ptr<icaltimezone, ZoneFree> own;
  const date::time_zone* db = nullptr;
};

// These are defaulted here and not in the header because destroying the map needs the complete
// Entry.
Zones::Zones() = default;
Zones::Zones(Zones&&) noexcept = default;
Zones& Zones::operator=(Zones&&) noexcept = default;
Zones::~Zones() = default;

Zones::Zones(const Component& cal) {
  for (const auto& c : cal.children) {
    if (c.name != "VTIMEZONE") continue;
    const ContentLine* id = c.Prop("TZID");
    // The first readable VTIMEZONE of a TZID wins. One that ownZone rejects leaves no entry, so a
    // later duplicate, or else the database, can still supply the name.
    if (!id || id->value.empty() || entries_.contains(id->value)) continue;
    if (auto z = ownZone(c)) entries_.emplace(id->value, std::make_unique<Entry>(Entry{std::move(z), nullptr}));
  }
}

const Zones::Entry& Zones::find(const std::string& tzid) const {
  if (auto it = entries_.find(tzid); it != entries_.end()) return *it->second;
  return *entries_.emplace(tzid, std::make_unique<Entry>(Entry{nullptr, databaseZoneOf(tzid)})).first->second;
}

bool Zones::Knows(const std::string& tzid) const {
  const Entry& e = find(tzid);
  return e.own || e.db;
}

sys_seconds Zones::Resolve(const std::string* tzid, local_seconds t) const {
  if (tzid && tzid->empty()) return sys_seconds(t.time_since_epoch());
  if (!tzid) return InServerZone(t);
  const Entry& e = find(*tzid);
  if (e.own) {
    const Fields f = fieldsOf(t);
    icaltimetype it = icaltime_null_time();
    it.year = f.year;
    it.month = f.month;
    it.day = f.day;
    it.hour = f.hour;
    it.minute = f.minute;
    it.second = f.second;
    it.zone = e.own.get();
    return sys_seconds(seconds(icaltime_as_timet_with_zone(it, e.own.get())));
  }
  // choose::earliest keeps to_sys from throwing on a repeated time: 02:30 in Berlin on 2024-10-27
  // gives 00:30 UTC, the summer-time reading.
  if (e.db) return e.db->to_sys(date::local_seconds(t.time_since_epoch()), date::choose::earliest);
  return InServerZone(t);
}

sys_seconds InServerZone(local_seconds t) {
  const Fields f = fieldsOf(t);
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // A negative tm_isdst leaves it to mktime to work out whether summer time applies.
  tm.tm_isdst = -1;
  return sys_seconds(seconds(std::mktime(&tm)));
}

}  // namespace orvo::davcore::ical
