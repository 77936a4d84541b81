// Media types with parameters (RFC 2045, RFC 2231) and field formatting.
#include <algorithm>

#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::rawmessage {

namespace {

// These delimiters cannot appear in a bare token, so a value containing one has to be quoted or
// percent-encoded.
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}
std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}
std::string_view SkipLWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  return s;
}
std::string_view TrimLWS(std::string_view s) {
  s = SkipLWS(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// token, rest
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// Token or quoted string; ok=false when a quoted string is not closed.
bool ConsumeValue(std::string_view v, std::string* val, std::string_view* rest) {
  val->clear();
  // Empty input succeeds with an empty value and nothing consumed; the caller must compare lengths
  // to notice that.
  if (v.empty()) {
    *rest = v;
    return true;
  }
  if (v.front() != '"') {
    auto [t, r] = ConsumeToken(v);
    *val = std::string(t);
    *rest = r;
    return true;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      *rest = v.substr(i + 1);
      return true;
    }
    // A backslash escapes only a delimiter and is otherwise kept, so the quoted text "C:\dir"
    // retains its backslash.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      val->push_back(v[++i]);
      continue;
    }
    // A quoted string may not span a line break, so it is treated as unclosed.
    if (c == '\r' || c == '\n') break;
    val->push_back(c);
  }
  *rest = v;
  return false;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%41" gives "A", while "%4" fails.
    if (i + 2 >= s.size()) return false;
    int a = Unhex(s[i + 1]), b = Unhex(s[i + 2]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return true;
}

// charset'language'value with charset UTF-8 or US-ASCII.
bool Decode2231(std::string_view v, std::string* out) {
  // In "utf-8'en'a%20b" the quotes are at 5 and 8; the language between them is ignored and the
  // result is "a b".
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  std::string cs = Lower(v.substr(0, a));
  if (cs != "us-ascii" && cs != "utf-8") return false;
  return PercentUnescape(v.substr(b + 1), out);
}

Error CheckType(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return commerr::New("mime: no media type");
  // A single token without a slash is accepted, which dispositions such as "attachment" rely on.
  if (rest.empty()) return {};
  if (rest.front() != '/') return commerr::New("mime: expected slash after first token");
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return commerr::New("mime: expected token after slash");
  if (!rest2.empty()) return commerr::New("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

Header::Typed ParseMediaType(std::string_view v) {
  Header::Typed out;
  size_t semi = v.find(';');
  std::string_view base = TrimLWS(semi == std::string_view::npos ? v : v.substr(0, semi));
  // The type is set before the check, so a caller gets the lower-cased text even when err is set.
  out.type = Lower(base);
  if (Error e = CheckType(base)) {
    out.err = e;
    return out;
  }
  // The semicolon stays in v because each turn of the loop expects a parameter to begin with one.
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  std::map<std::string, Params> continuation;
  Params& params = out.params;
  while (!v.empty()) {
    v = SkipLWS(v);
    if (v.empty()) break;
    // ";" LWS name LWS "=" LWS value
    std::string_view rest = v;
    std::string key, value;
    bool ok = false;
    if (rest.front() == ';') {
      rest = SkipLWS(rest.substr(1));
      auto [name, r2] = ConsumeToken(rest);
      if (!name.empty()) {
        r2 = SkipLWS(r2);
        if (!r2.empty() && r2.front() == '=') {
          r2 = SkipLWS(r2.substr(1));
          std::string_view r3;
          // Equal lengths mean nothing was consumed, so "a=" is refused, while the empty quoted
          // string in a="" moves past its two quotes and passes.
          if (ConsumeValue(r2, &value, &r3) && !(value.empty() && r3.size() == r2.size())) {
            key = Lower(name);
            rest = r3;
            ok = true;
          }
        }
      }
    }
    if (!ok) {
      if (TrimLWS(v) == ";") break;  // a trailing semicolon
      out.err = commerr::New("mime: invalid media parameter");
      out.params.clear();
      return out;
    }
    Params* pm = &params;
    std::string base_key = key;
    // Pieces such as "filename*0" and "filename*1*" are gathered under "filename" but keep their
    // full names, so only an exact repeat counts as a duplicate.
    if (size_t star = key.find('*'); star != std::string::npos) {
      base_key = key.substr(0, star);
      pm = &continuation[base_key];
    }
    if (pm->contains(key)) {
      out.err = commerr::New("mime: duplicate parameter name");
      // A duplicate discards all parameters gathered so far, but the type remains usable.
      out.params.clear();
      return out;
    }
    (*pm)[key] = value;
    v = rest;
  }
  // Joining waits until all parameters are read, so pieces may arrive in any order. The result
  // replaces a plain parameter of the same name.
  for (auto& [key, pieces] : continuation) {
    // The unnumbered form "name*" takes precedence over numbered pieces; if it does not decode, a
    // plain parameter of that name stays.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      std::string dec;
      if (Decode2231(it->second, &dec)) params[key] = dec;
      continue;
    }
    std::string buf;
    bool valid = false;
    // Pieces are joined from 0 up to the first missing number: "filename*0*=utf-8''a%20" and
    // "filename*1=b.txt" give "a b.txt".
    for (int n = 0; n < 10000; ++n) {
      std::string simple = fmt::format("{}*{}", key, n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      std::string dec;
      // Only piece 0 carries the charset and language prefix; later ones are plain
      // percent-encoding.
      if (n == 0) {
        if (Decode2231(it->second, &dec)) buf += dec;
      } else if (PercentUnescape(it->second, &dec)) {
        buf += dec;
      }
    }
    if (valid) params[key] = buf;
  }
  return out;
}

// Returns an empty string when the type or a parameter name is not made of tokens. Both are
// written in lower case, while values keep their case.
std::string FormatMediaType(std::string_view t, const Params& params) {
  static const char* hex = "0123456789ABCDEF";
  std::string b;
  if (size_t slash = t.find('/'); slash == std::string_view::npos) {
    if (!IsToken(t)) return {};
    b = Lower(t);
  } else {
    if (!IsToken(t.substr(0, slash)) || !IsToken(t.substr(slash + 1))) return {};
    b = Lower(t);
  }
  for (const auto& [attr, value] : params) {
    if (!IsToken(attr)) return {};
    b += "; ";
    b += Lower(attr);
    bool need_enc = std::any_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return (c < ' ' && c != '\t') || c > '~';
    });
    if (need_enc) {
      // The bytes are labelled utf-8 as they stand, so callers must pass UTF-8; "é.txt" is written
      // as "%C3%A9.txt".
      b += "*=utf-8''";
      for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c >= 0x7f || ch == '*' || ch == '\'' || ch == '%' || IsTSpecial(ch)) {
          b.push_back('%');
          b.push_back(hex[c >> 4]);
          b.push_back(hex[c & 15]);
        } else {
          b.push_back(ch);
        }
      }
      continue;
    }
    b.push_back('=');
    // An empty value is not a token, so it is written as a pair of quotes, which ParseMediaType
    // can read back.
    if (IsToken(value)) {
      b += value;
      continue;
    }
    b.push_back('"');
    for (char ch : value) {
      if (ch == '"' || ch == '\\') b.push_back('\\');
      b.push_back(ch);
    }
    b.push_back('"');
  }
  return b;
}

Result<std::string> FormatField(std::string_view name, std::string_view value) {
  // The name may hold printable ASCII except the colon, which would end it early.
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < '!' || c > '~' || c == ':')
      return commerr::Fail(fmt::format("field name contains incorrect symbols (\\x{:x} at {})", c, i));
  }
  // A line break inside the value would end the field or start another one, so folding is left to
  // the code below.
  if (size_t p = value.find_first_of("\r\n"); p != std::string_view::npos)
    return commerr::Fail(fmt::format("field value contains \\r\\n (at {})", p));

  std::string out(name);
  out += ": ";
  size_t line_len = out.size();
  std::string rest_owned;
  std::string_view v = value;
  // Last space or tab at index 1..limit of v (the line then holds v[:i]).
  auto cut_at = [&](size_t limit) -> size_t {
    // Index 0 is not a cut point: it would write an empty line and leave v as long as before.
    for (size_t i = std::min(limit, v.size() - 1); i >= 1; --i)
      if (v[i] == ' ' || v[i] == '\t') return i;
    return 0;
  };
  while (line_len + v.size() > 76) {
    // For "Subject: " line_len is 9, so the first cut falls at index 67 or earlier; later lines
    // start at 0.
    size_t i = line_len < 76 ? cut_at(76 - line_len) : 0;
    if (i == 0) {
      // With no blank to fold at within 76, a line of up to 998 characters is left whole rather
      // than breaking a word.
      if (line_len + v.size() <= 998) break;
      i = line_len < 998 ? cut_at(998 - line_len) : 0;
    }
    if (i > 0) {
      // The blank at i stays at the front of v, where it marks the next line as a continuation.
      out.append(v.substr(0, i));
      out += "\r\n";
      v.remove_prefix(i);
      line_len = 0;
      continue;
    }
    // No white space within 998: a hard cut with an inserted blank.
    size_t k = line_len < 997 ? 997 - line_len : 1;
    out.append(v.substr(0, k));
    out += "\r\n";
    // The new string is complete before it is assigned, which matters because v may still view the
    // old rest_owned.
    rest_owned = " " + std::string(v.substr(k));
    v = rest_owned;
    line_len = 0;
  }
  out.append(v);
  // The result includes its closing CRLF, even when no folding took place.
  out += "\r\n";
  return out;
}

}  // namespace orvo::rawmessage
