// Character classes for splitting text into words.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvo::uc {

// Whether c is neither a Unicode letter nor a Unicode decimal digit.
bool SepIsNotAlphaNum(char32_t c);

// The runs of characters of the UTF-8 text s between separators, joined by
// one space.
std::string Words(std::string_view s, const std::function<bool(char32_t)>& isSep);

}  // namespace orvo::uc
