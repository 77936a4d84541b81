// The lock that keeps a data directory to one server process: an exclusive
// flock on the file "orvo.lock" in it, held for the life of the process.
#pragma once

#include <string>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::server {

inline constexpr const char* kLockFileName = "orvo.lock";

// Takes the lock of dir (empty: the current directory) and keeps it until
// the process ends; the lock file then holds this process's id. Fails with a
// text that names the lock file and, when the lock is held, the id written
// by its holder. The lock is not passed on to child processes.
Status LockDataDir(const std::string& dir);

}  // namespace orvo::server
