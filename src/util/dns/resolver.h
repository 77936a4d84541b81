// DNS look-ups over c-ares: A, AAAA, TXT, MX and PTR queries with a deadline.
//
// The servers asked are one process-wide list: the one given to SetServers,
// else (read at first use) the environment variable ORVO_DNS_SERVERS
// ("127.0.0.1:5353,[::1]:53"), else the system's resolver configuration.
// Every look-up ends within the query timeout, sooner when its context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::util::dns {

// Shared error values. ErrNXDomain and ErrNoData both wrap ErrNotFound.
const Error& ErrNotFound();  // "no such record"
const Error& ErrNXDomain();  // "no such domain": the name does not exist
const Error& ErrNoData();    // "no records of this type": the name exists
const Error& ErrTimeout();   // "dns query timed out"

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// Replaces the server list: entries "ip" or "ip:port" ("[ipv6]:port");
// an empty list means the system's configuration. A malformed entry gives
// "invalid DNS server address: %s" and leaves the list as it was.
Status SetServers(const std::vector<std::string>& servers);
// The time one look-up may take in all, over every server and retry.
void SetTimeout(std::chrono::milliseconds timeout);

struct MX {
  std::string host;
  uint16_t preference = 0;
  bool operator==(const MX&) const = default;
};

// IPv4 addresses of name, in dotted form.
Result<std::vector<std::string>> LookupA(const Context& ctx, const std::string& name);
// IPv6 addresses of name, in the standard text form.
Result<std::vector<std::string>> LookupAAAA(const Context& ctx, const std::string& name);
// TXT records of name; the strings of one record are joined without separator.
Result<std::vector<std::string>> LookupTXT(const Context& ctx, const std::string& name);
// MX records of name, lowest preference first (ties in answer order).
Result<std::vector<MX>> LookupMX(const Context& ctx, const std::string& name);
// Host names of the PTR records of an IPv4 or IPv6 address (asked under
// in-addr.arpa or ip6.arpa), without the final dot. Text that is no address
// gives "invalid IP address: %s".
Result<std::vector<std::string>> LookupPTR(const Context& ctx, const std::string& ip);

}  // namespace orvo::util::dns
