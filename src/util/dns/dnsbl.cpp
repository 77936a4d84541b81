/*
 * Asks the blocklist zones one after the other whether they list an IPv4 address, by looking up
 * the reversed address under each zone's name. The zones are one process-wide list guarded by
 * rbl_mu. GetListedAt walks a copy of it, so slow look-ups do not hold the lock and a change made
 * meanwhile counts from the next call.
 */
#include "util/dns/dnsbl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "util/dns/resolver.h"

namespace orvo::util {

namespace {

std::mutex rbl_mu;
// Callers hold rbl_mu while they use the reference.
std::vector<std::string>& Zones() {
  static std::vector<std::string> zones{
      "zen.spamhaus.org", "bl.spamcop.net",         "b.barracudacentral.org", "psbl.surriel.com",
      "bl.mailspike.net", "dnsbl-1.uceprotect.net", "bl.blocklist.de",
  };
  return zones;
}

// The RFC 5782 label form of an IPv4 address ("d.c.b.a"), or empty when ip
// is neither IPv4 nor IPv4-mapped IPv6.
std::string ReversedIPv4(const std::string& ip) {
  unsigned char b[16];
  const unsigned char* v4 = nullptr;
  if (::inet_pton(AF_INET, ip.c_str(), b) == 1) {
    v4 = b;
  } else if (::inet_pton(AF_INET6, ip.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 12, mapped)) v4 = b + 12;
  }
  if (!v4) return "";
  return fmt::format("{}.{}.{}.{}", v4[3], v4[2], v4[1], v4[0]);
}

}  // namespace

std::vector<std::string> rblLists() {
  std::lock_guard lk(rbl_mu);
  return Zones();
}

void SetRblLists(std::vector<std::string> zones) {
  std::lock_guard lk(rbl_mu);
  Zones() = std::move(zones);
}

std::vector<std::string> GetListedAt(const Context& ctx, const std::string& ip) {
  std::vector<std::string> listed;
  std::string rev = ReversedIPv4(ip);
  if (rev.empty()) return listed;
  for (const auto& zone : rblLists()) {
    if (ctx.Done()) break;
    // Skips a repeated zone that is already in the result; one that did not list the address is
    // asked again.
    if (std::find(listed.begin(), listed.end(), zone) != listed.end()) continue;
    auto addrs = dns::LookupA(ctx, rev + "." + zone);
    if (addrs && !addrs->empty()) listed.push_back(zone);
  }
  return listed;
}

}  // namespace orvo::util
