/*
 * Converts domain names between Unicode and ASCII one label at a time. MapLabels splits a domain
 * at its dots, passes each label to LabelToASCII or LabelToUnicode and joins the results, and a
 * label that fails makes the whole domain fail. Those two add or strip the "xn--" prefix around
 * PunycodeEncode and PunycodeDecode, which must keep n, delta and bias in step and so share Adapt
 * and Threshold. The address functions cut out the domain first and leave the local part as it is.
 */
#include "util/idna.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "qaxlibs/helpers/utf8/utf8.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::util {

namespace {

// RFC 3492 parameters.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
// Unsigned arithmetic wraps silently, so the coder compares with this limit before it adds or
// multiplies.
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();
constexpr std::string_view kAcePrefix = "xn--";

// Picks the bias for the next number from the size of the last one. The first delta is damped
// harder: 745 with 6 points gives 745 / 700 = 1, which is under the loop's limit of 455, and 36 *
// 1 / 39 = 0 is the new bias.
uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Clamps k - bias to 1..26. The comparisons come first so that the unsigned subtraction cannot
// wrap. With bias 72, k = 36 and 72 give 1 and k = 108 gives 26.
uint32_t Threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

// Expects d below 36: 0 to 25 are the letters, 26 to 35 the digits.
char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// kBase for a byte that is no digit.
uint32_t DecodeDigit(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0') + 26;
  return kBase;
}

bool ValidCodePoint(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool DecodeUtf8(std::string_view s, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const auto r = helpers::utf8::DecodeRune(s.substr(i));
    // Size 0 marks a malformed sequence. Without this return i would not advance and the loop
    // would not end.
    if (r.size == 0) return false;
    out.push_back(r.cp);
    i += r.size;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t c) { helpers::utf8::AppendRune(out, c); }

bool IsAscii(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
  // ASCII.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool HasAcePrefix(std::string_view label) {
  if (label.size() < kAcePrefix.size()) return false;
  for (size_t i = 0; i < kAcePrefix.size(); ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAcePrefix[i]) return false;
  }
  return true;
}

// The views point into domain, which must outlive them. Empty labels are kept, so "a..b." gives
// "a", "", "b", "" and joining with dots restores the text.
std::vector<std::string_view> SplitLabels(std::string_view domain) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(domain.substr(start));
      return out;
    }
    out.push_back(domain.substr(start, dot - start));
    start = dot + 1;
  }
}

Error InvalidLabel(std::string_view label) { return commerr::Errorf("idna: invalid label \"{}\"", label); }

Result<std::string> LabelToASCII(std::string_view label) {
  // This also lets an "xn--" label through without decoding it.
  if (IsAscii(label)) return std::string(label);
  std::u32string cps;
  if (!DecodeUtf8(label, cps)) return commerr::Fail(InvalidLabel(label));
  auto code = PunycodeEncode(cps);
  if (!code) return commerr::Fail(InvalidLabel(label));
  return std::string(kAcePrefix) + *code;
}

Result<std::string> LabelToUnicode(std::string_view label) {
  if (!HasAcePrefix(label)) {
    // Text that is neither ASCII nor UTF-8 cannot be a domain in either form.
    std::u32string cps;
    if (!IsAscii(label) && !DecodeUtf8(label, cps)) return commerr::Fail(InvalidLabel(label));
    return std::string(label);
  }
  auto cps = PunycodeDecode(label.substr(kAcePrefix.size()));
  // The prefix alone decodes to nothing without an error, hence the extra check for empty.
  if (!cps || cps->empty()) return commerr::Fail(InvalidLabel(label));
  std::string out;
  for (char32_t c : *cps) AppendUtf8(out, c);
  return out;
}

template <typename F>
Result<std::string> MapLabels(std::string_view domain, F convert) {
  std::string out;
  bool first = true;
  for (auto label : SplitLabels(domain)) {
    // A flag, since testing out for emptiness would lose the dot after an empty first label, as in
    // ".a".
    if (!first) out.push_back('.');
    first = false;
    out += ORVO_TRY(convert(label));
  }
  return out;
}

struct AddressParts {
  std::string bare;    // the address after taking the "<...>" part
  std::string local;   // the first piece
  std::string domain;  // the second piece
};

Result<AddressParts> SplitAddress(std::string_view address) {
  std::string_view a = address;
  const size_t lt = a.find('<');
  const size_t gt = a.find('>');
  if (lt != std::string_view::npos && lt + 1 < a.size() && gt != std::string_view::npos && gt > lt)
    a = a.substr(lt + 1, gt - lt - 1);
  AddressParts p{std::string(a), {}, {}};
  const size_t at = a.find('@');
  if (at == std::string_view::npos) return commerr::Fail(commerr::Errorf("invalid email address: {}", a));
  p.local = std::string(a.substr(0, at));
  std::string_view rest = a.substr(at + 1);
  p.domain = std::string(rest.substr(0, rest.find('@')));
  // Trimming serves this test only; p.domain keeps its blanks.
  if (orvosettings::text::TrimSpace(p.domain).empty())
    return commerr::Fail(commerr::Errorf("invalid email address: {}", a));
  return p;
}

}  // namespace

// Writes the ASCII characters, a dash if there were any, then one variable-length number for each
// other code point. "bücher" gives "bcher-kva", and a purely ASCII "abc" gives "abc-".
Result<std::string> PunycodeEncode(std::u32string_view label) {
  std::string out;
  for (char32_t c : label) {
    if (!ValidCodePoint(c)) return commerr::Fail("punycode: invalid code point");
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint32_t b = static_cast<uint32_t>(out.size());
  if (label.size() > kMaxInt / 2) return commerr::Fail("punycode: input too long");
  if (b > 0) out.push_back('-');
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias, h = b;
  const auto total = static_cast<uint32_t>(label.size());
  while (h < total) {
    // Code points are handled in ascending order; m becomes the smallest one not yet written.
    uint32_t m = kMaxInt;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    // Division keeps the check itself from overflowing. For "bücher" the step is (252 - 128) * (5
    // + 1) = 744, and the "b" before the "ü" makes it 745.
    if ((m - n) > (kMaxInt - delta) / (h + 1)) return commerr::Fail("punycode: overflow");
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n) {
        if (delta == kMaxInt) return commerr::Fail("punycode: overflow");
        ++delta;
      }
      if (c != n) continue;
      // Writes delta with the least significant digit first; a digit below its threshold ends the
      // number. 745 gives 10, 21, 0, which is "kva".
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = Threshold(k, bias);
        if (q < t) break;
        out.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(EncodeDigit(q));
      // h == b holds only for the first non-ASCII code point, the one Adapt damps harder.
      bias = Adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    if (delta == kMaxInt) return commerr::Fail("punycode: overflow");
    ++delta;
    ++n;
  }
  return out;
}

Result<std::u32string> PunycodeDecode(std::string_view code) {
  std::u32string out;
  // The last dash separates, because the ASCII part may hold dashes too. A dash at position 0 is
  // no separator and fails below as an invalid digit.
  const size_t lastDash = code.rfind('-');
  size_t in = 0;
  if (lastDash != std::string_view::npos && lastDash > 0) {
    for (size_t j = 0; j < lastDash; ++j) {
      const auto c = static_cast<unsigned char>(code[j]);
      if (c >= 0x80) return commerr::Fail("punycode: invalid basic code point");
      out.push_back(c);
    }
    in = lastDash + 1;
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (in < code.size()) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= code.size()) return commerr::Fail("punycode: truncated input");
      const uint32_t digit = DecodeDigit(code[in++]);
      if (digit >= kBase) return commerr::Fail("punycode: invalid digit");
      if (digit > (kMaxInt - i) / w) return commerr::Fail("punycode: overflow");
      i += digit * w;
      const uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return commerr::Fail("punycode: overflow");
      w *= kBase - t;
    }
    const auto len = static_cast<uint32_t>(out.size()) + 1;
    // After an insertion i is at least 1, so oldi is 0 only for the first number, matching h == b
    // in the encoder.
    bias = Adapt(i - oldi, len, oldi == 0);
    if (i / len > kMaxInt - n) return commerr::Fail("punycode: overflow");
    // One number holds both code point and position. For "bcher-kva" i is 745 and len 6: 745 / 6 =
    // 124 leads to 252, "ü", and the remainder 1 puts it after the "b".
    n += i / len;
    i %= len;
    if (!ValidCodePoint(n)) return commerr::Fail("punycode: invalid code point");
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

Result<std::string> IdnaToASCII(std::string_view domain) { return MapLabels(domain, LabelToASCII); }

Result<std::string> IdnaToUnicode(std::string_view domain) { return MapLabels(domain, LabelToUnicode); }

Result<std::string> IdnaDomainToPunycode(std::string_view domain) {
  // Decoding first checks existing "xn--" labels and gives them one spelling: "XN--BCHER-KVA"
  // comes back as "xn--BCHER-kva", with the case of the ASCII part kept.
  auto u = ORVO_TRY(IdnaToUnicode(domain));
  return ORVO_TRY(IdnaToASCII(u));
}

Result<std::string> IdnaAddressDomainToUnicode(std::string_view address) {
  auto p = ORVO_TRY(SplitAddress(address));
  // Encoding first rejects a domain that is not UTF-8; the way back then decodes new and existing
  // "xn--" labels alike.
  auto a = ORVO_TRY(IdnaToASCII(p.domain));
  auto u = ORVO_TRY(IdnaToUnicode(a));
  return p.local + "@" + u;
}

Result<std::string> IdnaAddressDomainToPunycode(std::string_view address) {
  auto p = ORVO_TRY(SplitAddress(address));
  // The reverse order of the function above, so a broken "xn--" label is an error here as well.
  auto u = ORVO_TRY(IdnaToUnicode(p.domain));
  auto a = ORVO_TRY(IdnaToASCII(u));
  return p.local + "@" + a;
}

}  // namespace orvo::util
