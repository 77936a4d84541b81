/*
 * Checks the midnight calculation across the end of a year and that a stopped scheduler starts no
 * further runs.
 */
#include "util/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orvo::util::cron {
namespace {

TEST(Cron, DailyIsNextLocalMidnight) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_isdst = -1;
  auto now = Clock::from_time_t(std::mktime(&tm));
  auto next = Next("@daily", now);
  ASSERT_TRUE(next);
  std::time_t t = Clock::to_time_t(*next);
  std::tm out{};
  localtime_r(&t, &out);
  EXPECT_EQ(out.tm_year, 2027 - 1900);
  EXPECT_EQ(out.tm_mon, 0);
  EXPECT_EQ(out.tm_mday, 1);
  EXPECT_EQ(out.tm_hour, 0);
  EXPECT_EQ(out.tm_min, 0);
  EXPECT_FALSE(Next("@hourly-ish", now));
  EXPECT_FALSE(Next("@every xs", now));
}

TEST(Cron, RunsJobsUntilStopped) {
  std::atomic<int> runs{0};
  Scheduler s;
  ASSERT_TRUE(s.AddJob("@every 1s", [&] { runs++; }));
  s.Start();
  // Polls for up to 5 seconds (50 times 100 ms), so a slow machine does not fail the test and a
  // quick one does not wait.
  for (int i = 0; i < 50 && runs.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Stop();
  int seen = runs.load();
  EXPECT_GE(seen, 1);
  // Longer than the one-second interval, so a scheduler that still fired would raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(runs.load(), seen);
}

}  // namespace
}  // namespace orvo::util::cron
