// Group commit: writers of one store queue their item, and the one that finds
// no leader runs everything queued as one group, then hands over.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace orvo::util {

// T has a `bool done` that Run sets once the group that held the item ended,
// and a `bool abandoned` that it sets too when the group's run threw (the
// leading caller gets the exception; the others find their item abandoned,
// its outcome unknown). Run returns once item is done; the caller whose
// thread led runs the group with its own runGroup, so the group's work is
// done with that caller's resources (connection, context). Items queued
// while a group runs form the next group.
template <class T>
class Grouper {
 public:
  template <class Fn>
  void Run(T& item, Fn&& runGroup) {
    T* one[] = {&item};
    RunAll(std::span<T* const>(one), std::forward<Fn>(runGroup));
  }

  // Run for several items of one caller, queued together: they land in one
  // group. Returns once every one of them is done.
  template <class Fn>
  void RunAll(std::span<T* const> items, Fn&& runGroup) {
    std::unique_lock lk(mu_);
    pending_.insert(pending_.end(), items.begin(), items.end());
    auto allDone = [&] { return std::all_of(items.begin(), items.end(), [](const T* i) { return i->done; }); };
    while (!allDone()) {
      if (leading_) {
        cv_.wait(lk);
        continue;
      }
      leading_ = true;
      std::vector<T*> group;
      group.swap(pending_);
      lk.unlock();
      try {
        runGroup(group);
      } catch (...) {
        lk.lock();
        for (T* g : group) g->abandoned = g->done = true;
        leading_ = false;
        cv_.notify_all();
        throw;
      }
      lk.lock();
      for (T* g : group) g->done = true;
      leading_ = false;
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T*> pending_;
  bool leading_ = false;
};

}  // namespace orvo::util
