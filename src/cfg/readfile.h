// Reading a whole file with the system's error text on failure.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::cfg::detail {

// Appends chunks of up to 8192 bytes until read gives 0, so an empty file yields an empty string;
// a read interrupted by a signal is tried again.
inline Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return commerr::Fail(commerr::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return commerr::Fail(commerr::Errorf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

}  // namespace orvo::cfg::detail
