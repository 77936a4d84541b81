// Test helpers: contexts that carry a run-time record, CI detection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::testing {

// A context with a fresh CtxValuesStruct (debug on) under "ctx_values".
Context CtxWithValues(std::shared_ptr<orvotypes::CtxValuesStruct>* out = nullptr, bool debug = true);

// True when CI=true: tests that need an unavailable server fail instead of skipping.
bool InCI();

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read, closed).
int FreeTcpPort();

// A blocking TCP connection from the loopback address from (e.g.
// "127.0.0.2"; empty: the system's choice) to 127.0.0.1:port, retried for up
// to 15 s while nothing listens; -1 when it cannot connect.
int DialLoopback(int port, const std::string& from = "");

// While alive, no new thread of this process can start: std::thread throws
// std::system_error (EAGAIN), as when the system is out of threads. The
// default thread stack is made larger than any mapping can be.
class NoNewThreads {
 public:
  NoNewThreads();
  ~NoNewThreads();
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  size_t saved_ = 0;
};

// While alive, the process can open only spare more descriptors: the soft
// RLIMIT_NOFILE is lowered and the free numbers below it are held.
class FdLimit {
 public:
  explicit FdLimit(int spare);
  ~FdLimit();
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  unsigned long saved_ = 0;
  std::vector<int> fillers_;
};

// Standard base64 decoded; characters outside the alphabet are skipped.
std::string DecodeBase64(std::string_view in);

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orvo::testing

// Skips the running test because a tool, module or server it needs is
// missing; under CI=true (see InCI) fails it instead, so that a missing
// install step cannot pass as a skipped test. `why` is streamed into the
// message. Returns from the calling function: for test bodies, SetUp and
// void helpers.
#define ORVO_SKIP_OR_FAIL(why)                     \
  do {                                             \
    if (::orvo::testing::InCI()) {                 \
      FAIL() << "under CI=true: " << why;          \
    } else {                                       \
      GTEST_SKIP() << why;                         \
    }                                              \
  } while (0)
