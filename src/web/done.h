// DoneSignal: a service reports on it once it has stopped; the run loop waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvo::web {

// Reports never block: several services may report on one signal, and each
// Wait takes one report.
class DoneSignal {
 public:
  void Report() {
    {
      std::lock_guard lk(mu_);
      ++pending_;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_ > 0; });
    --pending_;
  }
  // Takes one report if one arrives within d; false on time-out.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
};

}  // namespace orvo::web
