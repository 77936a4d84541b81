// Tests of the booking wizard's signed state, its one-time save token, the free quarter-hours and the busy test.
#include "ctl_ng/actions/book_resources/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "qaxlibs/helpers/rfc2047.h"

namespace orvo::ctl_ng::actions::book_resources {
namespace {

using namespace std::chrono_literals;
using Strs = std::vector<std::string>;
// Markup and brackets inside a name and a resource name, to show that such text comes back from
// the carried form unchanged.
constexpr const char* kStateProbe = "<img src=x onerror=alert(1)>";

// No field is left at its default, so a field that EncodeState or DecodeState forgets breaks the
// round trip.
CreateBookingRequest Full() {
  CreateBookingRequest s = NewState();
  s.Id = 42;
  s.Name = std::string("Планёрка, \"") + kStateProbe;
  s.Description = "line\nтwo";
  s.Resources = {{7, "Room"}, {9, kStateProbe}};
  s.Date = *ParseDay("2026-03-29");  // a day the clocks change in many zones
  s.GroupParticipants = {"staff"};
  s.EmailParticipants = {"a@d.org", "b@d.org"};
  s.StartHours = "9", s.StartMins = "15", s.FinishHours = "24", s.FinishMins = "00";
  s.StartTime = AtClock(s.Date, 9, 15);
  // This is midnight of the following day, so start and finish carry different dates in the JSON.
  s.FinishTime = AtClock(s.Date, 24, 0);
  s.OldTimeLoaded = true;
  return s;
}

// The JSON inside a carried state and a state signed over other JSON.
nlohmann::json Inner(const std::string& carried) {
  // Reads the record without looking at the signature, which lets a test inspect or alter what a
  // state carries.
  return nlohmann::json::parse(*helpers::Base64Decode(carried.substr(0, carried.rfind('.'))));
}

TEST(BookingState, RoundTripsEveryField) {
  // The new state covers the opposite case: empty lists, empty texts and unset times.
  for (const auto& s : {Full(), NewState()}) {
    auto back = DecodeState(EncodeState(s));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, s);
  }
  // The written form of empty values is checked separately, since a round trip would pass with
  // whatever form both sides agree on.
  const auto j = Inner(EncodeState(NewState()));
  EXPECT_TRUE(j.at("Resources").is_null());
  EXPECT_EQ(j.at("Date"), "0001-01-01T00:00:00Z");
}

TEST(BookingState, RefusesWhatThisProcessDidNotSign) {
  const std::string good = EncodeState(Full());
  const std::string body = good.substr(0, good.rfind('.')), mac = good.substr(good.rfind('.') + 1);
  // The changed record is still valid JSON with all its keys, so the old signature is the only
  // reason for it to be refused.
  auto withJson = [&](auto change) {
    auto j = Inner(good);
    change(j);
    return helpers::Base64Encode(j.dump()) + "." + mac;  // the old signature on new content
  };
  std::string flipped = mac;
  // Swaps one hex digit for another: the length stays right, and the comparison of the bytes has
  // to find the difference.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  CreateBookingRequest old = Full();
  // One second more than the lifetime, so Issued plus 43200 lies one second before now, the first
  // value that is refused. The state is signed properly afterwards, which leaves its age as the
  // only reason.
  old.Issued -= std::chrono::duration_cast<std::chrono::seconds>(kStateLifetime).count() + 1;
  const struct {
    const char* what;
    std::string carried;
  } cases[] = {
      {"no signature", body},
      {"empty signature", body + "."},
      {"another signature", body + "." + flipped},
      {"signature cut short", body + "." + mac.substr(0, 10)},
      {"other booking id", withJson([](auto& j) { j["Id"] = 1; })},
      {"other resource", withJson([](auto& j) { j["Resources"][0]["Id"] = 8; })},
      {"other token", withJson([](auto& j) { j["Token"] = "x"; })},
      {"plain base64 of a state", helpers::Base64Encode(Inner(good).dump())},
      {"garbage", "%%%"},
      {"expired", EncodeState(old)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeState(c.carried)) << c.what;
}

// The tokens sit in a table that the whole process shares, so the test works on fresh states and
// does not depend on what other tests have claimed.
TEST(BookingState, TokenSavesOnceAndAgainAfterARelease) {
  const auto a = NewState(), b = NewState();
  EXPECT_NE(a.Token, b.Token);
  ASSERT_TRUE(ClaimToken(a));
  EXPECT_FALSE(ClaimToken(a)) << "a save of the same state runs";
  EXPECT_TRUE(ClaimToken(b)) << "another state is its own";
  ReleaseToken(a);
  ASSERT_TRUE(ClaimToken(a)) << "a save that stored nothing gives the token back";
  SpendToken(a);
  // A release that comes after the spend must change nothing; it would otherwise open the state to
  // a second save.
  ReleaseToken(a);
  EXPECT_FALSE(ClaimToken(a)) << "a spent token stays spent";

  // Of many saves of one state at once exactly one gets it.
  const auto c = NewState();
  // Each claim adds 0 or 1, so this counts the winners. It is atomic because the threads add at
  // the same time, and it is read only after all of them have been joined.
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) ts.emplace_back([&] { won += ClaimToken(c); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
}

TEST(BookingClock, DaysAndClockTexts) {
  const auto day = *ParseDay("2026-05-07");
  EXPECT_EQ(DayText(day), "2026-05-07");
  EXPECT_EQ(DayTextRu(day), "07/05/2026");
  EXPECT_EQ(Bod(AtClock(day, 14, 30)), day);
  // The finish is stored as 00:00 of the next day; SpanText is what turns it into 24:00.
  EXPECT_EQ(SpanText(AtClock(day, 10, 0), AtClock(day, 24, 0)), "10:00 - 24:00");
  EXPECT_EQ(SpanText(AtClock(day, 9, 5), AtClock(day, 23, 45)), "09:05 - 23:45");
  // The texts fail at different checks: 2026-5-7 has the wrong length, 2026-13-01 a month out of
  // range, and 2026-02-30 the right shape but no such day.
  for (const char* bad : {"", "2026-5-7", "2026-02-30", "2026-13-01", "07.05.2026", "2026-05-07x", "+026-05-07"})
    EXPECT_FALSE(ParseDay(bad)) << bad;
  // Text is refused as a whole and not read up to the first bad character: stoll alone would make
  // 1 of 1e3 and -3 of -3.
  for (auto [t, n] : {std::pair{"12", 12}, {"x", 0}, {"", 0}, {"-3", 0}, {"1e3", 0}}) EXPECT_EQ(NumberOrZero(t), n) << t;
}

// Both ends are included and the empty entry comes first, as in the lists of FreeTimeOptions. Hour
// 10 of Range(0, 23) therefore sits at index 11, the one the cases below erase.
Strs Range(int from, int to) {
  Strs out{""};
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(BookingFreeTimes, QuarterHoursAroundBookings) {
  const auto day = *ParseDay("2026-05-07");
  orvotypes::Booking ten;
  ten.Start = AtClock(day, 10, 0);
  ten.Finish = AtClock(day, 11, 0);
  const Strs all{"", "00", "15", "30", "45"};
  // An hour in the second column stands for the one selected; while it is empty, the minutes hold
  // nothing but the empty entry. With the start at 09:00 and hour 10 selected, only 00 is left,
  // because a finish at 10:15 would reach into the booking. With the start at 23:45, hour 23 is
  // too early and only 24 remains.
  const struct {
    const char* what;
    std::string hour;
    std::optional<TimePoint> start;
    std::vector<orvotypes::Booking> bookings;
    Strs hours, minutes;
  } cases[] = {
      {"free day, starts", "", std::nullopt, {}, Range(0, 23), {""}},
      {"free day, start minutes", "9", std::nullopt, {}, Range(0, 23), all},
      {"finish after 09:30 begins at 10", "", AtClock(day, 9, 30), {}, Range(10, 24), {""}},
      {"finish after 09:15 begins at 9", "9", AtClock(day, 9, 15), {}, Range(9, 24), {"", "30", "45"}},
      {"booked hour is no start", "9", std::nullopt, {ten}, [] { Strs h = Range(0, 23); h.erase(h.begin() + 11); return h; }(), all},
      {"inside a booking no minute", "10", std::nullopt, {ten}, [] { Strs h = Range(0, 23); h.erase(h.begin() + 11); return h; }(), {""}},
      {"finish runs up to the booking", "9", AtClock(day, 9, 0), {ten}, {"", "9", "10"}, {"", "15", "30", "45"}},
      {"finish exactly at its start", "10", AtClock(day, 9, 0), {ten}, {"", "9", "10"}, {"", "00"}},
      {"start at its finish", "11", std::nullopt, {ten}, [] { Strs h = Range(0, 23); h.erase(h.begin() + 11); return h; }(), all},
      {"23:45 ends at midnight", "24", AtClock(day, 23, 45), {}, {"", "24"}, {"", "00"}},
  };
  for (const auto& c : cases) {
    // Whole lists are compared, so the order and the leading empty entry are tested along with the
    // free times.
    const auto got = FreeTimeOptions(c.hour, day, c.start, c.bookings);
    EXPECT_EQ(got.Hours, c.hours) << c.what;
    EXPECT_EQ(got.Minutes, c.minutes) << c.what;
  }
}

TEST(BookingBusy, OverlapsInWholeSeconds) {
  const auto day = *ParseDay("2026-05-07");
  auto obj = [&](int h1, int m1, int h2, int m2) {
    orvotypes::CalendarObject o;
    o.Start = AtClock(day, h1, m1);
    o.End = AtClock(day, h2, m2);
    return o;
  };
  // All cases ask about 10:00 to 11:00, so objects that end at 10:00 or begin at 11:00 test that
  // touching does not count as an overlap.
  const auto s = AtClock(day, 10, 0), f = AtClock(day, 11, 0);
  const struct {
    const char* what;
    orvotypes::CalendarObject o;
    bool busy;
  } cases[] = {
      {"ends at the start", obj(9, 0, 10, 0), false},
      {"begins at the finish", obj(11, 0, 12, 0), false},
      {"reaches in", obj(9, 30, 10, 30), true},
      {"inside", obj(10, 15, 10, 45), true},
      {"around", obj(8, 0, 12, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBusy({c.o}, s, f), c.busy) << c.what;
  auto almost = obj(9, 0, 10, 0);
  almost.End += 500ms;  // a fraction past the start does not count
  EXPECT_FALSE(IsBusy({almost}, s, f));
  EXPECT_FALSE(IsBusy({}, s, f));
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::book_resources
