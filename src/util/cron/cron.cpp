/*
 * Works out when a schedule fires next and runs jobs at those times. One scheduler thread sleeps
 * on a condition variable until the soonest entry is due, starts each due job on a thread of its
 * own and sets the entry's next time. AddJob and Stop wake that thread early; mu_ guards the
 * entries and the stop flag they share with it.
 */
#include "util/cron/cron.h"

#include <charconv>

namespace orvo::util::cron {

Result<Clock::time_point> Next(const std::string& schedule, Clock::time_point now) {
  if (schedule == "@daily" || schedule == "@midnight") {
    std::time_t t = Clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // mktime carries a day past the month's end over, so 31 December plus one becomes 1 January.
    // The -1 below makes it work out daylight saving for the new day, which may differ from
    // today's.
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
  }
  const std::string every = "@every ";
  if (schedule.rfind(every, 0) == 0 && schedule.size() > every.size() + 1 && schedule.back() == 's') {
    int64_t secs = 0;
    const char* b = schedule.data() + every.size();
    const char* e = schedule.data() + schedule.size() - 1;
    auto [p, ec] = std::from_chars(b, e, secs);
    // p == e refuses leftovers: in "@every 5ms" parsing stops at the "m".
    if (ec == std::errc() && p == e && secs > 0) return now + std::chrono::seconds(secs);
  }
  return commerr::Fail(commerr::Errorf("unsupported schedule: {}", schedule));
}

Scheduler::~Scheduler() {
  Stop();
  // The scheduler thread is joined first, as it is the one that appends to runs_.
  if (thread_.joinable()) thread_.join();
  for (auto& t : runs_)
    if (t.joinable()) t.join();
}

Status Scheduler::AddJob(const std::string& schedule, std::function<void()> job) {
  auto next = Next(schedule, Clock::now());
  if (!next) return std::unexpected(commerr::Trace(next.error()));
  std::lock_guard lk(mu_);
  entries_.push_back({schedule, std::move(job), *next});
  cv_.notify_all();
  return Ok();
}

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void Scheduler::Loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (entries_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto soonest = entries_.front().next;
    for (auto& e : entries_) soonest = std::min(soonest, e.next);
    // Wake at least once a minute so clock changes are noticed.
    auto wake = std::min(soonest, Clock::now() + std::chrono::minutes(1));
    cv_.wait_until(lk, wake);
    if (stop_) break;
    auto now = Clock::now();
    for (auto& e : entries_) {
      if (e.next > now) continue;
      // Counted from now and not from the missed time, so a late wake-up runs the job once instead
      // of catching up.
      auto next = Next(e.schedule, now);
      e.next = next ? *next : now + std::chrono::hours(24);
      runs_.emplace_back(e.job);
    }
  }
}

}  // namespace orvo::util::cron
