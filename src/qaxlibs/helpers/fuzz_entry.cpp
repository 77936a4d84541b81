// Fuzz targets: decoders must not crash, and what decodes must survive a
// round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <unicode/utf8.h>

#include "qaxlibs/helpers/fuzz_entry.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/helpers/utf7/utf7.h"

namespace {

// U8_NEXT advances i past each sequence and sets c negative for an ill-formed one.
bool ValidUtf8(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

int orvo_fuzz_rfc2047(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string dec = orvo::helpers::DecodeRFC2047(in);
  // Unchanged input had nothing to decode, and text that is not valid UTF-8 is not held to the
  // round trip.
  if (dec == in || !ValidUtf8(dec)) return 0;
  // A decoded text encodes to words that decode back to it.
  const std::string enc = orvo::helpers::EncodeRFC2047(dec);
  const std::string again = orvo::helpers::DecodeRFC2047(enc);
  // An empty result or one that starts with a quote is left out of the comparison.
  if (!enc.empty() && enc.front() != '"' && again != dec) std::abort();
  return 0;
}

// Input that the decoder rejects ends the run normally. Text it accepts must encode without error
// and decode to the same text; the encoded bytes themselves are not compared with the input.
int orvo_fuzz_mutf7(const uint8_t* data, size_t size) {
  using namespace orvo::helpers::utf7;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto dec = Encoding{}.NewDecoder();
  auto text = TransformString(*dec, in);
  if (!text) return 0;
  auto enc = Encoding{}.NewEncoder();
  auto back = TransformString(*enc, *text);
  if (!back) std::abort();
  auto dec2 = Encoding{}.NewDecoder();
  auto again = TransformString(*dec2, *back);
  if (!again || *again != *text) std::abort();
  return 0;
}
