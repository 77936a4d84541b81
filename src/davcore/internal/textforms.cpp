// Text forms of the WebDAV values: status lines, hrefs, HTTP dates, entity tags and depths.
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "davcore/internal/elements.h"
#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::davcore::internal {

// Converts WebDAV values to the text used in headers and XML, and parses that text back. The
// functions share no state; the parsers report bad input as an error, several of them quoting it
// through QuoteETag, which thus serves messages as well as entity tags. StatusText supplies the
// reason phrase for Status::String and for the text of an HTTPError; a code it doesn't know gives
// an empty phrase, so 42 is printed as "42 ".
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- Status ----

std::string Status::String() const {
  // A Text of its own wins over the standard phrase: code 207 with an empty Text gives "HTTP/1.1
  // 207 Multi-Status".
  return fmt::format("HTTP/1.1 {} {}", Code, Text.empty() ? StatusText(Code) : std::string_view(Text));
}

// Splits at the first two blanks and keeps the rest whole: "HTTP/1.1 404 Not Found" gives 404 and
// "Not Found". The first field is not checked. Empty text succeeds, and it leaves Code and Text as
// they were, as does a failure.
orvo::Status Status::Parse(std::string_view text) {
  if (text.empty()) return {};
  size_t a = text.find(' ');
  // Without a first blank, npos is passed on as it is; a + 1 would wrap round to 0 and search from
  // the start.
  size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (b == std::string_view::npos)
    return commerr::Fail(fmt::format("webdav: invalid HTTP status {}: expected 3 fields", QuoteETag(text)));
  std::string_view codeText = text.substr(a + 1, b - a - 1);
  int code = 0;
  // At most nine characters, so the largest value, 999999999, still fits an int.
  bool ok = !codeText.empty() && codeText.size() <= 9;
  // A sign is accepted as the first character if something follows it, so "+" alone is refused.
  // The minus is applied after the loop.
  for (size_t i = 0; ok && i < codeText.size(); ++i) {
    char c = codeText[i];
    if (c >= '0' && c <= '9')
      code = code * 10 + (c - '0');
    else if (!(i == 0 && (c == '+' || c == '-') && codeText.size() > 1))
      ok = false;
  }
  if (!ok)
    return commerr::Fail(fmt::format("webdav: invalid HTTP status {}: failed to parse code: parsing {}: invalid syntax",
                                     QuoteETag(text), QuoteETag(codeText)));
  Code = codeText[0] == '-' ? -code : code;
  Text = std::string(text.substr(b + 1));
  return {};
}

orvo::Error Status::Err() const {
  // Any code other than 200 becomes an HTTPError, 204 included. It wraps no reason, so its text is
  // just code and phrase.
  if (Code == 200) return {};
  return NewHTTPError(Code, {});
}

// ---- Href ----

namespace {

bool PathByteKept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '?', '#' and '%' are missing here because, left literal in a path, they would start a query, a
  // fragment or an escape.
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default: return false;
  }
}

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9. alsoKept adds the characters that one part of
// a URL may hold beyond those of a path.
void AppendPercentEncoded(std::string& out, std::string_view s, std::string_view alsoKept) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (PathByteKept(c) || alsoKept.find(ch) != std::string_view::npos)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
}

// Bytes that a URL may not hold literally but that clients send anyway
// (blanks, UTF-8) are encoded before the strict parser sees the text.
std::string LenientURL(std::string_view s) {
  // '%' is not in the list, so an escape such as %20 isn't encoded twice; a broken one such as %zz
  // reaches the strict parser and is refused there.
  static constexpr std::string_view kRefused = " \"<>\\^`{|}";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || kRefused.find(ch) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out += ch;
  }
  return out;
}

}  // namespace

// Path and Fragment are held decoded and are encoded here. User, Host and RawQuery are held in
// their encoded form and copied unchanged; encoding them again would turn their '%' into %25.
std::string Href::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  bool authority = HasAuthority || !Host.empty() || !User.empty();
  if (authority) {
    out += "//";
    if (!User.empty()) out += User + "@";
    out += Host;
    // Without the slash the path would run into the host: "h" and "b" must give //h/b.
    if (!Path.empty() && Path[0] != '/') out += '/';
  } else if (Scheme.empty()) {
    // A colon in the first segment would read as a scheme.
    size_t colon = Path.find(':');
    // "a:b" is written as "./a:b", while "x/a:b" stays as it is because its colon comes after a
    // slash.
    if (colon != std::string::npos && Path.substr(0, colon).find('/') == std::string::npos) out += "./";
  }
  AppendPercentEncoded(out, Path, "");
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) {
    out += '#';
    AppendPercentEncoded(out, Fragment, "?!()*'");
  }
  return out;
}

Result<Href> Href::Parse(std::string_view text) {
  // Control characters are refused here and not encoded by LenientURL, which would let them pass.
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      return commerr::Fail(fmt::format("parse {}: net/url: invalid control character in URL", QuoteETag(text)));
  }
  // The parsed view points into this string, so it has to live until the fields have been copied
  // out.
  std::string lenient = LenientURL(text);
  auto r = boost::urls::parse_uri_reference(lenient);
  if (!r) return commerr::Fail(fmt::format("parse {}: {}", QuoteETag(text), r.error().message()));
  const boost::urls::url_view& u = *r;
  Href h;
  h.Scheme = std::string(u.scheme());
  h.HasAuthority = u.has_authority();
  // The encoded_ accessors keep the escapes, while path() and fragment() decode them; String
  // relies on this split to write the reference back.
  h.User = std::string(u.encoded_userinfo());
  h.Host = std::string(u.encoded_host_and_port());
  h.Path = u.path();
  h.RawQuery = std::string(u.encoded_query());
  h.Fragment = u.fragment();
  return h;
}

// ---- Time ----

std::string TimeString(Time t) {
  // Fixed English names, because an HTTP date must not follow the locale. Their order matches
  // tm_wday, which counts from Sunday, and tm_mon, which counts from 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds down before 1970 too: half a second before the epoch gives 23:59:59 of the day
  // before, not 00:00:00.
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<Time> ParseTime(std::string_view text) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  // Each form gets a new stream and a new tm, so a failed attempt leaves nothing behind for the
  // next.
  for (const char* form : kForms) {
    std::istringstream in{std::string(text)};
    // The classic locale makes get_time read English day and month names whatever the global
    // locale is.
    in.imbue(std::locale::classic());
    std::tm tm{};
    in >> std::get_time(&tm, form);
    // Text left over after the form counts as no match. fail() has to be asked first, since peek()
    // on an exhausted stream can set the fail bit itself.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    std::time_t tt = timegm(&tm);
    return std::chrono::system_clock::from_time_t(tt);
  }
  return commerr::Fail(fmt::format("parsing time {} as {}: cannot parse", QuoteETag(text), QuoteETag(kForms[2])));
}

// ---- ETag ----

namespace {

bool PrintableRune(char32_t c) {
  // Covers control characters, the no-break space and the soft hyphen; the lines below add
  // zero-width marks, line separators and the byte order mark. QuoteETag escapes these, as they
  // would be invisible or break a line.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if ((c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape at the front of s (after the backslash) appended to out; false when invalid.
bool Unescape(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  char c = s[0];
  // The escape letter is consumed here, so from now on s starts at the digits, if there are any.
  s.remove_prefix(1);
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '"': out += '"'; return true;
    case 'x': case 'u': case 'U': {
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      // Eight hex digits fill exactly 32 bits, so v can't overflow.
      char32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = HexVal(s[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<char32_t>(h);
      }
      s.remove_prefix(n);
      if (c == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      // Surrogates and values past the Unicode range have no UTF-8 form.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      helpers::utf8::AppendRune(out, v);
      return true;
    }
    default:
      // An octal escape has exactly three digits, the first already in c: \101 is 65, the letter
      // A, and \400 is 256, too large for a byte.
      if (c < '0' || c > '7' || s.size() < 2) return false;
      int v = c - '0';
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v * 8 + (s[i] - '0');
      }
      if (v > 255) return false;
      s.remove_prefix(2);
      out += static_cast<char>(v);
      return true;
  }
}

}  // namespace

// Quotes and escapes s so that UnquoteETag gives the same bytes back, those that are not valid
// UTF-8 included.
std::string QuoteETag(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto r = helpers::utf8::DecodeRune(s);
    // A size of 0 is taken as undecodable input. Just one byte is consumed, so that decoding
    // starts afresh at the next.
    if (r.size == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    // continue in these cases goes on with the while loop; a character without a short escape
    // leaves the switch for the tests below.
    switch (r.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (PrintableRune(r.cp))
      out += raw;
    else if (r.cp < 0x80)
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
    else if (r.cp < 0x10000)
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    else
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.cp));
  }
  out += '"';
  return out;
}

Result<std::string> UnquoteETag(std::string_view text) {
  auto bad = [] { return commerr::Fail("webdav: failed to unquote ETag: invalid syntax"); };
  // The size test keeps a lone quote from counting as both the opening and the closing one. A weak
  // tag such as W/"1" is refused, as it doesn't start with a quote.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return bad();
  std::string_view s = text.substr(1, text.size() - 2);
  std::string out;
  while (!s.empty()) {
    char c = s[0];
    // A quote inside must be escaped. If the closing quote itself is escaped, the backslash is
    // left as the last character and Unescape refuses it.
    if (c == '"' || c == '\n') return bad();
    s.remove_prefix(1);
    if (c != '\\') {
      out += c;
      continue;
    }
    if (!Unescape(s, out)) return bad();
  }
  return out;
}

// ---- Depth ----

std::string_view DepthString(Depth d) {
  switch (d) {
    case Depth::Zero: return "0";
    case Depth::One: return "1";
    case Depth::Infinity: return "infinity";
  }
  // Reached only by a value outside the enumerators; it also gives the function a result on that
  // path.
  return "infinity";
}

Result<Depth> ParseDepth(std::string_view text) {
  // Empty text counts as infinity. The comparison is case-sensitive, so "Infinity" is refused.
  if (text.empty() || text == "infinity") return Depth::Infinity;
  if (text == "0") return Depth::Zero;
  if (text == "1") return Depth::One;
  // The error carries no HTTP status; choosing one is left to the caller.
  return std::unexpected(commerr::New("webdav: invalid Depth value"));
}

}  // namespace orvo::davcore::internal
