// The wizard state's JSON and signature, the one-time save tokens and the local-day clock arithmetic.
#include "ctl_ng/actions/book_resources/state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/rfc2047.h"

namespace orvo::ctl_ng::actions::book_resources {

namespace {

using nlohmann::json;
using std::chrono::system_clock;

// The signing key of this process, drawn once.
const unsigned char* Key() {
  // The first caller draws the key while others wait, so all signatures of the process use the
  // same bytes. If the draw throws, the static stays unset and the next call tries again. After a
  // restart the key is another one, and states carried from before are refused.
  static const auto key = [] {
    std::array<unsigned char, 32> k{};
    if (!helpers::RandomBytes(k.data(), k.size())) throw std::runtime_error("booking state: no random bytes");
    return k;
  }();
  return key.data();
}

// Lower-case hex, 64 characters for the 32 bytes of SHA-256. DecodeState compares this text
// itself, so the letter case and the two digits for each byte must not change.
std::string Mac(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), Key(), 32, reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::tm Local(TimePoint t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

TimePoint FromLocal(std::tm tm) {
  // The flag may come from another hour of the same day, before or after a clock change, so mktime
  // has to find out anew whether summer time holds. It also normalises fields out of range, which
  // AtClock needs for hour 24.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// A point in time as RFC 3339 text with the local offset; the unset time as
// year 1 in UTC. Whole seconds: the wizard never keeps fractions.
std::string TimeText(TimePoint t) {
  // To the clock the zero TimePoint is a moment in 1970, so it gets a text of its own, which
  // ParseTime maps back to unset.
  if (!IsSet(t)) return "0001-01-01T00:00:00Z";
  std::tm tm = Local(t);
  const long off = tm.tm_gmtoff;
  // The sign is split off so that hours and minutes divide as positive numbers: an offset of
  // -12600 seconds gives 12600, then 3 hours and 30 minutes, written -03:30.
  const long a = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// Reads back what TimeText writes: the unset text, or 25 characters with a numeric offset. Other
// text gives nothing.
std::optional<TimePoint> ParseTime(const std::string& s) {
  if (s == "0001-01-01T00:00:00Z") return TimePoint{};
  int y, mo, d, h, mi, sec, oh, om;
  char sign;
  if (s.size() != 25 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &sec, &sign,
                                    &oh, &om) != 9 || (sign != '+' && sign != '-'))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // The fields are read as if they were UTC and the offset is then taken off, so the server's zone
  // plays no part: 09:15 with +03:00 becomes 06:15 UTC.
  const std::time_t utc = timegm(&tm);
  const long off = (oh * 3600L + om * 60L) * (sign == '-' ? -1 : 1);
  return system_clock::from_time_t(utc - off);
}

// An empty list is written as null, and ReadStrings takes whatever is not an array as empty, so
// empty lists survive the round trip.
json Strings(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

std::vector<std::string> ReadStrings(const json& j) {
  std::vector<std::string> out;
  if (j.is_array())
    for (const auto& s : j) out.push_back(s.get<std::string>());
  return out;
}

// Saves under way (false) and done (true), by token, with the end of the token's life.
struct Claims {
  // Guards tokens. Prune does not lock it, so its caller must hold it already.
  std::mutex mu;
  std::map<std::string, std::pair<bool, int64_t>> tokens;
  void Prune(int64_t now) {
    // The same comparison as the expiry test in DecodeState: a token is forgotten only once its
    // state no longer decodes. Pruning any earlier would let that state be saved a second time.
    std::erase_if(tokens, [now](const auto& e) { return e.second.second < now; });
  }
};
Claims& TheClaims() {
  static Claims c;
  return c;
}

int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count(); }

int64_t Lifetime() { return std::chrono::duration_cast<std::chrono::seconds>(kStateLifetime).count(); }

}  // namespace

CreateBookingRequest NewState() {
  CreateBookingRequest s;
  auto token = helpers::NewHexUUID();
  // Throws instead of going on without a token, since DecodeState would refuse such a state at the
  // next step.
  if (!token) throw std::runtime_error("booking state: no random bytes");
  s.Token = *token;
  s.Issued = Now();
  return s;
}

std::string EncodeState(const CreateBookingRequest& s) {
  json res = json::array();
  for (const auto& r : s.Resources) res.push_back({{"Id", r.Id}, {"Name", r.Name}});
  // DecodeState looks up each of these keys with at(), so a field added or renamed here must be
  // changed there too.
  const json j = {{"Id", s.Id},
                  {"Name", s.Name},
                  {"Description", s.Description},
                  {"Resources", s.Resources.empty() ? json(nullptr) : res},
                  {"Date", TimeText(s.Date)},
                  {"GroupParticipants", Strings(s.GroupParticipants)},
                  {"EmailParticipants", Strings(s.EmailParticipants)},
                  {"StartHours", s.StartHours},
                  {"StartMins", s.StartMins},
                  {"FinishHours", s.FinishHours},
                  {"FinishMins", s.FinishMins},
                  {"StartTime", TimeText(s.StartTime)},
                  {"FinishTime", TimeText(s.FinishTime)},
                  {"OldTimeLoaded", s.OldTimeLoaded},
                  {"Token", s.Token},
                  {"Issued", s.Issued}};
  const std::string body = helpers::Base64Encode(j.dump());
  // The signature covers the base64 text and not the JSON, so DecodeState can check it before it
  // decodes or parses anything.
  return body + "." + Mac(body);
}

Result<CreateBookingRequest> DecodeState(const std::string& text) {
  // Neither standard base64 nor hex contains a dot, so the last one separates the two parts.
  const auto dot = text.rfind('.');
  if (dot == std::string::npos) return commerr::Fail("booking state: not signed");
  const std::string body = text.substr(0, dot), mac = text.substr(dot + 1), want = Mac(body);
  // The sizes must agree first, because CRYPTO_memcmp reads want.size() bytes from both sides. Its
  // running time does not depend on where the texts differ.
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0)
    return commerr::Fail("booking state: bad signature");
  auto raw = helpers::Base64Decode(body);
  if (!raw) return commerr::Fail("booking state: not base64");
  // With exceptions turned off, broken JSON comes back as a discarded value, which is not an
  // object and fails the next test.
  const json j = json::parse(*raw, nullptr, false);
  if (!j.is_object()) return commerr::Fail("booking state: not a JSON object");
  CreateBookingRequest s;
  // A missing key or a value of the wrong type throws; the catch below turns either into an error,
  // and the half-filled record is dropped.
  try {
    s.Id = j.at("Id").get<int64_t>();
    s.Name = j.at("Name").get<std::string>();
    s.Description = j.at("Description").get<std::string>();
    if (j.at("Resources").is_array())
      for (const auto& r : j.at("Resources")) s.Resources.push_back({r.at("Id").get<int64_t>(), r.at("Name").get<std::string>()});
    s.GroupParticipants = ReadStrings(j.at("GroupParticipants"));
    s.EmailParticipants = ReadStrings(j.at("EmailParticipants"));
    s.StartHours = j.at("StartHours").get<std::string>();
    s.StartMins = j.at("StartMins").get<std::string>();
    s.FinishHours = j.at("FinishHours").get<std::string>();
    s.FinishMins = j.at("FinishMins").get<std::string>();
    s.OldTimeLoaded = j.at("OldTimeLoaded").get<bool>();
    s.Token = j.at("Token").get<std::string>();
    s.Issued = j.at("Issued").get<int64_t>();
    for (auto [key, field] : {std::pair{"Date", &s.Date}, {"StartTime", &s.StartTime}, {"FinishTime", &s.FinishTime}}) {
      auto t = ParseTime(j.at(key).get<std::string>());
      if (!t) return commerr::Fail(fmt::format("booking state: bad {}", key));
      *field = *t;
    }
  } catch (const json::exception& e) {
    return commerr::Fail(fmt::format("booking state: {}", e.what()));
  }
  // With a lifetime of 43200 seconds, a state issued at second 1000 is accepted up to and
  // including second 44200.
  if (s.Token.empty() || s.Issued + Lifetime() < Now()) return commerr::Fail("booking state: expired");
  return s;
}

bool ClaimToken(const CreateBookingRequest& s) {
  auto& c = TheClaims();
  std::lock_guard lock(c.mu);
  c.Prune(Now());
  // emplace inserts only when the token is absent and reports this in second, so test and claim
  // are one step under the lock. An entry under way blocks a new claim just as a done one does.
  return c.tokens.emplace(s.Token, std::pair{false, s.Issued + Lifetime()}).second;
}

void ReleaseToken(const CreateBookingRequest& s) {
  auto& c = TheClaims();
  std::lock_guard lock(c.mu);
  // Removes a claim still under way; a token marked done stays, and an unknown one is no error.
  if (auto it = c.tokens.find(s.Token); it != c.tokens.end() && !it->second.first) c.tokens.erase(it);
}

void SpendToken(const CreateBookingRequest& s) {
  auto& c = TheClaims();
  std::lock_guard lock(c.mu);
  // Assignment also creates the entry, so the token ends up done even if its claim was pruned
  // while the save ran.
  c.tokens[s.Token] = {true, s.Issued + Lifetime()};
}

TimePoint Bod(TimePoint t) {
  std::tm tm = Local(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return FromLocal(tm);
}

std::optional<TimePoint> ParseDay(const std::string& text) {
  int y, m, d;
  char tail;
  // The fourth conversion is there to fail: a count of 3 means that nothing follows the day.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
    return std::nullopt;
  // sscanf takes a sign as part of a number, so without this test +026-05-07 would pass as the
  // year 26.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
    return std::nullopt;
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  TimePoint t = FromLocal(tm);
  // mktime rolls a day the month lacks into the next month: 2026-02-30 reads back as 2 March and
  // is refused.
  std::tm back = Local(t);
  if (back.tm_mday != d || back.tm_mon != m - 1) return std::nullopt;  // 31 February
  return t;
}

std::string DayText(TimePoint t) {
  if (!IsSet(t)) return "0001-01-01";
  std::tm tm = Local(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string DayTextRu(TimePoint t) {
  std::tm tm = Local(t);
  return fmt::format("{:02}/{:02}/{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

std::string ClockText(TimePoint t) {
  std::tm tm = Local(t);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string SpanText(TimePoint start, TimePoint finish) {
  std::string end = ClockText(finish);
  if (end == "00:00") end = "24:00";
  return ClockText(start) + " - " + end;
}

// Sets the clock fields instead of adding hours to midnight, so 09:15 stays 09:15 on a day when
// the clocks change.
TimePoint AtClock(TimePoint day, int64_t hours, int64_t minutes) {
  std::tm tm = Local(day);
  tm.tm_hour = static_cast<int>(hours);
  tm.tm_min = static_cast<int>(minutes);
  tm.tm_sec = 0;
  return FromLocal(tm);
}

// At most nine digits are taken, so stoll cannot overflow. Zero also stands for bad text, so a
// caller that must tell the two apart tests the text first, as Built does for empty ones.
int64_t NumberOrZero(const std::string& text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(text);
}

TimeOptions FreeTimeOptions(const std::string& selectedHour, TimePoint day, std::optional<TimePoint> start,
                            const std::vector<orvotypes::Booking>& bookings) {
  using std::chrono::minutes;
  // Whether t (a start, or with start the finish) collides with a booking.
  auto taken = [&](TimePoint t) {
    return std::any_of(bookings.begin(), bookings.end(), [&](const orvotypes::Booking& b) {
      // Against a booking from 10:00 to 11:00, a start at 11:00 is free. With the start at 09:00,
      // a finish at 10:00 is free too, because 10:00 < 10:00 is false, while 10:15 is taken.
      return start ? (b.Start < t && *start < b.Finish) : (b.Start <= t && t < b.Finish);
    });
  };
  TimeOptions out{{""}, {""}};
  for (int64_t i = 0; i <= (start ? 24 : 23); ++i) {
    const TimePoint t = AtClock(day, i, 0);
    // An hour that began up to a quarter before the start can still hold the finish. For a start
    // at 09:15 hour 9 stays, as 09:00 is not before 09:00; for 09:30 the hours begin at 10.
    if (start && t < *start - minutes(15)) continue;
    // Only the full hour is tested here: a booking from 10:15 to 10:45 leaves 10 among the start
    // hours, and the minutes then show which quarters are free.
    if (taken(t)) continue;
    out.Hours.push_back(std::to_string(i));
  }
  if (selectedHour.empty()) return out;
  const TimePoint end = AtClock(day, 24, 0);
  for (int64_t m : {0, 15, 30, 45}) {
    const TimePoint t = AtClock(day, NumberOrZero(selectedHour), m);
    // The first test leaves 00 as the only minute of hour 24, the second keeps a span from being
    // empty or running backwards.
    if (t > end || (start && t <= *start) || taken(t)) continue;
    out.Minutes.push_back(m == 0 ? "00" : std::to_string(m));
  }
  return out;
}

bool IsBusy(const std::vector<orvotypes::CalendarObject>& objects, TimePoint start, TimePoint finish) {
  auto sec = [](TimePoint t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); };
  const auto s = sec(start), f = sec(finish);
  return std::any_of(objects.begin(), objects.end(), [&](const orvotypes::CalendarObject& o) {
    const auto a = sec(o.Start), e = sec(o.End);
    // The terms catch an object that begins in the span, one that ends in it and one that covers
    // it. For a span from 10:00 to 11:00, an object from 09:30 to 10:30 meets the second; ends
    // that merely touch meet none.
    return (s <= a && a < f) || (s < e && e <= f) || (a <= s && e >= f);
  });
}

}  // namespace orvo::ctl_ng::actions::book_resources
