/*
 * Speaks the client side of the milter protocol over TCP: it passes a mail session to a filter
 * step by step and collects the answers. Dial connects and negotiates before it hands out a
 * Session. The step methods encode their arguments and go through Step, which uses the negotiated
 * flags to decide whether to send and whether to wait for a reply. End is separate, since it can
 * receive many replies. The class does not track the stage of the message, so calling the steps in
 * protocol order is up to the caller.
 */
#include "milter/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace orvo::milter {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCmdOptNeg = 'O';
constexpr char kCmdConnect = 'C';
constexpr char kCmdHelo = 'H';
constexpr char kCmdMail = 'M';
constexpr char kCmdRcpt = 'R';
constexpr char kCmdHeader = 'L';
constexpr char kCmdEoh = 'N';
constexpr char kCmdBody = 'B';
constexpr char kCmdEob = 'E';
constexpr char kCmdQuit = 'Q';
constexpr char kReplyProgress = 'p';
// The filter's progress notes at the end of a message are read and dropped, up to this many.
constexpr int kMaxProgress = 100000;

// Numbers travel in network byte order: 13 is sent as 00 00 00 0d.
void PutU32(std::string& b, uint32_t v) {
  uint32_t n = htonl(v);
  b.append(reinterpret_cast<const char*>(&n), 4);
}
// The caller must supply at least four bytes. memcpy is used because the bytes may not be aligned
// for a uint32_t.
uint32_t GetU32(std::string_view b) {
  uint32_t n;
  std::memcpy(&n, b.data(), 4);
  return ntohl(n);
}
void PutStr(std::string& b, std::string_view s) {
  b.append(s);
  b.push_back('\0');
}

// "[::1]:8891" gives host "::1" and port "8891". ":8891" is accepted with an empty host, while an
// empty port is refused.
Status SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  if (hp.empty()) return commerr::Fail("milter address: missing port in address");
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return commerr::Fail(fmt::format("milter address {}: missing port in address", hp));
    *host = hp.substr(1, close - 1);
    *port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) return commerr::Fail(fmt::format("milter address {}: missing port in address", hp));
    // A first colon that is not also the last means an unbracketed IPv6 address, as in "::1:8891",
    // where the port cannot be told apart.
    if (hp.find(':') != colon) return commerr::Fail(fmt::format("milter address {}: too many colons in address", hp));
    *host = hp.substr(0, colon);
    *port = hp.substr(colon + 1);
  }
  if (port->empty()) return commerr::Fail(fmt::format("milter address {}: missing port in address", hp));
  return Ok();
}

// Milliseconds left until deadline for poll (-1: no deadline).
int PollWait(bool bounded, Clock::time_point deadline) {
  if (!bounded) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already passed gives 0, so poll checks once without blocking. The upper bound keeps
  // the value within an int.
  return left < 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// One non-blocking connect to addr, finished within the deadline.
Result<int> ConnectOne(const addrinfo* ai, bool bounded, Clock::time_point deadline) {
  // On success the caller owns the descriptor; failure paths close it here. It stays non-blocking
  // afterwards, which Send and Receive rely on to wait in WaitFd.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return commerr::Fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return commerr::Fail(fmt::format("connect: {}", std::strerror(e)));
  }
  pollfd p{fd, POLLOUT, 0};
  int n;
  // The remaining time is computed again after each interruption, so signals cannot stretch the
  // deadline.
  do n = ::poll(&p, 1, PollWait(bounded, deadline));
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    ::close(fd);
    return commerr::Fail("connect: i/o timeout");
  }
  // The socket also becomes writable when the connect has failed, so the real outcome must be read
  // from SO_ERROR.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 || soerr != 0) {
    int e = n < 0 ? errno : (soerr ? soerr : errno);
    ::close(fd);
    return commerr::Fail(fmt::format("connect: {}", std::strerror(e)));
  }
  return fd;
}

}  // namespace

// Shared by the session and its cancellation callback, so the callback never needs the Session
// object itself. An fd of -1 tells it that there is nothing left to shut down.
struct Session::FdBox {
  std::mutex mu;
  int fd = -1;
};

Session::Session(const Context& ctx, int fd, const Options& opt)
    : ctx_(ctx), fd_(fd), opt_(opt), box_(std::make_shared<FdBox>()) {
  box_->fd = fd;
  // Cancellation of the run wakes a blocked read or write.
  onDone_ = ctx_.OnDone([box = box_] {
    // The lock is held across shutdown so that Close cannot release the descriptor in between and
    // let its number be reused for another file. Shutdown leaves the descriptor open; closing it
    // remains the job of Close.
    std::lock_guard lk(box->mu);
    if (box->fd >= 0) ::shutdown(box->fd, SHUT_RDWR);
  });
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The local address is a best effort: if it cannot be read, the session still works.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      localPort_ = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      localPort_ = ntohs(sin6->sin6_port);
    }
    localIP_ = buf;
  }
}

Session::~Session() { Close(); }

Result<std::unique_ptr<Session>> Session::Dial(const Context& ctx, const std::string& hostPort, const Options& opt) {
  if (Error e = ctx.Err()) return commerr::Fail(e);
  std::string host, port;
  if (auto s = SplitHostPort(hostPort, &host, &port); !s) return commerr::Fail(s.error());
  bool bounded = opt.timeoutSec > 0;
  // One deadline covers all addresses tried, and it starts before the name look-up, so that time
  // counts too. After connecting, timeoutSec applies to each single wait instead.
  auto deadline = Clock::now() + std::chrono::seconds(bounded ? opt.timeoutSec : 0);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // With an empty host getaddrinfo gets a null name, which stands for the loopback address since
  // the passive flag is not set.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return commerr::Fail(fmt::format("dial tcp {}: {}", hostPort, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> own(res, ::freeaddrinfo);
  Error last;
  int fd = -1;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto r = ConnectOne(ai, bounded, deadline);
    if (r) {
      fd = *r;
      break;
    }
    last = r.error();
    // Once the time is used up, the remaining addresses are not tried.
    if (bounded && Clock::now() >= deadline) break;
  }
  if (fd < 0)
    return commerr::Fail(commerr::Wrap(last, fmt::format("dial tcp {}: {}", hostPort,
                                                         last ? commerr::UnTrace(last).Text() : "no address")));
  // The session owns the descriptor from here on, so a failed negotiation closes it through the
  // destructor.
  std::unique_ptr<Session> s(new Session(ctx, fd, opt));
  if (auto n = s->Negotiate(); !n) return commerr::Fail(n.error());
  return s;
}

// A second call does nothing, so an explicit Close followed by the destructor is fine. The quit
// command is a courtesy whose failure is ignored. The box is cleared before the descriptor is
// closed, so a callback that runs late finds -1.
void Session::Close() {
  if (fd_ < 0) return;
  (void)Send(kCmdQuit, {});
  {
    std::lock_guard lk(box_->mu);
    box_->fd = -1;
  }
  ctx_.RemoveOnDone(onDone_);
  ::close(fd_);
  fd_ = -1;
}

Status Session::WaitFd(short events) {
  pollfd p{fd_, events, 0};
  // The limit applies to one wait, not to a whole packet. The cap of 1 << 20 seconds gives
  // 1048576000 milliseconds, which still fits an int.
  int wait = opt_.timeoutSec > 0 ? int(std::min<int64_t>(opt_.timeoutSec, 1 << 20) * 1000) : -1;
  int n;
  do n = ::poll(&p, 1, wait);
  while (n < 0 && errno == EINTR);
  // Cancellation shuts the socket down, which also ends the poll, so it is checked first and
  // reported as the context's error.
  if (Error e = ctx_.Err()) return commerr::Fail(e);
  if (n == 0) return commerr::Fail(events == POLLIN ? "milter read: i/o timeout" : "milter write: i/o timeout");
  if (n < 0) return commerr::Fail(fmt::format("milter poll: {}", std::strerror(errno)));
  return Ok();
}

Status Session::Send(char cmd, std::string_view data) {
  if (fd_ < 0) return commerr::Fail("milter connection is closed");
  std::string pkt;
  pkt.reserve(5 + data.size());
  // The length counts the command byte but not itself. Helo with "mx" has three data bytes, so the
  // length is 4 and eight bytes go out.
  PutU32(pkt, uint32_t(data.size() + 1));
  pkt.push_back(cmd);
  pkt.append(data);
  size_t off = 0;
  while (off < pkt.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the process. A send may take only part of the packet, hence the offset.
    ssize_t n = ::send(fd_, pkt.data() + off, pkt.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ORVO_TRY(WaitFd(POLLOUT));
      continue;
    }
    int e = errno;
    if (Error ce = ctx_.Err()) return commerr::Fail(ce);
    return commerr::Fail(fmt::format("milter write: {}", std::strerror(e)));
  }
  return Ok();
}

Result<Reply> Session::Receive() {
  // Loops until exactly len bytes have arrived, since recv may return fewer.
  auto readFull = [&](char* buf, size_t len) -> Status {
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::recv(fd_, buf + off, len - off, 0);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      // After cancellation recv returns 0, which would otherwise be reported as the filter closing
      // the connection.
      if (Error e = ctx_.Err()) return commerr::Fail(e);
      if (n == 0) return commerr::Fail("milter read: connection closed by the filter");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ORVO_TRY(WaitFd(POLLIN));
        continue;
      }
      return commerr::Fail(fmt::format("milter read: {}", std::strerror(errno)));
    }
    return Ok();
  };
  if (fd_ < 0) return commerr::Fail("milter connection is closed");
  char hdr[4];
  ORVO_TRY(readFull(hdr, 4));
  uint32_t len = GetU32(std::string_view(hdr, 4));
  // The length includes the reply code, so zero would leave no code to read in body[0].
  if (len == 0) return commerr::Fail("milter read: empty packet");
  // The length comes from the filter, so it is checked before that much memory is allocated.
  if (len > kMaxPacket) return commerr::Fail(fmt::format("milter read: packet of {} bytes is too large", len));
  std::string body(len, '\0');
  ORVO_TRY(readFull(body.data(), len));
  return Reply{body[0], body.substr(1)};
}

// Offers the version, actions and protocol flags from the options, and stores the filter's answer.
// Step depends on the stored flags, so this must come before any other exchange.
Status Session::Negotiate() {
  std::string d;
  PutU32(d, kProtocolVersion);
  PutU32(d, opt_.actions);
  PutU32(d, opt_.protocol);
  ORVO_TRY(Send(kCmdOptNeg, d));
  Reply r = ORVO_TRY(Receive());
  if (r.code != kCmdOptNeg)
    return commerr::Fail(fmt::format("milter negotiation: unexpected reply '{}'", std::string(1, r.code)));
  // Three four-byte numbers are needed; a longer reply is accepted.
  if (r.data.size() < 12) return commerr::Fail("milter negotiation: short reply");
  fVersion_ = GetU32(r.data);
  fActions_ = GetU32(std::string_view(r.data).substr(4));
  fProtocol_ = GetU32(std::string_view(r.data).substr(8));
  if (fVersion_ < 2 || fVersion_ > kProtocolVersion)
    return commerr::Fail(fmt::format("milter negotiation: unsupported protocol version {}", fVersion_));
  // Macro lists the filter may append are not used: no macros are sent.
  return Ok();
}

// A step the filter opted out of is not sent at all. If it only opted out of replying, the command
// goes out but nothing is read, since waiting would block until the timeout. Both cases give a
// default Reply.
Result<Reply> Session::Step(char cmd, std::string_view data, uint32_t noStep, uint32_t noReply) {
  if (fProtocol_ & noStep) return Reply{};
  ORVO_TRY(Send(cmd, data));
  if (fProtocol_ & noReply) return Reply{};
  Result<Reply> r = Receive();
  if (!r) return commerr::Fail(r.error());
  return r;
}

Result<Reply> Session::Connect(std::string_view host, char family, uint16_t port, std::string_view addr) {
  std::string d;
  PutStr(d, host);
  d.push_back(family);
  // An unknown family carries neither port nor address.
  if (family != 'U') {
    // The port is two raw bytes in network order between family and address: 25 is sent as 00 19.
    uint16_t p = htons(port);
    d.append(reinterpret_cast<const char*>(&p), 2);
    PutStr(d, addr);
  }
  return Step(kCmdConnect, d, kNoConnect, kNoReplyConnect);
}

Result<Reply> Session::Helo(std::string_view name) {
  std::string d;
  PutStr(d, name);
  return Step(kCmdHelo, d, kNoHelo, kNoReplyHelo);
}

Result<Reply> Session::Mail(const std::vector<std::string>& args) {
  std::string d;
  // Every argument ends in its own zero byte, which is how the filter tells them apart.
  for (const auto& a : args) PutStr(d, a);
  return Step(kCmdMail, d, kNoMail, kNoReplyMail);
}

Result<Reply> Session::Rcpt(const std::vector<std::string>& args) {
  std::string d;
  for (const auto& a : args) PutStr(d, a);
  return Step(kCmdRcpt, d, kNoRcpt, kNoReplyRcpt);
}

Result<Reply> Session::Header(std::string_view name, std::string_view value) {
  std::string d;
  PutStr(d, name);
  PutStr(d, value);
  return Step(kCmdHeader, d, kNoHeaders, kNoReplyHeader);
}

Result<Reply> Session::HeaderEnd() { return Step(kCmdEoh, {}, kNoEoh, kNoReplyEoh); }

Result<Reply> Session::BodyChunk(std::string_view chunk) {
  // An oversized piece is refused before anything is sent, so the caller must split the body.
  if (chunk.size() > kMaxBodyChunk) return commerr::Fail("milter body piece too large");
  return Step(kCmdBody, chunk, kNoBody, kNoReplyBody);
}

Result<EndResult> Session::End() {
  // This bypasses Step because the end of the message is sent and answered whatever flags were
  // negotiated.
  ORVO_TRY(Send(kCmdEob, {}));
  EndResult out;
  size_t held = 0;
  int progress = 0;
  for (;;) {
    Reply r = ORVO_TRY(Receive());
    switch (r.code) {
      case kReplyProgress:
        // The count is raised before the test, so 100000 notes pass and the next one fails. Each
        // note also starts a new wait, so a slow filter can keep the session alive past
        // timeoutSec.
        if (++progress > kMaxProgress) return commerr::Fail("milter read: too many progress replies");
        continue;
      // Modification actions; anything else ends the exchange as the final reply.
      case '+': case '-': case '2': case 'b': case 'h': case 'i': case 'm': case 'e': case 'q':
        // Both limits are tested before the reply is stored, so the list never grows beyond
        // kMaxModifications. Only data bytes count towards the size, not the code.
        held += r.data.size();
        if (held > kMaxModificationBytes || out.modifications.size() >= kMaxModifications)
          return commerr::Fail("milter read: modifications exceed the limit");
        out.modifications.push_back(std::move(r));
        continue;
      default:
        out.final = std::move(r);
        return out;
    }
  }
}

}  // namespace orvo::milter
