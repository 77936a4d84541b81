#include "qaxlibs/helpers/imapstr/imapstr.h"

#include <gtest/gtest.h>

namespace orvo::helpers::imapstr {
namespace {

using namespace std::string_literals;

TEST(ImapStr, LiteralsCarryNoNul) {
  EXPECT_EQ(Literal("a\0b\0"s), "{4}\r\na\x80" "b\x80"s);
  EXPECT_EQ(Literal(""), "{0}\r\n");
  std::string out = "x\0 "s;  // what came before is not touched
  AppendLiteral(out, "\0"s);
  EXPECT_EQ(out, "x\0 {1}\r\n\x80"s);
}

TEST(ImapStr, StringsAreQuotedOnlyWhen7Bit) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a \"q\" \\", "\"a \\\"q\\\" \\\\\""},
      {"", "\"\""},
      {"caf\xC3\xA9", "{5}\r\ncaf\xC3\xA9"},
      {"\xFF", "{1}\r\n\xFF"},
      {"two\r\nlines", "{10}\r\ntwo\r\nlines"},
      {"n\0l"s, "{3}\r\nn\x80l"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.in), c.want) << c.in;
}

TEST(ImapStr, SevenBitRewritesStoredTexts) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // 7-bit texts stay as they are, escapes, literals and all.
      {"(NIL \"a \\\"b\\\"\" {3}\r\nx\"y (\"z\"))", "(NIL \"a \\\"b\\\"\" {3}\r\nx\"y (\"z\"))"},
      // An 8-bit quoted string becomes a literal of its unescaped bytes.
      {"(\"Jos\xC3\xA9 \\\"J\\\"\" NIL \"j\" \"x.org\")", "({9}\r\nJos\xC3\xA9 \"J\" NIL \"j\" \"x.org\")"},
      // A literal's 8-bit bytes are left alone, a quote inside it is no string, a NUL becomes 0x80.
      {"({4}\r\n\"\xC3\xA9\0 \"\xC3\xA9\")"s, "({4}\r\n\"\xC3\xA9\x80 {2}\r\n\xC3\xA9)"},
      // A brace that starts no literal and an open quote are copied.
      {"{x} \"\xC3\xA9", "{x} \"\xC3\xA9"},
      {"{99}\r\n\xC3\xA9", "{99}\r\n\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(SevenBit(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvo::helpers::imapstr
