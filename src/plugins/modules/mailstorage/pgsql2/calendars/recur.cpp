// Recurrence expansion of stored calendar objects over libical.
#include "plugins/modules/mailstorage/pgsql2/calendars/recur.h"

#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur {

namespace {

using nlohmann::json;
using std::chrono::seconds;

// A rule yields at most this many instances per object: a rule of seconds
// over years must not hold a request.
constexpr int kMaxInstances = 20000;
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

// The instant of an iCalendar time: UTC, its resolved zone, or (floating
// times and dates) the server's local zone.
std::optional<TimePoint> instant(const icaltimetype& t) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
  if (icaltime_is_utc(t)) return TimePoint(seconds(icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone())));
  if (t.zone) return TimePoint(seconds(icaltime_as_timet_with_zone(t, t.zone)));
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  if (!t.is_date) {
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
  }
  tm.tm_isdst = -1;
  return TimePoint(seconds(std::mktime(&tm)));
}

// p's time with its TZID resolved against comp's calendar or the system's
// zones.
icaltimetype timeOf(icalproperty* p, icalcomponent* comp) { return icalproperty_get_datetime_with_component(p, comp); }

bool isOff(icalcomponent* ev) {
  if (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_TRANSP_PROPERTY)) {
    const char* v = icalproperty_get_value_as_string(p);
    if (v && std::string_view(v) == "TRANSPARENT") return true;
  }
  return icalcomponent_get_status(ev) == ICAL_STATUS_CANCELLED;
}

struct Expansion {
  icalcomponent* master;
  icaltimetype dtstart;
  TimePoint from, to;
  TimePoint::duration length;
  std::vector<TimePoint> replaced;  // instances that a RECURRENCE-ID component replaces
  std::vector<Span> out;

  void add(TimePoint s, TimePoint e) {
    if (s < to && e > from) out.push_back({s, e});
  }
  void instance(icaltimetype t) {
    auto s = instant(t);
    if (!s) return;
    if (icalproperty_recurrence_is_excluded(master, &dtstart, &t)) return;
    if (std::find(replaced.begin(), replaced.end(), *s) != replaced.end()) return;
    add(*s, *s + length);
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
    for (int n = 0; n < kMaxInstances; ++n) {
      icaltimetype t = icalrecur_iterator_next(it.get());
      if (icaltime_is_null_time(t)) break;
      auto s = instant(t);
      if (s && *s >= to) break;
      instance(t);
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
    const TimePoint first = *instant(dtstart);
    const std::optional<TimePoint> until = icaltime_is_null_time(r.until) ? std::nullopt : instant(r.until);
    const int64_t ahead =
        std::chrono::duration_cast<seconds>(from - length - std::chrono::hours(1) - first).count() / step - 1;
    for (int64_t k = std::max<int64_t>(0, ahead), n = 0; n < kMaxInstances; ++k, ++n) {
      if (r.count > 0 && k >= r.count) break;
      icaltimetype t = dtstart;
      const int64_t secs = k * step;
      icaltime_adjust(&t, static_cast<int>(secs / 86400), 0, 0, static_cast<int>(secs % 86400));
      auto s = instant(t);
      if (!s || *s >= to || (until && *s > *until)) break;
      instance(t);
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
  // The component's property cursor is shared (the exclusion test moves
  // it): take the rules and dates out first.
  auto all = [&](icalproperty_kind kind) {
    std::vector<icalproperty*> out;
    for (icalproperty* p = icalcomponent_get_first_property(master, kind); p;
         p = icalcomponent_get_next_property(master, kind))
      out.push_back(p);
    return out;
  };
  const auto rrules = all(ICAL_RRULE_PROPERTY), rdates = all(ICAL_RDATE_PROPERTY);
  if (rrules.empty() && rdates.empty()) return plain();

  Expansion x{master, icalcomponent_get_dtstart(master), from, to, std::max(stored.end - stored.start, {}), {}, {}};
  if (!instant(x.dtstart)) return plain();
  for (icalcomponent* ov : overrides) {
    icalproperty* rid = icalcomponent_get_first_property(ov, ICAL_RECURRENCEID_PROPERTY);
    if (auto r = instant(timeOf(rid, ov))) x.replaced.push_back(*r);
    if (isOff(ov)) continue;
    auto s = instant(icalcomponent_get_dtstart(ov));
    if (!s) continue;
    auto e = instant(icalcomponent_get_dtend(ov));
    x.add(*s, e && *e >= *s ? *e : *s + x.length);
  }
  x.instance(x.dtstart);
  for (icalproperty* p : rrules) x.rule(icalproperty_get_rrule(p));
  for (icalproperty* p : rdates) {
    icaltimetype t = timeOf(p, master);
    if (icaltime_is_null_time(t)) {
      const icaldatetimeperiodtype d = icalproperty_get_rdate(p);
      t = icaltime_is_null_time(d.time) ? d.period.start : d.time;
    }
    x.instance(t);
  }
  std::sort(x.out.begin(), x.out.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  x.out.erase(std::unique(x.out.begin(), x.out.end()), x.out.end());
  return x.out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::recur
