#include "mailengine/rules/address_rules/rewrite.h"

#include <gtest/gtest.h>

namespace orvo::mailengine::rules::address_rules {
namespace {

TEST(TransformAddress, Table) {
  struct Case {
    const char* arg;
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"@old => @new", "bob@old", "bob@new"},
      // Whole address covered, no group: the whole address is replaced.
      {"*@old => x@new", "bob@old", "x@new"},
      // Whole address covered with a group: every occurrence of the group text.
      {"*@(old) => new", "bob@old", "bob@new"},
      {"*@(old) => new", "bold@old", "bnew@new"},
      // Group, but the match does not cover the address: the whole match.
      {"(b)ob => x", "bob@old", "x@old"},
      {"o => 0", "bob@old", "b0b@0ld"},
      {". => _", "a.b@c", "a_b@c"},
      {". => _", "ab@c", "ab@c"},
      {"Bob => ann", "bob@old", "bob@old"},
      {" => x", "ab", "xaxbx"},
      // The null reverse-path is never rewritten, whatever the pattern.
      {"* => x", "", ""},
      {" => x", "", ""},
      {"^$ => x", "", ""},
      {"a => b => c", "a@a", "a@a"},
      {"no arrow", "a@a", "a@a"},
      {"", "a@a", "a@a"},
      // Surrounding blanks of both pieces removed; the replacement is literal.
      {"\t@old   =>  $1@new ", "bob@old", "bob$1@new"},
      // Leftmost-first: the first alternative wins.
      {"b|bo => X", "bob", "XoX"},
      // The empty-text insertion goes by character, not byte.
      {" => -", "\xc3\xa9", "-\xc3\xa9-"},
      {"xyz => q", "bob@old", "bob@old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + " on " + c.address);
    auto got = TransformAddress(c.arg, c.address);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(CheckTransformArg(c.arg).has_value());
  }
}

TEST(TransformAddress, PatternThatDoesNotCompile) {
  for (const char* arg : {"( => x", "*@(old => new", "[a => b"}) {
    SCOPED_TRACE(arg);
    EXPECT_FALSE(TransformAddress(arg, "bob@old").has_value());
    EXPECT_FALSE(TransformAddress(arg, "").has_value());
    EXPECT_FALSE(CheckTransformArg(arg).has_value());
  }
}

}  // namespace
}  // namespace orvo::mailengine::rules::address_rules
