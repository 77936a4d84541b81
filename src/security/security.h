// Failed-login counting and bans of client IP addresses. No state of its
// own: counters and bans live in the failed-login and ban lists of the
// context's open settings database, so every node sharing that database
// shares them.
#pragma once

#include <cstdint>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::security {

// The page size of the console's ban list.
inline constexpr int64_t kConsolePageSize = 20;

// Counts one failed login of ip; true when this failure banned it. Nothing is
// counted while AuthSecurity is off or ip lies in FailedAuthWhitelist.
Result<bool> AuthFailed(const Context& ctx, const std::string& ip);

// Whether ip is banned now; false while AuthSecurity is off or ip is
// whitelisted (a stored ban is then ignored, not deleted).
Result<bool> IsBanned(const Context& ctx, const std::string& ip);

// One page of banned addresses containing search, newest ban first, and the
// store's total of matches; expired bans are dropped first. Ignores the
// switch and the whitelist.
Result<orvotypes::BannedPage> GetBannedIPs(const Context& ctx, const std::string& search, int64_t pageNum,
                                           int64_t pageSize);

// Lifts the ban of ip; with an empty ip, the bans of that page of the search
// (every match when pageNum is 0 or less).
Status UnBanIP(const Context& ctx, const std::string& ip, const std::string& search, int64_t pageNum,
               int64_t pageSize);

}  // namespace orvo::security
