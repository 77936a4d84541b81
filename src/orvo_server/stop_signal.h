// Stop requests of the process: SIGINT and SIGTERM are blocked in every thread
// and taken by one waiting thread, which raises the stop for the run loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvo::server {

class StopSignal {
 public:
  // Raises the stop; a stop raised again is logged and ignored.
  void Raise(int signo);
  bool Raised();
  bool WaitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread; call before any thread
// starts so every thread inherits the mask.
void BlockStopSignals();

// Starts the thread that waits for SIGINT/SIGTERM and raises `stop`.
void StartSignalThread(StopSignal& stop);

}  // namespace orvo::server
