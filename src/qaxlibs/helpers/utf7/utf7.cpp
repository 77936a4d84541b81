/*
 * Converts text between UTF-8 and the modified UTF-7 of IMAP mailbox names, where printable ASCII
 * stands for itself and other text is base64 of UTF-16 between "&" and "-". Encoder and Decoder
 * work on caller buffers and report how much they read and wrote, so a call that ran short can be
 * resumed from there. TransformString drives either one over a whole string, enlarging the output
 * as needed. The decoder accepts only one spelling of a given text, and keeps one flag between
 * calls for that purpose.
 */
#include "qaxlibs/helpers/utf7/utf7.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::helpers::utf7 {

// Built once on first use and then returned by reference; TransformString recognises the
// short-buffer error through Same.
const Error& ErrInvalidUTF7() {
  static const Error e = commerr::New("utf7: invalid UTF-7");
  return e;
}
const Error& ErrShortDst() {
  static const Error e = commerr::New("utf7: short destination buffer");
  return e;
}
const Error& ErrShortSrc() {
  static const Error e = commerr::New("utf7: short source buffer");
  return e;
}

namespace {

// The last character is "," where standard base64 has "/". The order must agree with
// AlphabetValue, which does the reverse mapping.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int AlphabetValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// "&" counts as direct too, though both directions treat it specially; control characters, DEL and
// non-ASCII bytes go into base64 runs.
bool Direct(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

constexpr uint32_t kReplacement = utf8::kReplacement;

// Code points of a UTF-8 run; each byte of an invalid sequence is U+FFFD.
// Each byte of an invalid sequence is one U+FFFD; a well-formed sequence above
// U+10FFFF is one U+FFFD as a whole.
std::vector<uint32_t> DecodeUtf8(std::string_view s) {
  std::vector<uint32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (b < 0x80) { out.push_back(b); ++i; continue; }
    if (b >= 0xC0 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF7) { len = 4; cp = b & 0x07; min = 0x10000; }
    // A stray continuation byte or one from 0xF8 up leaves len at 0 and fails here, as does a
    // sequence cut off by the end of the run.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms and surrogates: C0 AF gives 0x2F, below the minimum 0x80, so its two
    // bytes become two U+FFFD.
    if (ok && (cp < min || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) { out.push_back(kReplacement); ++i; continue; }
    out.push_back(cp > 0x10FFFF ? kReplacement : cp);
    i += len;
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) { utf8::AppendRune(out, cp); }

// "&", the run as base64 of UTF-16BE without padding, "-".
std::string EncodeRun(std::string_view run) {
  std::string bytes;
  for (uint32_t cp : DecodeUtf8(run)) {
    auto unit = [&](uint32_t u) {
      bytes += static_cast<char>(u >> 8);
      bytes += static_cast<char>(u & 0xFF);
    };
    // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, giving D83D and
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  std::string out = "&";
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits fall off the top of acc harmlessly, because only the lowest bits, as counted by
    // bits, are still to be written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Pads the last group with zero bits. U+00E9 is the bytes 00 E9, whose 16 bits give the values
  // 0, 14 and 36, so the run becomes "&AOk-".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  out += '-';
  return out;
}

// The UTF-8 form of the base64 text between "&" and "-"; empty when invalid.
std::string DecodeSequence(std::string_view b64) {
  // A length of 4n+1 leaves six bits that complete no byte; with a final "A" they would be zero
  // and could pass the later check.
  if (b64.empty() || b64.back() == '=' || b64.size() % 4 == 1) return {};
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b64) {
    const int v = AlphabetValue(c);
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits must be zero: one text for one name.
  if ((acc & ((1u << bits) - 1)) != 0) return {};
  if (bytes.size() % 2 != 0) return {};
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = (uint32_t(uint8_t(bytes[i])) << 8) | uint8_t(bytes[i + 1]);
    if (u >= 0xDC00 && u <= 0xDFFF) return {};
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a whole second unit after it; at the end of the sequence there is
      // none.
      if (i + 3 >= bytes.size()) return {};
      const uint32_t lo = (uint32_t(uint8_t(bytes[i + 2])) << 8) | uint8_t(bytes[i + 3]);
      if (lo < 0xDC00 || lo > 0xDFFF) return {};
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low surrogate, which the loop's own step would otherwise read as a unit of its
      // own.
      i += 2;
    } else if (u >= 0x20 && u <= 0x7E) {  // must have been written directly
      return {};
    }
    AppendUtf8(out, u);
  }
  return out;
}

class Encoder final : public Transformer {
 public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) override {
    TransformResult r;
    auto put = [&](std::string_view s) {
      // Writes all of s or nothing, so nDst never ends inside an escape. It cannot exceed
      // dst.size(), which keeps the subtraction from wrapping.
      if (dst.size() - r.nDst < s.size()) return false;
      std::memcpy(dst.data() + r.nDst, s.data(), s.size());
      r.nDst += s.size();
      return true;
    };
    while (r.nSrc < src.size()) {
      const auto c = static_cast<unsigned char>(src[r.nSrc]);
      if (Direct(c)) {
        const char one = static_cast<char>(c);
        if (!put(c == '&' ? std::string_view("&-") : std::string_view(&one, 1))) {
          r.err = ErrShortDst();
          return r;
        }
        ++r.nSrc;
        continue;
      }
      std::size_t end = r.nSrc;
      while (end < src.size() && !Direct(static_cast<unsigned char>(src[end]))) ++end;
      // The run may continue in the next call. Encoding it now could cut a character in two, and
      // would yield two adjacent sequences, which Decoder refuses.
      if (end == src.size() && !atEOF) {
        r.err = ErrShortSrc();
        return r;
      }
      // When the output is too small, nSrc still points at the start of the run, so the retry
      // encodes it again in full.
      if (!put(EncodeRun(src.substr(r.nSrc, end - r.nSrc)))) {
        r.err = ErrShortDst();
        return r;
      }
      r.nSrc = end;
    }
    return r;
  }
  void Reset() override {}
};

class Decoder final : public Transformer {
 public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) override {
    TransformResult r;
    auto put = [&](std::string_view s) {
      if (dst.size() - r.nDst < s.size()) return false;
      std::memcpy(dst.data() + r.nDst, s.data(), s.size());
      r.nDst += s.size();
      return true;
    };
    while (r.nSrc < src.size()) {
      const auto c = static_cast<unsigned char>(src[r.nSrc]);
      if (!Direct(c)) {
        r.err = ErrInvalidUTF7();
        return r;
      }
      if (c != '&') {
        const char one = static_cast<char>(c);
        if (!put(std::string_view(&one, 1))) {
          r.err = ErrShortDst();
          return r;
        }
        direct_ = true;
        ++r.nSrc;
        continue;
      }
      std::size_t end = r.nSrc + 1;
      while (end < src.size() && src[end] != '-') {
        // A line break fails at once, even if the closing "-" has not arrived; other bad
        // characters are left to DecodeSequence.
        if (src[end] == '\r' || src[end] == '\n') {
          r.err = ErrInvalidUTF7();
          return r;
        }
        ++end;
      }
      if (end == src.size()) {
        r.err = atEOF ? ErrInvalidUTF7() : ErrShortSrc();
        return r;
      }
      if (end == r.nSrc + 1) {  // "&-"
        if (!put("&")) {
          r.err = ErrShortDst();
          return r;
        }
        // A literal "&" counts as direct text, so a base64 sequence may follow it.
        direct_ = true;
      } else {
        // The encoder puts adjacent non-direct characters into one sequence, so two in a row would
        // be a second spelling of the same text.
        if (!direct_) {  // two sequences back to back
          r.err = ErrInvalidUTF7();
          return r;
        }
        const std::string text = DecodeSequence(src.substr(r.nSrc + 1, end - r.nSrc - 1));
        // Valid base64 here holds at least one UTF-16 unit, so an empty result can only mean
        // failure.
        if (text.empty()) {
          r.err = ErrInvalidUTF7();
          return r;
        }
        if (!put(text)) {
          r.err = ErrShortDst();
          return r;
        }
        direct_ = false;
      }
      r.nSrc = end + 1;
    }
    // A finished text clears the state for the next one. On a short buffer the flag is kept, so
    // the resumed call still detects adjacent sequences.
    if (atEOF) direct_ = true;
    return r;
  }
  // Needed before reusing a decoder that stopped on an error, since the flag may still say that a
  // sequence came last.
  void Reset() override { direct_ = true; }

 private:
  bool direct_ = true;  // the last output was written directly
};

}  // namespace

std::unique_ptr<Transformer> Encoding::NewEncoder() const { return std::make_unique<Encoder>(); }
std::unique_ptr<Transformer> Encoding::NewDecoder() const { return std::make_unique<Decoder>(); }

Result<std::string> TransformString(Transformer& t, std::string_view s) {
  // The extra 16 bytes keep the size above zero for empty input, so that doubling always enlarges
  // it.
  std::string out(s.size() * 2 + 16, '\0');
  std::size_t written = 0;
  for (;;) {
    // The whole input is present, so atEOF is true and an unfinished sequence is reported as
    // invalid instead of as a short source.
    const auto r = t.Transform(std::span<char>(out.data() + written, out.size() - written), s, true);
    written += r.nDst;
    // Drops what was consumed, so the next round continues after the bytes already written, which
    // resize preserves.
    s.remove_prefix(r.nSrc);
    if (!r.err) break;
    if (r.err.Same(ErrShortDst())) {
      out.resize(out.size() * 2);
      continue;
    }
    return commerr::Fail(r.err);
  }
  out.resize(written);
  return out;
}

}  // namespace orvo::helpers::utf7
