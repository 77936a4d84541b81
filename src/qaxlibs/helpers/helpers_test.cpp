/*
 * Checks the text, list, set and mutex helpers. The encoding, search pattern and trimming tests
 * run tables of inputs with the wanted results, while the others walk through a few calls by hand.
 * No state passes from one test to another.
 */
#include "qaxlibs/helpers/helpers.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace orvo::helpers {
namespace {

using Strings = std::vector<std::string>;

// The last case gives its length of 2 because a plain literal would end at the NUL. The Cyrillic
// one shows that the encoding goes byte by byte, two %XX per letter.
TEST(Helpers, PgPasswordEncode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},
      {"a b+c", "a%20b%2Bc"},
      {"p@ss/w:rd?&=%", "p%40ss%2Fw%3Ard%3F%26%3D%25"},
      {"пароль", "%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PgPasswordEncode(in), want) << in;
}

TEST(Helpers, SearchPattern) {
  // Wildcards typed by the user are kept: "x_y 50%" becomes "%x_y%50%%", its "_" and "%"
  // unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"", "%%"},          {" \t ", "%%"},          {"a", "%a%"},
      {"  a  b ", "%a%b%"}, {"a\tb\nc", "%a%b%c%"}, {"x_y 50%", "%x_y%50%%"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SearchPattern(in), want) << in;
}

TEST(Helpers, StringSliceCleaning) {
  const struct {
    Strings in, wo_empty, wo_spaces;
  } cases[] = {
      {{}, {}, {}},
      {{"  a b  ", "\t", "", " c\t"}, {"a b", "c"}, {"ab", "c"}},
      {{"a\tb c", "\n x \r\n"}, {"a\tb c", "x"}, {"a\tbc", "x"}},
      // U+00A0 and U+3000 are white space at the ends, kept inside.
      {{"\u00a0x\u00a0y\u3000"}, {"x\u00a0y"}, {"x\u00a0y"}},
      {{" ", "   "}, {}, {}},
      {{"я", "b a"}, {"я", "b a"}, {"я", "ba"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringSliceWoEmpty(c.in), c.wo_empty);
    EXPECT_EQ(StringSliceWoSpaces(c.in), c.wo_spaces);
  }
  // Malformed UTF-8 at the ends is not white space and stays.
  EXPECT_EQ(StringSliceWoEmpty({"\x80 x \xc2"}), Strings{"\x80 x \xc2"});
}

TEST(Helpers, StringSliceContains) {
  const Strings list{"Abc", "", "x"};
  EXPECT_TRUE(StringSliceContains(list, "Abc"));
  EXPECT_TRUE(StringSliceContains(list, ""));
  EXPECT_FALSE(StringSliceContains(list, "abc"));
  EXPECT_FALSE(StringSliceContains({}, ""));
}

TEST(Helpers, StringSet) {
  StringSet s;
  // The repeated "a" counts once; after "b" is deleted and "c" excluded, one member is left.
  // Excluding the absent "x" does nothing.
  s.Extend({"a", "b", "a"});
  s.Add("c");
  s.Del("b");
  s.Exclude({"x", "c"});
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.Contains("a"));
  EXPECT_FALSE(s.Contains("b"));
  EXPECT_EQ(s.Get(), Strings{"a"});
}

TEST(Helpers, IsLocked) {
  std::mutex mu;
  EXPECT_FALSE(IsLocked(mu));
  EXPECT_FALSE(IsLocked(mu));  // asking did not leave it taken
  mu.lock();
  bool seen = false;
  // Asked from a second thread, as the holder must not ask itself. The join comes before the
  // unlock, so the mutex is surely held during the question and seen is written before it is read.
  std::thread([&] { seen = IsLocked(mu); }).join();
  mu.unlock();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(IsLocked(mu));
}

}  // namespace
}  // namespace orvo::helpers
