// Word-sequence search of the rule conditions on message text: both texts
// lower-cased (full Unicode case mapping) and cut into words (runs of
// letters and decimal digits; "*" also counts as a word character in the
// pattern). True when the pattern words match consecutive text words:
// "*x*" contains x, "*x" ends with x, "x*" begins with x, else equal; "*"
// alone matches any word. False for a text or pattern without words.
#pragma once

#include <string>
#include <string_view>

namespace orvo::mailengine::rules::text_search {

bool Match(std::string_view text, std::string_view pattern);

// s lower-cased with the full Unicode case mapping; invalid UTF-8 bytes are
// kept as they are.
std::string LowerText(std::string_view s);

}  // namespace orvo::mailengine::rules::text_search
