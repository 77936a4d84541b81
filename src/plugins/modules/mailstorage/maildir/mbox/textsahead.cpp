/*
 * Reads a whole message file, opened relative to a directory descriptor, into a string; a failed
 * system call becomes an error that names the step and the path.
 */
#include "plugins/modules/mailstorage/maildir/mbox/textsahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/msg/filerw.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

Result<std::string> ReadCurFile(int dfd, const char* name, const std::string& path, int64_t sizeHint) {
  auto fail = [&](std::string_view op, int e) -> std::unexpected<Error> {
    std::string text = fmt::format("{} {}: {}", op, path, std::strerror(e));
    if (e == ENOENT && op == "open") return commerr::Fail(commerr::Wrap(msg::ErrFileGone(), std::move(text)));
    return commerr::Fail(std::move(text));
  };
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from stalling the
  // thread.
  int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail("open", errno);
  // The expected size comes from the folder's row: bounded, the reads grow past it.
  constexpr int64_t kFirstReadMax = 16 << 20;
  // The extra byte lets a correct size finish in one read: for 100, the read returns 100 of 101
  // and the loop stops.
  std::string out(std::size_t(std::clamp<int64_t>(sizeHint, 0, kFirstReadMax)) + 1, '\0');
  std::size_t total = 0;
  for (;;) {
    ssize_t r = ::read(fd, out.data() + total, out.size() - total);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail("read", e);
    }
    total += std::size_t(r);
    // A regular file's read comes short only at its end.
    if (r == 0 || total < out.size()) break;
    out.resize(out.size() * 2);
  }
  if (::close(fd) != 0 && errno != EINTR) return fail("close", errno);
  out.resize(total);
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
