// Remote delivery of one queued message: over a migrating domain's other
// servers, a smart host, or the MX hosts of the recipient's domain, with
// opportunistic STARTTLS, AUTH PLAIN towards smart hosts and DKIM signing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::queue {

// Sends item.Body from item.Sender to item.Rcpt. smartHost is the one named by
// the queued message, or none. Success: delivered; ErrQueueSendmailPermanentError:
// refused for good, the sender was notified; any other error: temporary.
// Without MX records the domain's own addresses are tried; a null MX
// (RFC 7505) is refused for good at once. Senders outside the local (and
// virtual migration) domains have no smart host of their own. An attempt cut
// off after the end of data is tried again later: the peer may then get the
// message twice.
Status SmtpSendMsg(const Context& ctx, orvotypes::DeliveryItem& item, std::optional<orvotypes::SmartHost> smartHost);

// How one transaction authenticates and checks the peer. With a smart host
// (non-null) the certificate is verified against its Host and AUTH PLAIN is
// used when both User and Pass are set.
struct SendTarget {
  std::string address;  // "host:port", "[v6]:port"
  const orvotypes::SmartHost* smartHost = nullptr;
};

// One SMTP transaction; the text of the server's reply to the end of data.
// The transaction ends at the QueueSendTimeoutSec deadline, except the wait
// for the reply to the end of data: that has ten minutes of its own and ends
// earlier only when ctx does. Once that reply is 2xx the message counts as
// delivered. The connection is then kept (SmtpConnPool) for the next
// transaction to the same address opened the same way, which first checks it
// with RSET; a kept connection that fails that is closed and a new one dialled.
Result<std::string> SendMail(const Context& ctx, const SendTarget& target, const std::string& from,
                             const std::string& to, const std::string& message);

// The last failure of an attempt as the queue sees it: ErrQueueSendmailPermanentError
// for a 5xx reply (after the notice to the sender), else err without its trace.
Error ValidateSmtpPermErr(const Context& ctx, const orvotypes::DeliveryItem& item, const Error& err,
                          const std::string& serverHost, const std::string& serverAddr, bool overSmartHost);

// Delivery to a migrating domain's other servers in their stored order;
// host and addr are set to the last ones tried.
Status MigrDeliverToOther(const Context& ctx, const std::string& rcptDomain, const std::vector<std::string>& servers,
                          const orvotypes::DeliveryItem& item, std::string& host, std::string& addr);

// The OpenSSL protocol version for a RemoteTLSMinVer text ("" counts as "1.2");
// 0 (the library's default) for texts outside the table.
int TlsMinVersion(std::string_view setting);

// "host:port" of a smart host; port 0 (none given) is 25.
std::string SmartHostAddress(const orvotypes::SmartHost& sh);

// A migration peer entry split into host and port (25 when it names none).
std::pair<std::string, std::string> SplitPeer(const std::string& entry);

// Test hooks, unset in a running server: the port dialled on MX hosts
// (0: 25), and the trusted roots (PEM file) for smart-host certificates
// (empty: the system's).
void SetMxPortForTesting(int port);
void SetSmartHostRootsForTesting(std::string pemFile);

}  // namespace orvo::mailengine::queue
