/*
 * Decides whether an address or a sender matches an entry of a string list kept in the settings
 * database. Both matchers fetch the list through ReadList on each call, walk it in the order given
 * and stop at the first hit; a failed read comes back as an error, not as a non-match. For
 * addresses, text becomes an Addr and then a Prefix, and Contains compares the leading bits.
 * IsIPOrCIDR runs the same parsers, so it accepts what the address matcher can use.
 */
#include "util/lists.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::util {

namespace {

// Bytes are in network order as inet_pton writes them; an IPv4 address fills the first four and
// the rest stay zero.
struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
  int Bits() const { return family == AF_INET ? 32 : 128; }
};

struct Prefix {
  Addr addr;
  int bits = 0;
};

// One address as written: dotted IPv4 or IPv6 text (no zone, no brackets).
std::optional<Addr> ParseAddr(const std::string& s) {
  Addr a;
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.family = AF_INET;
  } else {
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.family = AF_INET6;
  }
  return a;
}

// "address/length" with a decimal length in the family's range, no leading zeros.
std::optional<Prefix> ParsePrefix(const std::string& s) {
  const size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string len = s.substr(slash + 1);
  // Three digits at most keep the sum below 1000, so it cannot overflow. "0" passes, while "024"
  // and an empty length do not.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->Bits()) return std::nullopt;
  return Prefix{*addr, bits};
}

bool Contains(const Prefix& p, const Addr& a) {
  if (p.addr.family != a.family) return false;
  const int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(p.addr.bytes.data(), a.bytes.data(), full) != 0) return false;
  // This return also keeps a /128 from reading bytes[16], one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (p.addr.bytes[full] & mask) == (a.bytes[full] & mask);
}

std::string Lower(const std::string& s) { return helpers::StringSliceToLower({s})[0]; }

Result<std::vector<std::string>> ReadList(const Context& ctx, const std::string& key) {
  auto db = ctx_funcs::GetCtxValues(ctx)->Settings;
  if (!db) return commerr::Fail("settings database is not open");
  auto r = db->GetStringList(ctx, key);
  if (!r) return commerr::Fail(r.error());
  return std::move(*r);
}

}  // namespace

bool IsIPOrCIDR(const std::string& entry) {
  return entry.find('/') == std::string::npos ? ParseAddr(entry).has_value() : ParsePrefix(entry).has_value();
}

Result<bool> IPinCIDRlist(const Context& ctx, const std::string& key, const std::string& ip) {
  auto list = ReadList(ctx, key);
  if (!list) return commerr::Fail(list.error());
  for (const auto& entry : *list) {
    std::string cidr = entry;
    if (entry.find('/') == std::string::npos) {
      auto a = ParseAddr(entry);
      if (!a) {
        journal::Debug(ctx, fmt::format("{}: entry \"{}\" is not an IP address", key, entry));
        continue;
      }
      cidr = fmt::format("{}/{}", entry, a->Bits());
    }
    auto prefix = ParsePrefix(cidr);
    if (!prefix) {
      journal::Debug(ctx, fmt::format("{}: entry \"{}\" is not a CIDR prefix", key, entry));
      continue;
    }
    // Parsed after the entry, so a bad ip logs one line per valid entry and none for an empty
    // list.
    auto addr = ParseAddr(ip);
    if (!addr) {
      journal::Debug(ctx, fmt::format("{}: \"{}\" is not an IP address", key, ip));
      continue;
    }
    if (Contains(*prefix, *addr)) return true;
  }
  return false;
}

Result<bool> SenderMatchPattern(const Context& ctx, const std::string& key, const std::string& sender) {
  const std::string s = Lower(sender);
  auto list = ReadList(ctx, key);
  if (!list) return commerr::Fail(list.error());
  for (const auto& raw : *list) {
    const std::string pattern = Lower(raw);
    const size_t first = pattern.find_first_not_of('*');
    // Strips the outer stars only: "**a**" gives "a". A pattern of nothing but stars gives an
    // empty p, which any sender contains.
    const std::string p =
        first == std::string::npos ? std::string() : pattern.substr(first, pattern.find_last_not_of('*') - first + 1);
    const bool starts = !pattern.empty() && pattern.front() == '*';
    const bool ends = !pattern.empty() && pattern.back() == '*';
    bool match;
    if (starts && ends)
      match = s.find(p) != std::string::npos;
    else if (starts)
      match = s.ends_with(p);
    else if (ends)
      match = s.starts_with(p);
    else
      match = s == pattern;
    if (match) return true;
  }
  return false;
}

}  // namespace orvo::util
