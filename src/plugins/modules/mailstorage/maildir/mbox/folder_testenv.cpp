/*
 * Stands in for the C library's fdatasync, fsync and renameat2, so that a test can count, hold or
 * fail syncs and act just before a rename. Each replacement consults the shared globals first,
 * then passes the call to the real function found through RTLD_NEXT. Tests set those globals
 * beforehand.
 */
#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string_view>
#include <utility>

std::string renameWatched;
std::function<bool(const char* from, const char* to)> renameHook;
SideDbSyncs sideDbSyncs;
CurSyncs curSyncs;

namespace {

void CountSideDbSync(int fd) {
  SideDbSyncs& w = sideDbSyncs;
  if (!w.watched.load()) return;
  char path[4096];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), path, sizeof(path) - 1);
  if (n <= 0 || std::string_view(path, std::size_t(n)).find("orvo_info.sqlite3") == std::string_view::npos) return;
  // The watching thread must not wait here: it is the one that calls Release, so it would block
  // itself.
  if (std::this_thread::get_id() == w.watcher) {
    ++w.mine;
    return;
  }
  std::unique_lock lk(w.mu);
  w.cv.wait(lk, [&] { return !w.held; });
  // Counted after the wait, so others stays unchanged while held.
  ++w.others;
}

// 0, or -1 with errno set when a watched sync of cur/ is to fail.
int HoldCurSync(int fd) {
  CurSyncs& w = curSyncs;
  if (!w.watched.load()) return 0;
  char path[4096];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), path, sizeof(path) - 1);
  // Matches the directory itself: "/m/cur" counts, "/m/cur/a" does not.
  if (n <= 0 || !std::string_view(path, std::size_t(n)).ends_with("/cur")) return 0;
  // Counted before the wait, so a test can see a sync arrive while it is held.
  ++w.entered;
  std::unique_lock lk(w.mu);
  w.cv.wait(lk, [&] { return !w.held; });
  if (!w.failing) return 0;
  errno = EIO;
  return -1;
}

}  // namespace

extern "C" int fdatasync(int fd) noexcept {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
  CountSideDbSync(fd);
  return real(fd);
}

extern "C" int fsync(int fd) noexcept {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  CountSideDbSync(fd);
  if (HoldCurSync(fd) != 0) return -1;
  return real(fd);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  if (renameHook && std::string_view(from).find(renameWatched) != std::string_view::npos) {
    // Emptied before the call, so a rename made by the hook itself reaches the real function
    // instead of recursing.
    auto hook = std::exchange(renameHook, nullptr);
    if (hook(from, to)) return 0;
  }
  return real(fromDir, from, toDir, to, flags);
}
