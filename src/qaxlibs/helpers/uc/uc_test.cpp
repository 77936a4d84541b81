/*
 * Checks the separator predicate on letters, digits and symbols from several scripts, then the
 * word splitting that uses it.
 */
#include "qaxlibs/helpers/uc/uc.h"

#include <gtest/gtest.h>

namespace orvo::uc {
namespace {

TEST(Uc, SepIsNotAlphaNum) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', false}, {U'Z', false}, {U'7', false}, {U'ж', false}, {U'中', false},
      {U'٣', false},  // Arabic-Indic digit
      {U' ', true},  {U'-', true},  {U'_', true},  {U'.', true},  {U'\u00A0', true},
      {U'Ⅻ', true},   // a number, but not a decimal digit
      {U'😀', true},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(SepIsNotAlphaNum(c), want) << uint32_t(c);
}

TEST(Uc, Words) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  --  ", ""},
      {"hello", "hello"},
      {"  Hello,  world!! ", "Hello world"},
      {"Привет—мир_2024", "Привет мир 2024"},
      {"a..b", "a b"},
  };
  // Text of separators alone gives an empty string, and both the long dash and the underscore
  // split words, so three words come from "Привет—мир_2024".
  for (const auto& [in, want] : cases) EXPECT_EQ(Words(in, SepIsNotAlphaNum), want) << in;
}

}  // namespace
}  // namespace orvo::uc
