// The milter scan of a received message: one conversation with the content
// scanner at MilterHostPort, and the scanner's verdict with the changes it asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::milter {

// The reply letters a step may be answered with: accept, continue, discard,
// reject, temporary failure, reply code.
inline constexpr std::string_view actionAcceptReject = "acdrty";

struct ChangeHeader {
  std::string Key;  // field name
  int64_t Idx = 0;  // which field of that name, as the scanner numbers them (from 1)
  std::string Val;  // new value; empty asks for removal
  bool operator==(const ChangeHeader&) const = default;
};

// The SMTP client whose message is scanned, as the connect step names it.
struct Client {
  std::string host;  // host name; "[addr]" when the client's name is not known
  std::string addr;  // IP address text; empty or unparsable: the family is sent as unknown
  uint16_t port = 0;
};

// The verdict of one scan.
struct lastAction {
  bool Accept = false;
  // The letter of the final reply: 'a', 'c' (accept), 'd' (discard), 'r'
  // (reject), 't' (temporary failure) or 'y' (the scanner's own SMTP reply).
  char Final = 'c';
  // The SMTP reply lines of a 'y' answer ("ddd-text" ... "ddd text"), always 4xx or 5xx.
  std::vector<std::string> Reply;
  std::vector<std::pair<std::string, std::string>> AddHeaders;  // [name, value], in the order received
  std::vector<std::string> AddRcpts;
  std::vector<std::string> DelRcpts;
  std::vector<ChangeHeader> ChangeHeaders;
  std::string Subject;     // never filled by CheckMsg
  std::string ResMessage;  // "<code> <text>" of a reply-code answer; empty without text
  std::string Body;        // replacement body (all pieces joined); empty when the body stays
};

// Scans msg (read from its start) with the scanner configured in SpamAV; the
// connect step names client. An error means nothing was scanned; the caller
// lets the message pass.
Result<lastAction> CheckMsg(const Context& ctx, const std::string& helo, const std::string& sender,
                            const std::vector<std::string>& rcpts,
                            const std::shared_ptr<orvotypes::MessageReaderWriter>& msg, const Client& client);

}  // namespace orvo::milter
