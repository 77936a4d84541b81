// The ETag text of a stored calendar object's or contact's update time.
#include "dav/etag.h"

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "qaxlibs/orvotypes/security.h"

namespace orvo::dav {

namespace {

// Takes exactly n ASCII digits off the front of s. On failure both s and out stay as they were,
// since the prefix is removed only after all n digits have passed.
bool readDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// Consumes c only on a match, so callers can try alternatives with || on the same position.
bool readChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string ETagText(TimePoint t) {
  // Rounding down rather than toward zero keeps nanos in 0..999999999 for instants before 1970
  // too.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The nonzero test also ends the trimming loop: some digit other than '0' remains. 123456000 ns
  // becomes "123456".
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The sign is split off so that division works on a positive number: -12600 seconds gives
  // "-0330".
  const long off = tm.tm_gmtoff;
  const long aoff = off < 0 ? -off : off;
  out += fmt::format(" {}{:02}{:02} {}", off < 0 ? '-' : '+', aoff / 3600, (aoff % 3600) / 60,
                     tm.tm_zone ? tm.tm_zone : "");
  return out;
}

Result<TimePoint> ParseETagText(std::string_view text) {
  std::string_view s = text;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, oh = 0, om = 0;
  bool ok = readDigits(s, 4, y) && readChar(s, '-') && readDigits(s, 2, mo) && readChar(s, '-') &&
            readDigits(s, 2, d) && readChar(s, ' ') && readDigits(s, 2, h) && readChar(s, ':') &&
            readDigits(s, 2, mi) && readChar(s, ':') && readDigits(s, 2, se);
  int64_t nanos = 0;
  // The fraction is optional, but a '.' needs at least one digit. A tenth digit stays in s and
  // makes the check for a space below fail.
  if (ok && readChar(s, '.')) {
    int digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9' && digits < 9) {
      nanos = nanos * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    ok = digits > 0;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // Here s should read like " +0100 CET", so the sign is at index 1. It is saved now because the
  // readChar calls below consume it.
  const char sign = s.size() > 1 ? s[1] : 0;
  ok = ok && readChar(s, ' ') && (readChar(s, '+') || readChar(s, '-')) && readDigits(s, 2, oh) &&
       readDigits(s, 2, om) && readChar(s, ' ') && !s.empty() && s.find(' ') == std::string_view::npos;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  if (!ok || !ymd.ok() || h > 23 || mi > 59 || se > 59 || om > 59)
    return commerr::Fail(commerr::Errorf("parsing time {:?}: not in the ETag form", std::string(text)));
  const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  TimePoint t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                std::chrono::seconds(se);
  t += std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
  // Local time minus its offset is UTC: 15:04:05 +0100 becomes 14:04:05.
  t -= sign == '-' ? -offset : offset;
  return t;
}

// Tags are compared as instants, not as text, so the same moment written with another zone offset
// still matches.
bool NamesETagOf(std::string_view header, TimePoint t, bool strong) {
  std::string_view s = header;
  auto skipSpace = [&] {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  };
  for (skipSpace(); !s.empty(); skipSpace()) {
    const bool weak = s.starts_with("W/");
    if (weak) s.remove_prefix(2);
    if (!readChar(s, '"')) return false;
    const size_t close = s.find('"');
    if (close == std::string_view::npos) return false;
    const std::string_view tag = s.substr(0, close);
    s.remove_prefix(close + 1);
    // A weak tag under strong comparison has already been consumed, so the scan simply moves on to
    // the next one.
    if (!(weak && strong))
      if (auto at = ParseETagText(tag); at && *at == t) return true;
    skipSpace();
    if (!s.empty() && !readChar(s, ',')) return false;
  }
  return false;
}

Status CheckPreconditions(const davcore::ConditionalMatch& ifMatch, const davcore::ConditionalMatch& ifNoneMatch,
                          std::optional<TimePoint> stored) {
  // The !stored test comes first because *stored is read after it.
  if (ifMatch.IsSet() && (!stored || (!ifMatch.IsWildcard() && !NamesETagOf(ifMatch.value, *stored, true))))
    return commerr::Fail(orvotypes::EtagError());
  // A missing object passes any If-None-Match, which lets "*" mean "create only".
  if (stored && ifNoneMatch.IsSet() && (ifNoneMatch.IsWildcard() || NamesETagOf(ifNoneMatch.value, *stored, false)))
    return commerr::Fail(orvotypes::EtagError());
  return Ok();
}

}  // namespace orvo::dav
