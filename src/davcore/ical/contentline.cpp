// Content-line layer: unfolding, parsing and folded writing of [group.]NAME;params:value lines.
#include "davcore/ical/contentline.h"

#include <algorithm>

namespace orvo::davcore::ical {

namespace {

// Turns text into content lines and back. Reading runs from ParseContentLines, which joins
// continuation lines in one buffer, to ParseContentLine, which moves a single position through
// group, name, parameters and value; the helpers leave that position on the character where they
// stopped. Writing builds the whole logical line first and folds it last, so a fold may fall
// inside a parameter or a name.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Returns `pos` itself when no name character stands there, which the callers take as an empty
// name.
size_t NameEnd(std::string_view s, size_t pos) {
  while (pos < s.size() && IsNameChar(s[pos])) ++pos;
  return pos;
}

// Reads one parameter value at `pos` (quoted or not); advances `pos`.
Result<std::string> ReadParamValue(std::string_view s, size_t& pos) {
  if (pos < s.size() && s[pos] == '"') {
    const size_t close = s.find('"', pos + 1);
    if (close == std::string_view::npos) return commerr::Fail("unterminated quoted parameter value");
    std::string v(s.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    return v;
  }
  // The delimiter is left unread for the caller: ',' repeats the loop in ReadParam, ';' starts the
  // next parameter and ':' the line's value.
  const size_t end = s.find_first_of(";:,\"", pos);
  if (end == std::string_view::npos) return commerr::Fail("content line without ':'");
  if (s[end] == '"') return commerr::Fail("double quote inside a parameter value");
  std::string v(s.substr(pos, end - pos));
  pos = end;
  return v;
}

// Reads ";NAME=v1,v2" at `pos` into `line`; `values` counts values so far.
Status ReadParam(std::string_view s, size_t& pos, ContentLine& line, size_t& values, const Limits& lim) {
  ++pos;  // ';'
  const size_t end = NameEnd(s, pos);
  if (end == pos) return commerr::Fail("parameter without a name");
  if (end >= s.size() || s[end] != '=') return commerr::Fail("parameter without '='");
  if (line.params.size() >= lim.max_params) return commerr::Fail("too many parameters on one line");
  Param p{Upper(s.substr(pos, end - pos)), {}};
  pos = end;
  do {
    ++pos;  // '=' or ','
    if (++values > lim.max_param_values) return commerr::Fail("too many parameter values on one line");
    // "X=:" stores one empty string, so a parameter that was read has at least one value.
    p.values.push_back(ORVO_TRY(ReadParamValue(s, pos)));
  } while (pos < s.size() && s[pos] == ',');
  line.params.push_back(std::move(p));
  return Ok();
}

bool NeedsQuotes(std::string_view v) {
  if (v.find_first_of(";:,") != std::string_view::npos) return true;
  return !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t');
}

void AppendParamValue(std::string& out, std::string_view v) {
  const bool quote = NeedsQuotes(v);
  if (quote) out += '"';
  for (char c : v) {
    // A quoted value ends at the next double quote and has no escape for one, so a quote kept here
    // would cut the value short when read back.
    if (c == '"') c = '\'';
    else if (c == '\n') c = ' ';
    out += c;
  }
  if (quote) out += '"';
}

}  // namespace

// Stops at the first parameter of that name, even if it has no values and a later one does. The
// pointer refers into `params` and is invalid once that changes.
const std::string* ContentLine::ParamValue(std::string_view pname) const {
  for (const auto& p : params)
    if (p.name == pname) return p.values.empty() ? nullptr : &p.values.front();
  return nullptr;
}

bool IsName(std::string_view s) { return !s.empty() && NameEnd(s, 0) == s.size(); }

// Changes ASCII letters only, so the octets of UTF-8 sequences pass through and the locale has no
// influence.
std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

Result<ContentLine> ParseContentLine(std::string_view s, const Limits& lim) {
  if (s.size() > lim.max_line) return commerr::Fail("content line too long");
  ContentLine line;
  size_t pos = NameEnd(s, 0);
  // "item1.TEL:5" stops at the '.', giving group "item1" and name "TEL"; without a dot the first
  // run is the name itself.
  if (pos < s.size() && s[pos] == '.') {
    line.group = std::string(s.substr(0, pos));
    const size_t start = pos + 1;
    pos = NameEnd(s, start);
    line.name = Upper(s.substr(start, pos - start));
  } else {
    line.name = Upper(s.substr(0, pos));
  }
  if (line.name.empty()) return commerr::Fail(fmt::format("content line without a name: {:.40}", s));
  size_t values = 0;
  while (pos < s.size() && s[pos] == ';') ORVO_TRY(ReadParam(s, pos, line, values, lim));
  if (pos >= s.size() || s[pos] != ':')
    return commerr::Fail(fmt::format("content line {} without ':' after its name and parameters", line.name));
  line.value = std::string(s.substr(pos + 1));
  return line;
}

Result<std::vector<ContentLine>> ParseContentLines(std::string_view text, const Limits& lim) {
  if (text.find('\0') != std::string_view::npos) return commerr::Fail("a NUL character in the text");
  std::vector<ContentLine> lines;
  std::string cur;
  bool pending = false;
  // A line is parsed only when the next one proves it complete, since that one may still continue
  // it. An empty line also completes it, so a continuation after an empty line is an error.
  auto flush = [&]() -> Status {
    if (!pending) return Ok();
    if (lines.size() >= lim.max_lines) return commerr::Fail("too many lines");
    lines.push_back(ORVO_TRY(ParseContentLine(cur, lim)));
    pending = false;
    return Ok();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack its line feed; `pos` then passes the end of the text and the loop
    // stops.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view phys = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
    if (phys.empty()) {
      ORVO_TRY(flush());
    } else if (phys.front() == ' ' || phys.front() == '\t') {
      if (!pending) return commerr::Fail("continuation line with no line before it");
      // Checked before appending, so `cur` never outgrows the limit; the 1 is the leading blank,
      // which is dropped.
      if (cur.size() + phys.size() - 1 > lim.max_line) return commerr::Fail("content line too long");
      cur.append(phys.substr(1));
    } else {
      ORVO_TRY(flush());
      if (phys.size() > lim.max_line) return commerr::Fail("content line too long");
      cur.assign(phys);
      pending = true;
    }
  }
  ORVO_TRY(flush());
  return lines;
}

void AppendFolded(std::string& out, std::string_view s) {
  size_t limit = 75;
  do {
    size_t n = std::min(limit, s.size());
    // Step back over at most three continuation octets so a sequence stays whole.
    for (int back = 0; n < s.size() && n > 1 && back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back)
      --n;
    // Later pieces carry 74 octets because the leading blank counts towards the 75. A line of 160
    // ASCII octets becomes pieces of 75, 74 and 11.
    if (limit == 74) out += ' ';
    out.append(s.substr(0, n));
    out += "\r\n";
    s.remove_prefix(n);
    limit = 74;
  } while (!s.empty());
}

// An empty list writes ";NAME=", which reads back as one empty value.
void AppendParam(std::string& out, std::string_view name, const std::vector<std::string>& values) {
  out.append(";").append(name).append("=");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    AppendParamValue(out, values[i]);
  }
}

void AppendContentLine(std::string& out, const ContentLine& line) {
  std::string l;
  l.reserve(line.name.size() + line.value.size() + 16);
  if (!line.group.empty()) l.append(line.group).append(".");
  l += line.name;
  for (const auto& p : line.params) AppendParam(l, p.name, p.values);
  l += ':';
  for (char c : line.value) {
    if (c == '\n') l += "\\n";
    else l += c;
  }
  AppendFolded(out, l);
}

}  // namespace orvo::davcore::ical
