/*
 * Encodes and decodes the encoded words of mail headers ("=?charset?b or q?text?="), with the
 * Base64 routines they need. Decoding finds each word, undoes Base64 or Q, and converts the bytes
 * to UTF-8; a word that fails in any of these steps makes the whole input come back unchanged.
 * Encoding quotes printable ASCII and otherwise writes a row of UTF-8 words, cut only between
 * characters. The functions keep no state.
 */
#include "qaxlibs/helpers/rfc2047.h"

#include <cstdint>
#include <optional>

namespace orvo::helpers {

namespace {

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int B64Value(unsigned char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view s, bool urlSafe) {
  // Strict decoding: the padding must be present, and line breaks or other foreign bytes are
  // refused. An empty input gives an empty text.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c == '=') {
        // Padding only in the last quantum, at most two, and only at its end.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      // Data after a "=" within the quantum, as in "QQ=A", is refused.
      if (pad > 0) return std::nullopt;
      v[k] = B64Value(c, urlSafe);
      if (v[k] < 0) return std::nullopt;
    }
    // Four values of 6 bits make 24 bits, and each "=" takes one byte off the output. "QUI=" gives
    // 16, 20, 8, 0, that is 0x414200, and with one pad the two bytes "AB".
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the Q encoding: "_" is a space and "=C3" the byte 0xC3, with hex digits in either case.
// Raw control or 8-bit bytes make the word invalid.
std::optional<std::string> QDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      // Both hex digits must lie inside the text; "=4" at the end fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int h = HexValue(static_cast<unsigned char>(s[i + 1]));
      const int l = HexValue(static_cast<unsigned char>(s[i + 2]));
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c < 0x20 || c > 0x7E) {
      if (c != '\t') return std::nullopt;
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    uint32_t cp;
    if (b < 0x80) { ++i; continue; }
    // 0xC0 and 0xC1 could start only overlong forms, and 0xF5 upward would pass U+10FFFF, so
    // neither is accepted as a first byte.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses what the first byte alone does not show: overlong forms such as E0 80 80, values
    // above U+10FFFF, and surrogates such as ED A0 80 (U+D800).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The decoded bytes of a word in charset cs, as UTF-8; none for a charset
// that is not handled or bytes that are not valid in it.
std::optional<std::string> ToUtf8(std::string_view cs, std::string_view bytes) {
  // RFC 2231 allows a language after "*".
  const auto star = cs.find('*');
  // "utf-8*en" is looked up as "utf-8".
  if (star != std::string_view::npos) cs = cs.substr(0, star);
  const std::string charset = Lower(cs);
  if (charset == "utf-8" || charset == "utf8") {
    if (!ValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (charset == "iso-8859-1" || charset == "latin1") {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Latin-1 bytes equal their code points, so two UTF-8 bytes are enough: 0xE9 becomes C3
        // A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  if (charset == "us-ascii" || charset == "ascii") {
    // An 8-bit byte does not fail the word here, unlike in the UTF-8 case; it is replaced.
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80)
        out += static_cast<char>(c);
      else
        out += "\xEF\xBF\xBD";  // U+FFFD
    }
    return out;
  }
  return std::nullopt;
}

bool AllWhite(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// Bytes of a complete UTF-8 character starting at s[i] (1 for a stray byte).
std::size_t CharLen(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  if (b >= 0xF0) len = 4;
  else if (b >= 0xE0) len = 3;
  else if (b >= 0xC0) len = 2;
  // A character cut off by the end of the text counts as single bytes, so callers never step past
  // the end.
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

// The characters that Q text carries as they are. "=", "?" and "_" must stay out: they start an
// escape, end the word, or stand for a space.
bool QLiteral(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// Encodes one whole character, so that the caller can measure it before placing it: "é" becomes
// "=C3=A9", 6 characters.
std::string QChar(std::string_view ch) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : ch) {
    if (c == ' ') {
      out += '_';
    } else if (QLiteral(c)) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// RFC 2047 allows an encoded word 75 characters, delimiters included.
constexpr std::size_t kMaxWord = 75;
constexpr std::size_t kWordOverhead = 12;  // "=?utf-8?b?" and "?="

// One of these characters anywhere selects Base64 for every word of the text.
bool NeedsB(std::string_view s) {
  static constexpr std::string_view kSpecials = "\"`#$%&'(),.:;<>@[]^{|}~";
  return s.find_first_of(kSpecials) != std::string_view::npos;
}

std::string TrimEnds(std::string s) {
  static constexpr std::string_view kCut = " <>@";
  const auto b = s.find_first_not_of(kCut);
  // Text made up only of the cut characters becomes empty.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(kCut);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Base64Encode(std::string_view data, bool urlSafe) {
  const char* kB64 = urlSafe ? kB64Url : kB64Std;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Through uint8_t first: a negative char would otherwise spread its sign over the higher bits.
    const uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                       uint32_t(uint8_t(data[i + 2]));
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  const std::size_t rest = data.size() - i;
  // One byte left gives two digits and "==", two give three digits and "=". "A" is 0x410000,
  // digits 16 and 16, so "QQ==". The URL alphabet is padded as well.
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Text outside encoded words is copied as it is. The loop moves rest forward past what has gone to
// out; where it breaks off, the remainder is added at the end.
std::string DecodeRFC2047(std::string_view s) {
  std::string out;
  std::string_view rest = s;
  bool afterWord = false;
  bool decodedAny = false;
  for (;;) {
    const auto start = rest.find("=?");
    if (start == std::string_view::npos) break;
    std::size_t cur = start + 2;
    const auto q1 = rest.find('?', cur);
    if (q1 == std::string_view::npos) break;
    const std::string_view charset = rest.substr(cur, q1 - cur);
    cur = q1 + 1;
    // cur is at the encoding letter; a "?" and at least one more byte must follow it.
    if (cur + 2 >= rest.size() || rest[cur + 1] != '?') {
      // Not an encoded word: keep "=?" and look further.
      out.append(rest.substr(0, start + 2));
      rest.remove_prefix(start + 2);
      afterWord = false;
      continue;
    }
    const char enc = rest[cur];
    cur += 2;
    // The search starts behind the second "?", so in "?q?=C3=A9?=" the "?=" before "C3" is not
    // taken for the end.
    const auto endq = rest.find("?=", cur);
    if (endq == std::string_view::npos) break;
    const std::string_view text = rest.substr(cur, endq - cur);
    // An encoded word holds no white space. Only its "=?" is passed over, so a proper word that
    // starts further on is still found.
    if (charset.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) {
      out.append(rest.substr(0, start + 2));
      rest.remove_prefix(start + 2);
      afterWord = false;
      continue;
    }
    std::optional<std::string> raw;
    if (enc == 'B' || enc == 'b')
      raw = Base64Decode(text);
    else if (enc == 'Q' || enc == 'q')
      raw = QDecode(text);
    else
      return std::string(s);
    if (!raw) return std::string(s);
    auto utf8 = ToUtf8(charset, *raw);
    if (!utf8) return std::string(s);
    const std::string_view before = rest.substr(0, start);
    // White space between two encoded words only separates them and is dropped: "=?utf-8?q?a?=
    // =?utf-8?q?b?=" gives "ab". Before ordinary text it stays.
    if (!(afterWord && AllWhite(before))) out.append(before);
    out += *utf8;
    decodedAny = true;
    afterWord = true;
    rest.remove_prefix(endq + 2);
  }
  if (!decodedAny) return std::string(s);
  out.append(rest);
  if (out.empty()) return std::string(s);
  return out;
}

// Text of printable ASCII and tabs becomes one quoted string, not cut to any length. Other bytes,
// CR and LF among them, lead to encoded words, so no raw line break gets into the result.
std::string EncodeRFC2047(std::string_view s) {
  if (s.empty()) return {};
  bool plain = true;
  for (unsigned char c : s)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) {
      plain = false;
      break;
    }
  std::string out;
  if (plain) {
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return TrimEnds(std::move(out));
  }
  const bool b = NeedsB(s);
  const std::string prefix = b ? "=?utf-8?b?" : "=?utf-8?q?";
  constexpr std::size_t kPayload = kMaxWord - kWordOverhead;
  // Base64 payload of at most kPayload characters: whole quanta of 3 bytes.
  constexpr std::size_t kMaxBBytes = kPayload / 4 * 3;
  std::string chunk;     // raw bytes (b) or encoded text (q) of the current word
  // Closes the current word and does nothing when it is empty. The joining space vanishes again in
  // DecodeRFC2047.
  auto flush = [&] {
    if (chunk.empty()) return;
    if (!out.empty()) out += ' ';
    out += prefix;
    out += b ? Base64Encode(chunk) : chunk;
    out += "?=";
    chunk.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = CharLen(s, i);
    const std::string_view ch = s.substr(i, len);
    if (b) {
      // Tested before the character is added, so none is split between words. Of 23 "é" (46
      // bytes), 22 go into the first word and the last starts a second.
      if (chunk.size() + len > kMaxBBytes) flush();
      chunk.append(ch);
    } else {
      const std::string q = QChar(ch);
      if (chunk.size() + q.size() > kPayload) flush();
      chunk += q;
    }
    i += len;
  }
  // The last word is still open when the text ends.
  flush();
  return TrimEnds(std::move(out));
}

}  // namespace orvo::helpers
