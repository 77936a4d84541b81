// Message sets of IMAP commands as SQL conditions over the numbered table m.
#include "plugins/modules/mailstorage/pgsql2/set/set.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::set {

namespace {

// "*" or an unsigned decimal number; none (and a debug line) otherwise.
std::optional<uint64_t> ReadNumber(const Context& ctx, std::string_view s, uint64_t highest) {
  // In an id set "*" becomes the caller's highest UID, in a num set the highest message number.
  if (s == "*") return highest;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be digits: "12a" stops early, "-1" and "+2" do not parse, and
  // 18446744073709551616 overflows 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    journal::Debug(ctx, commerr::Trace(commerr::Errorf("invalid message set number \"{}\"", s)));
    return std::nullopt;
  }
  return n;
}

}  // namespace

ConditionGenerator ConditionGenerator::New(const Context& ctx, const std::string& set, uint64_t highest, bool uid) {
  ConditionGenerator g;
  g.uid = uid;
  // Returning before the parse also means an empty folder logs nothing for malformed text.
  if (highest == 0) return g;
  std::string_view rest = set;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma the count is npos, which takes the rest; "1,,3" yields an empty middle item
    // that ReadNumber rejects.
    const std::string_view item = rest.substr(0, comma);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      if (auto n = ReadNumber(ctx, item, highest); n && *n <= highest) g.nums.push_back(*n);
    } else if (item.find(':', colon + 1) == std::string_view::npos) {
      auto a = ReadNumber(ctx, item.substr(0, colon), highest);
      // The right side is read only after a good left side, so an item logs at most one line.
      auto b = a ? ReadNumber(ctx, item.substr(colon + 1), highest) : std::nullopt;
      // Only the upper end is clipped: 8:9 with highest 7 gives (8, 7), which matches no row.
      if (a && b) g.ranges.emplace_back(std::min(*a, *b), std::min(std::max(*a, *b), highest));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return g;
}

std::string ConditionGenerator::Condition() const {
  const char* col = uid ? "id" : "num";
  std::string out = "(";
  if (!nums.empty()) {
    out += fmt::format("(m.{} in (", col);
    for (size_t i = 0; i < nums.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(nums[i]);
    }
    out += "))";
  }
  for (const auto& [lo, hi] : ranges) {
    // A length above 1 means a term already follows the opening parenthesis.
    if (out.size() > 1) out += " or ";
    out += fmt::format("((m.{} >= {}) and (m.{} <= {}))", col, lo, col, hi);
  }
  out += ")";
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::set
