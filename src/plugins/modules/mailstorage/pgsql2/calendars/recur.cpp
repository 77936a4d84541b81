// Recurrence expansion of stored calendar objects over libical.
#include "plugins/modules/mailstorage/pgsql2/calendars/recur.h"

#include "davcore/ical/ical.h"
#include "davcore/ical/zones.h"

#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur {

namespace {

using nlohmann::json;
using std::chrono::seconds;
namespace ical = davcore::ical;

constexpr int kMaxDepth = 16;

// Texts of a content line never carry line breaks.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string paramValue(const std::string& v) {
  std::string s = oneLine(v);
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  if (s.find_first_of(":;,") != std::string::npos) return "\"" + s + "\"";
  return s;
}

void emitProp(const std::string& key, const json& p, std::string& out) {
  if (!p.is_object()) return;
  std::string line = oneLine(p.contains("Name") && p["Name"].is_string() ? p["Name"].get<std::string>() : key);
  if (auto it = p.find("Params"); it != p.end() && it->is_object()) {
    for (const auto& [name, vals] : it->items()) {
      if (!vals.is_array()) continue;
      line += ";" + oneLine(name) + "=";
      bool first = true;
      for (const auto& v : vals) {
        if (!v.is_string()) continue;
        if (!first) line += ",";
        line += paramValue(v.get<std::string>());
        first = false;
      }
    }
  }
  const auto v = p.find("Value");
  line += ":" + oneLine(v != p.end() && v->is_string() ? v->get<std::string>() : "");
  out += line + "\r\n";
}

bool emit(const json& c, std::string& out, int depth) {
  if (depth > kMaxDepth || !c.is_object()) return false;
  const auto n = c.find("Name");
  if (n == c.end() || !n->is_string() || n->get<std::string>().empty()) return false;
  const std::string name = oneLine(n->get<std::string>());
  out += "BEGIN:" + name + "\r\n";
  if (auto props = c.find("Props"); props != c.end() && props->is_object())
    for (const auto& [key, list] : props->items())
      if (list.is_array())
        for (const auto& p : list) emitProp(key, p, out);
  if (auto kids = c.find("Children"); kids != c.end() && kids->is_array())
    for (const auto& k : *kids)
      if (!emit(k, out, depth + 1)) return false;
  out += "END:" + name + "\r\n";
  return true;
}

struct CompFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Comp = std::unique_ptr<icalcomponent, CompFree>;

Comp parse(const std::string& ics) {
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
  return Comp(icalparser_parse_string(ics.c_str()));
}

// The TZID of a property, or nullopt.
std::optional<std::string> tzidOf(icalproperty* p) {
  icalparameter* par = p ? icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) : nullptr;
  const char* v = par ? icalparameter_get_tzid(par) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

// The instant of an iCalendar time: UTC, or its local fields resolved by
// the object's zones under tzid (floating times and dates without TZID: the
// server's local zone).
std::optional<TimePoint> instant(const icaltimetype& t, const ical::Zones& zones,
                                 const std::optional<std::string>& tzid) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
  if (icaltime_is_utc(t)) return TimePoint(seconds(icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone())));
  using namespace std::chrono;
  const year_month_day ymd{year(t.year), month(unsigned(t.month)), day(unsigned(t.day))};
  if (!ymd.ok()) return std::nullopt;
  local_seconds local = local_days(ymd);
  if (!t.is_date) local += hours(t.hour) + minutes(t.minute) + seconds(t.second);
  return TimePoint(zones.Resolve(tzid ? &*tzid : nullptr, local));
}

// p's time as libical reads it, its TZID kept for the resolution above.
icaltimetype timeOf(icalproperty* p, icalcomponent* comp) { return icalproperty_get_datetime_with_component(p, comp); }

// A date of an EXDATE or an instance, as yyyymmdd.
int dateKey(const icaltimetype& t) { return t.year * 10000 + t.month * 100 + t.day; }

bool isOff(icalcomponent* ev) {
  if (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_TRANSP_PROPERTY)) {
    const char* v = icalproperty_get_value_as_string(p);
    if (v && std::string_view(v) == "TRANSPARENT") return true;
  }
  return icalcomponent_get_status(ev) == ICAL_STATUS_CANCELLED;
}

struct Expansion {
  const ical::Zones& zones;
  std::optional<std::string> tzid;  // of DTSTART: the zone the rules step in
  icaltimetype dtstart;
  TimePoint from, to;
  TimePoint::duration length;
  int64_t left;                     // instances this object may still expand
  std::vector<TimePoint> replaced;  // instances that a RECURRENCE-ID component replaces, sorted
  std::vector<TimePoint> excluded;  // EXDATE times, sorted
  std::vector<int> excludedDays;    // EXDATE dates, sorted
  std::vector<Span> out;
  std::optional<TimePoint> cutAt;   // the first instance left unexpanded
  std::optional<TimePoint> started; // DTSTART's instant once it is counted

  std::optional<TimePoint> at(const icaltimetype& t) const { return instant(t, zones, tzid); }
  void add(TimePoint s, TimePoint e) {
    if (s < to && e > from) out.push_back({s, e});
  }
  // Counts one more instance; false (the expansion stops at s) when the
  // object's share is spent.
  bool take(TimePoint s) {
    if (left > 0) {
      --left;
      return true;
    }
    if (!cutAt || s < *cutAt) cutAt = s;
    return false;
  }
  // Adds the instance at t (its instant s); false when the share is spent.
  bool instance(const icaltimetype& t, TimePoint s) {
    if (started && s == *started) return true;  // every rule starts there again
    if (!take(s)) return false;
    if (std::binary_search(excluded.begin(), excluded.end(), s)) return true;
    if (std::binary_search(excludedDays.begin(), excludedDays.end(), dateKey(t))) return true;
    if (std::binary_search(replaced.begin(), replaced.end(), s)) return true;
    add(s, s + length);
    return true;
  }

  void rule(const icalrecurrencetype& r) {
    if (r.freq < ICAL_DAILY_RECURRENCE && plain(r)) return stepped(r);
    std::unique_ptr<icalrecur_iterator, void (*)(icalrecur_iterator*)> it(icalrecur_iterator_new(r, dtstart),
                                                                          icalrecur_iterator_free);
    if (!it) return;
    if (r.count == 0 && r.freq >= ICAL_DAILY_RECURRENCE) {
      // Straight to the window (the iterator keeps the rule's phase for
      // days and longer); a day earlier covers floating times.
      const auto jump = std::chrono::floor<seconds>(from - length - std::chrono::hours(24));
      const icaltimezone* z = dtstart.zone ? dtstart.zone : icaltimezone_get_utc_timezone();
      icaltimetype start = icaltime_from_timet_with_zone(jump.time_since_epoch().count(), dtstart.is_date,
                                                         const_cast<icaltimezone*>(z));
      if (icaltime_compare(start, dtstart) > 0) icalrecur_iterator_set_start(it.get(), start);
    }
    for (;;) {
      icaltimetype t = icalrecur_iterator_next(it.get());
      if (icaltime_is_null_time(t)) break;
      auto s = at(t);
      if (!s) continue;
      if (*s >= to || !instance(t, *s)) break;
    }
  }

  // A rule of seconds, minutes or hours without BY parts: every interval
  // from DTSTART, counted out to the window (the iterator's own start
  // setting loses the phase of such rules); an hour earlier covers a clock
  // change.
  static bool plain(const icalrecurrencetype& r) {
    for (const short* by : {r.by_second, r.by_minute, r.by_hour, r.by_day, r.by_month_day, r.by_year_day,
                            r.by_week_no, r.by_month, r.by_set_pos})
      if (by[0] != ICAL_RECURRENCE_ARRAY_MAX) return false;
    return true;
  }
  void stepped(const icalrecurrencetype& r) {
    const int64_t unit = r.freq == ICAL_SECONDLY_RECURRENCE ? 1 : r.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 3600;
    const int64_t step = unit * std::max<int64_t>(1, r.interval);
    const TimePoint first = *at(dtstart);
    const std::optional<TimePoint> until = icaltime_is_null_time(r.until) ? std::nullopt : at(r.until);
    const int64_t ahead =
        std::chrono::duration_cast<seconds>(from - length - std::chrono::hours(1) - first).count() / step - 1;
    for (int64_t k = std::max<int64_t>(0, ahead);; ++k) {
      if (r.count > 0 && k >= r.count) break;
      icaltimetype t = dtstart;
      const int64_t secs = k * step;
      icaltime_adjust(&t, static_cast<int>(secs / 86400), 0, 0, static_cast<int>(secs % 86400));
      auto s = at(t);
      if (!s || *s >= to || (until && *s > *until) || !instance(t, *s)) break;
    }
  }
};

// The first VEVENT without RECURRENCE-ID, and the ones with it.
icalcomponent* masterOf(icalcomponent* root, std::vector<icalcomponent*>& overrides) {
  icalcomponent* master = nullptr;
  auto visit = [&](icalcomponent* ev) {
    if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY))
      overrides.push_back(ev);
    else if (!master)
      master = ev;
  };
  if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT) visit(root);
  for (icalcomponent* ev = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
    visit(ev);
  return master;
}

}  // namespace

std::string TreeToIcs(std::string_view data) {
  json tree = json::parse(data, nullptr, false);
  std::string out;
  if (tree.is_discarded() || !emit(tree, out, 0)) return "";
  return out;
}

std::vector<Span> Occurrences(std::string_view data, Span stored, TimePoint from, TimePoint to) {
  Budget budget;
  return Occurrences(data, stored, from, to, budget);
}

std::vector<Span> Occurrences(std::string_view data, Span stored, TimePoint from, TimePoint to, Budget& budget) {
  auto plain = [&] {
    std::vector<Span> out;
    if (stored.start < to && stored.end > from) out.push_back(stored);
    return out;
  };
  const std::string ics = TreeToIcs(data);
  if (ics.empty()) return plain();
  Comp root = parse(ics);
  if (!root) return plain();
  std::vector<icalcomponent*> overrides;
  icalcomponent* master = masterOf(root.get(), overrides);
  if (!master) return plain();
  // The component's property cursor is shared: take the rules and dates out first.
  auto all = [&](icalproperty_kind kind) {
    std::vector<icalproperty*> out;
    for (icalproperty* p = icalcomponent_get_first_property(master, kind); p;
         p = icalcomponent_get_next_property(master, kind))
      out.push_back(p);
    return out;
  };
  const auto rrules = all(ICAL_RRULE_PROPERTY), rdates = all(ICAL_RDATE_PROPERTY);
  if (rrules.empty() && rdates.empty()) return plain();

  auto tree = ical::CalendarFromJSON(data);
  const ical::Zones zones = tree ? ical::Zones(*tree) : ical::Zones();
  icalproperty* start = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
  const int64_t share = std::clamp<int64_t>(budget.left, 0, kObjectInstances);
  Expansion x{zones, tzidOf(start), icalcomponent_get_dtstart(master), from, to,
              std::max(stored.end - stored.start, {}), share, {}, {}, {}, {}, {}, {}};
  const auto first = x.at(x.dtstart);
  if (!first) return plain();
  for (icalproperty* p : all(ICAL_EXDATE_PROPERTY)) {
    const icaltimetype t = timeOf(p, master);
    if (t.is_date) x.excludedDays.push_back(dateKey(t));
    else if (auto e = instant(t, zones, tzidOf(p))) x.excluded.push_back(*e);
  }
  for (icalcomponent* ov : overrides) {
    icalproperty* rid = icalcomponent_get_first_property(ov, ICAL_RECURRENCEID_PROPERTY);
    if (auto r = instant(timeOf(rid, ov), zones, tzidOf(rid))) x.replaced.push_back(*r);
    if (isOff(ov)) continue;
    icalproperty* ovStart = icalcomponent_get_first_property(ov, ICAL_DTSTART_PROPERTY);
    icalproperty* ovEnd = icalcomponent_get_first_property(ov, ICAL_DTEND_PROPERTY);
    auto s = instant(icalcomponent_get_dtstart(ov), zones, tzidOf(ovStart));
    if (!s) continue;
    auto e = instant(icalcomponent_get_dtend(ov), zones, tzidOf(ovEnd ? ovEnd : ovStart));
    x.add(*s, e && *e >= *s ? *e : *s + x.length);
  }
  for (auto* v : {&x.replaced, &x.excluded}) std::sort(v->begin(), v->end());
  std::sort(x.excludedDays.begin(), x.excludedDays.end());

  x.instance(x.dtstart, *first);
  x.started = first;
  for (icalproperty* p : rrules) x.rule(icalproperty_get_rrule(p));
  for (icalproperty* p : rdates) {
    icaltimetype t = timeOf(p, master);
    if (icaltime_is_null_time(t)) {
      const icaldatetimeperiodtype d = icalproperty_get_rdate(p);
      t = icaltime_is_null_time(d.time) ? d.period.start : d.time;
    }
    if (auto s = instant(t, zones, tzidOf(p)); s && *s < to) x.instance(t, *s);
  }
  budget.left -= share - x.left;
  // Past its share the object is busy from its first unexpanded instance
  // to the window's end, as one span that says so.
  if (x.cutAt && *x.cutAt < to) {
    std::erase_if(x.out, [&](const Span& s) { return s.start >= *x.cutAt; });
    x.out.push_back({std::max(*x.cutAt, from), to, true});
  }
  std::sort(x.out.begin(), x.out.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  x.out.erase(std::unique(x.out.begin(), x.out.end()), x.out.end());
  return x.out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur
