/*
 * Checks the address parsers and normalisers through their public functions, mostly with tables of
 * input, expected result and expected error text. A row with an error text must fail with exactly
 * that text, and other rows must succeed with an equal result, so rewording a parser message
 * breaks these tests. Some tests also tie functions together: grouped and plain parsing must yield
 * the same addresses, and normalised lists are fed back to the parser.
 */
#include "qaxlibs/orvomail/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::orvomail {
namespace {

using List = std::vector<Address>;

// Takes the trace off before reading the text, so rows can list the bare message.
std::string ErrText(const Error& e) { return commerr::UnTrace(e).Text(); }

// When err is set, want is not looked at and stays empty.
struct ListCase {
  std::string in;
  List want;
  std::string err;  // non-empty: the expected failure text
};

TEST(ParseAddressList, Cases) {
  const std::vector<ListCase> cases = {
      {"a@b.c, d@e.f", {{"", "a@b.c"}, {"", "d@e.f"}}, ""},
      {"  a@b.c  (x)  ,\td@e.f (y)", {{"x", "a@b.c"}, {"y", "d@e.f"}}, ""},
      {"a@b.c,,d@e.f", {}, "mail: no angle-addr"},
      {"a@b.c,", {}, "mail: no address"},
      {"", {}, "mail: no address"},
      {"a@b.c d@e.f", {}, "mail: expected comma"},
      {"a@b.c (two  words)", {{"two words", "a@b.c"}}, ""},
      {"a@b.c (nested (x\\) y) z)", {{"nested (x) y) z", "a@b.c"}}, ""},
      {"a@b.c (open", {}, "mail: misformatted parenthetical comment"},
      {"\"Joe Q\" <j@x.org>, w <w@x.org>", {{"Joe Q", "j@x.org"}, {"w", "w@x.org"}}, ""},
      {"Joe Public <j@x.org>", {{"Joe Public", "j@x.org"}}, ""},
      {"<j@x.org>", {{"", "j@x.org"}}, ""},
      {"=?utf-8?q?J=C3=B6?= <j@x.org>", {{"=?utf-8?q?J=C3=B6?=", "j@x.org"}}, ""},
      {"Team: a@b.c, \"C D\" <c@d.e>; , e@f.g",
       {{"", "a@b.c"}, {"C D", "c@d.e"}, {"", "e@f.g"}}, ""},
      {"Empty: ; , x@y.z", {{"", "x@y.z"}}, ""},
      {"G: a@b.c", {}, "mail: expected comma"},
      {"G: H: a@b.c;;", {}, "mail: missing '@' or angle-addr"},
      {"\"a b\"@x.org", {{"", "a b@x.org"}}, ""},
      {"\"a\\\"b\"@x.org", {{"", "a\"b@x.org"}}, ""},
      {"\"\"@x.org", {}, "mail: no angle-addr"},
      {"<\"\"@x.org>", {}, "mail: empty quoted string in addr-spec"},
      {"<\"a@x.org>", {}, "mail: empty quoted string in addr-spec"},
      {"a.@x.org", {}, "mail: no angle-addr"},
      {"<a.@x.org>", {}, "mail: trailing dot in atom"},
      {"<a..b@x.org>", {}, "mail: double dot in atom"},
      {"<.a@x.org>", {}, "mail: leading dot in atom"},
      {"<a@x.org.>", {}, "mail: trailing dot in atom"},
      {"\"Two Words\"", {}, "mail: no angle-addr"},
      {"single", {}, "mail: missing '@' or angle-addr"},
      {"a@[1.2.3.4]", {}, "mail: no angle-addr"},
      {"<a@[1.2.3.4]>", {}, "mail: invalid string"},
      {"<a@x.org", {}, "mail: unclosed angle-addr"},
      // Comments and blanks around the parts of an address are no part of it.
      {"<a@x.org >", {{"", "a@x.org"}}, ""},
      {"<user-from (comment)@ (comment) domain.org>", {{"", "user-from@domain.org"}}, ""},
      {"N <(c) a (d) @ (e (f)) x.org (g)>, b (h)@y.org (B)", {{"N", "a@x.org"}, {"B", "b@y.org"}}, ""},
      {"<a (open@x.org>", {}, "mail: misformatted parenthetical comment"},
      {"<a x.org>", {}, "mail: missing @ in addr-spec"},
      {"<a@ >", {}, "mail: invalid string"},
      {"<a@", {}, "mail: no domain in addr-spec"},
      {"x <", {}, "mail: no addr-spec"},
      {"x <a\xff@b.c>", {}, "mail: invalid utf-8 in address: \"a\\xff@b.c>\""},
      {"\"a\x01\" <a@b.c>", {}, "mail: missing word in phrase: "
                                "mail: bad character in quoted-string: \"\\x01\""},
      {"\"a\\\x7f\" <a@b.c>", {}, "mail: missing word in phrase: "
                                  "mail: bad character in quoted-string: \"\\x7f\""},
      {"\"a\xc3\" <a@b.c>", {}, "mail: missing word in phrase: "
                                "mail: invalid utf-8 in quoted-string: \"\\\"a\\xc3\\\" <a@b.c>\""},
      {"\"open <a@b.c>", {}, "mail: missing word in phrase: mail: unclosed quoted-string"},
      {">x@y.z", {}, "mail: missing word in phrase: mail: invalid string"},
      {"Jörg (Mü) [x] <j@x.org>", {{"Jörg (Mü) [x]", "j@x.org"}}, ""},
      {"a@b.c <d@e.f>", {}, "mail: expected comma"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto got = ParseAddressList(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(ErrText(got.error()), c.err);
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

// Where the groups of a list stand; the addresses are ParseAddressList's.
TEST(ParseAddressGroups, Cases) {
  struct Case {
    std::string in;
    std::vector<Group> want;
  };
  const std::vector<Case> cases = {
      {"a@b.c, d@e.f", {}},
      {"Team: a@b.c, \"C D\" <c@d.e>; , e@f.g", {{"Team", 0, 2}}},
      {"x@y.z, \"The Team\": a@b.c;, Empty: ;", {{"The Team", 1, 2}, {"Empty", 2, 2}}},
      {"undisclosed-recipients:;", {{"undisclosed-recipients", 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseAddressGroups(c.in);
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    EXPECT_EQ(got->Groups, c.want);
    // Recording groups must not change which addresses are found or their order.
    auto flat = ParseAddressList(c.in);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(got->Addresses, *flat);
  }
  // A group that is never closed by ";" fails, as the parser expects either that or a comma after
  // a member.
  auto bad = ParseAddressGroups("G: a@b.c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ErrText(bad.error()), "mail: expected comma");
}

struct OneCase {
  std::string in;
  Address want;
  std::string err;
};

TEST(ParseAddress, Cases) {
  // These rows cover what differs from list parsing: trailing dots pass, encoded words are
  // decoded, and adjacent ones join without a blank. Malformed ones, like encoding "x" or a stray
  // "?", stay literal. An unknown charset fails as the first word of a name or in a comment, but
  // after "Plain" it merely ends the name. Groups pass only with exactly one member.
  const std::vector<OneCase> cases = {
      {"a.@x.org", {"", "a.@x.org"}, ""},
      {"<a.@x.org.>", {"", "a.@x.org."}, ""},
      {"<a..b@x.org>", {}, "mail: double dot in atom"},
      {"<.a@x.org>", {}, "mail: leading dot in atom"},
      {"=?utf-8?q?J=C3=B6?= =?UTF-8?Q?rg?= <j@x.org>", {"Jörg", "j@x.org"}, ""},
      {"=?iso-8859-1?b?SvZyZw==?= Smith <j@x.org>", {"Jörg Smith", "j@x.org"}, ""},
      {"Mr =?us-ascii?q?J?= \"Q\" =?utf-8?q?x?= =?utf-8?q?y?= <j@x.org>",
       {"Mr J Q xy", "j@x.org"}, ""},
      {"=?utf-8?x?abc?= <j@x.org>", {"=?utf-8?x?abc?=", "j@x.org"}, ""},
      {"=?utf-8?q?a?b?= <j@x.org>", {"=?utf-8?q?a?b?=", "j@x.org"}, ""},
      {"\"=?utf-8?q?a?=\" <j@x.org>", {"=?utf-8?q?a?=", "j@x.org"}, ""},
      {"=?KOI8-R?q?=E1?= <j@x.org>", {},
       "mail: missing word in phrase: charset not supported: \"KOI8-R\""},
      {"Plain =?koi8-r?q?=E1?= <j@x.org>", {"Plain", "j@x.org"}, ""},
      {"j@x.org (=?utf-8?q?J=C3=B6rg?=  Smith)", {"Jörg Smith", "j@x.org"}, ""},
      {"j@x.org (=?koi8-r?q?x?=)", {}, "charset not supported: \"koi8-r\""},
      {"a@b.c, d@e.f", {}, "mail: expected single address, got \", d@e.f\""},
      {"a@b.c (c) (d)  ", {"c", "a@b.c"}, ""},
      {"a@b.c (open", {}, "mail: misformatted parenthetical comment"},
      {"<a@b.c> (open", {}, "mail: misformatted parenthetical comment"},
      {"G: \"N\" <a@b.c>;", {"N", "a@b.c"}, ""},
      {"G: ;", {}, "mail: empty group"},
      {"G: a@b.c, d@e.f;", {}, "mail: group with multiple addresses"},
      {"", {}, "mail: no address"},
      {"single", {}, "mail: missing '@' or angle-addr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseAddress(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(ErrText(got.error()), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Normalize, Address) {
  // Text without "<" keeps even its outer commas and blanks. In the fourth row the outer quotes
  // and backslash are trimmed, the inner double quote turns into a blank and the blanks around the
  // address go. The last row yields nothing because the text is cut at the second "<" before "@"
  // is looked for.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain@x.org", "plain@x.org"},
      {" , no angle, ", " , no angle, "},
      {"John Smith <j@x.org>", "\"John Smith\" <j@x.org>"},
      {", 'O\"Brien\\' < j@x.org > ,", "\"O Brien\" <j@x.org>"},
      {"\"\" <j@x.org>", "<j@x.org>"},
      {"<j@x.org>", "<j@x.org>"},
      {"N <j@x.org> <k@y.org>", "\"N\" <j@x.org>"},
      {"N <nobody>", ""},
      {"N <a> <b@c>", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeAddress(in), want) << in;
}

TEST(Normalize, AddressList) {
  struct Case {
    std::string in, want;
    bool parses;  // the list parser reads the normalised text
  };
  // Covers splitting as well as rewriting: a quoted comma does not split, an entry without "@"
  // disappears, and an unclosed quote still gives one entry. The last row has no-break spaces at
  // both ends, which are trimmed although the entry itself has no "<" and is otherwise unchanged.
  const std::vector<Case> cases = {
      {"John Smith <j@x.org>, Ann <a@x.org>", "\"John Smith\" <j@x.org>, \"Ann\" <a@x.org>", true},
      {"\"Smith, John\" <j@x.org>", "\"Smith, John\" <j@x.org>", true},
      {"Smith, John <j@x.org>", "Smith, \"John\" <j@x.org>", true},  // one mailbox "Smith, John"
      {"A <nobody>, b@x.org", "b@x.org", true},
      {"O\"Neil <o@x.org>", "\"O Neil\" <o@x.org>", true},
      {"\\\"a,b\" <j@x.org>", "\"a,b\" <j@x.org>", true},
      {" , ,\t", "", false},
      {"\xc2\xa0x@y.z\xc2\xa0", "x@y.z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = NormalizeAddressList(c.in);
    EXPECT_EQ(got, c.want);
    // An empty result does not parse, since the list parser requires at least one address.
    EXPECT_EQ(ParseAddressList(got).has_value(), c.parses);
  }
}

// Hostile shapes must end with an error or a result, not exhaust the stack.
TEST(ParseAddress, HostileInputs) {
  // About a million repeats, enough that one stack frame per character would be likely to overflow
  // the stack.
  const std::size_t n = 1 << 20;
  // Covers unbalanced and balanced comments, runs of group, quote and angle characters, and a long
  // atom whose bad byte comes only at the end.
  const std::vector<std::string> inputs = {
      "a@b.c " + std::string(n, '('),
      "a@b.c (" + std::string(n, '(') + std::string(n + 1, ')'),
      "G: " + std::string(n, ':'),
      std::string(n, '"'),
      std::string(n, '<'),
      std::string(n, 'a') + "\xff",
  };
  // Results are ignored on purpose; it is enough that each call returns.
  for (const auto& in : inputs) {
    (void)ParseAddress(in);
    (void)ParseAddressList(in);
    (void)NormalizeAddressList(in);
  }
  // One opening parenthesis plus n more are matched by n + 1 closing ones, so this depth must be
  // accepted and not merely survived.
  auto deep = ParseAddress("a@b.c (" + std::string(n, '(') + "x" + std::string(n + 1, ')'));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->Address, "a@b.c");
}

}  // namespace
}  // namespace orvo::orvomail
