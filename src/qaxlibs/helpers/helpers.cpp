/*
 * Small stateless helpers for locks, text lists, addresses, host names and SQL patterns. The list
 * functions share a UTF-8 aware trim that recognises Unicode white space, while the address
 * functions leave parsing to inet_pton. The pattern functions only build the LIKE text; running
 * the query is up to the caller.
 */
#include "qaxlibs/helpers/helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

namespace orvo::helpers {

// Probes by taking the lock for a moment, so the answer may be outdated on return. The calling
// thread must not hold mu itself, as try_lock on an owned std::mutex is undefined.
bool IsLocked(std::mutex& mu) {
  if (!mu.try_lock()) return true;
  mu.unlock();
  return false;
}

// Works byte by byte: '@' (0x40) becomes %40, and a two-byte UTF-8 character becomes two escapes.
// The reserve covers the worst case of three characters per byte.
std::string PgPasswordEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the UTF-8 sequence starting at s[i]; 0 length when malformed.
std::size_t DecodeAt(std::string_view s, std::size_t i, uint32_t& r) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b < 0x80) {
    r = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    r = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits: E2 80 83 gives 0x2, then 0x80, then 0x2003, which
  // IsSpaceRune accepts.
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  return len;
}

// s without Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    uint32_t r;
    const std::size_t len = DecodeAt(s, start, r);
    if (len == 0 || !IsSpaceRune(r)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last sequence.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    uint32_t r;
    const std::size_t len = DecodeAt(s, b, r);
    // The sequence must end exactly at end; a malformed tail stops the trimming and is kept.
    if (len == 0 || b + len != end || !IsSpaceRune(r)) break;
    end = b;
  }
  // The result is a view into s, so it must not outlive the caller's text.
  return s.substr(start, end - start);
}

}  // namespace

// Items are trimmed as well as filtered; order and duplicates are kept.
std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    const auto t = TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Inside an item only the plain space is removed: " a b " becomes "ab", while an inner tab stays.
std::vector<std::string> StringSliceWoSpaces(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string t(TrimSpace(item));
    t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool StringSliceContains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string NormalIP(std::string_view ip) {
  std::string host(ip);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN];
    // The last 4 of the 16 bytes of a mapped address hold the IPv4 address.
    if (inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf)) return buf;
  }
  return host;
}

bool IsIPAddress(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;  // inet_pton would stop there
  const std::string text(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Escapes wildcards so they match literally: 50%_a becomes %50\%\_a%. This relies on backslash
// being the escape character of the LIKE. Empty text gives %%, which matches any string.
std::string LikeContains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Words must appear in the given order with anything between them: " foo  bar " becomes %foo%bar%.
// A blank search gives %%.
std::string SearchPattern(std::string_view search) {
  std::string out = "%";
  bool inWord = false, any = false;
  for (char c : search) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      inWord = false;
      continue;
    }
    // The any flag keeps the first word from getting a second % after the opening one.
    if (!inWord && any) out += '%';
    out += c;
    inWord = any = true;
  }
  return out + "%";
}

}  // namespace orvo::helpers
