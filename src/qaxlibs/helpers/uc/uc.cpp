/*
 * Splits UTF-8 text into words by testing each decoded character with a caller-supplied separator
 * predicate.
 */
#include "qaxlibs/helpers/uc/uc.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvo::uc {

bool SepIsNotAlphaNum(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return !u_isalpha(u) && !u_isdigit(u);
}

std::string Words(std::string_view s, const std::function<bool(char32_t)>& isSep) {
  std::string out;
  bool pendingSpace = false;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    // Invalid bytes are tested as U+FFFD; if that is no separator, the original bytes are copied.
    const char32_t ch = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
    if (isSep(ch)) {
      // Leading separators leave no space, and a trailing space stays pending and unwritten.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace orvo::uc
