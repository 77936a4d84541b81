// Tests of the field-name codec and of AllowedActions.
#include <gtest/gtest.h>

#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/journal/sink.h"
#include "rules/form/form_testenv.h"

namespace orvo::rules::form {
namespace {

using namespace testenv;

// Encodes each description and decodes it back, expecting type, position and words unchanged. The
// rows hold what JSON or base64 could spoil: quotes, markup, Cyrillic, line breaks, a tab, no
// words at all, and 2147483647 as the largest position.
TEST(FormNames, RoundTrip) {
  const Context ctx = orvo::testing::CtxWithValues();
  const struct {
    int idx, type;
    Row row;
  } cases[] = {
      {0, structs::kCondKeyword, {"all"}},
      {3, structs::kCondValue, {"header", "Subject", "=", "Счёт №5 \"срочно\" <b>&amp;"}},
      {7, structs::kActKeyword, {"stop", ""}},
      {2147483647, structs::kActValue, {"reply_msg", "line 1\nline 2\t/+?=&"}},
      {1, structs::kCondOperator, {}},
  };
  for (const auto& c : cases) {
    const std::string name = encodeName(ctx, c.idx, c.type, c.row);
    // Safe in a form field name and in a URL as it stands.
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos)
        << name;
    auto d = decodeName(ctx, name);
    // Stops the test here on a failed decode, because the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << name << ": " << d.error().Text();
    EXPECT_EQ(*d, (InputDesc{c.type, c.idx, c.row}));
  }
  // The exact form: compact JSON with the keys in order, then base64url.
  EXPECT_EQ(encodeName(ctx, 2, structs::kActKeyword, {"copy_to", "a@b"}),
            helpers::Base64Encode(R"({"type":4,"idx":2,"kw":["copy_to","a@b"]})", true));
}

// A name that encodeName never makes is refused with an error.
TEST(FormNames, ForgedNamesRefused) {
  const Context ctx = orvo::testing::CtxWithValues();
  auto b64 = [](const std::string& s) { return helpers::Base64Encode(s, true); };
  // The JSON cases below mostly bend this one text in a single place, so a refusal points at that
  // place.
  const std::string good = R"({"type":1,"idx":0,"kw":["all"]})";
  const std::string goodName = b64(good);
  // The encoded good text has 44 characters, two of them padding: cutting one leaves 43 and adding
  // one gives 45, neither a multiple of 4. The question marks in the standard alphabet case
  // matter, since they make the encoding contain a slash, which the URL-safe alphabet replaces.
  // The idx 2147483648 is one above the largest position that RoundTrip accepts.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty name"},
      {"rule_name", "plain field name"},
      {goodName.substr(0, goodName.size() - 1), "cut"},
      {goodName + "A", "length not a multiple of 4"},
      {helpers::Base64Encode(R"({"type":1,"idx":0,"kw":["???"]})"), "standard alphabet"},
      {b64(good).replace(1, 1, "*"), "character outside the alphabet"},
      {b64("not json"), "not JSON"},
      {b64(good + "x"), "trailing bytes"},
      {b64(R"([1,0,["all"]])"), "array"},
      {b64(R"("text")"), "string"},
      {b64(R"({"idx":0,"kw":["all"]})"), "no type"},
      {b64(R"({"type":"1","idx":0,"kw":["all"]})"), "type a string"},
      {b64(R"({"type":0,"idx":0,"kw":["all"]})"), "type 0"},
      {b64(R"({"type":6,"idx":0,"kw":["all"]})"), "type 6"},
      {b64(R"({"type":1.5,"idx":0,"kw":["all"]})"), "type a fraction"},
      {b64(R"({"type":1,"kw":["all"]})"), "no idx"},
      {b64(R"({"type":1,"idx":-1,"kw":["all"]})"), "negative idx"},
      {b64(R"({"type":1,"idx":2147483648,"kw":["all"]})"), "idx beyond int"},
      {b64(R"({"type":1,"idx":18446744073709551615,"kw":["all"]})"), "idx of 64 bits"},
      {b64(R"({"type":1,"idx":1e30,"kw":["all"]})"), "idx a float"},
      {b64(R"({"type":1,"idx":null,"kw":["all"]})"), "idx null"},
      {b64(R"({"type":1,"idx":0})"), "no kw"},
      {b64(R"({"type":1,"idx":0,"kw":"all"})"), "kw a string"},
      {b64(R"({"type":1,"idx":0,"kw":["all",5]})"), "kw with a number"},
      {b64(R"({"type":1,"idx":0,"kw":[["all"]]})"), "kw nested"},
      {b64("{\"type\":1,\"idx\":0,\"kw\":[\"\xff\"]}"), "word not UTF-8"},
  };
  for (const auto& [name, why] : cases) {
    auto d = decodeName(ctx, name);
    EXPECT_FALSE(d.has_value()) << why;
    // EXPECT_FALSE does not end the test, so this guard keeps error() from being called on a name
    // that decoded after all.
    if (!d) {
      EXPECT_FALSE(d.error().Text().empty()) << why;
    }
  }
}

// A word that JSON cannot carry gives the empty name and a debug line.
TEST(FormNames, UnwritableRowGivesEmptyName) {
  // Has to exist before encodeName runs, so that the debug line is captured.
  journal::CaptureSink sink;
  const Context ctx = orvo::testing::CtxWithValues();
  // The bytes ff and fe never occur in UTF-8, so writing the row as JSON throws; encodeName
  // catches that and returns the empty name.
  EXPECT_EQ(encodeName(ctx, 0, structs::kCondValue, {"from", "=", "\xff\xfe"}), "");
  // Must be an ASSERT, as the next line indexes the first captured line.
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_NE(sink.Lines()[0].msg.find("TRACE"), std::string::npos) << sink.Lines()[0].msg;
}

// The position of the deciding action does not matter: redirect_to between copy_to and reply_msg
// still limits the result to its own two entries, though the last action alone would allow eight.
TEST(FormAllowedActions, ShortestListOfThePreviousActions) {
  const Options o = SmallOptions();
  using V = std::vector<std::string>;
  // The full list of eight keywords, shared by several actions of SmallOptions; copy_to merely
  // serves to fetch it.
  const V any = o.Schema.Actions.at("copy_to").NextAllowedActions;
  const struct {
    V prev, want;
  } cases[] = {
      {{}, {}},
      {{"redirect_to"}, {"copy_to", "reply_msg"}},
      {{"copy_to", "redirect_to", "reply_msg"}, {"copy_to", "reply_msg"}},
      // Equal lengths: the earliest keyword's list, not an intersection.
      {{"mark_as_seen", "mark_as_flagged"}, any},
      {{"to_folder", "redirect_to"}, {"stop", "copy_to"}},
      // A final action or an unknown keyword ends the list.
      {{"copy_to", "stop"}, {}},
      {{"copy_to", "forward_all"}, {}},
  };
  // Vectors compare in order, which matters here because svcApply adds the first entry of the
  // result. The printed input tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(AllowedActions(c.prev, o), c.want) << ::testing::PrintToString(c.prev);
}

}  // namespace
}  // namespace orvo::rules::form
