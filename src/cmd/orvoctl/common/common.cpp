/*
 * Keeps the client's shared record in the context and renders a configuration as YAML. YamlTree
 * lays the configuration out as an ordered JSON tree, and YamlText walks that tree: Emit and
 * EmitInline handle non-empty collections by calling each other, ScalarOf writes the leaves, and
 * Scalar picks the quoting so that a string reads back as a string. Key order in the output is the
 * order in which the tree was filled.
 */
#include "cmd/orvoctl/common/common.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <regex>

namespace orvo::cmd::orvoctl::common {

Context WithGlobal(const Context& ctx, std::shared_ptr<Global> g) { return WithValue(ctx, kGlobalKey, std::move(g)); }

// Gives null both when the key is absent and when the stored value has another type, since the
// pointer form of any_cast does not throw.
std::shared_ptr<Global> GetGlobal(const Context& ctx) {
  const std::any* v = ctx.Value(kGlobalKey);
  if (!v) return nullptr;
  auto* g = std::any_cast<std::shared_ptr<Global>>(v);
  return g ? *g : nullptr;
}

namespace {

using ojson = nlohmann::ordered_json;

// Shortest text that reads back exactly; exponent form when the exponent is
// below -4 or at least max(digits, 6), as %g does for the shortest digits.
std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // e.g. "-1.2345e+06"
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // Only the digits are kept, and exp says where the point goes: 12.5 arrives as "1.25e+01", so
  // digits becomes "125" and exp is 1.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::stoi(sci.substr(e + 1));
  int nd = int(digits.size());
  // The exponent form starts at exp 6 however many digits there are: 100000 is written out in
  // full, 1000000 gives 1e+06 and 1234567 gives 1.234567e+06.
  int eprec = 6;
  if (eprec > nd && nd >= exp + 1) eprec = nd;
  std::string out;
  if (exp < -4 || exp >= eprec) {
    out = digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += "0";
    out += std::to_string(a);
  } else if (exp < 0) {
    // 0.0001 has exp -4 and one digit: three zeros after the point, then the 1.
    out = "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else if (nd <= exp + 1) {
    out = digits + std::string(size_t(exp + 1 - nd), '0');
  } else {
    out = digits.substr(0, size_t(exp + 1)) + "." + digits.substr(size_t(exp + 1));
  }
  return neg ? "-" + out : out;
}

// Whether a plain scalar with this text would read as something other than
// a string (null, boolean in either YAML version, number).
bool ResolvesToNonString(const std::string& s) {
  static const char* words[] = {"~",    "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
                                "y",    "Y",    "yes",  "Yes",  "YES",  "n",    "N",    "no",    "No",    "NO",
                                "on",   "On",   "ON",   "off",  "Off",  "OFF",  ".inf", ".Inf",  ".INF",  "+.inf",
                                "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN", "<<"};
  for (const char* w : words)
    if (s == w) return true;
  // Numbers of either YAML version: integers (also with a base prefix),
  // floats, base-60 numbers.
  static const std::regex number(
      R"([-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)|)"
      R"([-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?|)"
      R"([-+]?[0-9][0-9_]*[eE][-+]?[0-9]+|)"
      R"([-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  // The float pattern also matches a lone ".", so at least one digit is required.
  return std::regex_match(s, number) && s.find_first_of("0123456789") != std::string::npos;
}

bool HasControl(const std::string& s) {
  // unsigned char matters: as a signed char, a UTF-8 byte from 0x80 up would be negative and count
  // as a control character.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool PlainSafe(const std::string& s) {
  if (s.empty() || ResolvesToNonString(s)) return false;
  // A plain scalar loses blanks at its ends, and a final ':' would turn it into a key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    // "-", "?" and ":" start a plain scalar only when followed by a non-space.
    bool indicatorOk = (s.front() == '-' || s.front() == '?' || s.front() == ':') && s.size() > 1 && s[1] != ' ';
    if (!indicatorOk) return false;
  }
  // Inside a plain scalar ": " starts a value and " #" starts a comment; "a:b" and "a#b" are fine.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  return true;
}

std::string DoubleQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02X}", c);
        else out.push_back(char(c));
    }
  }
  return out + "\"";
}

std::string Scalar(const std::string& s) {
  if (PlainSafe(s) && !HasControl(s)) return s;
  // Empty text, words like true, numbers and control characters get double quotes, the last
  // because only that style has escapes. What remains, such as "a: b", gets single quotes, where a
  // quote inside is written twice.
  if (s.empty() || ResolvesToNonString(s) || HasControl(s)) return DoubleQuoted(s);
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string ScalarOf(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case ojson::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case ojson::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case ojson::value_t::number_float: return FloatText(v.get<double>());
    case ojson::value_t::string: return Scalar(v.get<std::string>());
    // Only empty collections get here; the callers send filled ones to the emitters.
    case ojson::value_t::array: return "[]";
    case ojson::value_t::object: return "{}";
    default: return "null";
  }
}

bool Nested(const ojson& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void Emit(std::string& out, const ojson& v, int indent);

// Writes a non-empty collection whose first line continues the current
// line (after "- "); later lines start at column `indent`.
void EmitInline(std::string& out, const ojson& v, int indent) {
  bool first = true;
  // The caller has already placed the first line, so padding starts with the second entry.
  auto pad = [&] {
    if (!first) out.append(size_t(indent), ' ');
    first = false;
  };
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      pad();
      out += Scalar(it.key()) + ":";
      if (Nested(it.value())) {
        out += "\n";
        if (it.value().is_object()) Emit(out, it.value(), indent + 4);
        else Emit(out, it.value(), indent + 4);
      } else {
        out += " " + ScalarOf(it.value()) + "\n";
      }
    }
  } else {
    for (const auto& e : v) {
      pad();
      out += "- ";
      // The "- " takes two columns, so a nested item's later lines start two further in: in a list
      // at column 4 the first key follows the dash and the second starts at column 6.
      if (Nested(e)) EmitInline(out, e, indent + 2);
      else out += ScalarOf(e) + "\n";
    }
  }
}

// Writes a non-empty collection starting on a fresh line at column indent.
void Emit(std::string& out, const ojson& v, int indent) {
  out.append(size_t(indent), ' ');
  EmitInline(out, v, indent);
}

// Turns integers into doubles at any depth, so 1000000 in a plugin's Config prints as 1e+06, while
// 60 still prints as 60.
void AllFloats(ojson& v) {
  if (v.is_number()) v = v.get<double>();
  else if (v.is_structured())
    for (auto& e : v) AllFloats(e);
}

ojson Entry(const ctlwire::structs::PluginConfig& p) {
  ojson e = ojson::object();
  e["Name"] = p.Name;
  // Empty PluginName and MailDomain are left out; Name and Description are written even when
  // empty.
  if (!p.PluginName.empty()) e["PluginName"] = p.PluginName;
  e["Description"] = p.Description;
  if (!p.MailDomain.empty()) e["MailDomain"] = p.MailDomain;
  ojson conf = ojson::parse(p.Config.dump());  // keys sorted
  AllFloats(conf);
  e["Config"] = std::move(conf);
  return e;
}

ojson Entries(const std::optional<std::vector<ctlwire::structs::PluginConfig>>& l) {
  // An absent list and an empty one both come out as [], unlike an absent single entry, which
  // YamlTree writes as null.
  ojson a = ojson::array();
  if (l)
    for (const auto& p : *l) a.push_back(Entry(p));
  return a;
}

}  // namespace

Result<std::string> YamlText(const ojson& v) {
  try {
    (void)v.dump();  // refuses text that is not UTF-8
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(commerr::New(e.what()));
  }
  if (!Nested(v)) return ScalarOf(v) + "\n";
  std::string out;
  Emit(out, v, 0);
  return out;
}

ojson YamlTree(const ctlwire::structs::Config& c) {
  ojson t = ojson::object();
  t["ServerVersion"] = c.ServerVersion;
  t["ServerEdition"] = c.ServerEdition;
  t["General"] = ojson(c.General);
  t["SettingsDb"] = c.SettingsDatabase ? Entry(*c.SettingsDatabase) : ojson(nullptr);
  t["MailStorages"] = Entries(c.MailStorages);
  t["UserDatabases"] = Entries(c.UserDatabases);
  t["SMTPQueue"] = c.SMTPQueue ? Entry(*c.SMTPQueue) : ojson(nullptr);
  return t;
}

Result<std::string> ToYaml(const ctlwire::structs::Config& c) { return YamlText(YamlTree(c)); }

}  // namespace orvo::cmd::orvoctl::common
