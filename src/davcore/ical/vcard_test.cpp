// Tests of the card codec: text round trips, value escapes and the stored field map.
#include "davcore/ical/vcard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "davcore/ical/jsonb_text_test.h"

namespace orvo::davcore::ical {
namespace {

using PMap = std::map<std::string, std::vector<std::string>>;

// Holds raw UTF-8, an escaped comma and semicolon, a group, a parameter with two values and a
// folded line. The first part of NOTE is 75 octets long without its CRLF, the point where the
// writer folds; changing its length would break the byte comparison.
const char kCard[] =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "N:M\xC3\xBCller;Anna;;Dr.;\r\n"
    "FN:Dr. Anna M\xC3\xBCller\\, PhD\r\n"
    "item1.EMAIL;TYPE=INTERNET,pref:anna@example.org\r\n"
    "item1.X-ABLABEL:_$!<Work>!$_\r\n"
    "TEL;TYPE=CELL:+49 170 000000\r\n"
    "ADR;TYPE=HOME:;;Hauptstr. 1\\; Hof;Berlin;;10115;Germany\r\n"
    "NOTE:line one\\nline two\\\\end and a long tail that makes the line fold over \r\n"
    " the limit\r\n"
    "END:VCARD\r\n";

TEST(Card, ReadsAndWritesTheSameBytes) {
  auto card = ReadCard(kCard);
  ASSERT_TRUE(card) << card.error().Text();
  // BEGIN and END are not among the properties, so ten lines after unfolding leave eight.
  ASSERT_EQ(card->props.size(), 8u);
  EXPECT_EQ(card->props[3], (ContentLine{"item1", "EMAIL", {{"TYPE", {"INTERNET", "pref"}}}, "anna@example.org"}));
  EXPECT_EQ(card->props[4].name, "X-ABLABEL");
  EXPECT_EQ(card->Prop("FN")->value, "Dr. Anna M\xC3\xBCller\\, PhD");
  EXPECT_EQ(card->Prop("PHOTO"), nullptr);
  // The same bytes come back because a Card keeps the values as written and the order of its
  // lines; nothing goes through the field map here.
  EXPECT_EQ(WriteCard(*card), kCard);
  // LF ends and lower-case names read the same.
  auto lf = ReadCard("begin:vcard\nversion:4.0\nfn:A\n b\nend:vcard\n");
  ASSERT_TRUE(lf);
  // The fold goes away together with the one blank that marks it, so "A" and " b" join to "Ab".
  EXPECT_EQ(WriteCard(*lf), "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ab\r\nEND:VCARD\r\n");
}

TEST(Card, RefusesMalformedText) {
  // Every case breaks one rule. In "too long" the value alone is as long as the line limit, so the
  // name takes it over. The NUL case gives its length of 32 octets (13 + 8 + 11), because the
  // literal would otherwise end at the NUL.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"missing END", "BEGIN:VCARD\r\nFN:a\r\n"},
      {"END of another name", "BEGIN:VCARD\r\nFN:a\r\nEND:VCALENDAR\r\n"},
      {"nested BEGIN", "BEGIN:VCARD\r\nBEGIN:VCARD\r\nEND:VCARD\r\nEND:VCARD\r\n"},
      {"not a card", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},
      {"line before BEGIN", "FN:a\r\nBEGIN:VCARD\r\nEND:VCARD\r\n"},
      {"line after END", "BEGIN:VCARD\r\nEND:VCARD\r\nFN:a\r\n"},
      {"bad line", "BEGIN:VCARD\r\nTEL;HOME:1\r\nEND:VCARD\r\n"},
      {"too long", "BEGIN:VCARD\r\nPHOTO:" + std::string(Limits{}.max_line, 'A') + "\r\nEND:VCARD\r\n"},
      {"NUL in a value", std::string("BEGIN:VCARD\r\nFN:a\0b\r\nEND:VCARD\r\n", 32)},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(ReadCard(text)) << what;
}

TEST(CardValue, UnescapesAndEscapesBack) {
  // The last three rows hold backslashes that start no known escape, or the pair \; that is kept:
  // all of them must come through unescaping unchanged.
  const std::pair<std::string, std::string> cases[] = {
      // written form, field value
      {"plain", "plain"},
      {"a\\nb\\Nc", "a\nb\nc"},
      {"Doe\\, John", "Doe, John"},
      {"back\\\\slash", "back\\slash"},
      {";;Main St\\; 1;Town", ";;Main St\\; 1;Town"},
      {"odd\\x", "odd\\x"},
      {"tail\\", "tail\\"},
  };
  for (const auto& [written, value] : cases) {
    EXPECT_EQ(UnescapeCardValue(written), value) << written;
    // The round trip starts from the value and not from the written form, for several written
    // forms share one value: \N is written back as \n, and odd\x with a doubled backslash.
    EXPECT_EQ(UnescapeCardValue(EscapeCardValue(value)), value) << written;
  }
  // Shows the three rules side by side: a lone backslash is doubled, the pair \; stays, and a
  // comma gets no escape.
  EXPECT_EQ(EscapeCardValue("a\nb\\c\\;d,e"), "a\\nb\\\\c\\;d,e");
}

// A list or structured value keeps its escaped commas apart from the bare
// ones that separate its values, through the stored form and back; a single
// text value is stored unescaped.
TEST(CardValue, ListValuesKeepTheirEscapedCommas) {
  // In the first five rows field equals the written value, since those properties are lists or
  // structured. FN is the contrast: its comma loses the backslash and does not get it back.
  const struct {
    const char* line;   // as written
    const char* field;  // its stored field value
    const char* back;   // as written back
  } cases[] = {
      {"CATEGORIES:a,b\\,c", "a,b\\,c", "CATEGORIES:a,b\\,c"},
      {"NICKNAME:Jim\\, Jimmy,JJ", "Jim\\, Jimmy,JJ", "NICKNAME:Jim\\, Jimmy,JJ"},
      {"N:Doe;John\\, Jr.;;;", "Doe;John\\, Jr.;;;", "N:Doe;John\\, Jr.;;;"},
      {"ADR:;;1 Main St\\nFloor 2;Town;;;", ";;1 Main St\\nFloor 2;Town;;;", "ADR:;;1 Main St\\nFloor 2;Town;;;"},
      {"categories:back\\\\,slash", "back\\\\,slash", "CATEGORIES:back\\\\,slash"},
      {"FN:Doe\\, John", "Doe, John", "FN:Doe, John"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string("BEGIN:VCARD\r\nVERSION:4.0\r\n") + c.line + "\r\nEND:VCARD\r\n";
    auto card = ReadCard(text);
    ASSERT_TRUE(card);
    const FieldMap fields = ToFields(*card);
    // Passes through the JSON text as well, so that the backslashes are also escaped and resolved
    // by the JSON layer.
    auto stored = FieldsFromJSON(FieldsToJSON(fields));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, fields);
    // Each card has one property besides VERSION, and it is found by that, as the rows do not give
    // the name in the form the map uses.
    const auto& [name, list] =
        *std::find_if(fields.begin(), fields.end(), [](const auto& kv) { return kv.first != "VERSION"; });
    ASSERT_EQ(list.size(), 1u) << name;
    EXPECT_EQ(list[0].value, c.field);
    // The CRLF belongs to the search, so a line with something left over after the expected value
    // does not match.
    EXPECT_NE(WriteCard(FromFields(*stored)).find(std::string(c.back) + "\r\n"), std::string::npos)
        << WriteCard(FromFields(*stored));
  }
}

TEST(CardFields, MapsPropertiesAndBuildsCardsVersionFirst) {
  auto card = ReadCard(kCard);
  ASSERT_TRUE(card);
  const FieldMap fields = ToFields(*card);
  // The optional is empty and not an empty map, because the FN line has no parameters.
  EXPECT_EQ(fields.at("FN").at(0), (Field{"Dr. Anna M\xC3\xBCller, PhD", std::nullopt, ""}));
  EXPECT_EQ(fields.at("EMAIL").at(0), (Field{"anna@example.org", PMap{{"TYPE", {"INTERNET", "pref"}}}, "item1"}));
  EXPECT_EQ(fields.at("NOTE").at(0).value,
            "line one\nline two\\end and a long tail that makes the line fold over the limit");
  // Given in no particular order on purpose: the map sorts the names, and VERSION is still
  // expected first. FN has an empty value and must still produce a line.
  const FieldMap gal = {{"UID", {{"a@x", {}, ""}}},
                        {"EMAIL", {{"a@x", {}, ""}, {"b@x", {}, ""}}},
                        {"VERSION", {{"4.0", {}, ""}}},
                        {"ADR", {{"Main St 1;;;;;;", {}, ""}}},
                        {"FN", {{"", {}, ""}}}};
  EXPECT_EQ(WriteCard(FromFields(gal)),
            "BEGIN:VCARD\r\nVERSION:4.0\r\nADR:Main St 1;;;;;;\r\nEMAIL:a@x\r\nEMAIL:b@x\r\nFN:\r\nUID:a@x\r\n"
            "END:VCARD\r\n");
  // Compares maps and not texts, because the way through the map sorts the lines and the second
  // text need not match kCard.
  auto again = ReadCard(WriteCard(FromFields(fields)));
  ASSERT_TRUE(again);
  EXPECT_EQ(ToFields(*again), fields);
}

TEST(CardJSON, WritesExactBytesAndReadsThemBack) {
  auto card = ReadCard(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nfn:Jo \"J\"\\, Doe\r\ng.TEL;type=cell;TYPE=voice:+1\r\nEMAIL:a@x\r\n"
      "EMAIL;PREF=1:b@x\r\nEND:VCARD\r\n");
  ASSERT_TRUE(card);
  // The names come sorted, although the card has VERSION first. The two TYPE parameters, one of
  // them in lower case, appear as one name with both values in the order of the line.
  const std::string want =
      R"({"EMAIL":[{"Value":"a@x","Params":null,"Group":""},{"Value":"b@x","Params":{"PREF":["1"]},"Group":""}],)"
      R"("FN":[{"Value":"Jo \"J\", Doe","Params":null,"Group":""}],)"
      R"("TEL":[{"Value":"+1","Params":{"TYPE":["cell","voice"]},"Group":"g"}],)"
      R"("VERSION":[{"Value":"4.0","Params":null,"Group":""}]})";
  EXPECT_EQ(FieldsToJSON(ToFields(*card)), want);
  auto back = FieldsFromJSON(want);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, ToFields(*card));
  // Lower-case names, absent Group and null Params are accepted.
  auto loose = FieldsFromJSON(R"({"fn":[{"Value":"x","Params":{"type":["a"]}}],"n":[{"Value":"y","Params":null}]})");
  ASSERT_TRUE(loose) << loose.error().Text();
  EXPECT_EQ(*loose, (FieldMap{{"FN", {{"x", PMap{{"TYPE", {"a"}}}, ""}}}, {"N", {{"y", std::nullopt, ""}}}}));
  // These run from text that is no JSON, through wrong shapes, to well-formed JSON with a
  // forbidden name, group or parameter.
  const char* bad[] = {
      "", "[]", R"({"FN":{}})", R"({"FN":[1]})", R"({"FN":[{}]})", R"({"F N":[{"Value":"x"}]})",
      R"({"END":[{"Value":"VCARD"}]})", R"({"FN":[{"Value":"x","Group":"a.b"}]})",
      R"({"FN":[{"Value":"x","Group":1}]})", R"({"FN":[{"Value":"x","Params":{"T":"a"}}]})",
  };
  for (const char* j : bad) EXPECT_FALSE(FieldsFromJSON(j)) << j;
}

// --- the one-pass reader of the stored form and the straight writer against the references ---

// Both readers answer alike: the same map, or an error in the same words.
void ExpectCardReadersAgree(const std::string& json, const std::string& what) {
  // When the one-pass reader gives up, both calls end in the tree reader and agree of themselves.
  // The comparison therefore bites where the one-pass reader accepts a text: it must not take what
  // the tree refuses, nor read it differently.
  auto fast = FieldsFromJSON(json);
  auto tree = FieldsFromJSONTree(json);
  // ASSERT leaves only this helper, so the caller goes on with its next case.
  ASSERT_EQ(fast.has_value(), tree.has_value()) << what << ": " << json;
  if (fast) EXPECT_EQ(*fast, *tree) << what << ": " << json;
  else EXPECT_EQ(fast.error().Text(), tree.error().Text()) << what;
}

TEST(CardJSON, OnePassReaderAgreesWithTheTreeReader) {
  // The cases start with texts to be accepted, then turn to names in lower case and duplicates,
  // where the tree reader's order and its choice of the last member decide, and end with malformed
  // or misshapen texts. A new rule in either reader needs a case here.
  const std::pair<const char*, std::string> cases[] = {
      {"stored form",
       R"({"EMAIL":[{"Value":"a@x","Params":null,"Group":""},)"
       R"({"Value":"b@x","Params":{"PREF":["1"]},"Group":"g1"}],"N":[{"Value":"Doe;John\\, Jr.;;;","Params":null,)"
       R"("Group":""}],"VERSION":[{"Value":"3.0","Params":null,"Group":""}]})"},
      {"jsonb order and blanks",
       "{\"N\": [{\"Group\": \"\", \"Value\": \"D;J\", \"Params\": null}], \"FN\": [{\"Group\": \"\", "
       "\"Value\": \"J D\", \"Params\": {\"TYPE\": [\"a\", \"b\"], \"LANGUAGE\": [\"de\"]}}], "
       "\"VERSION\": [{\"Group\": \"\", \"Value\": \"4.0\", \"Params\": null}]}\n"},
      {"escapes", R"({"NOTE":[{"Value":"q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000 \u20AC"}]})"},
      {"raw UTF-8", "{\"FN\":[{\"Value\":\"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80\",\"Group\":\"\"}]}"},
      {"empty values, arrays and map",
       R"({"FN":[{"Value":""}],"NOTE":[],"X-A":[{"Value":"","Params":{},"Group":null}]})"},
      {"empty map", "{}"},
      {"empty parameter value list", R"({"TEL":[{"Value":"1","Params":{"TYPE":[]}}]})"},
      {"members out of order",
       R"({"TEL":[{"Group":"item1","Params":{"TYPE":["cell"]},"Value":"+1"}],"ADR":[{"Value":";;a"}]})"},
      {"unknown members of every kind",
       R"({"FN":[{"Value":"x","X":[1,-2.5e+3,0,true,false,null,"s",{"a":[{}],"b":[]}],"Z":-0.0E-1}]})"},
      {"lower-case property name", R"({"fn":[{"Value":"a"}],"FN":[{"Value":"b"}]})"},
      {"lower-case parameter name", R"({"TEL":[{"Value":"1","Params":{"type":["a"],"TYPE":["b"]}}]})"},
      {"parameter names apart in case", R"({"TEL":[{"Value":"1","Params":{"b":["1"],"A":["2"],"a":["3"]}}]})"},
      {"duplicate property", R"({"FN":[{"Value":"a"}],"FN":[{"Value":"b"}]})"},
      {"duplicate Value", R"({"FN":[{"Value":"a","Value":"b"}]})"},
      {"duplicate Group", R"({"FN":[{"Value":"a","Group":"x","Group":"y"}]})"},
      {"duplicate Params", R"({"FN":[{"Value":"a","Params":null,"Params":{"P":["1"]}}]})"},
      {"duplicate parameter", R"({"FN":[{"Value":"a","Params":{"P":["1"],"P":["2"]}}]})"},
      {"a bad group that a later duplicate replaces", R"({"FN":[{"Value":"a","Group":"a.b","Group":"g"}]})"},
      {"byte order mark", "\xEF\xBB\xBF{\"FN\":[{\"Value\":\"a\"}]}"},
      {"lone low surrogate", R"({"FN":[{"Value":"\udc00"}]})"},
      {"high surrogate alone", R"({"FN":[{"Value":"\ud800x"}]})"},
      {"octet that is not UTF-8", "{\"FN\":[{\"Value\":\"a\xFF\"}]}"},
      {"overlong UTF-8", "{\"FN\":[{\"Value\":\"\xC0\xAF\"}]}"},
      {"raw control character", "{\"FN\":[{\"Value\":\"a\x01\"}]}"},
      {"bad escape", R"({"FN":[{"Value":"\x41"}]})"},
      {"trailing text", R"({"FN":[{"Value":"a"}]} x)"},
      {"trailing comma", R"({"FN":[{"Value":"a"},]})"},
      {"leading zero", R"({"FN":[{"Value":"a","N":01}]})"},
      {"unclosed", R"({"FN":[{"Value":"a"})"},
      {"empty text", ""},
      {"not an object", "[]"},
      {"member not an array", R"({"FN":{}})"},
      {"field not an object", R"({"FN":[1]})"},
      {"field without Value", R"({"FN":[{}]})"},
      {"Value not a text", R"({"FN":[{"Value":1}]})"},
      {"bad property name", R"({"F N":[{"Value":"x"}]})"},
      {"property named END", R"({"END":[{"Value":"VCARD"}]})"},
      {"property named begin", R"({"begin":[{"Value":"VCARD"}]})"},
      {"group with a dot", R"({"FN":[{"Value":"x","Group":"a.b"}]})"},
      {"group not a text", R"({"FN":[{"Value":"x","Group":1}]})"},
      {"Params an array", R"({"FN":[{"Value":"x","Params":[]}]})"},
      {"parameter not an array", R"({"FN":[{"Value":"x","Params":{"T":"a"}}]})"},
      {"parameter value not a text", R"({"FN":[{"Value":"x","Params":{"T":[1]}}]})"},
      {"bad parameter name", R"({"FN":[{"Value":"x","Params":{"P Q":["v"]}}]})"},
  };
  for (const auto& [what, json] : cases) ExpectCardReadersAgree(json, what);
}

// Random maps: both readers over the stored form as written and as the
// store prints it, the straight writer against WriteCard(FromFields()).
TEST(CardJSON, OnePassReaderAndStraightWriterAnswerAsTheReferences) {
  // The fixed seed makes every run draw the same maps, so the map number in a failure message can
  // be used to find the case again.
  std::mt19937 rng(11);
  // An entry given more than once is drawn more often: with two empty strings among four, about
  // half of the fields have no group.
  auto pick = [&](std::initializer_list<const char*> l) { return std::string(l.begin()[rng() % l.size()]); };
  // Puts text together from pieces that matter to the escapes, the folding or the UTF-8 check. One
  // text in five or so has 40 to 159 pieces, the others at most 11.
  auto text = [&] {
    std::string s;
    // Now and then long enough to fold, several times over.
    for (size_t n = rng() % 5 == 0 ? 40 + rng() % 120 : rng() % 12; n > 0; --n)
      s += pick({"a", "Z", "0", " ", ",", ";", ":", "\"", "\\", "\\;", "\\,", "\\n", "\n", "\r", "\t", "\x01",
                 "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF"});
    return s;
  };
  int folded = 0;
  for (int i = 0; i < 400; ++i) {
    FieldMap m;
    for (size_t n = rng() % 8; n > 0; --n) {
      auto& list =
          m[pick({"VERSION", "FN", "N", "ADR", "CATEGORIES", "NICKNAME", "EMAIL", "TEL", "NOTE", "X-A-LONG-NAME"})];
      // Adds to whatever list the name already has, so a name drawn twice gets more than three
      // fields at times.
      for (size_t k = 1 + rng() % 3; k > 0; --k) {
        Field f{text(), std::nullopt, pick({"", "", "item1", "G-2"})};
        if (rng() % 3) {
          // The map is set before any name is drawn and may stay empty, which covers {} as opposed
          // to null. About one field in three has no map at all.
          auto& params = f.params.emplace();
          for (size_t p = rng() % 3; p > 0; --p) {
            auto& values = params[pick({"TYPE", "PREF", "X-LABEL", "LANGUAGE"})];
            // May add no value, so parameters with an empty list are tried too.
            for (size_t v = rng() % 3; v > 0; --v) values.push_back(text());
          }
        }
        list.push_back(std::move(f));
      }
    }
    const std::string want = WriteCard(FromFields(m));
    ASSERT_EQ(WriteCardFields(m), want) << "map " << i;
    // Counts maps with at least one folded line, not the folds themselves.
    folded += want.find("\r\n ") != std::string::npos;
    // The readers are compared with each other and not with m: octets that are not UTF-8 become
    // U+FFFD in the stored form, so m itself may not come back.
    const std::string stored = FieldsToJSON(m);
    ExpectCardReadersAgree(stored, "as written");
    // The same data in a second spelling; parse throws if the stored form is not valid JSON, which
    // would fail the test as well.
    ExpectCardReadersAgree(JsonbText(nlohmann::json::parse(stored)), "as the store prints it");
  }
  // Makes sure that folding was really tried: if the texts became too short, the comparisons above
  // would still pass without testing it.
  EXPECT_GT(folded, 40);
}

// The straight writer on the cards of the text tests, through the stored form.
TEST(CardJSON, StraightWriterWritesStoredCardsAsWriteCard) {
  // The third card adds two VERSION lines, a quoted parameter value with a semicolon, an empty
  // parameter value and a long run of three-octet characters, where a fold could fall inside a
  // character.
  const std::string cards[] = {
      kCard,
      "BEGIN:VCARD\r\nVERSION:4.0\r\nfn:Jo \"J\"\\, Doe\r\ng.TEL;type=cell;TYPE=voice:+1\r\nEMAIL:a@x\r\n"
      "EMAIL;PREF=1:b@x\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nVERSION:4.0\r\nCATEGORIES:a,b\\,c\r\nADR;LABEL=\"1 Main; Town\":;;1 Main "
      "St\\nFloor 2;Town;;;\r\nX-EMPTY;X-P=:\r\nNOTE:\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC back\\\\slash \\; end\r\nEND:VCARD\r\n",
  };
  for (const auto& text : cards) {
    auto card = ReadCard(text);
    ASSERT_TRUE(card) << text;
    auto stored = FieldsFromJSON(FieldsToJSON(ToFields(*card)));
    ASSERT_TRUE(stored);
    // The two writers are compared with each other and not with text, since both sort the lines
    // and change some escapes.
    EXPECT_EQ(WriteCardFields(*stored), WriteCard(FromFields(*stored))) << text;
  }
  // Without any field, not even VERSION, the two framing lines are still written.
  EXPECT_EQ(WriteCardFields({}), "BEGIN:VCARD\r\nEND:VCARD\r\n");
}

}  // namespace
}  // namespace orvo::davcore::ical
