// A syntax checker for LDAP search filters in their text form (RFC 4515, with
// attribute descriptions of RFC 4512). Recursive descent over the bytes, one
// pass, with the nesting depth bounded so that no input can exhaust the stack.
#include <fmt/format.h>

#include <string>

#include "plugins/modules/userdb/ldap/tools/tools.h"

namespace orvo::plugins::modules::userdb::ldap::tools {
namespace {

constexpr int kMaxDepth = 64;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  Status Run() {
    if (s_.empty()) return Fail(0, "empty filter");
    if (!Filter(1)) return Fail(errAt_, err_);
    if (pos_ != s_.size()) return Fail(pos_, "text after the end of the filter");
    return Ok();
  }

 private:
  static Status Fail(size_t at, const std::string& what) {
    return std::unexpected(commerr::Errorf("{} at offset {}", what, at));
  }
  bool Bad(size_t at, std::string what) {
    errAt_ = at;
    err_ = std::move(what);
    return false;
  }
  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool AtEnd() const { return pos_ >= s_.size(); }

  // "(" filtercomp ")"
  bool Filter(int depth) {
    if (depth > kMaxDepth) return Bad(pos_, fmt::format("filters nested deeper than {}", kMaxDepth));
    if (!At('(')) return Bad(pos_, "expected \"(\"");
    ++pos_;
    if (AtEnd()) return Bad(pos_, "unexpected end of filter");
    switch (s_[pos_]) {
      case '&':
      case '|':
        ++pos_;
        // One or more filters; none at all is the absolute true or false.
        while (At('('))
          if (!Filter(depth + 1)) return false;
        break;
      case '!':
        ++pos_;
        if (!Filter(depth + 1)) return false;
        break;
      case ')':
        return Bad(pos_, "empty filter component");
      default:
        if (!Item()) return false;
    }
    if (!At(')')) return Bad(pos_, AtEnd() ? "unexpected end of filter" : "expected \")\"");
    ++pos_;
    return true;
  }

  // simple / present / substring / extensible; stops before the ")".
  bool Item() {
    if (At(':')) return Extensible(false);
    if (!Attr()) return false;
    if (AtEnd()) return Bad(pos_, "unexpected end of filter");
    switch (s_[pos_]) {
      case '=':
        ++pos_;
        return Value(true);
      case '~':
      case '>':
      case '<':
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '=') {
          pos_ += 2;
          return Value(false);
        }
        return Bad(pos_ + 1, "expected \"=\"");
      case ':':
        return Extensible(true);
      default:
        return Bad(pos_, "expected a filter type (\"=\", \"~=\", \">=\", \"<=\" or \":\") after the attribute");
    }
  }

  // attr [":dn"] [":" rule] ":=" value, or [":dn"] ":" rule ":=" value, from the first ":".
  bool Extensible(bool haveAttr) {
    if (pos_ + 3 < s_.size() && (s_[pos_ + 1] == 'd' || s_[pos_ + 1] == 'D') &&
        (s_[pos_ + 2] == 'n' || s_[pos_ + 2] == 'N') && s_[pos_ + 3] == ':')
      pos_ += 3;
    // At the ":" of the rule or of ":=".
    if (!At(':')) return Bad(pos_, "expected \":\"");
    ++pos_;
    if (At('=')) {
      if (!haveAttr) return Bad(pos_, "an extensible match without an attribute needs a matching rule");
      ++pos_;
      return Value(false);
    }
    if (!Oid("matching rule")) return false;
    if (!(At(':') && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) return Bad(pos_, "expected \":=\"");
    pos_ += 2;
    return Value(false);
  }

  // attributedescription = oid *( ";" option )
  bool Attr() {
    if (!Oid("attribute")) return false;
    while (At(';')) {
      ++pos_;
      size_t start = pos_;
      while (!AtEnd() && IsKeyChar(s_[pos_])) ++pos_;
      if (pos_ == start) return Bad(pos_, "empty attribute option");
    }
    return true;
  }

  // descr (a letter, then letters, digits and "-") or numericoid (numbers
  // without leading zeros joined by ".", at least two).
  bool Oid(const char* what) {
    size_t start = pos_;
    if (AtEnd()) return Bad(pos_, "unexpected end of filter");
    if (IsAlpha(s_[pos_])) {
      while (!AtEnd() && IsKeyChar(s_[pos_])) ++pos_;
      return true;
    }
    if (!IsDigit(s_[pos_])) return Bad(pos_, fmt::format("expected the {}", what));
    int parts = 0;
    for (;;) {
      size_t n = pos_;
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
      if (pos_ == n) return Bad(pos_, fmt::format("bad numeric OID of the {}", what));
      if (pos_ - n > 1 && s_[n] == '0') return Bad(n, fmt::format("leading zero in the numeric OID of the {}", what));
      ++parts;
      if (!At('.')) break;
      ++pos_;
    }
    if (parts < 2) return Bad(start, fmt::format("bad numeric OID of the {}", what));
    return true;
  }

  // An assertion value up to the ")"; with stars allowed, a present or
  // substrings assertion. Escapes are "\" and two hex digits; other bytes
  // form UTF-8 without NUL, "(", ")" or (unless allowed) "*".
  bool Value(bool starsAllowed) {
    while (!AtEnd()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      switch (c) {
        case ')':
          return true;
        case '(':
          return Bad(pos_, "unescaped \"(\" in a value");
        case '\0':
          return Bad(pos_, "NUL in a value");
        case '*':
          if (!starsAllowed) return Bad(pos_, "unescaped \"*\" in a value");
          // The piece between two stars is a non-empty substring.
          if (s_[pos_ - 1] == '*') return Bad(pos_, "two \"*\" in a row in a substrings value");
          ++pos_;
          continue;
        case '\\':
          if (pos_ + 2 >= s_.size() || !IsHex(s_[pos_ + 1]) || !IsHex(s_[pos_ + 2]))
            return Bad(pos_, "\"\\\" not followed by two hex digits");
          pos_ += 3;
          continue;
        default:
          break;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      if (!Utf8()) return false;
    }
    return Bad(pos_, "unexpected end of filter");
  }

  // One multi-byte UTF-8 character (RFC 3629: no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  bool Utf8() {
    auto b = [&](size_t i) { return static_cast<unsigned char>(i < s_.size() ? s_[i] : 0); };
    unsigned char c = b(pos_);
    int n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Bad(pos_, "invalid UTF-8 in a value");
    }
    for (int i = 1; i <= n; ++i) {
      unsigned char d = b(pos_ + i);
      if (d < (i == 1 ? lo : 0x80) || d > (i == 1 ? hi : 0xBF) || pos_ + i >= s_.size())
        return Bad(pos_, "invalid UTF-8 in a value");
    }
    pos_ += n + 1;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t errAt_ = 0;
  std::string err_;
};

}  // namespace

Status CheckFilter(std::string_view text) { return Checker(text).Run(); }

}  // namespace orvo::plugins::modules::userdb::ldap::tools
