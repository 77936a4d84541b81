// JSON pieces shared by the stored forms: string escaping and parameter maps.
#include "davcore/ical/jsonform.h"

#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::davcore::ical {

namespace {

// Appends JSON strings and parameter maps to a caller's buffer and reads parameters back from a
// parsed tree. On the way out MergeParams joins parameters of one name, AppendParamMap prints the
// map and AppendJSONString quotes names and values, handing just control characters, quotes and
// backslashes to AppendEscaped. On the way in ParseJSON builds the tree, and ParamsFromJSON and
// TextMember check its shape and return an error on a mismatch.
void AppendEscaped(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') {
      AppendEscaped(out, s[i++]);
      continue;
    }
    const size_t n = helpers::utf8::DecodeRune(s.substr(i)).size;
    // Size 0 means that no valid sequence starts here. One octet is replaced by U+FFFD and
    // skipped; without that step the loop would not end.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

ParamMap MergeParams(const std::vector<Param>& params) {
  ParamMap m;
  for (const auto& p : params) {
    // Values are added in input order, and a parameter without values still gets its key.
    auto& vs = m[p.name];
    vs.insert(vs.end(), p.values.begin(), p.values.end());
  }
  return m;
}

void AppendParamMap(std::string& out, const ParamMap& params) {
  out += '{';
  bool first = true;
  for (const auto& [name, values] : params) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, name);
    out += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      AppendJSONString(out, values[i]);
    }
    out += ']';
  }
  out += '}';
}

Result<std::vector<Param>> ParamsFromJSON(const nlohmann::json& j) {
  std::vector<Param> params;
  if (j.is_null()) return params;
  if (!j.is_object()) return commerr::Fail("parameters are not a JSON object");
  for (const auto& [name, values] : j.items()) {
    if (!IsName(name)) return commerr::Fail(fmt::format("bad parameter name {:?}", name));
    if (!values.is_array()) return commerr::Fail(fmt::format("parameter {} is not an array", name));
    // Keys that differ only in case, such as "a" and "A", stay two parameters of one name.
    Param p{Upper(name), {}};
    for (const auto& v : values) {
      if (!v.is_string()) return commerr::Fail(fmt::format("a value of parameter {} is not a text", name));
      p.values.push_back(v.get<std::string>());
    }
    params.push_back(std::move(p));
  }
  return params;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  // The last argument turns exceptions off, so bad text gives a discarded value.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return commerr::Fail("not a JSON text");
  return j;
}

Result<std::string> TextMember(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return commerr::Fail(fmt::format("member {} missing or not a text", key));
  return it->get<std::string>();
}

}  // namespace orvo::davcore::ical
