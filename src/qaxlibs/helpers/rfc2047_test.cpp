#include "qaxlibs/helpers/rfc2047.h"

#include <gtest/gtest.h>

namespace orvo::helpers {
namespace {

TEST(Rfc2047, Decode) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"=?UTF-8?B?0J/RgNC40LLQtdGC?=", "Привет"},
      {"=?utf-8?q?caf=C3=A9_au_lait?=", "café au lait"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard", "André Pirard"},
      {"=?us-ascii?q?hello?=", "hello"},
      // Adjacent words are joined; text between words and plain text stays.
      {"=?utf-8?q?a?= \r\n =?utf-8?q?b?=", "ab"},
      {"x =?utf-8?q?a?= y =?utf-8?q?b?= z", "x a y b z"},
      {"=?utf-8*en?q?lang?=", "lang"},
      // Decoding failures give the input unchanged.
      {"=?koi8-r?q?abc?= tail", "=?koi8-r?q?abc?= tail"},
      {"ok =?utf-8?q?a?= =?utf-8?b?!!!!?=", "ok =?utf-8?q?a?= =?utf-8?b?!!!!?="},
      {"=?utf-8?q?bad=ZZ?=", "=?utf-8?q?bad=ZZ?="},
      {"=?utf-8?q?cut=C?=", "=?utf-8?q?cut=C?="},
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?b?/w==?=", "=?utf-8?b?/w==?="},  // not UTF-8
      {"=?utf-8?b?YQ=?=", "=?utf-8?b?YQ=?="},     // bad padding
      // An empty result gives the input.
      {"=?utf-8?q?" "?=", "=?utf-8?q?" "?="},
      // Not encoded words at all.
      {"a =? b ?= c", "a =? b ?= c"},
      {"=?utf-8?q?unterminated", "=?utf-8?q?unterminated"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeRFC2047(in), want) << in;
}

TEST(Rfc2047, Encode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"John Smith", "\"John Smith\""},
      {"say \"hi\" \\ bye\t", "\"say \\\"hi\\\" \\\\ bye\t\""},
      {"Привет мир", "=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82_=D0=BC=D0=B8=D1=80?="},
      {"Привет, мир", "=?utf-8?b?0J/RgNC40LLQtdGCLCDQvNC40YA=?="},
      {"café", "=?utf-8?q?caf=C3=A9?="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeRFC2047(in), want) << in;
}

// Long texts split into words of at most 75 characters, never inside a
// character, and decode back to the original.
TEST(Rfc2047, EncodeLongRoundTrip) {
  std::string cyr, cyrComma, mixed;
  for (int i = 0; i < 40; ++i) cyr += "ж";
  cyrComma = cyr + "," + cyr;
  for (int i = 0; i < 30; ++i) mixed += "a€😀";
  for (const std::string& in : {cyr, cyrComma, mixed}) {
    const std::string enc = EncodeRFC2047(in);
    std::size_t words = 0;
    std::size_t pos = 0;
    while (pos <= enc.size()) {
      auto sp = enc.find(' ', pos);
      if (sp == std::string::npos) sp = enc.size();
      const std::string w = enc.substr(pos, sp - pos);
      EXPECT_LE(w.size(), 75u) << w;
      EXPECT_EQ(DecodeRFC2047(w).find("=?"), std::string::npos) << w;  // each word decodes alone
      ++words;
      pos = sp + 1;
    }
    EXPECT_GT(words, 1u) << enc;
    EXPECT_EQ(DecodeRFC2047(enc), in) << enc;
  }
}

// Both alphabets: the bytes 0xfb 0xff encode to "+/8=" or "-_8=", and each
// decoder refuses the other alphabet's characters.
TEST(Base64, Alphabets) {
  const std::string bin = "\xfb\xff";
  EXPECT_EQ(Base64Encode(bin), "+/8=");
  EXPECT_EQ(Base64Encode(bin, true), "-_8=");
  EXPECT_EQ(Base64Decode("+/8="), bin);
  EXPECT_EQ(Base64Decode("-_8=", true), bin);
  EXPECT_EQ(Base64Decode("-_8="), std::nullopt);
  EXPECT_EQ(Base64Decode("+/8=", true), std::nullopt);
  for (const std::string in : {"", "a", "ab", "abc", "abcd", "Привет, мир!"})
    EXPECT_EQ(Base64Decode(Base64Encode(in, true), true), in) << in;
}

TEST(Base64, DecodeRefusesMalformed) {
  for (const char* in : {"YQ", "YQ=", "Y===", "=QQQ", "YQ==YQ==", "YW=j", "YW J", "YWJj\n", "YWJ*"})
    EXPECT_EQ(Base64Decode(in, true), std::nullopt) << in;
}

}  // namespace
}  // namespace orvo::helpers
