/*
 * Checks the tokenizers, the prefix remover, the UTF-8 encoder and the mailbox name quoting,
 * mainly through tables of input and expected result that a loop works through. The failure
 * message carries the input, since the rows have no names. A separate test feeds very long lines
 * to the scanner; it checks token counts and sets no time limit.
 */
#include "mailengine/parsers/parser_tools.h"

#include <gtest/gtest.h>

namespace orvo::mailengine::parsers {
namespace {

using Tokens = std::vector<std::string>;

TEST(ImapTokenSplitter, Table) {
  struct Case {
    std::string line;
    int n;
    std::optional<Tokens> want;
  };
  const std::vector<Case> cases = {
      // Stops after n tokens with an extra empty one; the rest is not looked at.
      {R"(a1 LOGIN "user" "pass")", 3, Tokens{"a1", "LOGIN", R"("user")", ""}},
      {"1:4 INBOX extra )))", 2, Tokens{"1:4", "INBOX", ""}},
      {"1:4 (FLAGS BODY[HEADER.FIELDS (SUBJECT FROM)])", 2,
       Tokens{"1:4", "(FLAGS BODY[HEADER.FIELDS (SUBJECT FROM)])"}},
      {"a b", 0, Tokens{"a", "b"}},
      {"a b ", 0, Tokens{"a", "b", ""}},
      {"a  \t\n b", 0, Tokens{"a", "b"}},
      {" a", 0, Tokens{"a"}},
      // Unbalanced brackets and quotes.
      {"a )", 0, std::nullopt},
      {"a (b]", 0, std::nullopt},
      {"a (b", 0, std::nullopt},
      {R"(a "b)", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"   \t ", 0, std::nullopt},
      // A quote inside brackets still quotes.
      {R"q(x (a ")" b))q", 0, Tokens{"x", R"q((a ")" b))q"}},
      // Escapes inside quotes; a backslash outside quotes stays.
      {R"("a\"b" "c\\d" "\x" \Seen)", 0, Tokens{R"("a"b")", R"("c\d")", R"("x")", R"(\Seen)"}},
      // CR disappears outside quotes, stays inside.
      {"ab\rc \"d\re\"", 0, Tokens{"abc", "\"d\re\""}},
      // A blank inside quotes is kept.
      {R"("My Folder" x)", 0, Tokens{R"("My Folder")", "x"}},
      // An invalid byte reads as U+FFFD.
      {"a\xff", 0, Tokens{"a\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImapTokenSplitter(c.line, c.n), c.want) << c.line << " n=" << c.n;
  }
}

TEST(ByteTokens, Table) {
  struct Case {
    std::string line;
    Tokens want;
  };
  // Hex escapes in C++ take as many hex digits as follow, so "a\xff" "b" is written as two
  // literals to keep the b out of the escape.
  const std::vector<Case> cases = {
      {"MAIL FROM:<x.y>", {"MAIL", "FROM", ":", "<", "x", ".", "y", ">"}},
      {"   \t\r\n", {}},
      {"", {}},
      {"rcpt to:<a@b.c> NOTIFY=NEVER", {"rcpt", "to", ":", "<", "a", "@", "b", ".", "c", ">", "NOTIFY", "=", "NEVER"}},
      {"x1_2 _y 12 3.5e+2 .5 0x1F 0b10 1_000", {"x1_2", "_y", "12", "3.5e+2", ".5", "0x1F", "0b10", "1_000"}},
      {R"("a b\"c" 'x' `r\`)", {R"("a b\"c")", "'x'", R"(`r\`)"}},
      {"a // rest", {"a"}},
      {"a /* c */ b", {"a", "b"}},
      {"a /* open", {"a"}},
      {R"(q "open)", {"q", R"("open)"}},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}},
      {"a\xff" "b", {"a", "\xff", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteTokens(c.line), c.want) << c.line;
}

TEST(ByteTokens, HostileLineIsLinear) {
  // A long line of unterminated literals and comment openers is scanned
  // through once.
  std::string line(200000, '"');
  // Neighbouring quotes pair up into empty literals of two bytes, so 200000 bytes give 100000
  // tokens.
  EXPECT_EQ(ByteTokens(line).size(), 100000u);
  // The first two slashes open a comment that runs to the end, leaving no token.
  EXPECT_EQ(ByteTokens(std::string(100000, '/')).size(), 0u);
}

TEST(TrimPrefixCI, Table) {
  struct Case {
    std::string line, prefix, want;
  };
  // The last row pairs a three-byte character in the line with a single byte in the prefix, so it
  // passes only if both positions advance by their own lengths.
  const std::vector<Case> cases = {
      {"mail from:", "MAIL", " from:"},
      {"MAIL", "mail", ""},
      {"MAI", "MAIL", "MAI"},
      {"MALL from", "MAIL", "MALL from"},
      {"anything", "", "anything"},
      {"\xc3\x89t\xc3\xa9 x", "\xc3\xa9T\xc3\x89", " x"},
      // Kelvin sign (3 bytes) lower-cases to k: the line runs out first.
      {"K", "\xe2\x84\xaa", "K"},
      {"kk", "\xe2\x84\xaa", "kk"},
      {"\xe2\x84\xaa" "ab", "ka", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimPrefixCI(c.line, c.prefix), c.want) << c.line << "|" << c.prefix;
}

TEST(Rune2Bytes, Table) {
  // One value for each encoded length from 1 to 4 bytes, then the highest code point.
  EXPECT_EQ(rune2bytes('A'), "A");
  EXPECT_EQ(rune2bytes(0xE9), "\xc3\xa9");
  EXPECT_EQ(rune2bytes(0x20AC), "\xe2\x82\xac");
  EXPECT_EQ(rune2bytes(0x1F600), "\xf0\x9f\x98\x80");
  EXPECT_EQ(rune2bytes(0x10FFFF), "\xf4\x8f\xbf\xbf");
  // The refused values are a negative one, both ends of the surrogate range and the first value
  // above the highest code point.
  for (int32_t bad : {-1, 0xD800, 0xDFFF, 0x110000}) EXPECT_EQ(rune2bytes(bad), std::nullopt) << bad;
}

TEST(MboxNameQuoting, Table) {
  struct Case {
    std::string in, want;
  };
  // A closing quote without an opening one stays, while an opening quote goes even when it stands
  // alone.
  const std::vector<Case> unquote = {
      {R"("INBOX")", "INBOX"}, {R"(INBOX")", R"(INBOX")"}, {R"(")", ""}, {R"("a)", "a"}, {"", ""}};
  for (const auto& c : unquote) EXPECT_EQ(UnquoteMboxName(c.in), c.want) << c.in;
  // The rows with backslashes check parity: one before a quote already escapes it, two escape each
  // other and the quote gets a third.
  const std::vector<Case> quote = {
      {"INBOX", "INBOX"},
      {"My Folder", R"("My Folder")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\"b")"},
      {R"(a\\"b)", R"("a\\\"b")"},
      {R"(a\b c)", R"("a\b c")"},
  };
  for (const auto& c : quote) EXPECT_EQ(QuoteMboxNameIfNeeded(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvo::mailengine::parsers
