/*
 * Runs a dnsmasq process for one test and stops it again. The Add methods only collect
 * configuration lines; Start writes them to a file, launches dnsmasq through StartOn and returns
 * once Answers gets a reply over UDP. The chosen port stays in port_ across Stop, so a later Start
 * reuses it, while Stop clears the process ids and the pipe so that it can be called again. A
 * shell watchdog runs beside the server, and the order in which the two are ended matters.
 */
#include "testing/dnstest/dnstest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/proc/proc.h"

namespace orvo::testing::dnstest {

namespace {

// An empty result means neither path is executable; StartOn turns that into its error.
std::string Binary() {
  for (const char* p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// A bound UDP socket on 127.0.0.1 (port 0: any free one) and its port.
int BindUdp(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port during bind, so getsockname has to come after it and
  // overwrites a with the real number.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}


// Whether a DNS server answers on 127.0.0.1:port (any reply to a query for
// the root's NS records counts).
bool Answers(int port) {
  // The probe has its own socket on a free port, so the reply comes back here.
  int fd = BindUdp(0, nullptr);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  const unsigned char query[] = {0x4f, 0x52, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  bool ok = false;
  if (::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(sizeof query)) {
    pollfd p{fd, POLLIN, 0};
    unsigned char buf[512];
    // A reply counts if it has at least the 12 bytes of a DNS header and repeats the first two
    // bytes sent. The wait of up to 100 ms also paces the loop in StartOn, which has no sleep.
    ok = ::poll(&p, 1, 100) == 1 && ::recv(fd, buf, sizeof buf, 0) >= 12 && buf[0] == 0x4f && buf[1] == 0x52;
  }
  ::close(fd);
  return ok;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // For example a"b becomes "a\"b" with its outer quotes, so the quote does not end the string
    // early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// A failed bind leaves port_ at 0, which Start checks. While the socket is open, datagrams to it
// are accepted by the kernel rather than refused, so the sender has to time out.
SilentPort::SilentPort() { fd_ = BindUdp(0, &port_); }

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentPort::Address() const { return fmt::format("127.0.0.1:{}", port_); }

// A failure is not reported here: dir_ stays empty and StartOn returns the error.
Server::Server() {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "orvo-dnstest-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) dir_ = tmpl;
}

Server::~Server() {
  // The server logs into dir_, so it has to be gone before the directory is removed.
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Server& Server::AddA(const std::string& name, const std::string& ipv4) {
  lines_.push_back(fmt::format("host-record={},{}", name, ipv4));
  return *this;
}

Server& Server::AddAAAA(const std::string& name, const std::string& ipv6) {
  lines_.push_back(fmt::format("host-record={},{}", name, ipv6));
  return *this;
}

Server& Server::AddTXT(const std::string& name, const std::string& text) {
  std::string line = "txt-record=" + name;
  // 600 bytes give pieces of 255, 255 and 90. The i == 0 test lets an empty text through once, so
  // the record still has one empty string.
  for (size_t i = 0; i < text.size() || i == 0; i += 255) line += "," + Quote(text.substr(i, 255));
  lines_.push_back(line);
  return *this;
}

Server& Server::AddMX(const std::string& name, const std::string& host, int preference) {
  lines_.push_back(fmt::format("mx-host={},{},{}", name, host, preference));
  return *this;
}

Server& Server::AddUnansweredZone(const std::string& zone) {
  zones_.push_back(zone);
  return *this;
}

// The port and the silent socket are kept. A running server goes on answering from its old
// configuration until the next Start.
void Server::ClearRecords() {
  lines_.clear();
  zones_.clear();
}

std::string Server::Address() const { return fmt::format("127.0.0.1:{}", port_); }

// Reads port_ and, when there are zones, silent_, so both must be set before the call.
Status Server::WriteConfig(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  out << "port=" << port_ << "\n"
      << "listen-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\npid-file=\n"
      << "log-queries\nlog-facility=" << dir_ << "/queries.log\n"
      // Names without a record get NXDOMAIN instead of a refusal.
      << "local=/#/\n";
  // As root, dnsmasq switches to another user by default, but the directory made by mkdtemp is
  // open to its owner only.
  if (::geteuid() == 0) out << "user=root\n";
  for (const auto& z : zones_) out << fmt::format("server=/{}/127.0.0.1#{}\n", z, silent_->Port());
  for (const auto& l : lines_) out << l << "\n";
  // Closing flushes the buffer, so the check below also sees a late write error.
  out.close();
  if (!out) return commerr::Fail("cannot write " + path);
  return Ok();
}

Status Server::Start() {
  Stop();
  if (!zones_.empty() && !silent_) silent_ = std::make_unique<SilentPort>();
  if (silent_ && silent_->Port() == 0) return commerr::Fail("cannot bind a silent loopback port");
  // A known port gets one try and no substitute, because clients may already hold the address.
  if (port_ != 0) return StartOn(port_);
  Error last;
  // The port is free again between close and dnsmasq's own bind, so another process can take it; a
  // new port is tried up to five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = 0;
    int fd = BindUdp(0, &port);
    if (fd < 0) return commerr::Fail("cannot bind a loopback port");
    ::close(fd);
    auto st = StartOn(port);
    if (st) return Ok();
    // StartOn has set port_; left in place, it would tie the next Start to a port that failed.
    port_ = 0;
    last = st.error();
  }
  return commerr::Fail(last);
}

Status Server::StartOn(int port) {
  if (dir_.empty()) return commerr::Fail("cannot make a temporary directory");
  std::string bin = Binary();
  if (bin.empty()) return commerr::Fail("dnsmasq is not installed (Debian package dnsmasq-base)");
  // Has to be set before WriteConfig, which puts it in the file.
  port_ = port;
  std::string conf = dir_ + "/dnsmasq.conf";
  std::string log = dir_ + "/dnsmasq.log";
  ORVO_TRY(WriteConfig(conf));
  (void)!::truncate(log.c_str(), 0);
  // In the foreground dnsmasq does not fork away, so pid remains the server that is polled and
  // signalled below.
  pid_t pid = proc::Spawn({bin, "--keep-in-foreground", "--conf-file=" + conf}, log, -1, false);
  if (pid < 0) {
    port_ = 0;
    return commerr::Fail("cannot run " + bin);
  }
  // The watchdog ends the server when this process ends, however it ends:
  // it waits for the end of a pipe that only this process holds open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    watchdog_ = proc::Spawn({"/bin/sh", "-c", fmt::format("read x; kill {} 2>/dev/null", pid)}, "/dev/null", fds[0], true);
    ::close(fds[0]);
    if (watchdog_ > 0) watchdog_fd_ = fds[1];
    else ::close(fds[1]);
  }
  // Set before the wait, since both failure exits below rely on Stop to end and reap the process.
  pid_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid
    // then tells the two apart.
    siginfo_t info{};
    // WNOWAIT: an exited server stays unreaped until Stop, so the watchdog
    // cannot hit a reused pid.
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      Stop();
      return commerr::Fail(fmt::format("dnsmasq exited on port {}: {}", port, proc::Tail(log)));
    }
    if (Answers(port)) return Ok();
  }
  Stop();
  return commerr::Fail(fmt::format("dnsmasq does not answer on port {}: {}", port, proc::Tail(log)));
}

// Closing the pipe ends the watchdog's read, and the watchdog then signals the server itself. It
// is waited for before the server is reaped, so its kill cannot reach a reused pid. Without a
// watchdog, the SIGTERM here does the work.
void Server::Stop() {
  if (watchdog_fd_ >= 0) {
    ::close(watchdog_fd_);
    watchdog_fd_ = -1;
  }
  if (watchdog_ > 0) {
    proc::Wait(watchdog_);
    watchdog_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);  // still ours until reaped, so the pid names it
    proc::Wait(pid_);
    pid_ = -1;
  }
}

}  // namespace orvo::testing::dnstest
