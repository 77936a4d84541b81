/*
 * Checks the word search in two ways: short texts with known answers, and a comparison on random
 * input. For the comparison, ScanWords and ScanMatch do the same search without an index, trying
 * each start position, and Text must give the same answer as they do. Both sides share LowerText
 * and the test for word characters, so the random test covers cutting and matching, while the
 * fixed cases cover the lower-casing.
 */
#include "mailengine/rules/text_search/text_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <unicode/utf8.h>

#include "qaxlibs/helpers/uc/uc.h"

namespace orvo::mailengine::rules::text_search {
namespace {

// In "a a b" the pattern "a b" is anchored at b, which has one place against two for a: position 2
// less its index 1 gives the start 1, where both words match.
TEST(TextSearch, WordSequencesAndStarShapes) {
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  } cases[] = {
      {"Просим оплатить счёт: оплата до пятницы", "счёт* оплат*", true},
      {"счёт и оплата", "счёт* оплат*", false},
      {"a a b", "a b", true},
      {"x a b", "a b c", false},
      {"any words here", "*", true},
      {"!!! ...", "*", false},
      {"Abc", "ab*", true},
      {"cab", "ab*", false},
      {"cab", "*ab", true},
      {"xabcx", "*bc*", true},
      {"a*b ab", "a*b", false},  // an inner star is an ordinary character
      {"anything", "", false},
      {"anything", "!!!", false},
      {"", "a", false},
      {"ПРИВЕТ мир", "привет МИР", true},  // Unicode case
      {"İstanbul", "i̇stanbul", true},      // full case mapping: İ lower-cases to i + combining dot
      {"x\xff" "y z", "y", true},           // an invalid byte separates
      {"x\xff" "y z", "xy", false},
      {"x\xff" "y z", "z", true},
      {"user@example.org", "example org", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.text, c.pattern), c.want) << c.text << " / " << c.pattern;
}

// The search as a plain scan: every start position of every part tried.
std::vector<std::string> ScanWords(const std::string& s, bool star) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    UChar32 c;
    int32_t j = int32_t(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, int32_t(s.size()), c);
    i = size_t(j);
    if (c >= 0 && ((star && c == '*') || !uc::SepIsNotAlphaNum(char32_t(c)))) {
      cur.append(s, at, i - at);
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool ScanMatch(const std::vector<std::string>& parts, const std::string& pattern) {
  const auto pw = ScanWords(LowerText(pattern), true);
  for (const auto& part : parts) {
    const auto tw = ScanWords(LowerText(part), false);
    // The length test skips parts too short to hold the pattern; a pattern without words matches
    // nothing.
    if (pw.empty() || pw.size() > tw.size()) continue;
    for (size_t start = 0; start + pw.size() <= tw.size(); ++start) {
      size_t k = 0;
      for (; k < pw.size(); ++k) {
        std::string p = pw[k];
        // Both flags are taken before the stars are stripped. For a lone star p ends up empty, and
        // a find for an empty string succeeds in each word.
        const bool lead = p.front() == '*', trail = p.back() == '*';
        while (!p.empty() && p.front() == '*') p.erase(0, 1);
        while (!p.empty() && p.back() == '*') p.pop_back();
        const std::string& w = tw[start + k];
        const bool ok = lead && trail ? w.find(p) != std::string::npos
                        : lead        ? w.ends_with(p)
                        : trail       ? w.starts_with(p)
                                      : w == pw[k];
        if (!ok) break;
      }
      if (k == pw.size()) return true;
    }
  }
  return false;
}

// The prepared text against the plain scan, on random texts of a small
// alphabet (so that words repeat and overlap) split into parts, and random
// patterns of every star shape.
TEST(TextSearch, PreparedTextAgreesWithAPlainScan) {
  // The fixed seed gives the same texts on every run of one build, so a failure can be repeated.
  std::mt19937 rnd(7);
  const std::vector<std::string> letters = {"a", "b", "ab", "Б", "б", "1"};
  auto word = [&](int maxLen) {
    std::string w;
    for (int n = 1 + int(rnd() % maxLen); n > 0; --n) w += letters[rnd() % letters.size()];
    return w;
  };
  int hits = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> parts(1 + rnd() % 3);
    for (auto& p : parts)
      for (int n = int(rnd() % 12); n > 0; --n) p += word(3) + (rnd() % 4 ? " " : ", ");
    Text text(parts);
    for (int q = 0; q < 20; ++q) {
      std::string pattern;
      for (int n = 1 + int(rnd() % 3); n > 0; --n) {
        // Shapes 0 and 4 leave the word plain, 1 puts a star in front, 2 behind, 3 on both sides,
        // and 5 is a star alone.
        const unsigned shape = rnd() % 6;
        std::string w = shape == 5 ? "*" : word(2);
        if (shape == 1 || shape == 3) w = "*" + w;
        if (shape == 2 || shape == 3) w += "*";
        pattern += w + " ";
      }
      const bool want = ScanMatch(parts, pattern);
      hits += want;
      ASSERT_EQ(text.Contains(Pattern(pattern)), want) << "pattern \"" << pattern << "\" in part 0 \"" << parts[0]
                                                       << "\" of " << parts.size();
    }
  }
  // 400 rounds of 20 patterns make 8000 answers, so each of the two bounds lies 5 percent from its
  // end of the range.
  EXPECT_GT(hits, 400);  // both answers were tried often
  EXPECT_LT(hits, 7600);
}

TEST(TextSearch, PartsAreSearchedApart) {
  Text text({"alpha beta", "gamma delta"});
  EXPECT_TRUE(text.Contains(Pattern("beta")));
  EXPECT_TRUE(text.Contains(Pattern("gamma delta")));
  EXPECT_FALSE(text.Contains(Pattern("beta gamma")));
  EXPECT_FALSE(text.Contains(Pattern("* * *")));  // no part holds three words
  EXPECT_TRUE(text.Contains(Pattern("* *")));
  EXPECT_FALSE(Text({}).Contains(Pattern("*")));
}

TEST(TextSearch, LowerTextKeepsInvalidBytes) {
  // The literals are split after the \xff escape because C and c are hexadecimal digits and would
  // be read as part of it.
  EXPECT_EQ(LowerText("AB\xff" "CД"), "ab\xff" "cд");
  EXPECT_EQ(LowerText(""), "");
}

}  // namespace
}  // namespace orvo::mailengine::rules::text_search
