// Matching of addresses against lists kept in the settings database (read
// with GetStringList of the run's open settings database).
#pragma once

#include <string>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::util {

// Whether ip lies in one of the entries under key: CIDR prefixes or bare
// addresses (IPv4 as /32, anything else as /128). Entries that do not parse,
// and an ip that does not parse, are skipped with a debug line. An IPv4
// address never matches an IPv6 entry (IPv4-mapped ones included) and the
// other way round; host bits of an entry do not matter.
Result<bool> IPinCIDRlist(const Context& ctx, const std::string& key, const std::string& ip);
// Whether IPinCIDRlist takes entry: a bare address or a CIDR prefix, as written (no blanks).
bool IsIPOrCIDR(const std::string& entry);

// Whether the sender (lower-cased) matches one of the patterns under key,
// each lower-cased: "*x*" contains x, "*x" ends with x, "x*" begins with x,
// anything else equals the sender; a "*" inside is an ordinary character.
Result<bool> SenderMatchPattern(const Context& ctx, const std::string& key, const std::string& sender);

}  // namespace orvo::util
