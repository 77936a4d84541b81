// Child processes of test fixtures (database and DNS servers).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvo::testing::proc {

// Starts argv (looked up on PATH) with standard input from stdinFd (or
// /dev/null) and its output appended to log; setsid puts it in a session of
// its own. Gives the pid, or -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, int stdinFd = -1, bool setsid = false);

// The last max bytes of a log file (for failure messages).
std::string Tail(const std::string& path, size_t max = 2000);

// Waits for pid; its exit status, or -1 when it did not exit normally.
int Wait(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released);
// -1 when none could be had.
int FreeLoopbackPort();

}  // namespace orvo::testing::proc
