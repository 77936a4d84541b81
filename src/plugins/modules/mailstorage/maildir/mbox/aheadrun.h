// A run of jobs over message files of cur/, done on threads beside the
// command that takes their results in order (AheadRun). It takes no lock:
// the jobs are claimed through one atomic counter, and Take waits for the
// job asked for, doing the jobs nobody has claimed meanwhile itself.
// Destruction stops the threads after the jobs they run (Stop), waits for
// them and closes the run's descriptor of cur/.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Job has a uint64_t uid; the jobs ascend by it and are not empty. work(job)
// runs once per job, on any of the threads or the taker's.
template <class Job>
class AheadRun {
 public:
  using Work = std::function<void(Job&)>;

  // dfd: cur/ opened for this run alone (closed at the end), -1 for none.
  AheadRun(int dfd, std::vector<Job> jobs, Work work)
      : dfd_(dfd), jobs_(std::move(jobs)), work_(std::move(work)), done_(new std::atomic<uint8_t>[jobs_.size()]()) {}
  AheadRun(const AheadRun&) = delete;
  AheadRun& operator=(const AheadRun&) = delete;
  ~AheadRun() {
    Stop();
    if (dfd_ >= 0) ::close(dfd_);
  }

  // Stops the threads after the jobs they run and waits for them: a class
  // whose members the work uses calls it first in its destructor.
  void Stop() {
    stop_.store(true);
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

  // Starts the threads (those to be had of them).
  void Start(std::size_t threads) {
    try {
      while (pool_.size() < threads) pool_.emplace_back([this] {
        while (auto i = Claim()) Run(*i);
      });
    } catch (const std::system_error&) {
      // No more threads: those started and the taker do it all.
    }
  }

  int Dfd() const { return dfd_; }
  uint64_t FirstUid() const { return jobs_.front().uid; }
  uint64_t LastUid() const { return jobs_.back().uid; }
  std::size_t Size() const { return jobs_.size(); }

  // The job of uid, done, and its place in the run; null when the run does
  // not hold uid.
  std::pair<Job*, std::size_t> Take(uint64_t uid) {
    auto it = std::lower_bound(jobs_.begin(), jobs_.end(), uid, [](const Job& j, uint64_t u) { return j.uid < u; });
    if (it == jobs_.end() || it->uid != uid) return {nullptr, 0};
    const std::size_t i = std::size_t(it - jobs_.begin());
    while (!done_[i].load(std::memory_order_acquire)) {
      if (auto j = Claim()) {
        Run(*j);
        continue;
      }
      done_[i].wait(0, std::memory_order_acquire);
    }
    return {&jobs_[i], i};
  }

 private:
  std::optional<std::size_t> Claim() {
    if (stop_.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t i = next_.fetch_add(1);
    if (i >= jobs_.size()) return std::nullopt;
    return i;
  }

  void Run(std::size_t i) {
    work_(jobs_[i]);
    done_[i].store(1, std::memory_order_release);
    done_[i].notify_all();
  }

  const int dfd_;
  std::vector<Job> jobs_;
  Work work_;
  std::unique_ptr<std::atomic<uint8_t>[]> done_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> pool_;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
