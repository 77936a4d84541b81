// Form values of an HTTP request.
#include "web/form.h"

#include <algorithm>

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

Status ParseMultipart(std::string_view body, const std::string& boundary, Form& form) {
  if (boundary.empty() || boundary.size() > 200) return commerr::Fail("multipart form without a usable boundary");
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return commerr::Fail("multipart form without its boundary");
  const std::string next = "\r\n" + delim;
  size_t fields = FieldCount(form);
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
    std::string_view content = body.substr(contentStart, end - contentStart);

    std::string disposition;
    for (size_t l = 0; l <= head.size();) {
      size_t e = head.find("\r\n", l);
      std::string_view line = head.substr(l, e == std::string_view::npos ? std::string_view::npos : e - l);
      if (line.size() > 20 && boost::istarts_with(line, "content-disposition:")) disposition = std::string(line.substr(20));
      if (e == std::string_view::npos) break;
      l = e + 2;
    }
    const std::string name = HeaderParam(disposition, "name");
    if (!name.empty()) {
      if (++fields > kMaxFormFields) return commerr::Fail(ErrTooManyFields());
      if (disposition.find("filename") != std::string::npos)
        form.Files[name].push_back({HeaderParam(disposition, "filename"), std::string(content)});
      else
        form.Values[name].emplace_back(content);
    }
    pos = end + 2;
  }
}

}  // namespace

const Error& ErrTooManyFields() {
  static const Error e = commerr::New("form: too many fields");
  return e;
}

Status ParseUrlEncoded(std::string_view text, Form& form) {
  // Every field is one "&"-separated piece (empty pieces are skipped, so this
  // is an upper bound).
  const size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1;
  const size_t held = FieldCount(form);
  if (held > kMaxFormFields || pieces > kMaxFormFields - held) {
    // Count the non-empty pieces only when the bound says it may be too many.
    size_t fields = 0;
    for (size_t start = 0; start <= text.size();) {
      size_t amp = text.find('&', start);
      if (amp == std::string_view::npos) amp = text.size();
      if (amp > start && held + ++fields > kMaxFormFields) return commerr::Fail(ErrTooManyFields());
      start = amp + 1;
    }
  }
  bool ok = true;
  std::string key, value;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      ok &= Unescape(pair.substr(0, eq), key);
      if (eq == std::string_view::npos)
        value.clear();
      else
        ok &= Unescape(pair.substr(eq + 1), value);
      form.Values[key].push_back(value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!ok) return commerr::Fail("malformed escape in form data");
  return Ok();
}

Status ParseForm(const Request& req, Form& form) {
  Status result = Ok();
  std::string_view target = req.target();
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    if (size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
    if (Status st = ParseUrlEncoded(query, form); !st) {
      if (commerr::Is(st.error(), ErrTooManyFields())) return st;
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

}  // namespace orvo::web
