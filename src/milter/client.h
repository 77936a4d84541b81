// The MTA side of the milter protocol (version 6) over TCP: one conversation
// per message, every single connect, read and write bounded by a time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::milter {

// Actions an MTA may allow a filter (negotiation mask bits).
inline constexpr uint32_t kActAddHeader = 0x01;
inline constexpr uint32_t kActChangeBody = 0x02;
inline constexpr uint32_t kActAddRcpt = 0x04;
inline constexpr uint32_t kActDelRcpt = 0x08;
inline constexpr uint32_t kActChangeHeader = 0x10;

// Protocol flags a filter may ask for: steps it does not want, steps it does
// not answer, and its understanding of the skip reply.
inline constexpr uint32_t kNoConnect = 0x01;
inline constexpr uint32_t kNoHelo = 0x02;
inline constexpr uint32_t kNoMail = 0x04;
inline constexpr uint32_t kNoRcpt = 0x08;
inline constexpr uint32_t kNoBody = 0x10;
inline constexpr uint32_t kNoHeaders = 0x20;
inline constexpr uint32_t kNoEoh = 0x40;
inline constexpr uint32_t kNoReplyHeader = 0x80;
inline constexpr uint32_t kNoReplyConnect = 0x1000;
inline constexpr uint32_t kNoReplyHelo = 0x2000;
inline constexpr uint32_t kNoReplyMail = 0x4000;
inline constexpr uint32_t kNoReplyRcpt = 0x8000;
inline constexpr uint32_t kNoReplyEoh = 0x40000;
inline constexpr uint32_t kNoReplyBody = 0x80000;

inline constexpr uint32_t kProtocolVersion = 6;
// The largest body piece sent in one packet.
inline constexpr size_t kMaxBodyChunk = 65535;
// Bounds on what a filter may make us hold: one packet, and everything
// collected at the end of a message.
inline constexpr size_t kMaxPacket = 1 << 20;
inline constexpr size_t kMaxModificationBytes = 64u << 20;
inline constexpr size_t kMaxModifications = 100000;

struct Options {
  int64_t timeoutSec = 300;  // connect, each read, each write; 0: none
  uint32_t actions = kActAddHeader | kActChangeBody | kActAddRcpt | kActDelRcpt | kActChangeHeader;
  uint32_t protocol = 0;
};

// A reply letter with its data (the bytes after the letter).
struct Reply {
  char code = 'c';
  std::string data;
};

// What the filter answered at the end of a message.
struct EndResult {
  std::vector<Reply> modifications;  // in the order received
  Reply final;
};

class Session {
 public:
  // Connects to host:port ("[v6]:port" for IPv6 literals) and negotiates.
  static Result<std::unique_ptr<Session>> Dial(const Context& ctx, const std::string& hostPort, const Options& opt);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The local end of the connection to the filter.
  const std::string& LocalIP() const { return localIP_; }
  uint16_t LocalPort() const { return localPort_; }
  // The filter's answers at negotiation.
  uint32_t FilterVersion() const { return fVersion_; }
  uint32_t FilterActions() const { return fActions_; }
  uint32_t FilterProtocol() const { return fProtocol_; }

  // Each step gives the filter's reply; a step the filter declined or does
  // not answer counts as continue.
  // family: '4', '6', or 'U' (unknown: port and addr are not sent).
  Result<Reply> Connect(std::string_view host, char family, uint16_t port, std::string_view addr);
  Result<Reply> Helo(std::string_view name);
  Result<Reply> Mail(const std::vector<std::string>& args);
  Result<Reply> Rcpt(const std::vector<std::string>& args);
  Result<Reply> Header(std::string_view name, std::string_view value);
  Result<Reply> HeaderEnd();
  // One piece of at most kMaxBodyChunk bytes.
  Result<Reply> BodyChunk(std::string_view chunk);
  Result<EndResult> End();
  // Sends quit (best effort) and closes the connection; safe to call twice.
  void Close();

 private:
  Session(const Context& ctx, int fd, const Options& opt);
  Status Negotiate();
  Status Send(char cmd, std::string_view data);
  Result<Reply> Receive();
  Result<Reply> Step(char cmd, std::string_view data, uint32_t noStep, uint32_t noReply);
  Status WaitFd(short events);

  struct FdBox;  // the descriptor as the cancellation callback sees it
  Context ctx_;
  int fd_ = -1;
  Options opt_;
  std::shared_ptr<FdBox> box_;
  uint64_t onDone_ = 0;
  std::string localIP_;
  uint16_t localPort_ = 0;
  uint32_t fVersion_ = 0, fActions_ = 0, fProtocol_ = 0;
};

}  // namespace orvo::milter
