// A small cron-style scheduler in local time. Supported schedules: "@daily"
// (every day at midnight) and "@every <seconds>s".
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::util::cron {

using Clock = std::chrono::system_clock;

// The next time after `now` that the schedule fires; an error for an unknown schedule.
Result<Clock::time_point> Next(const std::string& schedule, Clock::time_point now);

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Status AddJob(const std::string& schedule, std::function<void()> job);
  // Starts the scheduler thread; jobs run on threads of their own.
  void Start();
  // Stops firing; a job that is running is not awaited (it finishes on its own
  // thread, which is joined by the destructor).
  void Stop();

 private:
  struct Entry {
    std::string schedule;
    std::function<void()> job;
    Clock::time_point next;
  };
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool stop_ = false;
  std::thread thread_;
  std::vector<std::thread> runs_;
};

}  // namespace orvo::util::cron
