// Counts the message files the process opens: open, openat, openat2 (through
// syscall) and fopen are interposed for the whole binary, and every call whose
// file lies directly in a cur/, new/ or tmp/ directory and that succeeds is
// counted.
// This file includes no libc header that declares these functions (fortified
// inline versions would clash with the definitions).
#include <dlfcn.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "opencount.h"

namespace {

std::atomic<long> g_opens{0};

// A file directly inside a cur/, new/ or tmp/ directory.
bool IsMessagePath(const char* p) {
  if (!p) return false;
  const char* slash = std::strrchr(p, '/');
  if (!slash || slash[1] == '\0') return false;
  size_t dirLen = size_t(slash - p);
  if (dirLen < 3) return false;
  const char* d = slash - 3;
  if (dirLen > 3 && d[-1] != '/') return false;
  return std::strncmp(d, "cur", 3) == 0 || std::strncmp(d, "new", 3) == 0 || std::strncmp(d, "tmp", 3) == 0;
}

// Counts successful opens only: a refused openat2 retried with openat is one open.
template <class R>
R Note(const char* p, R result) {
  if (result >= R(0) && IsMessagePath(p)) g_opens.fetch_add(1, std::memory_order_relaxed);
  return result;
}

FILE* Note(const char* p, FILE* f) {
  if (f && IsMessagePath(p)) g_opens.fetch_add(1, std::memory_order_relaxed);
  return f;
}

template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace orvo::bench {
long MessageFileOpens() { return g_opens.load(std::memory_order_relaxed); }
}  // namespace orvo::bench

extern "C" {

int open(const char* path, int flags, ...) {
  static auto real = Real<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);  // ignored by the kernel without O_CREAT/O_TMPFILE
  va_end(ap);
  return Note(path, real(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  static auto real = Real<int (*)(const char*, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  return Note(path, real(path, flags, mode));
}

int openat(int dfd, const char* path, int flags, ...) {
  static auto real = Real<int (*)(int, const char*, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  return Note(path, real(dfd, path, flags, mode));
}

int openat64(int dfd, const char* path, int flags, ...) {
  static auto real = Real<int (*)(int, const char*, int, ...)>("openat64");
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  return Note(path, real(dfd, path, flags, mode));
}

FILE* fopen(const char* path, const char* mode) {
  static auto real = Real<FILE* (*)(const char*, const char*)>("fopen");
  return Note(path, real(path, mode));
}

FILE* fopen64(const char* path, const char* mode) {
  static auto real = Real<FILE* (*)(const char*, const char*)>("fopen64");
  return Note(path, real(path, mode));
}

// Every system call made through syscall() passes here; only openat2 is counted.
long syscall(long number, ...) noexcept {
  static auto real = Real<long (*)(long, ...)>("syscall");
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  return number == SYS_openat2 ? Note(reinterpret_cast<const char*>(a[1]), r) : r;
}

}  // extern "C"
