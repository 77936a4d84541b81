// RFC 2047 encoded words in header fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::helpers {

// The header text with its encoded words (charsets UTF-8, ISO-8859-1 and
// US-ASCII, encodings B and Q) decoded to UTF-8; white space between two
// adjacent encoded words is dropped. On any decoding error, or when the
// result is empty, the input is returned unchanged.
std::string DecodeRFC2047(std::string_view s);

// The display-name form of a mailbox: printable ASCII text is quoted,
// anything else becomes "utf-8" encoded words of at most 75 characters.
std::string EncodeRFC2047(std::string_view s);

// Base64 with "=" padding, in the standard alphabet or, with urlSafe, in the
// URL- and file-name-safe one ("-" and "_" for "+" and "/").
std::string Base64Encode(std::string_view data, bool urlSafe = false);
// Strict padded base64 of that alphabet: a length that is not a multiple of
// four, a character outside the alphabet or misplaced "=" gives nothing.
std::optional<std::string> Base64Decode(std::string_view s, bool urlSafe = false);

}  // namespace orvo::helpers
