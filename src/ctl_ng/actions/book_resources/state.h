// The booking wizard's state: its record, its signed form in "booking_req", the one-time save token, and day clock helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::ctl_ng::actions::book_resources {

using orvotypes::TimePoint;

struct ResourceRequest {
  int64_t Id = 0;
  std::string Name;  // the name when it was chosen
  bool operator==(const ResourceRequest&) const = default;
};

// The whole state of the wizard; it travels between the steps and nothing
// of it is kept on the server. A point in time is unset when it is the zero
// TimePoint.
struct CreateBookingRequest {
  int64_t Id = 0;  // the booking changed; 0 for a new one
  std::string Name;
  std::string Description;
  std::vector<ResourceRequest> Resources;
  TimePoint Date{};  // local midnight of the chosen day
  std::vector<std::string> GroupParticipants;
  std::vector<std::string> EmailParticipants;  // lower case
  std::string StartHours, StartMins, FinishHours, FinishMins;
  TimePoint StartTime{};
  TimePoint FinishTime{};
  bool OldTimeLoaded = false;
  // The one-time token of the save and the time it was made (unix seconds):
  // a state saves at most once, and only within kStateLifetime of Issued.
  std::string Token;
  int64_t Issued = 0;
  bool operator==(const CreateBookingRequest&) const = default;
};

inline constexpr std::chrono::hours kStateLifetime{12};

// A new state with a fresh token issued now.
CreateBookingRequest NewState();

// The carried form: standard base64 of the JSON record, a dot and the hex
// HMAC-SHA256 of that base64 text under a key drawn when the process first
// signs, so only this server process can make a state it accepts.
std::string EncodeState(const CreateBookingRequest& s);
// The record of a carried form. A form that is not one this process signed,
// was altered, does not decode or is older than kStateLifetime is an error.
Result<CreateBookingRequest> DecodeState(const std::string& text);

// One-time use of a state's token by a save. Claim fails when the token was
// saved already or another save of it runs now; Release gives back the claim
// of a save that stored nothing; Spend marks it saved for good. Tokens are
// forgotten kStateLifetime after they were issued (their states no longer
// decode then). Thread-safe.
bool ClaimToken(const CreateBookingRequest& s);
void ReleaseToken(const CreateBookingRequest& s);
void SpendToken(const CreateBookingRequest& s);

// Whether t is set (not the zero TimePoint).
inline bool IsSet(TimePoint t) { return t != TimePoint{}; }

// Midnight at the start of t's day in the server's local time zone.
TimePoint Bod(TimePoint t);
// "YYYY-MM-DD" as local midnight of that day; nothing for any other text.
std::optional<TimePoint> ParseDay(const std::string& text);
// Local clock texts of t: "YYYY-MM-DD", "DD/MM/YYYY", "HH:MM".
std::string DayText(TimePoint t);
std::string DayTextRu(TimePoint t);
std::string ClockText(TimePoint t);
// "HH:MM - HH:MM" of a booking, a finish at midnight shown as "24:00".
std::string SpanText(TimePoint start, TimePoint finish);
// The local clock time hours:minutes on the day of day (hours 24: the end of it).
TimePoint AtClock(TimePoint day, int64_t hours, int64_t minutes);
// Text as a decimal number; anything else counts as 0.
int64_t NumberOrZero(const std::string& text);

// The choices of the time step: the empty entry first, then the free hours
// ("0".."24") or, for the hour text selected, the free minutes ("00", "15",
// "30", "45"). Without start the lists are of start times, which must not
// fall into a booking; with it, of finish times after start whose span
// reaches into no booking.
struct TimeOptions {
  std::vector<std::string> Hours;
  std::vector<std::string> Minutes;
};
TimeOptions FreeTimeOptions(const std::string& selectedHour, TimePoint day, std::optional<TimePoint> start,
                            const std::vector<orvotypes::Booking>& bookings);

// Whether any object overlaps [start, finish), compared in whole seconds.
bool IsBusy(const std::vector<orvotypes::CalendarObject>& objects, TimePoint start, TimePoint finish);

}  // namespace orvo::ctl_ng::actions::book_resources
