// Tests of the back end's pure parts: request paths, ETag times, global cards and their ETags, query filters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "dav/carddav/backend.h"
#include "qaxlibs/helpers/rfc2047.h"

namespace orvo::dav::carddav {
namespace {

using orvotypes::TimePoint;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

std::string ErrText(const Error& e) { return commerr::UnTrace(e).Text(); }

// The book part must be a whole decimal number that fits 64 bits, or exactly "global" in lower
// case. One ".vcf" is cut from the rest, so "x.vcf.vcf" gives the uid "x.vcf", and further slashes
// stay in the uid. Book 0 is a numbered book and differs from the global one by the flag alone.
TEST(BookPaths, ParseBookPath) {
  struct Case {
    std::string path;
    bool ok;
    int64_t book;
    bool global;
    std::string uid;
  } cases[] = {
      {"/carddav/u@d.org/contacts/12/abc.vcf", true, 12, false, "abc"},
      {"/carddav/u@d.org/contacts/12/abc", true, 12, false, "abc"},
      {"/carddav/u@d.org/contacts/12/", true, 12, false, ""},
      {"/carddav/u@d.org/contacts/12", true, 12, false, ""},
      {"/carddav/u@d.org/contacts/global/Ann@d.org.vcf", true, 0, true, "Ann@d.org"},
      {"/carddav/u@d.org/contacts/global/", true, 0, true, ""},
      {"/carddav/u@d.org/contacts/0/x.vcf", true, 0, false, "x"},
      {"/carddav/u@d.org/contacts/-3/x", true, -3, false, "x"},
      {"/carddav/u@d.org/contacts/7/a/b.vcf", true, 7, false, "a/b"},
      {"/carddav/u@d.org/contacts/7/x.vcf.vcf", true, 7, false, "x.vcf"},
      {"/carddav/u@d.org/contacts/", false, 0, false, ""},  // the home set: empty book part
      {"/carddav/u@d.org/", false, 0, false, ""},           // too few parts
      {"/carddav/u@d.org/contacts/12x/a", false, 0, false, ""},
      {"/carddav/u@d.org/contacts/Global/a", false, 0, false, ""},
      {"/carddav/u@d.org/contacts/99999999999999999999/a", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseBookPath(c.path);
    // ASSERT stops the test at a wrong outcome, because the lines below read the parsed value.
    ASSERT_EQ(bool(r), c.ok) << c.path << (r ? "" : ": " + ErrText(r.error()));
    // A path that was rightly refused holds no value to compare.
    if (!r) continue;
    EXPECT_EQ(r->bookId, c.book) << c.path;
    EXPECT_EQ(r->global, c.global) << c.path;
    EXPECT_EQ(r->uid, c.uid) << c.path;
  }
  // The refusal carries the status and the path as it was sent, so the text is pinned here.
  EXPECT_EQ(ErrText(ParseBookPath("/carddav/u@d.org/").error()), "404 Not Found: bad path format: /carddav/u@d.org/");
}

// The ETag text in a zone with an offset, its fraction and its reading back.
class ETagTimes : public ::testing::Test {
 protected:
  // ETagText writes local time, so the expected texts hold in one zone only. The old TZ is saved
  // first, as setenv changes it for the whole process and later tests would see it.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    // The C library takes over a changed TZ when tzset is called.
    tzset();
  }
  // A variable that was not set before is removed again rather than set to an empty text, which
  // would mean something else to the C library.
  void TearDown() override {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Empty when TZ was not set before the test.
  std::optional<std::string> old_;
};

// The fraction is written without trailing zeros and left out when it is zero: 120000 microseconds
// give ".12", one nanosecond gives ".000000001". The July case checks that offset and zone name
// follow summer time.
TEST_F(ETagTimes, FormAndReadBack) {
  const TimePoint base{std::chrono::seconds(1700000000)};  // 2023-11-14 22:13:20 UTC
  struct Case {
    TimePoint t;
    std::string text;
  } cases[] = {
      {base, "2023-11-14 23:13:20 +0100 CET"},
      {base + microseconds(123456), "2023-11-14 23:13:20.123456 +0100 CET"},
      {base + microseconds(120000), "2023-11-14 23:13:20.12 +0100 CET"},
      {base + nanoseconds(1), "2023-11-14 23:13:20.000000001 +0100 CET"},
      {TimePoint{std::chrono::seconds(1690000000)}, "2023-07-22 06:26:40 +0200 CEST"},
  };
  for (const auto& c : cases) {
    // Both directions are checked: the text must be exact, and reading it must give back the same
    // instant to the nanosecond.
    EXPECT_EQ(ETagText(c.t), c.text);
    auto back = ParseETagText(c.text);
    ASSERT_TRUE(back) << c.text << ": " << ErrText(back.error());
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Instants, not texts: another zone's text of the same instant reads the same.
  EXPECT_EQ(*ParseETagText("2023-11-14 17:13:20.5 -0500 EST"), base + microseconds(500000));
  // 17:13:20.5 at -0500 is 22:13:20.5 UTC, half a second after base. The zone name plays no part
  // in the result.
  EXPECT_EQ(*ParseETagText("2023-11-14 22:13:20 +0000 UTC"), base);
}

// Each text differs from a good one in one respect or so: a missing offset or zone name, trailing
// words, a "T" between date and time, month 13, February 30, hour 24, a point without digits, ten
// fraction digits, an offset without sign or minutes.
TEST_F(ETagTimes, RejectsOtherTexts) {
  for (const char* bad : {"", "yesterday", "2023-11-14 23:13:20", "2023-11-14 23:13:20 +0100",
                          "2023-11-14 23:13:20 +0100 CET x", "2023-11-14T23:13:20 +0100 CET",
                          "2023-13-14 23:13:20 +0100 CET", "2023-02-30 23:13:20 +0100 CET",
                          "2023-11-14 24:13:20 +0100 CET", "2023-11-14 23:13:20. +0100 CET",
                          "2023-11-14 23:13:20.1234567891 +0100 CET", "2023-11-14 23:13:20 0100 CET",
                          "2023-11-14 23:13:20 +01 CET"})
    EXPECT_FALSE(ParseETagText(bad)) << bad;
}

// The length is given explicitly because the bytes contain zeros; built from the bare literal, the
// string would end at the first one.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);

// Detection goes by the bytes themselves, not by a name: the URL ends in ".png" and still comes
// back as it is.
TEST(GlobalCards, PhotoValue) {
  struct Case {
    const char* name;
    std::string photo, want;
  } cases[] = {
      {"png bytes", kPng, "data:image/png;base64," + helpers::Base64Encode(kPng)},
      {"jpeg bytes", kJpeg, "data:image/jpeg;base64," + helpers::Base64Encode(kJpeg)},
      {"a URL", "https://pics.d.org/ann.png", "https://pics.d.org/ann.png"},
      {"gif bytes stay", "GIF89a\x01\0\x01\0\x80\0\0", "GIF89a\x01\0\x01\0\x80\0\0"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhotoValue(c.photo), c.want) << c.name;
  // 20 bytes are six groups of three and two left over, so the encoding ends in one "=". The 33
  // bytes of kPng divide evenly and would not show lost padding.
  EXPECT_TRUE(PhotoValue(kJpeg).ends_with("=")) << "padded base64";
}

std::string Values(const ical::FieldMap& card, const std::string& name) {
  std::string out;
  auto it = card.find(name);
  if (it == card.end()) return "<none>";
  for (const auto& f : it->second) {
    // The global cards carry neither parameters nor groups; checking it here covers each property
    // that a test looks up.
    EXPECT_FALSE(f.params.has_value()) << name;
    EXPECT_EQ(f.group, "") << name;
    out += (out.empty() ? "" : "|") + f.value;
  }
  return out;
}

// The full entry shows that the main address comes before the alternative ones and that UID
// repeats the main address alone.
TEST(GlobalCards, FieldsOfAnEntry) {
  orvotypes::GALObjectInfo full{"Ann Lee", "ann@d.org", {"a.lee@d.org", "al@d.org"}, "+49 30 1",
                                kPng, "1990-02-03", "Main St 1", "ACME", "CTO"};
  // Just the address is set, so the optional properties must be missing altogether, not present
  // with empty values.
  orvotypes::GALObjectInfo bare;
  bare.Email = "bob@d.org";
  orvotypes::GALObjectInfo structured = bare;
  // This address already holds semicolons, so no further ones may be appended.
  structured.Address = ";;Main St 1;Berlin;;10115;DE";
  struct Case {
    const char* name;
    orvotypes::GALObjectInfo info;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"every field",
       full,
       {{"VERSION", "4.0"}, {"EMAIL", "ann@d.org|a.lee@d.org|al@d.org"}, {"UID", "ann@d.org"}, {"FN", "Ann Lee"},
        {"TEL", "+49 30 1"}, {"PHOTO", "data:image/png;base64," + helpers::Base64Encode(kPng)},
        {"BDAY", "1990-02-03"}, {"ADR", "Main St 1;;;;;;"}, {"ORG", "ACME"}, {"ROLE", "CTO"}}},
      {"address only: FN even when empty", bare, {{"VERSION", "4.0"}, {"EMAIL", "bob@d.org"}, {"UID", "bob@d.org"}, {"FN", ""}}},
      {"structured address kept",
       structured,
       {{"VERSION", "4.0"}, {"EMAIL", "bob@d.org"}, {"UID", "bob@d.org"}, {"FN", ""},
        {"ADR", ";;Main St 1;Berlin;;10115;DE"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto card = GALCard(c.info);
    // The size counts property names, not values: three addresses are one EMAIL. Comparing it
    // catches a property the table does not list, which the loop below would miss.
    EXPECT_EQ(card.size(), c.want.size());
    for (const auto& [name, values] : c.want) EXPECT_EQ(Values(card, name), values) << name;
  }
}

// A client relies on the tag to see changes: equal data must give an equal tag, and a new property
// or a changed value another one.
TEST(GlobalCards, ETagFollowsTheCard) {
  orvotypes::GALObjectInfo a;
  a.Email = "ann@d.org";
  a.DisplayName = "Ann";
  const std::string tag = GALETag(GALCard(a));
  // Eight digest bytes at two hex digits each.
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
  EXPECT_EQ(GALETag(GALCard(a)), tag) << "same data, same tag";
  auto b = a;
  b.Phone = "1";
  EXPECT_NE(GALETag(GALCard(b)), tag);
  // Starting again from a makes the changed name the one difference; otherwise the phone number
  // would already alter the tag.
  b = a;
  b.DisplayName = "Anne";
  EXPECT_NE(GALETag(GALCard(b)), tag);
}

// Builds a card from name and field pairs. A repeated name appends an occurrence, which is how the
// card below gets two EMAIL fields.
ical::FieldMap Card(std::initializer_list<std::pair<std::string, ical::Field>> fields) {
  ical::FieldMap m;
  for (const auto& [name, f] : fields) m[name].push_back(f);
  return m;
}

TEST(QueryFilters, MatchesQuery) {
  using Params = std::map<std::string, std::vector<std::string>>;
  // The two addresses differ in domain, capitals and TYPE, so a case can tell which occurrence was
  // matched.
  const auto ann = Card({{"VERSION", {"3.0", {}, ""}},
                         {"FN", {"Ann Lee", {}, ""}},
                         {"EMAIL", {"ann@d.org", Params{{"TYPE", {"work"}}}, ""}},
                         {"EMAIL", {"Ann.Home@mail.net", Params{{"TYPE", {"home", "pref"}}}, ""}},
                         {"NICKNAME", {"Änni", {}, ""}}});
  auto pf = [](std::string name, std::vector<cd::TextMatch> tms, std::string test = "") {
    cd::PropFilter p;
    p.Name = std::move(name);
    p.TextMatches = std::move(tms);
    p.Test = std::move(test);
    return p;
  };
  // The struct takes the negation before the match type; this helper swaps them, since the type is
  // given more often.
  auto tm = [](std::string text, std::string match = "", bool negate = false) {
    return cd::TextMatch{std::move(text), negate, std::move(match)};
  };
  cd::PropFilter undefinedTel = pf("TEL", {});
  undefinedTel.IsNotDefined = true;
  cd::PropFilter homeEmail = pf("EMAIL", {});
  // The wanted value is in capitals while the card has "home", and it sits on the second EMAIL:
  // the case passes only if letter case is ignored and later occurrences are tried.
  homeEmail.Params = {{"TYPE", false, tm("HOME", "equals")}};
  // FN has no parameters at all, which must count as TYPE being not defined.
  cd::PropFilter noTypeParam = pf("FN", {});
  noTypeParam.Params = {{"TYPE", true, std::nullopt}};
  struct Case {
    const char* name;
    std::vector<cd::PropFilter> filters;
    std::string test;
    bool want;
  } cases[] = {
      {"no filters", {}, "", true},
      {"contains, other case", {pf("fn", {tm("LEE")})}, "", true},
      {"contains is the default", {pf("FN", {tm("nn L", "contains")})}, "", true},
      {"equals whole value", {pf("FN", {tm("ann lee", "equals")})}, "", true},
      {"equals not a part", {pf("FN", {tm("ann", "equals")})}, "", false},
      {"starts-with", {pf("FN", {tm("ANN", "starts-with")})}, "", true},
      {"starts-with misses", {pf("FN", {tm("Lee", "starts-with")})}, "", false},
      {"ends-with", {pf("FN", {tm("lee", "ends-with")})}, "", true},
      {"non-ASCII case folded", {pf("NICKNAME", {tm("änni", "equals")})}, "", true},
      {"any occurrence of the property", {pf("EMAIL", {tm("mail.net", "ends-with")})}, "", true},
      {"negated", {pf("FN", {tm("bob", "contains", true)})}, "", true},
      {"negated hit", {pf("FN", {tm("ann", "contains", true)})}, "", false},
      {"property present", {pf("EMAIL", {})}, "", true},
      {"property absent", {pf("TEL", {})}, "", false},
      {"is-not-defined", {undefinedTel}, "", true},
      {"text-matches anyof", {pf("FN", {tm("bob"), tm("lee")})}, "", true},
      {"text-matches allof", {pf("FN", {tm("bob"), tm("lee")}, "allof")}, "", false},
      {"allof on one occurrence", {pf("EMAIL", {tm("ann"), tm("work")}, "allof")}, "", false},
      {"param-filter", {homeEmail}, "", true},
      {"param is-not-defined", {noTypeParam}, "", true},
      {"filters anyof", {pf("TEL", {}), pf("FN", {tm("ann")})}, "anyof", true},
      {"filters default anyof", {pf("TEL", {}), pf("FN", {tm("ann")})}, "", true},
      {"filters allof", {pf("TEL", {}), pf("FN", {tm("ann")})}, "allof", false},
      {"filters allof hit", {pf("EMAIL", {}), pf("FN", {tm("ann")})}, "allof", true},
  };
  // Every case runs against the same card. In "allof on one occurrence", "work" appears just as a
  // TYPE, and a text-match looks at the value, so the filter fails.
  for (const auto& c : cases) {
    cd::AddressBookQuery q;
    q.PropFilters = c.filters;
    q.Test = c.test;
    EXPECT_EQ(MatchesQuery(ann, q), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvo::dav::carddav
