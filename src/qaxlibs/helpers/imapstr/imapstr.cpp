/*
 * Builds IMAP strings, choosing between the quoted form and a counted literal by the bytes of the
 * value. AppendLiteral is the base: AppendString falls back to it for values that Quotable
 * refuses, and SevenBit uses it to rewrite parts of a finished response text. The functions keep
 * no state and append to the caller's string.
 */
#include "qaxlibs/helpers/imapstr/imapstr.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace orvo::helpers::imapstr {

// The count is the size of the input, and the NUL replacement is one byte for one byte, so it
// stays right. "a", NUL gives "{2}", CR LF, "a", 0x80.
void AppendLiteral(std::string& out, std::string_view bytes) {
  const fmt::format_int n(bytes.size());
  out += '{';
  out.append(n.data(), n.size());
  out += "}\r\n";
  // Marks where the new bytes begin, so that the replacement leaves text already in out alone.
  const size_t from = out.size();
  out.append(bytes);
  if (std::memchr(bytes.data(), '\0', bytes.size()))
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\0', '\x80');
}

std::string Literal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 16);
  AppendLiteral(out, bytes);
  return out;
}

bool Quotable(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0 || u == '\r' || u == '\n' || u >= 0x80;
  });
}

void AppendString(std::string& out, std::string_view v) {
  if (!Quotable(v)) {
    AppendLiteral(out, v);
    return;
  }
  out.reserve(out.size() + v.size() + 2);
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string String(std::string_view v) {
  std::string out;
  AppendString(out, v);
  return out;
}

namespace {

// The count of a literal that starts at text[i] ("{n}\r\n"), and where its
// bytes start; false when text[i] starts none.
bool LiteralAt(std::string_view text, size_t i, size_t& count, size_t& start) {
  size_t j = i + 1;
  // At most ten digits are read, so count cannot overflow a 64-bit size_t; an eleventh digit fails
  // the "}" test below.
  count = 0;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i <= 10) count = count * 10 + size_t(text[j++] - '0');
  if (j == i + 1 || text.substr(j, 3) != "}\r\n") return false;
  start = j + 3;
  // Compares with what is left instead of adding start and count. A literal that claims more bytes
  // than the text holds is refused, and its brace is then copied as plain text.
  return count <= text.size() - start;
}

}  // namespace

std::string SevenBit(std::string_view text) {
  const bool wide = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // Text with neither 8-bit bytes nor NUL is returned as it is, without parsing.
  if (!wide && !std::memchr(text.data(), '\0', text.size())) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    size_t count = 0, start = 0;
    if (c == '{' && LiteralAt(text, i, count, start)) {
      AppendLiteral(out, text.substr(start, count));
      // Jumps over the literal's bytes, so a quote or brace among them is not taken for syntax.
      i = start + count;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A quoted string: to its closing quote; one left open is copied.
    std::string value;
    size_t j = i + 1;
    bool closed = false;
    for (; j < text.size(); ++j) {
      // The escaped byte is taken without a look at it, so \" does not close the string.
      if (text[j] == '\\' && j + 1 < text.size()) {
        value.push_back(text[++j]);
      } else if (text[j] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(text[j]);
      }
    }
    if (!closed) {
      out.append(text.substr(i));
      break;
    }
    // The test is on the unescaped value, but a quotable string is copied with its escapes. A
    // literal's count is that of the unescaped bytes.
    if (Quotable(value))
      out.append(text.substr(i, j + 1 - i));
    else
      AppendLiteral(out, value);
    i = j + 1;
  }
  return out;
}

}  // namespace orvo::helpers::imapstr
