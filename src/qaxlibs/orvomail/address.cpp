/*
 * Parses mail address text into display names and addresses, and rewrites loosely written lists
 * into a regular form. One Parser holds a view of the unread input, and its steps cut consumed
 * text off the front, so they must run in the order of the grammar. The public functions create a
 * Parser, run ParseOne once or through ParseList, check what is left over and turn the parser's
 * error text into an Error. The normalisers work on raw text without the Parser and share only
 * small helpers with it.
 */
#include "qaxlibs/orvomail/address.h"

#include <fmt/format.h>

#include <optional>

#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::orvomail {
namespace {

using helpers::utf8::AppendRune;
using helpers::utf8::DecodeRune;
using helpers::utf8::Rune;

// Tells which code points may appear as they are in an error text; the rest are escaped by
// AppendQuotedRune.
bool Printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c < 0xA0 || c == 0xAD) return false;
  // Invisible format characters, line separators and direction controls would garble or hide part
  // of a message, so they are shown as escapes.
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      c == 0xFFFE || c == 0xFFFF)
    return false;
  return true;
}

void AppendQuotedRune(std::string& out, char32_t c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    default: break;
  }
  if (Printable(c)) {
    AppendRune(out, c);
  } else if (c < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

// Quote renders a text in double quotes with backslash escapes; bytes that
// are not UTF-8 appear as \xNN.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    // A size of 0 marks bytes that do not decode. Stepping over exactly one byte keeps the loop
    // moving and lets decoding resume at the next byte.
    if (r.size == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    AppendQuotedRune(out, r.cp);
    i += r.size;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t c) {
  std::string out = "\"";
  AppendQuotedRune(out, c);
  out += '"';
  return out;
}

// Everything from 0x80 up counts as visible, which is what admits UTF-8 names and addresses.
bool IsVchar(char32_t c) { return (c >= '!' && c <= '~') || c >= 0x80; }
bool IsWSP(char32_t c) { return c == ' ' || c == '\t'; }
bool IsQtext(char32_t c) { return c != '\\' && c != '"' && IsVchar(c); }

// With dot set, "." belongs to the atom. With permissive set, as for display names, brackets, ";",
// "@", "\" and "," do too. The characters "<", ">", double quote and ":" end an atom in either
// mode, because the parser needs them to find the address, a quoted word or a group.
bool IsAtext(char32_t c, bool dot, bool permissive) {
  switch (c) {
    case '.': return dot;
    case '(': case ')': case '[': case ']': case ';': case '@': case '\\': case ',':
      return permissive;
    case '<': case '>': case '"': case ':':
      return false;
    default:
      return IsVchar(c);
  }
}

// Folds ASCII letters only, independent of the locale, which is enough for the charset names
// compared here.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The one place encoded-word content is decoded; the word has already been
// checked for form and charset.
std::optional<std::string> DecodeEncodedWord(std::string_view word) {
  std::string out = helpers::DecodeRFC2047(word);
  // An unchanged word is taken as not decoded, and DecodeWord then keeps it as literal text.
  if (out == word) return std::nullopt;
  return out;
}

// Parser state: the text not yet consumed. Steps report failure by
// returning false with the text in err; the public functions turn it into
// an Error. Groups do not nest and comments are counted, not recursed, so
// the stack depth is fixed.
class Parser {
 public:
  // With single set, encoded words in display names are decoded and an atom may end with a dot.
  // The parser only views s, so the text must outlive it; results are copied into strings.
  Parser(std::string_view s, bool single) : s_(s), single_(single) {}

  std::string err;
  // When set, every group parsed is recorded here.
  std::vector<Group>* groups = nullptr;

  bool Empty() const { return s_.empty(); }
  std::string_view Rest() const { return s_; }

  // Returns false so that a step can record its text and fail in one statement. A later failure
  // overwrites an earlier one, and success does not clear err, so err means something only after a
  // step returned false.
  bool Fail(std::string text) {
    err = std::move(text);
    return false;
  }

  bool Consume(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  void SkipSpace() {
    std::size_t i = 0;
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    s_.remove_prefix(i);
  }

  // Skips blanks and comments; false when a comment is unbalanced.
  bool SkipCFWS() {
    // Leaves err untouched on failure; the caller supplies the text.
    SkipSpace();
    while (Consume('(')) {
      if (!ConsumeComment(nullptr)) return false;
      SkipSpace();
    }
    return true;
  }

  // After "(": reads to the matching ")". The text (without escaping
  // backslashes) goes to out when given.
  bool ConsumeComment(std::string* out) {
    // The opening parenthesis is already consumed, so counting starts at one and the comment ends
    // when the count reaches zero.
    int depth = 1;
    std::size_t i = 0;
    while (i < s_.size() && depth > 0) {
      // Moves on to the escaped character, which is then copied but not counted: "x\) y" gives "x)
      // y" and the comment stays open.
      if (s_[i] == '\\' && i + 1 < s_.size()) {
        ++i;
      } else if (s_[i] == '(') {
        ++depth;
      } else if (s_[i] == ')') {
        --depth;
      }
      // Parentheses of nested comments are kept as text, while the final one brings depth to 0 and
      // is left out.
      if (depth > 0 && out) *out += s_[i];
      ++i;
    }
    s_.remove_prefix(i);
    return depth == 0;
  }

  // One address; a group (when allowed) appends its members.
  bool ParseOne(bool handleGroup, std::vector<Address>& out) {
    SkipSpace();
    if (Empty()) return Fail("mail: no address");
    std::string spec;
    // A bare address is tried first. When that fails, ConsumeAddrSpec has put the input back, so
    // the same text can be read again as a display name before "<" or ":".
    if (ConsumeAddrSpec(spec)) {
      std::string name;
      SkipSpace();
      if (!Empty() && s_[0] == '(') {
        if (!ConsumeDisplayNameComment(name)) return false;
      }
      out.push_back({std::move(name), std::move(spec)});
      return true;
    }
    std::string name;
    if (s_[0] != '<') {
      if (!ConsumePhrase(name)) return false;
    }
    SkipSpace();
    // Members of a group are parsed with handleGroup false, so a second ":" is not taken as a
    // group start and ends in the error below.
    if (handleGroup && Consume(':')) {
      const std::size_t begin = out.size();
      if (!ConsumeGroupList(out)) return false;
      // The range is taken from the list size before and after the members, so an empty group gets
      // Begin == End.
      if (groups) groups->push_back({std::move(name), begin, out.size()});
      return true;
    }
    if (!Consume('<')) {
      // Only picks the error text. A name made purely of atom characters, like "single", looks
      // like an address lacking its "@"; one with a blank or other characters, like "Two Words",
      // is reported as lacking the angle part.
      bool atext = true;
      for (std::size_t i = 0; i < name.size();) {
        const Rune r = DecodeRune(std::string_view(name).substr(i));
        if (r.size == 0 || !IsAtext(r.cp, true, false)) {
          atext = false;
          break;
        }
        i += r.size;
      }
      return Fail(atext ? "mail: missing '@' or angle-addr" : "mail: no angle-addr");
    }
    if (!ConsumeAddrSpec(spec)) return false;
    if (!SkipCFWS()) return Fail("mail: misformatted parenthetical comment");
    if (!Consume('>')) return Fail("mail: unclosed angle-addr");
    out.push_back({std::move(name), std::move(spec)});
    return true;
  }

 private:
  bool ConsumeGroupList(std::vector<Address>& out) {
    SkipSpace();
    if (Consume(';')) {
      SkipCFWS();
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!ParseOne(false, out)) return false;
      if (!SkipCFWS()) return Fail("mail: misformatted parenthetical comment");
      if (Consume(';')) {
        SkipCFWS();
        return true;
      }
      if (!Consume(',')) return Fail("mail: expected comma");
    }
  }

  // Reads local part, "@" and domain. Every failure puts s_ back to where it was but leaves err
  // set, so ParseOne can retry the text as a phrase or report the reason. spec is written only on
  // success.
  bool ConsumeAddrSpec(std::string& spec) {
    const std::string_view orig = s_;
    auto restore = [&] {
      s_ = orig;
      return false;
    };
    // Comments around the local part and the domain are not part of the
    // address ("<a (x)@ (y) b.org>" is a@b.org); one after the domain is
    // left to the caller, where it may be a display name.
    if (!SkipCFWS()) return Fail("mail: misformatted parenthetical comment"), restore();
    if (Empty()) return Fail("mail: no addr-spec"), restore();
    std::string local;
    if (s_[0] == '"') {
      if (!ConsumeQuotedString(local) || local.empty())
        return Fail("mail: empty quoted string in addr-spec"), restore();
    } else if (!ConsumeAtom(true, false, local)) {
      return restore();
    }
    if (!SkipCFWS()) return Fail("mail: misformatted parenthetical comment"), restore();
    if (!Consume('@')) return Fail("mail: missing @ in addr-spec"), restore();
    if (!SkipCFWS()) return Fail("mail: misformatted parenthetical comment"), restore();
    if (Empty()) return Fail("mail: no domain in addr-spec"), restore();
    std::string domain;
    if (!ConsumeAtom(true, false, domain)) return restore();
    spec = std::move(local);
    spec += '@';
    spec += domain;
    return true;
  }

  // Takes the longest run of atom characters and stops without error at the first other one. The
  // run is already cut off the input when the dot rules are checked; callers that need the input
  // back must restore it.
  bool ConsumeAtom(bool dot, bool permissive, std::string& atom) {
    std::size_t i = 0;
    while (i < s_.size()) {
      const Rune r = DecodeRune(s_.substr(i));
      if (r.size == 0) return Fail("mail: invalid utf-8 in address: " + Quote(s_));
      if (!IsAtext(r.cp, dot, permissive)) break;
      i += r.size;
    }
    if (i == 0) return Fail("mail: invalid string");
    const std::string_view a = s_.substr(0, i);
    s_.remove_prefix(i);
    // Display names skip the dot rules, so words such as "J." or "..." are accepted there.
    if (!permissive) {
      if (a.front() == '.') return Fail("mail: leading dot in atom");
      if (a.find("..") != std::string_view::npos) return Fail("mail: double dot in atom");
      if (!single_ && a.back() == '.') return Fail("mail: trailing dot in atom");
    }
    atom.assign(a);
    return true;
  }

  // s_ starts with the opening double quote.
  bool ConsumeQuotedString(std::string& qs) {
    std::string out;
    bool escaped = false;
    std::size_t i = 1;
    // Only the local index moves until the closing quote is found, so a failure leaves s_ whole
    // and the message can quote all of the remaining text.
    for (;;) {
      if (i >= s_.size()) return Fail("mail: unclosed quoted-string");
      const Rune r = DecodeRune(s_.substr(i));
      if (r.size == 0) return Fail("mail: invalid utf-8 in quoted-string: " + Quote(s_));
      if (escaped) {
        // A backslash does not admit control characters: what follows it must still be visible or
        // a blank.
        if (!IsVchar(r.cp) && !IsWSP(r.cp))
          return Fail("mail: bad character in quoted-string: " + QuoteRune(r.cp));
        out.append(s_.substr(i, r.size));
        escaped = false;
      } else if (IsQtext(r.cp) || IsWSP(r.cp)) {
        out.append(s_.substr(i, r.size));
      } else if (r.cp == '"') {
        break;
      } else if (r.cp == '\\') {
        escaped = true;
      } else {
        return Fail("mail: bad character in quoted-string: " + QuoteRune(r.cp));
      }
      i += r.size;
    }
    // i stands on the closing quote, hence the extra one.
    s_.remove_prefix(i + 1);
    qs = std::move(out);
    return true;
  }

  // Decodes the word in place when it is a well-formed encoded word
  // (encoded set); fails only for an encoded word in an unknown charset.
  bool DecodeWord(std::string& word, bool& encoded) {
    encoded = false;
    const std::string_view w = word;
    if (w.size() < 8 || !w.starts_with("=?") || !w.ends_with("?=")) return true;
    const std::string_view inner = w.substr(2, w.size() - 4);
    const auto q1 = inner.find('?');
    if (q1 == std::string_view::npos || q1 == 0) return true;
    const std::string_view charset = inner.substr(0, q1);
    // For "=?utf-8?q?a?=" inner is "utf-8?q?a": q1 is 5, the encoding letter is at 6, the second
    // "?" at 7 and the text starts at 8. The size test keeps both index reads in range.
    if (inner.size() < q1 + 3 || inner[q1 + 2] != '?') return true;
    const char enc = inner[q1 + 1];
    if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') return true;
    const std::string_view text = inner.substr(q1 + 3);
    if (text.find('?') != std::string_view::npos) return true;
    if (!EqualFold(charset, "utf-8") && !EqualFold(charset, "iso-8859-1") &&
        !EqualFold(charset, "us-ascii"))
      return Fail("charset not supported: " + Quote(charset));
    // Empty text is a valid encoded word with an empty result, settled here without calling the
    // decoder.
    if (text.empty()) {
      word.clear();
      encoded = true;
      return true;
    }
    auto decoded = DecodeEncodedWord(w);
    if (!decoded) return true;
    word = std::move(*decoded);
    encoded = true;
    return true;
  }

  // Collects words until the input ends or one cannot be read. A failure after the first word
  // simply ends the phrase, which is how "Joe Public <" stops at "<"; only a failure on the first
  // word is an error.
  bool ConsumePhrase(std::string& phrase) {
    std::vector<std::string> words;
    bool prevEncoded = false;
    bool failed = false;
    for (;;) {
      SkipSpace();
      if (Empty()) break;
      std::string word;
      bool encoded = false;
      bool ok;
      if (s_[0] == '"') {
        ok = ConsumeQuotedString(word);
      } else {
        ok = ConsumeAtom(true, true, word);
        // Only unquoted words reach the decoder, so an encoded word inside double quotes stays as
        // written.
        if (ok && single_) ok = DecodeWord(word, encoded);
      }
      if (!ok) {
        failed = true;
        break;
      }
      // Blanks between two adjacent encoded words are not part of the text, so "J=C3=B6" and "rg"
      // join to "Jörg". Words is not empty here, since prevEncoded is set only after a word was
      // stored.
      if (prevEncoded && encoded) {
        words.back() += word;
      } else {
        words.push_back(std::move(word));
      }
      prevEncoded = encoded;
    }
    if (failed && words.empty()) return Fail("mail: missing word in phrase: " + err);
    phrase.clear();
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) phrase += ' ';
      phrase += words[i];
    }
    return true;
  }

  // Turns the comment after a bare address into its display name. Splitting at blanks and joining
  // with one space makes "two  words" into "two words"; when single_ is set each piece is decoded
  // on its own, and an unknown charset fails the whole address.
  bool ConsumeDisplayNameComment(std::string& name) {
    if (!Consume('(')) return Fail("mail: comment does not start with (");
    std::string comment;
    if (!ConsumeComment(&comment)) return Fail("mail: misformatted parenthetical comment");
    name.clear();
    std::size_t i = 0;
    while (i < comment.size()) {
      while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
      if (i == comment.size()) break;
      std::size_t j = i;
      while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') ++j;
      std::string word = comment.substr(i, j - i);
      if (single_) {
        bool encoded;
        if (!DecodeWord(word, encoded)) return false;
      }
      if (!name.empty()) name += ' ';
      name += word;
      i = j;
    }
    return true;
  }

  std::string_view s_;
  bool single_;
};

std::string_view TrimChars(std::string_view s, std::string_view set) {
  const auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// Covers the blanks beyond ASCII too, such as the no-break space 0xA0, which TrimSpace removes
// from the ends of list entries.
bool IsUnicodeSpace(char32_t c) {
  return (c >= '\t' && c <= '\r') || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Walks forward once, noting the first non-space and the end of the last one. Bytes that do not
// decode count as text and are kept.
std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    const std::size_t n = r.size ? r.size : 1;
    if (r.size == 0 || !IsUnicodeSpace(r.cp)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

}  // namespace

namespace {

Status ParseList(Parser& p, std::vector<Address>& list) {
  for (;;) {
    p.SkipSpace();
    if (!p.ParseOne(true, list)) return commerr::Fail(p.err);
    if (!p.SkipCFWS()) return commerr::Fail("mail: misformatted parenthetical comment");
    if (p.Empty()) return Ok();
    if (!p.Consume(',')) return commerr::Fail("mail: expected comma");
  }
}

}  // namespace

Result<std::vector<Address>> ParseAddressList(std::string_view text) {
  Parser p(text, false);
  std::vector<Address> list;
  if (auto st = ParseList(p, list); !st) return std::unexpected(st.error());
  return list;
}

Result<GroupedAddresses> ParseAddressGroups(std::string_view text) {
  Parser p(text, false);
  GroupedAddresses out;
  // The parser writes straight into out, so the group ranges index the same list that is returned.
  p.groups = &out.Groups;
  if (auto st = ParseList(p, out.Addresses); !st) return std::unexpected(st.error());
  return out;
}

Result<Address> ParseAddress(std::string_view text) {
  Parser p(text, true);
  std::vector<Address> got;
  if (!p.ParseOne(true, got)) return commerr::Fail(p.err);
  if (!p.SkipCFWS()) return commerr::Fail("mail: misformatted parenthetical comment");
  if (!p.Empty()) return commerr::Fail("mail: expected single address, got " + Quote(p.Rest()));
  // Outside a group ParseOne adds exactly one address, so zero or several can only come from a
  // group.
  if (got.empty()) return commerr::Fail("mail: empty group");
  if (got.size() > 1) return commerr::Fail("mail: group with multiple addresses");
  return std::move(got.front());
}

std::string NormalizeAddress(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  const std::string_view s = TrimChars(text, ", ");
  const auto lt = s.find('<');
  if (lt == std::string_view::npos) return std::string(text);  // trimming keeps every "<"
  const std::string_view namePiece = s.substr(0, lt);
  std::string_view addrPiece = s.substr(lt + 1);
  if (const auto lt2 = addrPiece.find('<'); lt2 != std::string_view::npos)
    addrPiece = addrPiece.substr(0, lt2);
  if (addrPiece.find('@') == std::string_view::npos) return {};
  std::string name(TrimChars(namePiece, "\"'\\ "));
  // The name is wrapped in new double quotes below, and one left inside would end them early:
  // O"Brien becomes "O Brien".
  for (char& c : name)
    if (c == '"') c = ' ';
  std::string out;
  if (!name.empty()) out = "\"" + name + "\" ";
  out += '<';
  out += TrimChars(addrPiece, "> ");
  out += '>';
  return out;
}

std::string NormalizeAddressList(std::string_view text) {
  std::string out;
  bool inQuotes = false;
  std::size_t start = 0;
  // Handles the entry from start up to end. An entry that normalises to nothing or to blanks adds
  // no separator either, so dropped entries leave no stray commas.
  auto flush = [&](std::size_t end) {
    const std::string n = NormalizeAddress(text.substr(start, end - start));
    const std::string_view t = TrimSpace(n);
    if (t.empty()) return;
    if (!out.empty()) out += ", ";
    out += t;
  };
  // '"' and ',' never occur inside a multi-byte UTF-8 sequence, so a byte
  // walk splits exactly where a code-point walk would.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each double quote toggles the state, even after a backslash. An unclosed one makes the rest
    // of the text a single entry.
    if (text[i] == '"') {
      inQuotes = !inQuotes;
    } else if (text[i] == ',' && !inQuotes) {
      flush(i);
      start = i + 1;
    }
  }
  // The last entry has no comma after it and is emitted here.
  flush(text.size());
  return out;
}

bool IsDotAtomLocalPart(std::string_view lp) {
  if (lp.empty() || lp.size() > 64 || lp.front() == '.' || lp.back() == '.' || lp.find("..") != std::string_view::npos)
    return false;
  // Reading as unsigned char keeps bytes from 0x80 up positive for the comparison. They must be
  // refused here because IsAtext accepts them.
  for (unsigned char c : lp)
    if (c >= 0x80 || !IsAtext(c, true, false)) return false;
  return true;
}

}  // namespace orvo::orvomail
