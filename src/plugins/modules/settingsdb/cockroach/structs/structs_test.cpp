/*
 * Checks the array literals and the decimal text of doubles that list values are bound as. The
 * tests look at the bound parameter itself, without a server, and compare it with the exact text
 * expected; doubles are also read back with strtod.
 */
#include "plugins/modules/settingsdb/cockroach/structs/structs.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace orvo::plugins::modules::settingsdb::cockroach::structs {
namespace {

// The text of a present list starts with a brace, so NULL here can only stand for an absent value.
std::string Bound(const util::pg::Param& p) { return p.value ? *p.value : "NULL"; }

TEST(ListValues, TextElementsAreQuotedOnlyWhereTheServerWouldMisreadThem) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{"plain", "in side", "ключ"}, "{plain,in side,ключ}"},
      {{""}, R"({""})"},
      {{"NULL", "null", "Nullx"}, R"({"NULL","null",Nullx})"},
      {{" lead", "trail\t", "\nx", "x\r", "\fx", "\vx"}, "{\" lead\",\"trail\t\",\"\nx\",\"x\r\",\"\fx\",\"\vx\"}"},
      {{"a,b", "{", "}", R"(say "hi")", R"(back\slash)"}, R"({"a,b","{","}","say \"hi\"","back\\slash"})"},
  };
  // Inner spaces, non-ASCII letters and Nullx stay bare; outer whitespace, array syntax, the empty
  // string and the exact word null in either case are quoted.
  for (auto& c : cases) EXPECT_EQ(Bound(TextArray(c.in).Value()), c.want);
}

TEST(ListValues, AbsentListIsNullAndEveryListLetsTheServerPickItsType) {
  for (auto p : {TextArray().Value(), Int64Array().Value(), FloatArray().Value()}) {
    EXPECT_FALSE(p.value.has_value());
    EXPECT_EQ(p.type, 0u);
  }
  auto ints = Int64Array({INT64_MIN, 0, 7}).Value();
  EXPECT_EQ(Bound(ints), "{-9223372036854775808,0,7}");
  EXPECT_EQ(ints.type, 0u);
  // The vector type is spelled out because bare empty braces could also mean a default Int64Array,
  // whose list is absent.
  EXPECT_EQ(Bound(Int64Array(std::vector<int64_t>{}).Value()), "{}");
}

TEST(ListValues, DoublesAreShortestWithoutExponentAndReadBackExactly) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},        {-2.5, "-2.5"},         {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"}, {123456.789, "123456.789"}, {-0.0, "-0"},
      {12e3, "12000"},     {NAN, "NaN"},           {-INFINITY, "-Infinity"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDouble(c.v), c.want) << c.v;
  // At the ends of the range the text runs to hundreds of digits and must still read back as the
  // same double.
  for (double v : {DBL_MAX, DBL_MIN, 5e-324, 1.0 / 3, -1e300, 2.2250738585072014e-308}) {
    std::string s = FormatDouble(v);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  EXPECT_EQ(Bound(FloatArray({0.5, 1e22}).Value()), "{0.5,10000000000000000000000}");
}

}  // namespace
}  // namespace orvo::plugins::modules::settingsdb::cockroach::structs
