/*
 * Turns SIGINT and SIGTERM into a flag, never reset, that threads poll or wait on.
 */
#include "orvo_server/stop_signal.h"

#include <signal.h>
#include <string.h>

#include <fmt/format.h>

#include "qaxlibs/journal/sink.h"

namespace orvo::server {

void StopSignal::Raise(int signo) {
  {
    std::lock_guard lk(mu_);
    if (raised_) {
      journal::Write(journal::kWarning,
                     fmt::format("[System] {}", fmt::format("signal {} during shutdown ignored", strsignal(signo))));
      return;
    }
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Raised() {
  std::lock_guard lk(mu_);
  return raised_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The predicate makes a stop raised before the call return true at once; false means d ran out.
  return cv_.wait_for(lk, d, [&] { return raised_; });
}

static sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockStopSignals() {
  sigset_t set = StopSet();
  // Left unblocked in some thread, either signal could end the process by its default action
  // before sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread(StopSignal& stop) {
  // Detached and endless, so `stop` must outlive the thread.
  std::thread([&stop] {
    sigset_t set = StopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      stop.Raise(sig);
    }
  }).detach();
}

}  // namespace orvo::server
