// Greylisting of (client IP, envelope sender) pairs. Every entry and mark
// lives in the settings database under keys beginning with "greylist|", so
// every node sharing that database shares one greylist.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::greylist {

inline constexpr const char* kGreyListKey = "greylist|greylisted";
inline constexpr const char* kWhiteListKey = "greylist|whitelisted";
inline constexpr const char* kCleanLockKey = "greylist|cleanExpiredLock";
inline constexpr const char* kLastCleanKey = "greylist|lastClean";

// The entry of a pair: "ip,sender" with the sender ("lp@domain") lower-cased.
std::string Entry(const std::string& ip, const std::string& sender);
// The timestamp keys of an entry.
std::string GreyTimestampKey(const std::string& entry);
std::string WhiteTimestampKey(const std::string& entry);

// The service object; it holds nothing, all state is in the settings database.
class Greylist {
 public:
  // Whether the white or the grey list holds the pair's entry; a store
  // failure, or no open settings database, answers false.
  bool Whitelisted(const Context& ctx, const std::string& ip, const std::string& sender) const;
  bool Greylisted(const Context& ctx, const std::string& ip, const std::string& sender) const;
  // Appends the entry to the grey list unless present; sets its grey time to now.
  Status AddInGrey(const Context& ctx, const std::string& ip, const std::string& sender) const;
  // Sets the white time to now when the entry is white-listed.
  Status RefreshWhitelist(const Context& ctx, const std::string& ip, const std::string& sender) const;
  // For an entry grey and not white: white-lists it with the time now, then
  // drops the grey entry and its time.
  Status MoveToWhitelist(const Context& ctx, const std::string& ip, const std::string& sender) const;
};

// Runs the clean-up of expired entries when it is due (at most once per
// CleanExpiredGreyrecordsIntervalSec across everyone sharing the settings
// database), then returns the service object.
Result<Greylist> NewGreylist(const Context& ctx);

// Replaces the clock (Unix seconds) of this package; empty: the system clock.
// For tests.
void SetClock(std::function<int64_t()> now);

}  // namespace orvo::greylist
