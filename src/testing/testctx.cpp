#include "testing/testctx.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace orvo::testing {

Context CtxWithValues(std::shared_ptr<orvotypes::CtxValuesStruct>* out, bool debug) {
  auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
  cv->Debug = debug;
  cv->NodeID = "0123456789abcdef0123456789abcdef";
  cv->Restart = std::make_shared<orvotypes::RestartSignal>();
  if (out) *out = cv;
  return ctx_funcs::SetCtxValues(Context::Background(), cv);
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(a.sin_port);
}

int DialLoopback(int port, const std::string& from) {
  // A server of the test may still be starting on a loaded machine (a TLS
  // listener loads its certificate first).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!from.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if (err != ECONNREFUSED) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

NoNewThreads::NoNewThreads() {
  pthread_attr_t a;
  if (pthread_getattr_default_np(&a) != 0) throw std::runtime_error("pthread_getattr_default_np failed");
  pthread_attr_getstacksize(&a, &saved_);
  pthread_attr_setstacksize(&a, size_t(1) << 46);
  const int r = pthread_setattr_default_np(&a);
  pthread_attr_destroy(&a);
  if (r != 0) throw std::runtime_error("pthread_setattr_default_np failed");
}

NoNewThreads::~NoNewThreads() {
  pthread_attr_t a;
  if (pthread_getattr_default_np(&a) != 0) return;
  pthread_attr_setstacksize(&a, saved_);
  pthread_setattr_default_np(&a);
  pthread_attr_destroy(&a);
}

FdLimit::FdLimit(int spare) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) throw std::runtime_error("getrlimit failed");
  saved_ = rl.rlim_cur;
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  rl.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) throw std::runtime_error("setrlimit failed");
  // Free numbers below the limit are taken too, then spare of them given back.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  for (int i = 0; i < spare && !fillers_.empty(); ++i) {
    ::close(fillers_.back());
    fillers_.pop_back();
  }
}

FdLimit::~FdLimit() {
  for (int fd : fillers_) ::close(fd);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = static_cast<rlim_t>(saved_);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

std::string DecodeBase64(std::string_view in) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else continue;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvo::testing
