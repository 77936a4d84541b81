#include "qaxlibs/orvosettings/text.h"

#include <charconv>
#include <string_view>

#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::orvosettings::text {

namespace {

// Calls f(cp, pos, len) for each rune of s in order; an invalid byte is one
// rune U+FFFD of length 1.
template <typename F>
void ForEachRune(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    const auto r = helpers::utf8::DecodeRune(s.substr(i));
    const size_t len = r.size == 0 ? 1 : r.size;
    f(r.size == 0 ? helpers::utf8::kReplacement : r.cp, i, len);
    i += len;
  }
}

void Encode(std::string& out, char32_t cp) { helpers::utf8::AppendRune(out, cp); }

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t LowerRune(char32_t c) {
  auto pair_even = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi && (c - lo) % 2 == 0; };
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c == 0x130) return 'i';
  if (pair_even(0x100, 0x137) || pair_even(0x139, 0x148) || pair_even(0x14A, 0x177) || pair_even(0x179, 0x17E))
    return c + 1;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (pair_even(0x460, 0x481) || pair_even(0x48A, 0x4BF) || pair_even(0x4C1, 0x4CE) || pair_even(0x4D0, 0x52F))
    return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t nl = s.find('\n', from);
    out.push_back(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) return out;
    from = nl + 1;
  }
}

std::string WithoutSpaces(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

}  // namespace

std::string TrimSpace(const std::string& s) {
  const std::string_view v(s);
  size_t b = 0;
  while (b < v.size()) {
    const auto r = helpers::utf8::DecodeRune(v.substr(b));
    if (r.size == 0 || !IsSpace(r.cp)) break;
    b += r.size;
  }
  // From the end: every byte that is no continuation byte starts a rune (a
  // valid rune holds continuation bytes only after its first), so the last
  // rune is the valid one that starts at the last such byte of the final
  // four and ends at the end; anything else ends in an invalid byte.
  size_t e = v.size();
  while (e > b) {
    size_t k = e - 1;
    while (k > b && e - k < 4 && (static_cast<unsigned char>(v[k]) & 0xC0) == 0x80) --k;
    const auto r = helpers::utf8::DecodeRune(v.substr(k, e - k));
    if (r.size != e - k || !IsSpace(r.cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string ToLower(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](char32_t cp, size_t pos, size_t len) {
    if (cp == helpers::utf8::kReplacement && len == 1)
      out += s[pos];  // keep invalid bytes as they were
    else
      Encode(out, LowerRune(cp));
  });
  return out;
}

Result<int64_t> ParseInt64(const std::string& s) {
  const char* b = s.data();
  const char* e = b + s.size();
  bool plus = b != e && *b == '+';
  if (plus) ++b;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(commerr::Errorf("parsing \"{}\": value out of range", s));
  if (ec != std::errc() || p != e || (plus && *b == '-'))
    return std::unexpected(commerr::Errorf("parsing \"{}\": invalid syntax", s));
  return v;
}

std::vector<int64_t> ParseInt64Lines(const std::string& s) {
  std::vector<int64_t> out;
  for (const auto& line : SplitLines(s)) {
    bool plain = true;
    ForEachRune(line, [&](char32_t cp, size_t, size_t) {
      if (!IsSpace(cp) && !(cp >= '0' && cp <= '9')) plain = false;
    });
    if (!plain) continue;
    std::string v = WithoutSpaces(TrimSpace(line));
    if (v.empty()) continue;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) continue;  // too large, or other white space inside
    out.push_back(n);
  }
  return out;
}

std::vector<std::string> ParseStringLines(const std::string& s) {
  std::vector<std::string> out;
  for (const auto& line : SplitLines(s)) {
    std::string v = WithoutSpaces(TrimSpace(line));
    if (!v.empty()) out.push_back(ToLower(v));
  }
  return out;
}

}  // namespace orvo::orvosettings::text
