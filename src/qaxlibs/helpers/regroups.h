// Capturing groups of a regular expression as maps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace orvo::helpers {

// Group name -> matched text for the first match (unnamed groups share the
// empty name, the last one wins; a group that took no part maps to "");
// none when there is no match.
std::optional<std::map<std::string, std::string>> ReGroupsToMap(const re2::RE2& re, std::string_view s);

// One such map per non-overlapping match, in order.
std::vector<std::map<std::string, std::string>> ReGroupsToMapMultiple(const re2::RE2& re, std::string_view s);

}  // namespace orvo::helpers
