// The one-pass scanner of the stored JSON forms: strings, skipped values and parameters.
#include "davcore/ical/storedscan.h"

#include <cstdint>

#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::davcore::ical {

namespace {

// Gives -1 for a character that is no hex digit, since 0 is itself a valid result; callers have to
// test for a value below zero.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads four hex digits, the highest first: "00e9" gives 0xE9. at_ moves on after the fourth digit
// has been accepted, so a failed read leaves the position where it was, though v may hold a
// partial value.
bool StoredScanner::Hex4(uint32_t& v) {
  if (at_ + 4 > s_.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = Hex(s_[at_ + i]);
    if (h < 0) return false;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  at_ += 4;
  return true;
}

// Copies the text in stretches: a run of plain ASCII at once, then one UTF-8 sequence or one
// escape, until the closing quote. On failure out holds what was read so far, so callers must drop
// it.
bool StoredScanner::String(std::string& out) {
  if (!Eat('"')) return false;
  out.clear();
  while (true) {
    size_t run = at_;
    while (run < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(s_.substr(at_, run - at_));
    at_ = run;
    if (at_ >= s_.size()) return false;
    const auto c = static_cast<unsigned char>(s_[at_]);
    if (c == '"') {
      ++at_;
      return true;
    }
    // A control character has to come as an escape in JSON; a raw one makes the reader give up.
    if (c < 0x20) return false;
    if (c >= 0x80) {
      // A size of zero is taken as a malformed sequence. Otherwise the octets are copied as they
      // stand, without encoding them again.
      const size_t n = helpers::utf8::DecodeRune(s_.substr(at_)).size;
      if (n == 0) return false;
      out.append(s_.substr(at_, n));
      at_ += n;
      continue;
    }
    if (++at_ >= s_.size()) return false;  // the backslash
    const char e = s_[at_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(cp)) return false;
        // A low surrogate has no meaning without a high one before it, so it is refused here,
        // before the pair is put together.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (s_.substr(at_, 2) != "\\u") return false;
          at_ += 2;
          if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        helpers::utf8::AppendRune(out, cp);
        break;
      }
      default: return false;
    }
  }
}

bool StoredScanner::Digits() {
  const size_t from = at_;
  while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
  return at_ > from;
}

bool StoredScanner::Number() {
  if (at_ < s_.size() && s_[at_] == '-') ++at_;
  // Nothing may follow a leading zero but a point or an exponent. For 01 the scan stops before the
  // 1, and Skip then finds neither a comma nor a closing bracket there and fails.
  if (at_ < s_.size() && s_[at_] == '0') ++at_;
  else if (!Digits()) return false;
  // The comma expression steps over the point first, so that "1." fails for want of a digit after
  // it.
  if (at_ < s_.size() && s_[at_] == '.' && (++at_, !Digits())) return false;
  if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
    ++at_;
    if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
    if (!Digits()) return false;
  }
  return true;
}

// Works with a stack of awaited closing brackets instead of recursion, so deep nesting costs heap
// and not call stack. The outer loop reads the start of one value; the inner loop runs once a
// value is complete.
bool StoredScanner::Skip() {
  std::string scratch;
  std::vector<char> open;  // '}' or ']' for each open container
  while (true) {
    Ws();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      ++at_;
      open.push_back(c == '{' ? '}' : ']');
      // An empty container is already a complete value and goes on to the inner loop. In a filled
      // object the first name and colon are taken here, so that the outer loop next stands at a
      // value in objects and arrays alike.
      if (Eat(open.back())) {
        open.pop_back();
      } else {
        if (open.back() == '}' && (!String(scratch) || !Eat(':'))) return false;
        continue;
      }
    } else if (c == '"') {
      if (!String(scratch)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (s_.substr(at_, word.size()) != word) return false;
      at_ += word.size();
    } else if (!Number()) {
      return false;
    }
    // After a value: the next member or element, or the ends of containers.
    while (true) {
      if (open.empty()) return true;
      // After a comma a value must follow: for [1,] the outer loop meets the bracket, tries it as
      // a number and fails.
      if (Eat(',')) {
        if (open.back() == '}' && (!String(scratch) || !Eat(':'))) return false;
        break;
      }
      if (!Eat(open.back())) return false;
      open.pop_back();
    }
  }
}

// Collects into a list of its own, so out stays untouched both on failure and for null.
bool StoredScanner::Params(std::vector<Param>& out) {
  if (Null()) return true;
  std::vector<Param> got;
  const bool ok = Members([&](const std::string& name) {
    if (!IsName(name) || Upper(name) != name) return false;
    // The reference p stays valid while the values are read, because got does not grow again until
    // the next name.
    Param& p = got.emplace_back(Param{name, {}});
    return Elements([&] { return String(p.values.emplace_back()); });
  });
  if (!ok || !SortedOnce(got, [](const Param& p) -> const std::string& { return p.name; })) return false;
  out = std::move(got);
  return true;
}

}  // namespace orvo::davcore::ical
