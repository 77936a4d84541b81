// CheckFilter against a table and against libldap's own filter encoder, which
// serves as an independent oracle: both must agree on every filter except the
// few places where libldap accepts more than RFC 4515 allows (listed below).
#include <gtest/gtest.h>
#include <lber.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "plugins/modules/userdb/ldap/tools/tools.h"

extern "C" int ldap_pvt_put_filter(BerElement* ber, const char* str);

namespace orvo::plugins::modules::userdb::ldap::tools {
namespace {

// Whether libldap can encode the filter (it reads a C string: no NULs here).
bool LibldapAccepts(const std::string& f) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  int rc = ldap_pvt_put_filter(ber, f.c_str());
  ber_free(ber, 1);
  return rc == 0;
}

bool Accepts(const std::string& f) { return CheckFilter(f).has_value(); }

// Filters on which both agree.
const std::vector<std::string> kValid = {
    "(cn=x)", "(cn=)", "(cn==x)", "(cn=a=b)", "(cn=hello world)", "(cn=*)", "(cn;x=*)", "(cn=x*)",
    "(cn=*x)", "(cn=*x*y*)", "(cn=a*b*c)", "(cn~=x)", "(cn~=)", "(cn>=5)", "(cn<=5)", "(cn>=)",
    "(cn=\\2a)", "(cn=\\28\\29\\5c\\00)", "(cn=\\41\\fF)", "(cn=\xc3\xa9t\xc3\xa9)", "(cn=\xe2\x82\xac)",
    "(cn=\xf0\x9f\x98\x80)", "(a=b)", "(A-1=b)", "(cn;lang-en;binary=x)", "(1.2.3=x)", "(2.5.4.3=x)",
    "(1.2;x=x)", "(cn:=x)", "(cn:=)", "(cn:dn:=x)", "(cn:DN:=x)", "(cn:dnx:=x)", "(cn:dn:dn:=x)",
    "(cn:2.4.6:=x)", "(cn;x:dn:=v)", "(:dn:1.2.3:=x)", "(:1.2:=x)", "(:dn:cn:=x)", "(:cn:=x)",
    "(cn:dn:caseExactMatch:=Fred)", "(&(cn=x))", "(&(cn=x)(sn=y))", "(|(cn=x)(sn=y)(uid=z))",
    "(!(cn=x))", "(&(|(!(cn=x))))", "(&(objectClass=person)(|(mail=a@b)(uid=a)))",
    // RFC 4526: the absolute true and false.
    "(&)", "(|)", "(&(&)(|))",
};

const std::vector<std::string> kInvalid = {
    "", "()", "(cn)", "(=x)", "(cn=x", "(&(cn=x)", "(cn=x))", "(cn=x)(sn=y)", "((cn=x))", "(cn=(x)",
    "(cn=a)b)", "(cn=x)(", "(!)", "(!(cn=x)(sn=y))", "(&(cn=x)sn=y)", "(&(cn=x)!(sn=y))", "(&&)",
    "(cn~x)", "(cn!=x)", "(cn =x)", "(c_n=x)", "(-cn=x)", "(cn;=x)", "(1.2.=x)", "(cn~=a*)", "(cn>=*)",
    "(cn:=*)", "(cn:=a*)", "(cn:1.2:=*)", "(cn:dn=x)", "(:dn:=x)", "(::=x)", "(cn:1.2:dn:=x)",
    "(cn:dn:1.2;x:=v)", "(cn=\\4)", "(cn=\\4g)", "(cn=\\zz)", "(cn=x\\)", "(cn=**)", "(cn=a**b)",
    " (cn=x)", "(cn=x) ",
};

TEST(CheckFilter, AgreesWithLibldapOnTheTable) {
  for (const auto& f : kValid) {
    EXPECT_TRUE(Accepts(f)) << f << ": " << CheckFilter(f).error().Text();
    EXPECT_TRUE(LibldapAccepts(f)) << f;
  }
  for (const auto& f : kInvalid) {
    EXPECT_FALSE(Accepts(f)) << f;
    EXPECT_FALSE(LibldapAccepts(f) && !f.empty()) << f;
  }
}

// Where libldap is more lenient than RFC 4515 and the checker keeps to it.
struct Difference {
  std::string filter;
  const char* why;
};
const std::vector<Difference> kLibldapOnly = {
    {"cn=x", "a filter is \"(\" filtercomp \")\": no bare item"},
    {"( cn=x)", "no white space around the parts of a filter"},
    {"(& (cn=x))", "no white space between the filters of a list"},
    {"(&(cn=x) (sn=y))", "no white space between the filters of a list"},
    {"(cn=\\(x)", "\"\\\" is followed by two hex digits (libldap still reads RFC 1960 escapes)"},
    {"(cn=\\*)", "\"\\\" is followed by two hex digits"},
    {"(cn=\\\\)", "\"\\\" is followed by two hex digits"},
    {"(1=x)", "a numeric OID has at least two numbers"},
    {"(01.2=x)", "no leading zero in the numbers of a numeric OID"},
    {"(1.02=x)", "no leading zero in the numbers of a numeric OID"},
    {"(cn::=x)", "the matching rule after \":\" is an OID, not empty"},
    {"(cn=\xff)", "a value is UTF-8"},
    {"(cn=\xc3)", "a value is UTF-8"},
    {"(cn=\xc0\x80)", "a value is UTF-8 (no overlong forms)"},
    {"(cn=\xed\xa0\x80)", "a value is UTF-8 (no surrogates)"},
};

TEST(CheckFilter, StricterThanLibldapWhereRfc4515Is) {
  for (const auto& d : kLibldapOnly) {
    EXPECT_FALSE(Accepts(d.filter)) << d.filter << ": " << d.why;
    EXPECT_TRUE(LibldapAccepts(d.filter)) << d.filter << ": libldap no longer accepts it";
  }
}

TEST(CheckFilter, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string filter, text;
  };
  const std::vector<Case> cases = {
      {"", "empty filter at offset 0"},
      {"cn=x", "expected \"(\" at offset 0"},
      {"(cn=x", "unexpected end of filter at offset 5"},
      {"(cn=x)y", "text after the end of the filter at offset 6"},
      {"(cn=a(b)", "unescaped \"(\" in a value at offset 5"},
      {"(cn~=a*)", "unescaped \"*\" in a value at offset 6"},
      {"(cn=a\\4x)", "\"\\\" not followed by two hex digits at offset 5"},
      {"(&(cn=x)(c_n=y))", "expected a filter type (\"=\", \"~=\", \">=\", \"<=\" or \":\") after the attribute at offset 10"},
      {"(cn=\xc3(", "invalid UTF-8 in a value at offset 4"},
      {"(:dn:=x)", "an extensible match without an attribute needs a matching rule at offset 5"},
      {"(01.2=x)", "leading zero in the numeric OID of the attribute at offset 1"},
      {"(cn:1.2=x)", "expected \":=\" at offset 7"},
      {"(cn=a**)", "two \"*\" in a row in a substrings value at offset 6"},
      {"(!(a=b)(c=d))", "expected \")\" at offset 7"},
  };
  for (const auto& c : cases) {
    auto r = CheckFilter(c.filter);
    ASSERT_FALSE(r) << c.filter;
    EXPECT_EQ(r.error().Text(), c.text) << c.filter;
  }
}

TEST(CheckFilter, NestingIsBounded) {
  auto nested = [](int n) {
    std::string f;
    for (int i = 1; i < n; ++i) f += "(!";
    f += "(cn=x)";
    for (int i = 1; i < n; ++i) f += ")";
    return f;
  };
  EXPECT_TRUE(Accepts(nested(64)));
  auto r = CheckFilter(nested(65));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("nested deeper than 64"), std::string::npos) << r.error().Text();
  // Hostile depth: refused without recursing into it.
  EXPECT_FALSE(Accepts(std::string(1000000, '(')));
  EXPECT_FALSE(Accepts(nested(200000)));
  // A wide filter is fine: breadth costs no depth.
  std::string wide = "(|";
  for (int i = 0; i < 20000; ++i) wide += "(cn=a" + std::to_string(i) + "*)";
  EXPECT_TRUE(Accepts(wide + ")"));
  // A NUL byte is never part of a value.
  EXPECT_FALSE(Accepts(std::string("(cn=a\0b)", 8)));
}

// libldap-only leniencies that a random mutation can run into, recognised in
// the filter text. Each is invalid by RFC 4515 whatever the rest of the text.
const char* LenientConstruct(const std::string& f) {
  if (f.empty() || f[0] != '(') return "bare item";
  for (size_t i = 0; i < f.size(); ++i) {
    unsigned char c = f[i];
    // After "(", "&", "|", "!" or ")", or before "(", a blank is never part of a value.
    if (c == ' ' && ((i > 0 && std::string_view("(&|!)").find(f[i - 1]) != std::string_view::npos) ||
                     (i + 1 < f.size() && f[i + 1] == '(')))
      return "white space between parts";
    if (c == '\\' && i + 1 < f.size() && std::string_view("()*\\").find(f[i + 1]) != std::string_view::npos)
      return "RFC 1960 escape";
    if (c >= 0x80) return "non-ASCII byte (checked as UTF-8 only here)";
  }
  if (f.find("::=") != std::string::npos) return "empty matching rule";
  // A run of digits and dots in the place of an attribute or a matching rule
  // that is not a numeric OID: one number only, a leading zero, an empty number.
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '(' && f[i] != ':') continue;
    size_t j = i + 1;
    while (j < f.size() && (std::isdigit(static_cast<unsigned char>(f[j])) || f[j] == '.')) ++j;
    if (j == i + 1 || j == f.size() || std::string_view("=~<>:;").find(f[j]) == std::string_view::npos) continue;
    std::string_view oid(f.data() + i + 1, j - i - 1);
    bool ok = oid.find('.') != std::string_view::npos && oid.front() != '.' && oid.back() != '.' &&
              oid.find("..") == std::string_view::npos;
    for (size_t k = 0; k + 1 < oid.size(); ++k)
      if (oid[k] == '0' && (k == 0 || oid[k - 1] == '.') && oid[k + 1] != '.') ok = false;
    if (!ok) return "malformed numeric OID";
  }
  return nullptr;
}

TEST(CheckFilter, AgreesWithLibldapOnMutatedFilters) {
  std::mt19937 rng(4515);
  const std::string alphabet = "()&|!=*~<>:;.\\ -aZ09f\x80\xc3";
  std::vector<std::string> seeds = kValid;
  for (const auto& d : kLibldapOnly) seeds.push_back(d.filter);
  int compared = 0, lenient = 0, valid = 0;
  std::vector<std::string> unexplained;
  for (int n = 0; n < 6000; ++n) {
    std::string f = seeds[rng() % seeds.size()];
    int edits = 1 + rng() % 3;
    for (int e = 0; e < edits; ++e) {
      size_t at = f.empty() ? 0 : rng() % (f.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0:
          f.insert(f.begin() + at, c);
          break;
        case 1:
          if (at < f.size()) f.erase(at, 1);
          break;
        case 2:
          if (at < f.size()) f[at] = c;
          break;
        default:  // repeat a piece, which nests and chains filters
          if (at < f.size()) f.insert(at, f.substr(at, rng() % 8));
      }
    }
    bool ours = Accepts(f), theirs = LibldapAccepts(f);
    ++compared;
    valid += ours && theirs;
    if (ours == theirs) continue;
    if (!ours && theirs && LenientConstruct(f)) {
      ++lenient;
      continue;
    }
    unexplained.push_back(f + (ours ? "  (only CheckFilter accepts)" : "  (only libldap accepts)"));
  }
  EXPECT_EQ(compared, 6000);
  // The mutations keep a good share of valid filters, and the leniencies stay few.
  EXPECT_GT(valid, compared / 10);
  EXPECT_LT(lenient, compared / 5);
  std::string list;
  for (const auto& u : unexplained) list += "\n  " + u;
  EXPECT_TRUE(unexplained.empty()) << unexplained.size() << " disagreements:" << list;
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap::tools
