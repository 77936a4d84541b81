/*
 * Turns optional lists into the text of array literals, bound as statement parameters. Each
 * Value() hands Literal its list and a rule that writes one element; Literal adds only the braces
 * and commas, so the rule itself must escape whatever the server would take for array syntax.
 * Numbers go in bare, and text is quoted only where NeedsQuotes asks for it.
 */
#include "plugins/modules/settingsdb/cockroach/structs/structs.h"

#include <cmath>

#include <fmt/format.h>

namespace orvo::plugins::modules::settingsdb::cockroach::structs {

namespace {

// The server trims these around an unquoted element.
bool IsArraySpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool NeedsQuotes(const std::string& s) {
  if (s.empty() || IsArraySpace(s.front()) || IsArraySpace(s.back())) return true;
  if (s.size() == 4) {
    std::string low = s;
    // Setting bit 0x20 lower-cases ASCII letters, and only N or n gives n, so no other four
    // characters pass for null, which the server reads as SQL NULL when unquoted.
    for (auto& c : low) c = char(c | 0x20);
    if (low == "null") return true;
  }
  return s.find_first_of("{},\"\\") != std::string::npos;
}

template <typename T, typename F>
util::pg::Param Literal(const std::optional<std::vector<T>>& list, F element) {
  if (!list) return util::pg::Param();
  std::string out = "{";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    out += element((*list)[i]);
  }
  util::pg::Param p(out + "}");
  p.type = 0;  // the server takes the column's type
  return p;
}

}  // namespace

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::string s = fmt::format("{}", v);  // shortest round trip, maybe with an exponent
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;  // digits before the decimal point in the mantissa
  for (char c : mant) {
    if (c == '.') point = int(digits.size());
    else digits += c;
  }
  if (mant.find('.') == std::string::npos) point = int(digits.size());
  // 1.5e-07 has the digits 15 and point 1; the exponent makes point -6, so six zeros go before the
  // digits: 0.00000015. For 1e+21 point becomes 22, so 21 zeros follow the 1.
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(size_t(-point), '0') + digits;
  } else if (point >= int(digits.size())) {
    out = digits + std::string(size_t(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
  return neg ? "-" + out : out;
}

util::pg::Param Int64Array::Value() const {
  return Literal(list, [](int64_t v) { return std::to_string(v); });
}

util::pg::Param FloatArray::Value() const { return Literal(list, FormatDouble); }

util::pg::Param TextArray::Value() const {
  return Literal(list, [](const std::string& s) {
    if (!NeedsQuotes(s)) return s;
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  });
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach::structs
