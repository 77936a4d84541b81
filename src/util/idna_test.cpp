#include "util/idna.h"

#include <gtest/gtest.h>

namespace orvo::util {
namespace {

std::u32string U32(std::string_view utf8) {
  // Test inputs are well-formed UTF-8; decode them the plain way.
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    int n = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = n == 0 ? b : b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(c);
    i += n + 1;
  }
  return out;
}

TEST(Punycode, EncodesAndDecodesKnownLabels) {
  struct Case {
    const char* unicode;
    const char* code;
  } cases[] = {
      {"bücher", "bcher-kva"},
      {"ü", "tda"},  // no basic code points: no delimiter
      {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
      {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},  // letter case of basic code points kept
      {"BÜCHER", "BCHER-2pa"},                       // no case folding
      {"😀", "e28h"},                                // beyond the BMP
      {"ü-ü", "--dhab"},                             // a delimiter among the basic code points
      {"abc", "abc-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unicode);
    auto enc = PunycodeEncode(U32(c.unicode));
    ASSERT_TRUE(enc) << enc.error().Text();
    EXPECT_EQ(*enc, c.code);
    auto dec = PunycodeDecode(c.code);
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ(*dec, U32(c.unicode));
  }
  // Digits are read in either letter case.
  auto dec = PunycodeDecode("bcher-KVA");
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, U32("bücher"));
}

TEST(Punycode, RefusesMalformedInput) {
  for (const char* bad : {
           "bcher-kv",   // ends inside a number
           "ab-c!",      // not a digit
           "-abc",       // a leading delimiter copies nothing, so "-" is read as a digit
           "99999a",     // a code point past U+10FFFF
           "99999999a",  // overflow
           "\xc3\xbc-abc",  // a non-ASCII basic code point
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PunycodeDecode(bad));
  }
  EXPECT_FALSE(PunycodeEncode(std::u32string(1, char32_t(0xD800))));  // a surrogate
}

TEST(Idna, DomainToPunycode) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"bücher.example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},  // either form gives the same result
      {"XN--bcher-kva.example", "xn--bcher-kva.example"},  // the prefix in any letter case
      {"mail.bücher.xn--tda.Example", "mail.xn--bcher-kva.xn--tda.Example"},  // mixed labels, no mapping
      {"BÜCHER.example", "xn--BCHER-2pa.example"},
      {"bücher.example.", "xn--bcher-kva.example."},
      {"example.com", "example.com"},
      {"", ""},
      {"xn--bcher-kv!.example", nullptr},
      {"xn--.example", nullptr},  // nothing to decode
      {"\xff.example", nullptr},  // not UTF-8
      {"b\xc3\xbc\xc3.example", nullptr},  // truncated UTF-8
      {"\xc0\xaf.example", nullptr},       // overlong UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = IdnaDomainToPunycode(c.in);
    if (!c.want) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Idna, UnicodeAndASCIIRoundTrip) {
  for (const char* u : {"bücher.example", "他们为什么不说中文.example", "mail.😀.ü.example", "plain.example"}) {
    SCOPED_TRACE(u);
    auto a = IdnaToASCII(u);
    ASSERT_TRUE(a);
    auto back = IdnaToUnicode(*a);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, u);
  }
  auto u = IdnaToUnicode("xn--bcher-kva.example");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "bücher.example");
}

TEST(Idna, AddressDomainConversions) {
  struct Case {
    const char* in;
    const char* toUnicode;   // nullptr: an error
    const char* toPunycode;  // nullptr: an error
  } cases[] = {
      {"user@xn--bcher-kva.example", "user@bücher.example", "user@xn--bcher-kva.example"},
      {"User@bücher.example", "User@bücher.example", "User@xn--bcher-kva.example"},
      {"Name <User@xn--bcher-kva.example>", "User@bücher.example", "User@xn--bcher-kva.example"},
      {"\"Bü\" <u@bücher.example> tail", "u@bücher.example", "u@xn--bcher-kva.example"},
      {"a@b.example@c.example", "a@b.example", "a@b.example"},  // pieces after a second "@" dropped
      {"user@xn--bcher-kv!.example", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = IdnaAddressDomainToUnicode(c.in);
    auto p = IdnaAddressDomainToPunycode(c.in);
    if (c.toUnicode) {
      ASSERT_TRUE(u) << u.error().Text();
      EXPECT_EQ(*u, c.toUnicode);
    } else {
      EXPECT_FALSE(u);
    }
    if (c.toPunycode) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(*p, c.toPunycode);
    } else {
      EXPECT_FALSE(p);
    }
  }
}

TEST(Idna, InvalidEmailAddress) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"noat.example", "invalid email address: noat.example"},
      {"user@  \t", "invalid email address: user@  \t"},
      {"Name <user@ >", "invalid email address: user@ "},  // the text inside the brackets
      {"user@", "invalid email address: user@"},
      {"a <", "invalid email address: a <"},  // "<" as the last character is no bracket
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    for (auto r : {IdnaAddressDomainToUnicode(c.in), IdnaAddressDomainToPunycode(c.in)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(commerr::IsTracedError(r.error()));
      EXPECT_EQ(commerr::UnTrace(r.error()).Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace orvo::util
