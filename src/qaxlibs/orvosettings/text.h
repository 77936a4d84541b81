// Text helpers of the console-form parsers (UTF-8 aware white space and case).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::orvosettings::text {

// White space as Unicode defines it, trimmed at both ends.
std::string TrimSpace(const std::string& s);
// Lower case for Latin, Greek, Cyrillic and Armenian letters; other text unchanged.
std::string ToLower(const std::string& s);
// A decimal 64-bit integer with an optional sign, nothing else around it.
Result<int64_t> ParseInt64(const std::string& s);
// The Int64List and StringList form parsers (one value per line).
std::vector<int64_t> ParseInt64Lines(const std::string& s);
std::vector<std::string> ParseStringLines(const std::string& s);

}  // namespace orvo::orvosettings::text
