// The sender checks of an SMTP session: SPF, the SMTP white and black lists,
// greylisting, and the milter scan of a received message with the changes the
// scanner asks for. A checker only holds what the session knows about the
// client and the envelope sender; all state lives in the settings database.
//
//   checker::checker c{.sid = sid, .ip = "192.0.2.1", .helo = "mx.example.net",
//                      .lp = "alice", .domain = "example.net"};
//   if (!c.SpfPass(ctx, allowNoneOrNeutral)) ... refuse
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::mailengine::smtp::checker {

// The outcome of MilterScan.
struct ScanResult {
  bool accepted = false;
  // Why a message was not accepted: the scanner's final letter ('d' discard,
  // 'r' reject, 't' temporary failure, 'y' its own reply), or 0 when no
  // recipient was left.
  char verdict = 0;
  // The scanner's own reply lines ('y').
  std::vector<std::string> reply;
  // The recipients to go on with; empty when not accepted.
  helpers::StringSet rcpts;
  // The rebuilt message, or null when the received one stays (or none is
  // left to queue because the message was refused).
  std::shared_ptr<orvotypes::MessageReaderWriter> message;
};

struct checker {
  std::string sid;     // session id, for log lines
  std::string ip;      // client IP address as text
  int port = 0;        // client port
  std::string helo;    // HELO/EHLO name the client gave
  std::string lp;      // local part of the envelope sender (lower-cased)
  std::string domain;  // domain of the envelope sender (lower-cased)

  // Whether the sender passes SPF. A "none" result, and a "neutral" reached
  // because no mechanism matched, pass only with allowNoneOrNeutral.
  bool SpfPass(const Context& ctx, bool allowNoneOrNeutral) const;
  // As SpfPass, and tells a sender that failed for a temporary DNS error
  // ("temperror"), which the client is to try again later, from one that
  // failed for good.
  enum class SpfVerdict { kPass, kFail, kTempFail };
  SpfVerdict Spf(const Context& ctx, bool allowNoneOrNeutral) const;
  // Whether the client IP or the sender is on the SMTP white (black) list.
  bool InWhitelist(const Context& ctx) const;
  bool InBlacklist(const Context& ctx) const;
  // True: the sender is to be refused for now. Storage errors are returned.
  Result<bool> Greylisted(const Context& ctx) const;
  // Scans the received message with the milter (when MilterScan is on) and
  // applies its verdict; the scanner is told ip and port as the client's
  // address. The message may be destroyed and replaced by a new one
  // (ScanResult::message). A milter that cannot be reached, or whose
  // exchange fails, lets the message pass unchanged.
  Result<ScanResult> MilterScan(const Context& ctx, const std::string& helo, const std::string& sender,
                                const std::shared_ptr<orvotypes::MessageReaderWriter>& message,
                                const std::vector<std::string>& recipients) const;
};

}  // namespace orvo::mailengine::smtp::checker
