#include "qaxlibs/helpers/utf7/utf7.h"

#include <gtest/gtest.h>

namespace orvo::helpers::utf7 {
namespace {

Result<std::string> Enc(std::string_view s) {
  auto t = Encoding{}.NewEncoder();
  return TransformString(*t, s);
}
Result<std::string> Dec(std::string_view s) {
  auto t = Encoding{}.NewDecoder();
  return TransformString(*t, s);
}

TEST(Utf7, EncodeDecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"INBOX", "INBOX"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"Входящие", "&BBIERQQ+BDQETwRJBDgENQ-"},
      {"Мои/Письма 2024", "&BBwEPgQ4-/&BB8EOARBBEwEPAQw- 2024"},
      {"a\tb", "a&AAk-b"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"😀", "&2D3eAA-"},
  };
  for (const auto& [utf8, mutf7] : cases) {
    EXPECT_EQ(Enc(utf8).value(), mutf7) << utf8;
    EXPECT_EQ(Dec(mutf7).value(), utf8) << mutf7;
  }
}

// Code points from every plane, alone and mixed with ASCII, round-trip.
TEST(Utf7, RoundTripEveryPlane) {
  auto utf8 = [](uint32_t cp) {
    std::string s;
    if (cp < 0x80) s += char(cp);
    else if (cp < 0x800) { s += char(0xC0 | cp >> 6); s += char(0x80 | (cp & 63)); }
    else if (cp < 0x10000) { s += char(0xE0 | cp >> 12); s += char(0x80 | (cp >> 6 & 63)); s += char(0x80 | (cp & 63)); }
    else { s += char(0xF0 | cp >> 18); s += char(0x80 | (cp >> 12 & 63)); s += char(0x80 | (cp >> 6 & 63)); s += char(0x80 | (cp & 63)); }
    return s;
  };
  for (uint32_t plane = 0; plane <= 16; ++plane) {
    for (uint32_t low : {0x0000u, 0x00A9u, 0x0800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu}) {
      const uint32_t cp = (plane << 16) | low;
      if (cp < 0x20) continue;
      const std::string in = "x" + utf8(cp) + utf8(cp) + "&y" + utf8(cp);
      const auto enc = Enc(in);
      ASSERT_TRUE(enc.has_value());
      for (unsigned char c : *enc) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << *enc;
      const auto dec = Dec(*enc);
      ASSERT_TRUE(dec.has_value()) << std::hex << cp << " " << *enc;
      EXPECT_EQ(*dec, in) << std::hex << cp;
    }
  }
}

TEST(Utf7, EncoderReplacesInvalidUtf8) {
  EXPECT_EQ(Dec(Enc("a\xff" "b").value()).value(), "a\xEF\xBF\xBD" "b");
  // Overlong form of "/" and a code point above U+10FFFF.
  EXPECT_EQ(Dec(Enc("\xC0\xAF").value()).value(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Dec(Enc("\xF7\xBF\xBF\xBF").value()).value(), "\xEF\xBF\xBD");
}

TEST(Utf7, DecoderRefusesMalformed) {
  const char* cases[] = {
      "Входящие",           // raw UTF-8
      "a\tb",               // control byte outside a sequence
      "&BBIERQ",            // no closing "-"
      "&BBIERQ==-",         // padding
      "&BBI=ERQ-",          // "=" inside
      "&BBI-&BEE-",         // two sequences back to back
      "&AGE-",              // encodes "a"
      "&BB-",               // odd number of bytes
      "&BBIE/Q-",           // "/" is not in the alphabet
      "&2D0-",              // lone high surrogate
      "&2D0AQQ-",           // high surrogate followed by a non-surrogate
      "&3gA-",              // lone low surrogate
      "&BBJ-",              // left-over bits not zero
      "&B-",                // one character: no whole byte
      "&BB\rIE-",           // CR inside a sequence
  };
  for (const char* in : cases) {
    const auto r = Dec(in);
    ASSERT_FALSE(r.has_value()) << in << " -> " << *r;
    EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidUTF7())) << in;
  }
  // A sequence after "&-" or a direct character is fine.
  EXPECT_EQ(Dec("&BBI-&-&BBI-").value(), "В&В");
  EXPECT_EQ(Dec("&BBI-x&BBI-").value(), "ВxВ");
}

// Stream use: short output buffers and input split inside a sequence.
TEST(Utf7, StreamingSignals) {
  auto dec = Encoding{}.NewDecoder();
  char buf[64];
  auto r = dec->Transform(buf, "ab&BBIE", false);
  EXPECT_TRUE(r.err.Same(ErrShortSrc()));
  EXPECT_EQ(r.nSrc, 2u);
  EXPECT_EQ(std::string(buf, r.nDst), "ab");
  r = dec->Transform(std::span<char>(buf, 1), "&BBIEQQ-", true);
  EXPECT_TRUE(r.err.Same(ErrShortDst()));
  EXPECT_EQ(r.nSrc, 0u);

  auto enc = Encoding{}.NewEncoder();
  r = enc->Transform(buf, "a\xD0", false);
  EXPECT_TRUE(r.err.Same(ErrShortSrc()));
  EXPECT_EQ(r.nSrc, 1u);
  r = enc->Transform(std::span<char>(buf, 1), "&", true);
  EXPECT_TRUE(r.err.Same(ErrShortDst()));
}

}  // namespace
}  // namespace orvo::helpers::utf7
