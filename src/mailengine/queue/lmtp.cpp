/*
 * Speaks the client side of one LMTP transaction over a blocking TCP socket. Send checks its
 * arguments for line breaks, then drives a Conn through alternating steps of writing a command and
 * awaiting its reply. The first failing step up to the end of data returns at once, and Conn's
 * destructor closes the socket. Conn keeps bytes received beyond the current line for the next
 * read, so replies must be read in the order of the commands.
 */
#include "mailengine/queue/lmtp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qaxlibs/smtp/smtp.h"

namespace orvo::mailengine::queue::lmtp {
namespace {

constexpr int kReplyTimeoutMs = 5 * 60 * 1000;
// Longer than for other replies, because the server does its delivery before it answers the end of
// data.
constexpr int kDataReplyTimeoutMs = 12 * 60 * 1000;

// Owns the socket: fd_ is -1 until Dial succeeds, and Write and Expect may be called only after
// that.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Dial(const std::string& host, int64_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return commerr::Fail(commerr::Errorf("lmtp: resolve {}: {}", host, ::gai_strerror(rc)));
    // Holds the reason for the latest failed address; it is reported only if none of them
    // connects.
    std::string last = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
      // Close-on-exec keeps the connection out of programs the process may start meanwhile.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
        break;
      }
      last = std::strerror(errno);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (fd_ < 0) return commerr::Fail(commerr::Errorf("lmtp: dial {}:{}: {}", host, port, last));
    return Ok();
  }

  Status Write(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
      // SIGPIPE that would end the process. send may take part of the data, so the loop goes on
      // with the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return commerr::Fail(commerr::Errorf("lmtp: write: {}", std::strerror(errno)));
      }
      data.remove_prefix(size_t(n));
    }
    return Ok();
  }

  // One reply, multi-line replies joined; its code must be want. A refusal
  // of the transaction (txn) carries the reply for smtp::AsReplyError.
  Status Expect(int want, int timeoutMs, std::string_view step, bool txn = false) {
    std::string text;
    int code = 0;
    for (;;) {
      auto line = ORVO_TRY(readLine(timeoutMs));
      // With three digits assured, std::stoi below cannot throw.
      if (line.size() < 3 || !std::isdigit(uint8_t(line[0])) || !std::isdigit(uint8_t(line[1])) ||
          !std::isdigit(uint8_t(line[2])))
        return commerr::Fail(commerr::Errorf("lmtp: {}: malformed reply \"{}\"", step, line));
      code = std::stoi(line.substr(0, 3));
      if (!text.empty()) text += " ";
      text += line.size() > 4 ? line.substr(4) : "";
      // A "-" after the code announces another line: "250-A" then "250 B" gives code 250 and text
      // "A B". A bare "250" ends the reply too.
      if (line.size() < 4 || line[3] != '-') break;
    }
    if (code != want) {
      std::string msg = fmt::format("lmtp: {}: {} {}", step, code, text);
      if (txn) return commerr::Fail(commerr::Wrap(smtp::NewReplyError(code, text), msg));
      return commerr::Fail(commerr::New(msg));
    }
    return Ok();
  }

 private:
  // Returns one line without its line end. What follows the newline stays in buf_, since one recv
  // may bring several reply lines.
  Result<std::string> readLine(int timeoutMs) {
    for (;;) {
      size_t p = buf_.find('\n');
      if (p != std::string::npos) {
        std::string line = buf_.substr(0, p);
        buf_.erase(0, p + 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds the memory a peer can take up by never ending its line.
      if (buf_.size() > 65536) return commerr::Fail("lmtp: reply line too long");
      pollfd pfd{fd_, POLLIN, 0};
      // The timeout applies to one wait for bytes and starts anew after a signal or a partial
      // line.
      int rc = ::poll(&pfd, 1, timeoutMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return commerr::Fail(commerr::Errorf("lmtp: poll: {}", std::strerror(errno)));
      if (rc == 0) return commerr::Fail("lmtp: reply timed out");
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return commerr::Fail(commerr::Errorf("lmtp: read: {}", std::strerror(errno)));
      if (n == 0) return commerr::Fail("lmtp: connection closed");
      buf_.append(tmp, size_t(n));
    }
  }

  int fd_ = -1;
  std::string buf_;
};

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string DataBlock(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 50 + 8);
  // Starts true so that a dot at the very beginning is doubled: ".x\n" becomes "..x\r\n.\r\n".
  bool lineStart = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n') {
      // Looks at the output, where the CR of a CR LF pair has already been copied, so the pair
      // does not get a second CR.
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      lineStart = true;
      continue;
    }
    if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') {
      out += '\r';
      continue;
    }
    out += c;
    lineStart = false;
  }
  // An unfinished last line must be ended first, or the closing dot would be read as part of it.
  // An empty message skips this and gives just ".\r\n".
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

Status Send(const std::string& host, int64_t port, const std::string& lhloName, const std::string& from,
            const std::string& rcpt, std::string_view msg) {
  // Checked before connecting: a line break in a name or address would end the command early, and
  // the rest would be read as a command of its own.
  if (HasCRLF(lhloName) || HasCRLF(from) || HasCRLF(rcpt))
    return commerr::Fail("lmtp: a line must not contain CR or LF");
  Conn c;
  ORVO_TRY(c.Dial(host, port));
  ORVO_TRY(c.Expect(220, kReplyTimeoutMs, "greeting"));
  ORVO_TRY(c.Write(fmt::format("LHLO {}\r\n", lhloName)));
  ORVO_TRY(c.Expect(250, kReplyTimeoutMs, "LHLO"));
  ORVO_TRY(c.Write(fmt::format("MAIL FROM:<{}>\r\n", from)));
  ORVO_TRY(c.Expect(250, kReplyTimeoutMs, "MAIL FROM", true));
  ORVO_TRY(c.Write(fmt::format("RCPT TO:<{}>\r\n", rcpt)));
  ORVO_TRY(c.Expect(250, kReplyTimeoutMs, "RCPT TO", true));
  ORVO_TRY(c.Write("DATA\r\n"));
  // 354 is the server's go-ahead; the message may be sent only after it.
  ORVO_TRY(c.Expect(354, kReplyTimeoutMs, "DATA", true));
  ORVO_TRY(c.Write(DataBlock(msg)));
  // One reply per accepted recipient: here exactly one.
  ORVO_TRY(c.Expect(250, kDataReplyTimeoutMs, "end of data", true));
  // The message is delivered; the goodbye cannot undo that.
  if (c.Write("QUIT\r\n")) (void)c.Expect(221, kReplyTimeoutMs, "QUIT");
  return Ok();
}

}  // namespace orvo::mailengine::queue::lmtp
