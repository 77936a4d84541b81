// A small LMTP client: one transaction for one recipient over TCP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::mailengine::queue::lmtp {

// Connects to host:port, reads the greeting, then LHLO, MAIL FROM, RCPT TO,
// DATA with msg (dot-stuffed, ended by CRLF.CRLF) and QUIT. Each reply is
// awaited at most 5 minutes, the one after the end of data 12 minutes. Any
// refusal or network failure is an error naming the step; a refusal of
// MAIL FROM, RCPT TO, DATA or the end of data also carries the reply
// (smtp::AsReplyError). Once the server has accepted the data, a failing
// QUIT no longer counts.
Status Send(const std::string& host, int64_t port, const std::string& lhloName, const std::string& from,
            const std::string& rcpt, std::string_view msg);

// msg with CRLF line ends, every line that begins with "." doubled, and the
// end-of-data line.
std::string DataBlock(std::string_view msg);

}  // namespace orvo::mailengine::queue::lmtp
