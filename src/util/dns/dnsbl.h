// DNS blocklist look-ups (RFC 5782) against an ordered list of zones.
#pragma once

#include <string>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::util {

// The blocklist zones GetListedAt asks, in order (seven public zones by default).
std::vector<std::string> rblLists();
// Replaces the zones; the deployment's choice, taken by later calls.
void SetRblLists(std::vector<std::string> zones);

// The zones of rblLists that list the client address, in list order, each
// once. Only IPv4 is asked (an IPv4-mapped IPv6 address as its IPv4 address);
// look-up errors and time-outs count as not listed. Never fails.
std::vector<std::string> GetListedAt(const Context& ctx, const std::string& ip);

}  // namespace orvo::util
