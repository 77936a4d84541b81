#include "mailengine/rules/text_search/text_search.h"

#include <gtest/gtest.h>

namespace orvo::mailengine::rules::text_search {
namespace {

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

TEST(TextSearch, LowerTextKeepsInvalidBytes) {
  EXPECT_EQ(LowerText("AB\xff" "CД"), "ab\xff" "cд");
  EXPECT_EQ(LowerText(""), "");
}

}  // namespace
}  // namespace orvo::mailengine::rules::text_search
