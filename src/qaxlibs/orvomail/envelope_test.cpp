#include "qaxlibs/orvomail/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::orvomail {
namespace {

// Each structure written as IMAP does: (name adl mailbox host), NIL for none.
std::string Render(const std::vector<EnvelopeAddress>& list) {
  auto v = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("NIL"); };
  std::string out;
  for (const auto& a : list) out += "(" + v(a.name) + " " + v(a.adl) + " " + v(a.mailbox) + " " + v(a.host) + ")";
  return out;
}

TEST(EnvelopeAddresses, ListsTheStrictParsersRefuse) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // Read strictly, as before.
      {"Ann <a@x.org>, b@y.org", R"(("Ann" NIL "a" "x.org")(NIL NIL "b" "y.org"))"},
      {"g: a@x.org;, b@y.org", R"((NIL NIL "g" NIL)(NIL NIL "a" "x.org")(NIL NIL NIL NIL)(NIL NIL "b" "y.org"))"},
      // A mailbox without domain, a route address, an empty entry.
      {"a@x.org, localonly,, <@r.net,@s.net:d@x.org>",
       R"((NIL NIL "a" "x.org")(NIL NIL "localonly" NIL)(NIL "@r.net,@s.net" "d" "x.org"))"},
      // A group left open is closed at the end; names keep their words.
      {"open list: \"Q \\\"R\\\"\" <q@x.org>, nodomain",
       R"((NIL NIL "open list" NIL)("Q "R"" NIL "q" "x.org")(NIL NIL "nodomain" NIL)(NIL NIL NIL NIL))"},
      // Two addr-specs without a comma; a quoted local part holding "@"; comments skipped.
      {"a@x.org b@y.org (note), \"c@d\"@z.org, e", R"((NIL NIL "a" "x.org")(NIL NIL "b" "y.org")(NIL NIL "c@d" "z.org")(NIL NIL "e" NIL))"},
      // What is no mailbox is left out.
      {"bad@@x.org, <@r.net:>, <a@>, ok", R"((NIL NIL "ok" NIL))"},
  };
  for (const auto& c : cases) {
    auto got = EnvelopeAddresses(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(Render(*got), c.want) << c.in;
  }
  // Nothing that is an address: the strict parser's error.
  EXPECT_FALSE(EnvelopeAddresses("(only a comment)"));
  EXPECT_FALSE(EnvelopeAddresses("<>"));
}

// Every short text over the characters that steer the reader: no crash, no
// read past the end, and a host only with a mailbox.
TEST(EnvelopeAddresses, ShortHostileTexts) {
  const std::string alphabet = "a@<>:;,\"\\() ";
  std::string s;
  auto check = [&] {
    auto got = EnvelopeAddresses(s);
    if (!got) return;
    for (const auto& a : *got) ASSERT_TRUE(!a.host || a.mailbox) << s;
  };
  for (size_t len = 1; len <= 4; ++len) {
    std::vector<size_t> idx(len, 0);
    for (;;) {
      s.clear();
      for (size_t i : idx) s.push_back(alphabet[i]);
      check();
      size_t k = 0;
      while (k < len && ++idx[k] == alphabet.size()) idx[k++] = 0;
      if (k == len) break;
    }
  }
}

}  // namespace
}  // namespace orvo::orvomail
