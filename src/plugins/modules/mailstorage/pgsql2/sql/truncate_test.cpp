// truncateString: byte budget, character boundaries, invalid bytes.
#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {
namespace {

// A text longer than length takes whole characters while the result holds fewer than length - 3
// bytes. With length 8 the limit is 5: the third Cyrillic letter starts at byte 4 and is copied
// whole, giving 6 bytes, and a four-byte character starting at 4 ends exactly at 8. Each invalid
// byte counts as the three bytes written for it, so two replacements make 6 and end the copy.
TEST(TruncateString, Cases) {
  const std::string cyr6 = "абвгде";  // six two-byte letters
  struct Case {
    const char* what;
    std::string in;
    int64_t length;
    std::string want;
  } cases[] = {
      {"ascii cut to length - 3", "abcdefghij", 8, "abcde"},
      {"two-byte letters cut on a boundary", cyr6, 8, "абв"},
      {"at most length bytes unchanged", "abcdefgh", 8, "abcdefgh"},
      {"short invalid text unchanged", "ab\xff", 8, "ab\xff"},
      {"zero length", "abc", 0, ""},
      {"negative length", "abc", -5, ""},
      {"empty text", "", 10, ""},
      {"invalid byte becomes U+FFFD", "\xff\xff\xff\xff\xff\xff\xff\xff\xff", 8, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"four-byte letter starting length - 4 still copied", "abcd\xf0\x9f\x98\x80zz", 8, "abcd\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto got = truncateString(c.in, c.length);
    EXPECT_EQ(got, c.want) << c.what;
    // The bound is clamped to 0 because a negative length has to give an empty string.
    EXPECT_LE(int64_t(got.size()), std::max<int64_t>(c.length, 0)) << c.what;
  }
}

TEST(TruncateString, TextVectorBudget) {
  constexpr int64_t kBudget = 524288;
  EXPECT_EQ(truncateString(std::string(kBudget, 'a'), kBudget).size(), size_t(kBudget));
  EXPECT_EQ(truncateString(std::string(kBudget + 1, 'a'), kBudget).size(), size_t(kBudget - 3));
  std::string two;
  while (int64_t(two.size()) <= kBudget) two += "ж";
  // The loop leaves 524290 bytes; the last letter starting below 524285 starts at 524284, so the
  // result ends at 524286.
  EXPECT_EQ(truncateString(two, kBudget).size(), size_t(kBudget - 2));
  std::string four = std::string(kBudget - 4, 'a') + "\xf0\x9f\x98\x80" + "tail";
  EXPECT_EQ(truncateString(four, kBudget), four.substr(0, size_t(kBudget)));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
