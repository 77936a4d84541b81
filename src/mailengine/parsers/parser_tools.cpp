/*
 * Cuts protocol lines into tokens, strips prefixes by character and adds or removes quotes around
 * mailbox names. The IMAP splitter, the scanner and the prefix remover read their input through
 * DecodeRune, which takes at least one byte even from broken UTF-8. The splitter rebuilds its
 * tokens through AppendRune and rune2bytes, so a bad byte comes out as the three bytes of U+FFFD,
 * while the scanner copies slices of the input and keeps the original bytes. No state outlives a
 * call.
 */
#include "mailengine/parsers/parser_tools.h"

#include <unicode/uchar.h>


namespace orvo::mailengine::parsers {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t r;
  std::size_t len;  // bytes taken from the input
};

// One UTF-8 character at s[i]; an invalid or truncated sequence reads as
// U+FFFD of length 1.
Rune DecodeRune(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(). For E2 82 AC the lead byte gives 2, the second byte makes
  // it 0x82 and the third 0x20AC, with length 3.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (i + need >= s.size()) return {kReplacement, 1};
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Giving up with length 1 lets the caller decode again from the very next byte, so a valid
    // character after a broken lead byte is not lost.
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values above
  // U+10FFFF are refused too, so rune2bytes can encode whatever is returned here.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacement, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (auto b = rune2bytes(static_cast<int32_t>(r))) out += *b;
}

char32_t Lower(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }

// Excluding U+FFFD makes an undecodable byte end an identifier: a, FF, b scan as three tokens.
bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return r != kReplacement && u_isalpha(static_cast<UChar32>(r));
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_isdigit(static_cast<UChar32>(r));
}

bool IsSplitSpace(char32_t c) { return c == ' ' || c == '\n' || c == '\t'; }

bool IsTrimSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The token scanner over one line.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Token() advances pos_ by at least one byte whatever it meets, which is what ends this loop. A
  // false result means a comment, whose bytes are passed over without a token.
  std::vector<std::string> All() {
    std::vector<std::string> out;
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
      if (pos_ >= s_.size()) return out;
      const std::size_t start = pos_;
      if (Token()) out.emplace_back(s_.substr(start, pos_ - start));
    }
  }

 private:
  char Peek(std::size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }
  bool AtEnd() const { return pos_ >= s_.size(); }

  // A malformed token is scanned as far as it goes and reported nowhere: a
  // client could otherwise write one line to standard error per command.
  static void Note(std::string_view, std::size_t) {}

  // Scans one token from pos_; false when it was a comment.
  bool Token() {
    const Rune first = DecodeRune(s_, pos_);
    if (IsLetter(first.r) || first.r == '_') {
      pos_ += first.len;
      while (!AtEnd()) {
        const Rune r = DecodeRune(s_, pos_);
        if (!(IsLetter(r.r) || IsDigit(r.r) || r.r == '_')) break;
        pos_ += r.len;
      }
      return true;
    }
    const char c = s_[pos_];
    if ((c >= '0' && c <= '9') || (c == '.' && Peek(1) >= '0' && Peek(1) <= '9')) {
      Number();
      return true;
    }
    switch (c) {
      case '"':
      case '\'':
        Quoted(c, false);
        return true;
      case '`':
        Quoted(c, true);
        return true;
      case '/':
        if (Peek(1) == '/') {
          pos_ = s_.size();
          return false;
        }
        if (Peek(1) == '*') {
          // The search starts two bytes on so that the star of the opener cannot also serve as the
          // star of the closer.
          const std::size_t end = s_.find("*/", pos_ + 2);
          if (end == std::string_view::npos) {
            Note("comment not terminated", pos_);
            pos_ = s_.size();
          } else {
            pos_ = end + 2;
          }
          return false;
        }
        break;
      default:
        break;
    }
    pos_ += first.len;
    return true;
  }

  static bool IsDigitOf(char c, int base) {
    switch (base) {
      case 2:
        return c == '0' || c == '1';
      case 8:
        return c >= '0' && c <= '7';
      case 16:
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      default:
        return c >= '0' && c <= '9';
    }
  }

  void Digits(int base) {
    while (!AtEnd() && (IsDigitOf(s_[pos_], base) || s_[pos_] == '_')) ++pos_;
  }

  // Takes the longest numeric form without validating it: 3.5e+2 is one token, 12e is too, and
  // 1.2.3 splits into 1.2 and .3.
  void Number() {
    int base = 10;
    if (Peek() == '0') {
      const char p = static_cast<char>(Peek(1) | 0x20);
      if (p == 'x' || p == 'o' || p == 'b') {
        base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
        pos_ += 2;
        const std::size_t at = pos_;
        Digits(base);
        if (pos_ == at) Note("number has no digits", at);
        // Octal and binary numbers take no fraction or exponent, so 0b12 ends after 0b1 and the 2
        // starts a new token.
        if (base != 16) return;
      }
    }
    if (base == 10) {
      Digits(10);
      if (Peek() == '.') {
        ++pos_;
        Digits(10);
      }
    } else if (Peek() == '.') {
      ++pos_;
      Digits(16);
    }
    const char e = static_cast<char>(Peek() | 0x20);
    // In base 16 an e has already been taken as a digit, so the exponent marker is p; the exponent
    // itself is read in decimal for both bases.
    if ((base == 10 && e == 'e') || (base == 16 && e == 'p')) {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      const std::size_t at = pos_;
      Digits(10);
      if (pos_ == at) Note("exponent has no digits", at);
    }
  }

  // A literal from quote to the next unescaped quote; a raw literal knows no
  // escapes and may span lines.
  void Quoted(char quote, bool raw) {
    const std::size_t start = pos_++;
    std::size_t chars = 0;
    for (;;) {
      // The newline is left unread, so the unfinished literal is kept as a token and scanning goes
      // on with the text after it.
      if (AtEnd() || (!raw && s_[pos_] == '\n')) {
        Note("literal not terminated", start);
        return;
      }
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (!raw && c == '\\') {
        // Skipping the escaped byte unseen keeps an escaped quote from closing the literal. With a
        // backslash as the last byte the jump would overshoot, hence the clamp.
        pos_ += 2;
        if (pos_ > s_.size()) pos_ = s_.size();
      } else {
        pos_ += DecodeRune(s_, pos_).len;
      }
      ++chars;
    }
    if (quote == '\'' && chars != 1) Note("invalid char literal", start);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> rune2bytes(int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
  const auto u = static_cast<uint32_t>(r);
  std::string out;
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

std::optional<std::vector<std::string>> ImapTokenSplitter(std::string_view line, int n) {
  bool blank = true;
  for (char c : line) {
    if (!IsTrimSpace(static_cast<unsigned char>(c))) {
      blank = false;
      break;
    }
  }
  if (blank) return std::nullopt;

  std::vector<std::string> tokens(1);
  bool quoting = false, escape = false;
  int depth[3] = {0, 0, 0};  // (), [], {}
  bool prevSpace = false;
  auto nested = [&] { return depth[0] > 0 || depth[1] > 0 || depth[2] > 0; };

  for (std::size_t i = 0; i < line.size();) {
    const Rune rr = DecodeRune(line, i);
    i += rr.len;
    const char32_t c = rr.r;
    // Taken anew for each character, because emplace_back below may move the strings and leave an
    // older reference dangling.
    std::string& cur = tokens.back();
    if (IsSplitSpace(c)) {
      if (!quoting && !nested()) {
        if (!prevSpace && !cur.empty()) {
          tokens.emplace_back();
          prevSpace = true;
          // tokens now holds the finished ones plus one empty string. For n = 2 and "1:4 INBOX
          // extra )))" the size is 3 after INBOX, so the scan stops before the brackets that would
          // fail the line.
          if (n > 0 && tokens.size() - 1 == static_cast<std::size_t>(n)) break;
          continue;
        }
      } else {
        AppendRune(cur, c);
        escape = false;
      }
      prevSpace = true;
      continue;
    }
    if (c == '\r') {
      if (quoting || nested()) {
        cur += '\r';
        escape = false;
      }
      continue;  // CR never becomes the previous character
    }
    prevSpace = false;
    switch (c) {
      case '"':
        cur += '"';
        if (escape) {
          escape = false;
        } else {
          quoting = !quoting;
        }
        break;
      case '\\':
        // The backslash is held back, not copied, until the next character is seen. Thus "c\\d"
        // becomes "c\d", while \Seen outside quotes keeps its backslash.
        if (quoting && !escape) {
          escape = true;
        } else {
          cur += '\\';
          escape = false;
        }
        break;
      case '(':
      case '[':
      case '{':
        cur += static_cast<char>(c);
        if (!quoting) ++depth[c == '(' ? 0 : c == '[' ? 1 : 2];
        escape = false;
        break;
      case ')':
      case ']':
      case '}': {
        int& d = depth[c == ')' ? 0 : c == ']' ? 1 : 2];
        // No bracket of this kind is open, as in (b], so the whole line is refused.
        if (!quoting && d == 0) return std::nullopt;
        cur += static_cast<char>(c);
        if (!quoting) --d;
        escape = false;
        break;
      }
      default:
        AppendRune(cur, c);
        escape = false;
    }
  }
  // A backslash still pending at the end implies an open quote, so escape needs no test of its
  // own.
  if (quoting || nested()) return std::nullopt;
  return tokens;
}

std::vector<std::string> ByteTokens(std::string_view line) { return Scanner(line).All(); }

std::string TrimPrefixCI(std::string_view line, std::string_view prefix) {
  if (prefix.empty() || prefix.size() > line.size()) return std::string(line);
  std::size_t li = 0, pi = 0;
  while (li < line.size() && pi < prefix.size()) {
    const Rune a = DecodeRune(line, li);
    const Rune b = DecodeRune(prefix, pi);
    if (Lower(a.r) != Lower(b.r)) return std::string(line);
    // The positions move apart when a case pair differs in byte length: removing ka from a line
    // that starts with the Kelvin sign advances li by 3 and pi by 1 in the first step.
    li += a.len;
    pi += b.len;
  }
  if (pi < prefix.size()) return {};  // the line ran out first
  return std::string(line.substr(li));
}

std::string UnquoteMboxName(std::string_view name) {
  if (name.empty() || name.front() != '"') return std::string(name);
  name.remove_prefix(1);
  if (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return std::string(name);
}

std::string QuoteMboxNameIfNeeded(std::string_view name) {
  const bool hasQuote = name.find('"') != std::string_view::npos;
  if (!hasQuote && name.find(' ') == std::string_view::npos) return std::string(name);
  std::string out = "\"";
  if (hasQuote) {
    bool escaped = false;  // the previous character was an unescaped backslash
    for (char c : name) {
      if (c == '"' && !escaped) out += '\\';
      // Toggling tells pairs apart: in a\\"b the second backslash is itself escaped, so the quote
      // still needs one and the text becomes a\\\"b.
      escaped = c == '\\' && !escaped;
      out += c;
    }
  } else {
    out += name;
  }
  out += '"';
  return out;
}

}  // namespace orvo::mailengine::parsers
