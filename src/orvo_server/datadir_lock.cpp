#include "orvo_server/datadir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace orvo::server {

namespace {

// The first line of the lock file: the holder's process id, or "".
std::string holderOf(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string s(buf, size_t(n));
  return s.substr(0, s.find('\n'));
}

}  // namespace

Status LockDataDir(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir.empty() ? "." : dir) / kLockFileName).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return commerr::Fail(commerr::Errorf("The lock file {} cannot be opened: {}", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    std::string holder = e == EWOULDBLOCK ? holderOf(fd) : "";
    ::close(fd);
    if (e != EWOULDBLOCK)
      return commerr::Fail(commerr::Errorf("The lock file {} cannot be locked: {}", path, std::strerror(e)));
    return commerr::Fail(commerr::Errorf("Data directory {} is in use by another orvo_server{}, which holds {}: this "
                                         "one does not start",
                                         dir.empty() ? "." : dir, holder.empty() ? "" : " (process " + holder + ")",
                                         path));
  }
  // The descriptor stays open, and the lock held, until the process ends.
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Without the id the lock holds all the same; only a refused start's line lacks it.
  const bool written = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
  (void)written;
  return Ok();
}

}  // namespace orvo::server
