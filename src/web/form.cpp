// Form values of an HTTP request.
#include "web/form.h"

#include <algorithm>
#include <optional>

#include <boost/algorithm/string/predicate.hpp>

namespace orvo::web {

namespace {

size_t FieldCount(const Form& form) {
  size_t n = 0;
  for (const auto& [k, v] : form.Values) n += v.size();
  for (const auto& [k, v] : form.Files) n += v.size();
  return n;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes s; false when an escape was malformed (kept as it stands).
bool Unescape(std::string_view s, std::string& out) {
  bool ok = true;
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
        out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
        i += 2;
      } else {
        ok = false;
        out += c;
      }
    } else {
      out += c;
    }
  }
  return ok;
}

// The length of s once decoded, without decoding it.
size_t DecodedSize(std::string_view s) {
  size_t n = s.size();
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '%' && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) n -= 2, i += 2;
  return n;
}

// The value of parameter name in a header value such as
// `multipart/form-data; boundary="x"`; empty when absent.
std::string HeaderParam(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == '\t')) ++pos;
    size_t eq = header.find('=', pos);
    if (eq == std::string_view::npos) return {};
    std::string_view key = header.substr(pos, eq - pos);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    size_t v = eq + 1;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      for (++v; v < header.size() && header[v] != '"'; ++v) {
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value += header[v];
      }
    } else {
      size_t end = header.find(';', v);
      value = std::string(header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    if (boost::iequals(key, name)) return value;
    pos = v;
  }
  return {};
}

// One part of a multipart body: its field name, whether it is a file, and
// its content as sent.
struct Part {
  std::string name;
  std::string_view disposition;
  std::string_view content;
};

// Calls f(part) for each named part of body in order, until f returns false
// or fails; a malformed body fails after the parts before the fault.
template <typename F>
Status ForEachPart(std::string_view body, const std::string& boundary, F&& f) {
  if (boundary.empty() || boundary.size() > 200) return commerr::Fail("multipart form without a usable boundary");
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return commerr::Fail("multipart form without its boundary");
  const std::string next = "\r\n" + delim;
  while (true) {
    pos += delim.size();
    if (body.substr(pos).starts_with("--")) return Ok();  // the closing delimiter
    if (!body.substr(pos).starts_with("\r\n")) return commerr::Fail("malformed multipart form");
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return commerr::Fail("malformed multipart form");
    std::string_view head = body.substr(pos, headEnd - pos);
    size_t contentStart = headEnd + 4;
    // A delimiter line is the boundary followed by "--" or a line end.
    size_t end = contentStart;
    while ((end = body.find(next, end)) != std::string_view::npos) {
      std::string_view after = body.substr(end + next.size());
      if (after.starts_with("--") || after.starts_with("\r\n")) break;
      ++end;
    }
    if (end == std::string_view::npos) return commerr::Fail("multipart form ends inside a part");

    Part part;
    part.content = body.substr(contentStart, end - contentStart);
    for (size_t l = 0; l <= head.size();) {
      size_t e = head.find("\r\n", l);
      std::string_view line = head.substr(l, e == std::string_view::npos ? std::string_view::npos : e - l);
      if (line.size() > 20 && boost::istarts_with(line, "content-disposition:")) part.disposition = line.substr(20);
      if (e == std::string_view::npos) break;
      l = e + 2;
    }
    part.name = HeaderParam(part.disposition, "name");
    if (!part.name.empty()) {
      Result<bool> more = f(part);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return Ok();
    }
    pos = end + 2;
  }
}

bool IsFile(const Part& p) { return p.disposition.find("filename") != std::string_view::npos; }

Status ParseMultipart(std::string_view body, const std::string& boundary, Form& form) {
  size_t fields = FieldCount(form);
  return ForEachPart(body, boundary, [&](const Part& p) -> Result<bool> {
    if (++fields > kMaxFormFields) return commerr::Fail(ErrTooManyFields());
    if (p.content.size() > kMaxFieldBytes) return commerr::Fail(ErrFieldTooLarge());
    if (IsFile(p))
      form.Files[p.name].push_back({HeaderParam(p.disposition, "filename"), std::string(p.content)});
    else
      form.Values[p.name].emplace_back(p.content);
    return true;
  });
}

// Calls f(key, value) for each non-empty "&"-separated piece of text, key and
// value as sent (value empty when the piece has no "="), until f returns false.
template <typename F>
void ForEachPair(std::string_view text, F&& f) {
  for (size_t start = 0; start <= text.size();) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(start, amp - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      if (!f(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1))) return;
    }
    start = amp + 1;
  }
}

// The first value of name in text, decoded; none when absent.
std::optional<std::string> FirstUrlEncoded(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  std::string key;
  ForEachPair(text, [&](std::string_view k, std::string_view v) {
    if (k.size() > 3 * name.size()) return true;  // longer than any escaping of name
    Unescape(k, key);
    if (key != name) return true;
    Unescape(v, found.emplace());
    return false;
  });
  return found;
}

}  // namespace

const Error& ErrTooManyFields() {
  static const Error e = commerr::New("form: too many fields");
  return e;
}

const Error& ErrFieldTooLarge() {
  static const Error e = commerr::New("form: field too large");
  return e;
}

Status ParseUrlEncoded(std::string_view text, Form& form) {
  // Every field is one "&"-separated piece (empty pieces are skipped, so this
  // is an upper bound).
  const size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1;
  const size_t held = FieldCount(form);
  if (held > kMaxFormFields || pieces > kMaxFormFields - held) {
    // Count the non-empty pieces only when the bound says it may be too many.
    size_t fields = held;
    bool over = false;
    ForEachPair(text, [&](std::string_view, std::string_view) { return !(over = ++fields > kMaxFormFields); });
    if (over) return commerr::Fail(ErrTooManyFields());
  }
  // A value decodes to at most as many bytes as it was sent in.
  if (text.size() > kMaxFieldBytes) {
    bool over = false;
    ForEachPair(text, [&](std::string_view k, std::string_view v) {
      return !(over = DecodedSize(k) > kMaxFieldBytes || DecodedSize(v) > kMaxFieldBytes);
    });
    if (over) return commerr::Fail(ErrFieldTooLarge());
  }
  bool ok = true;
  std::string key, value;
  ForEachPair(text, [&](std::string_view k, std::string_view v) {
    ok &= Unescape(k, key);
    ok &= Unescape(v, value);
    form.Values[key].push_back(value);
    return true;
  });
  if (!ok) return commerr::Fail("malformed escape in form data");
  return Ok();
}

namespace {

// The query of req's target, without a fragment; none without "?".
std::optional<std::string_view> QueryOf(const Request& req) {
  std::string_view target = req.target();
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  return query.substr(0, query.find('#'));
}

bool TooMuch(const Status& st) {
  return !st && (commerr::Is(st.error(), ErrTooManyFields()) || commerr::Is(st.error(), ErrFieldTooLarge()));
}

}  // namespace

Status ParseForm(const Request& req, Form& form) {
  Status result = Ok();
  if (auto query = QueryOf(req)) {
    if (Status st = ParseUrlEncoded(*query, form); !st) {
      if (TooMuch(st)) return st;
      result = st;
    }
  }
  if (req.method() != boost::beast::http::verb::post) return result;
  std::string_view type = req[boost::beast::http::field::content_type];
  if (boost::istarts_with(type, "application/x-www-form-urlencoded")) {
    if (Status st = ParseUrlEncoded(req.body(), form); !st) result = st;
  } else if (boost::istarts_with(type, "multipart/form-data")) {
    if (Status st = ParseMultipart(req.body(), HeaderParam(type, "boundary"), form); !st) result = st;
  }
  return result;
}

std::optional<std::string> FirstValue(const Request& req, std::string_view name) {
  if (auto query = QueryOf(req))
    if (auto v = FirstUrlEncoded(*query, name)) return v;
  if (req.method() != boost::beast::http::verb::post) return std::nullopt;
  std::string_view type = req[boost::beast::http::field::content_type];
  if (boost::istarts_with(type, "application/x-www-form-urlencoded")) return FirstUrlEncoded(req.body(), name);
  if (!boost::istarts_with(type, "multipart/form-data")) return std::nullopt;
  std::optional<std::string> found;
  (void)ForEachPart(req.body(), HeaderParam(type, "boundary"), [&](const Part& p) -> Result<bool> {
    if (p.name != name || IsFile(p)) return true;
    found.emplace(p.content);
    return false;
  });
  return found;
}

}  // namespace orvo::web
