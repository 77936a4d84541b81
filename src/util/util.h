// Small server functions shared by several engines. The TLS configuration,
// domain conversions, list matching, the login step and the sender tests
// have headers of their own beside this one (tls.h, idna.h, lists.h, auth.h,
// sender.h).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::util {

// The sender the SMTP session puts in place of an empty envelope sender
// accepted from a fully allowed host (a domain that cannot exist).
inline constexpr std::string_view kNotExistSender = "empty-sender@not-exist.invalid";

// The queued-message record: ID is 32 lower-case hex digits of a fresh random
// UUID, "@" and the ServerName setting; sender and recipients lower-cased.
Result<std::shared_ptr<orvotypes::QueueMessage>> NewQueueMessage(
    const Context& ctx, std::shared_ptr<orvotypes::MessageReaderWriter> body, const std::string& ip,
    const std::string& helo, const std::string& sender, bool tls, const helpers::StringSet& recipients,
    const std::vector<std::string>& listedAt);

// The ServerName setting as SMTP carries it in greetings, HELO/EHLO and
// LHLO: in ASCII form, an internationalised name in Punycode. A stored name
// that cannot be converted is given as it is.
Result<std::string> GreetingName(const Context& ctx);

// The starting state of local delivery.
orvotypes::DeliveryState NewDeliveryState();

// Whether both files named by SslCert and SslKey exist and are not directories.
Result<bool> CertKeyExists(const Context& ctx);

// Asks the current run to restart one second from now; returns at once.
void Restart(const Context& ctx);

// Whether path names an existing file that is not a directory.
bool FileExists(const std::string& path);

// Whether the sender, lower-cased, is kNotExistSender.
bool IsNotExistSender(const std::string& sender);

struct EmailParts {
  std::string Email;      // trimmed and lower-cased
  std::string LocalPart;  // up to the first "@"
  std::string Domain;     // between the first "@" and the next one or the end; empty without "@"
};
EmailParts SplitEmail(const std::string& address);

// A backslash before every double quote that has no backslash right before it.
std::string EscapeQuotes(std::string_view s);

// What a stream buffer over a connection may tell: that the peer has closed
// the connection. AppendMsg writes no debug line for such failures.
class ConnClosedReporter {
 public:
  virtual ~ConnClosedReporter() = default;
  virtual bool ConnClosed() const = 0;
};

// Writes text as it is (no line end) to the session's buffered writer and
// flushes it; failures other than a closed connection go to the debug journal.
// The writer is the std::ostream that helpers::SendMsg writes to.
void AppendMsg(const Context& ctx, std::ostream& w, std::string_view text);

// A logger whose output is discarded.
std::unique_ptr<std::ostream> NullLogger();

}  // namespace orvo::util
