// TrimSpace and ToLower over Unicode white space, invalid bytes and the edges of multi-byte runes.
#include "qaxlibs/orvosettings/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::orvosettings::text {
namespace {

TEST(TrimSpace, Cases) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", emsp = "\xE2\x80\x83";
  const Case cases[] = {
      {"empty", "", ""},
      {"only spaces of every width", " \t\r\n" + nbsp + ideo + emsp, ""},
      {"both ends", nbsp + " a b " + ideo, "a b"},
      {"inner space kept", "a" + ideo + "b", "a" + ideo + "b"},
      {"invalid bytes are text", "\xFF  ", "\xFF"},
      {"a stray continuation byte before the space", "x\x80" + emsp, "x\x80"},
      {"a space cut short at the end", "x\xE3\x80", "x\xE3\x80"},
      {"a space cut short at the start", "\xE3\x80x", "\xE3\x80x"},
      {"a lead byte with too many continuations", "x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
      {"an overlong blank", "\xC0\xA0 ", "\xC0\xA0"},
      {"a four-byte letter at the end", " \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.what;
}

// The trim as a forward reading of every rune gives it, the white space
// being the runes TrimSpace knows.
std::string ForwardTrim(const std::string& s) {
  struct R {
    size_t pos, len;
    bool space;
  };
  std::vector<R> runes;
  for (size_t i = 0; i < s.size();) {
    const auto r = helpers::utf8::DecodeRune(std::string_view(s).substr(i));
    const size_t len = r.size ? r.size : 1;
    runes.push_back({i, len, r.size != 0 && TrimSpace(s.substr(i, len)).empty()});
    i += len;
  }
  size_t b = 0, e = runes.size();
  while (b < e && runes[b].space) ++b;
  while (e > b && runes[e - 1].space) --e;
  return b == e ? "" : s.substr(runes[b].pos, runes[e - 1].pos + runes[e - 1].len - runes[b].pos);
}

TEST(TrimSpace, AgreesWithAForwardReadingOnRandomBytes) {
  // Bytes drawn from spaces, their pieces, lead and continuation bytes.
  const std::string pieces[] = {" ", "\t", "a", "\xC2", "\xA0", "\xE2", "\x80", "\x83", "\xE3", "\xF0", "\x9F",
                                "\xFF", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8A"};
  std::mt19937 rng(55);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (size_t k = rng() % 9; k > 0; --k) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(TrimSpace(s), ForwardTrim(s)) << ::testing::PrintToString(s);
  }
}

TEST(ToLower, LettersLoweredInvalidBytesKept) {
  EXPECT_EQ(ToLower("ÀБΓ Zz\xFF\xE3\x80"), "àбγ zz\xFF\xE3\x80");
  EXPECT_EQ(ToLower("\xEF\xBF\xBD"), "\xEF\xBF\xBD");  // a written U+FFFD stays one
}

}  // namespace
}  // namespace orvo::orvosettings::text
