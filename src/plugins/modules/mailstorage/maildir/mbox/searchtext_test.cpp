#include "plugins/modules/mailstorage/maildir/mbox/searchtext.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qaxlibs/helpers/slices/slices.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// The lower-casing the search keys used before, a byte at a time: the
// reference both routines are held to.
std::string ReferenceLower(const std::string& s) {
  std::size_t ascii = 0;
  while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  std::string out;
  for (std::size_t i = 0; i < ascii; ++i) {
    char c = s[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  }
  if (ascii < s.size()) out += helpers::slices::LowerMapFunc(0, s.substr(ascii));
  return out;
}

void ExpectAsReference(const std::string& text, const std::string& needle) {
  const std::string lowerNeedle = ReferenceLower(needle);
  EXPECT_EQ(SearchLower(text), ReferenceLower(text)) << text.size() << " bytes";
  EXPECT_EQ(ContainsLower(text, lowerNeedle), ReferenceLower(text).find(lowerNeedle) != std::string::npos)
      << "needle \"" << needle << "\" in " << text.size() << " bytes";
}

// Block boundaries, the case range's edges, non-ASCII bytes after ASCII
// blocks, invalid UTF-8 and mappings that change a letter's length.
TEST(SearchText, AsTheByteByByteLowering) {
  const std::string edges = "@AZ[`az{\x7f";  // around 'A'-'Z' and 'a'-'z'
  const std::string block(4096, 'x');
  struct Case {
    std::string text, needle;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"", "a"},
      {"abc", ""},
      {edges + edges, "[`"},
      {edges, "@az[`az{"},  // 'A' and 'Z' lowered, '@' '[' '`' '{' kept
      {"Hello World", "WORLD"},
      {"Hello World", "world!"},
      {std::string(4093, 'x') + "NOVEMBER", "november"},  // across the first block's end
      {std::string(4095, 'x') + "N" + std::string(5000, 'y'), "xny"},
      {block + block + "Tail", "tail"},
      {block + "Mid" + block, "xmidx"},
      {std::string(4090, 'a') + "ABCDEF" + std::string(10, 'b'), "aabcdefb"},
      {std::string(100, 'z') + "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ after ASCII
      {block + "ab\xc3\x89" "CD", "b\xc3\xa9" "cd"},  // non-ASCII in the second block, match across it
      {block + "ab\xc3\x89" "CD", "xab"},  // the match lies in the carried bytes
      {"\xc4\xb0stanbul", "istanbul"},  // U+0130 lowers to a one-byte 'i'
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86"},  // Greek capitals
      {"abc\xff\xfe" "DEF", "\xff\xfe" "def"},  // invalid bytes kept as they are
      {"abc\xc3", "c\xc3"},  // a lead byte at the end
      {"abc\xc3" "D", "\xc3" "d"},
      {std::string(3000, 'q') + std::string(3000, 'Q'), std::string(2500, 'q')},  // a needle past half a block
      {std::string(3000, 'q'), std::string(3001, 'q')},
  };
  for (const auto& c : cases) ExpectAsReference(c.text, c.needle);
}

// Random texts of ASCII letters, the case edges and a few multi-byte
// letters, some long enough to cross several blocks, against needles cut
// from them (so that many match) and a few that do not.
TEST(SearchText, RandomTextsAsTheReference) {
  std::mt19937 rnd(57);
  const std::vector<std::string> pieces = {"a", "B", "z", "Z", "@", "[", "`", "{", " ", "\r\n", "0",
                                           "\xc3\x89", "\xd0\x96", "\xc4\xb0", "\xe2\x82\xac", "\xff"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const std::size_t len = std::uniform_int_distribution<std::size_t>(0, round % 10 == 0 ? 12000 : 300)(rnd);
    const bool ascii = round % 3 != 0;
    while (text.size() < len) {
      const std::size_t k = std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rnd);
      text += ascii && static_cast<unsigned char>(pieces[k][0]) >= 0x80 ? "Q" : pieces[k];
    }
    std::string needle = "zz@B";
    if (!text.empty() && round % 4 != 0) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rnd);
      needle = text.substr(at, std::uniform_int_distribution<std::size_t>(1, 12)(rnd));
    }
    ExpectAsReference(text, needle);
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
