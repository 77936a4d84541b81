// Whether a typed address value is one address: the check of the rule
// values that name where mail goes.
#pragma once

#include <string>

namespace orvo::util {

// Whether the trimmed address is one address with a domain: a single "@"
// with something after it, and no blank, control character, "," or ";"
// (which would make it a list of addresses).
bool IsSingleAddress(const std::string& address);

}  // namespace orvo::util
