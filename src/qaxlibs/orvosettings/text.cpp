#include "qaxlibs/orvosettings/text.h"

#include <charconv>

#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::orvosettings::text {

namespace {

struct Rune {
  char32_t cp;
  size_t pos, len;
};

// Decodes UTF-8; an invalid byte is one rune U+FFFD.
std::vector<Rune> Decode(const std::string& s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    const auto r = helpers::utf8::DecodeRune(std::string_view(s).substr(i));
    if (r.size == 0) {
      out.push_back({helpers::utf8::kReplacement, i, 1});
      ++i;
      continue;
    }
    out.push_back({r.cp, i, r.size});
    i += r.size;
  }
  return out;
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
  auto runes = Decode(s);
  size_t b = 0, e = runes.size();
  while (b < e && IsSpace(runes[b].cp)) ++b;
  while (e > b && IsSpace(runes[e - 1].cp)) --e;
  if (b == e) return {};
  return s.substr(runes[b].pos, runes[e - 1].pos + runes[e - 1].len - runes[b].pos);
}

std::string ToLower(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (const auto& r : Decode(s)) {
    if (r.cp == 0xFFFD && r.len == 1)
      out += s[r.pos];  // keep invalid bytes as they were
    else
      Encode(out, LowerRune(r.cp));
  }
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
    for (const auto& r : Decode(line))
      if (!IsSpace(r.cp) && !(r.cp >= '0' && r.cp <= '9')) plain = false;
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
