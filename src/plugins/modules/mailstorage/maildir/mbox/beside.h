// Work beside the caller's thread. HelperThreads tells how many threads a
// command may start beside its own: one fewer than the CPUs this process may
// run on. A Beside runs one piece of work on a thread of its own (inline when
// no thread is to be had); it takes no lock: what the work touches is the
// caller's to guard. Join, and the destructor, wait for the work to end.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Threads a command may start beside its own: one fewer than the CPUs this
// process may run on.
std::size_t HelperThreads();

// Work run on a thread of its own beside the caller's until Join (also at
// destruction); inline at Start when no thread is to be had, and for work
// that needs a CPU (cpuWork) when this process may run on one CPU only.
// What the work throws is caught: Failed() then.
class Beside {
 public:
  explicit Beside(bool cpuWork = true) : cpuWork_(cpuWork) {}
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() { Join(); }

  template <typename Fn>
  void Start(Fn fn) {
    Join();
    auto run = [this, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        failed_ = true;
      }
    };
    if (!cpuWork_ || HelperThreads() > 0) {
      try {
        thread_ = std::thread(std::move(run));
        return;
      } catch (const std::system_error&) {
      }
    }
    run();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join: whether the work threw.
  bool Failed() const { return failed_; }

 private:
  const bool cpuWork_;
  std::thread thread_;
  bool failed_ = false;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
