// Tests of the card codec: text round trips, value escapes and the stored field map.
#include "davcore/ical/vcard.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvo::davcore::ical {
namespace {

using PMap = std::map<std::string, std::vector<std::string>>;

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
  ASSERT_EQ(card->props.size(), 8u);
  EXPECT_EQ(card->props[3], (ContentLine{"item1", "EMAIL", {{"TYPE", {"INTERNET", "pref"}}}, "anna@example.org"}));
  EXPECT_EQ(card->props[4].name, "X-ABLABEL");
  EXPECT_EQ(card->Prop("FN")->value, "Dr. Anna M\xC3\xBCller\\, PhD");
  EXPECT_EQ(card->Prop("PHOTO"), nullptr);
  EXPECT_EQ(WriteCard(*card), kCard);
  // LF ends and lower-case names read the same.
  auto lf = ReadCard("begin:vcard\nversion:4.0\nfn:A\n b\nend:vcard\n");
  ASSERT_TRUE(lf);
  EXPECT_EQ(WriteCard(*lf), "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ab\r\nEND:VCARD\r\n");
}

TEST(Card, RefusesMalformedText) {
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
    EXPECT_EQ(UnescapeCardValue(EscapeCardValue(value)), value) << written;
  }
  EXPECT_EQ(EscapeCardValue("a\nb\\c\\;d,e"), "a\\nb\\\\c\\;d,e");
}

// A list or structured value keeps its escaped commas apart from the bare
// ones that separate its values, through the stored form and back; a single
// text value is stored unescaped.
TEST(CardValue, ListValuesKeepTheirEscapedCommas) {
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
    auto stored = FieldsFromJSON(FieldsToJSON(fields));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, fields);
    const auto& [name, list] =
        *std::find_if(fields.begin(), fields.end(), [](const auto& kv) { return kv.first != "VERSION"; });
    ASSERT_EQ(list.size(), 1u) << name;
    EXPECT_EQ(list[0].value, c.field);
    EXPECT_NE(WriteCard(FromFields(*stored)).find(std::string(c.back) + "\r\n"), std::string::npos)
        << WriteCard(FromFields(*stored));
  }
}

TEST(CardFields, MapsPropertiesAndBuildsCardsVersionFirst) {
  auto card = ReadCard(kCard);
  ASSERT_TRUE(card);
  const FieldMap fields = ToFields(*card);
  EXPECT_EQ(fields.at("FN").at(0), (Field{"Dr. Anna M\xC3\xBCller, PhD", std::nullopt, ""}));
  EXPECT_EQ(fields.at("EMAIL").at(0), (Field{"anna@example.org", PMap{{"TYPE", {"INTERNET", "pref"}}}, "item1"}));
  EXPECT_EQ(fields.at("NOTE").at(0).value,
            "line one\nline two\\end and a long tail that makes the line fold over the limit");
  const FieldMap gal = {{"UID", {{"a@x", {}, ""}}},
                        {"EMAIL", {{"a@x", {}, ""}, {"b@x", {}, ""}}},
                        {"VERSION", {{"4.0", {}, ""}}},
                        {"ADR", {{"Main St 1;;;;;;", {}, ""}}},
                        {"FN", {{"", {}, ""}}}};
  EXPECT_EQ(WriteCard(FromFields(gal)),
            "BEGIN:VCARD\r\nVERSION:4.0\r\nADR:Main St 1;;;;;;\r\nEMAIL:a@x\r\nEMAIL:b@x\r\nFN:\r\nUID:a@x\r\n"
            "END:VCARD\r\n");
  auto again = ReadCard(WriteCard(FromFields(fields)));
  ASSERT_TRUE(again);
  EXPECT_EQ(ToFields(*again), fields);
}

TEST(CardJSON, WritesExactBytesAndReadsThemBack) {
  auto card = ReadCard(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nfn:Jo \"J\"\\, Doe\r\ng.TEL;type=cell;TYPE=voice:+1\r\nEMAIL:a@x\r\n"
      "EMAIL;PREF=1:b@x\r\nEND:VCARD\r\n");
  ASSERT_TRUE(card);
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
  const char* bad[] = {
      "", "[]", R"({"FN":{}})", R"({"FN":[1]})", R"({"FN":[{}]})", R"({"F N":[{"Value":"x"}]})",
      R"({"END":[{"Value":"VCARD"}]})", R"({"FN":[{"Value":"x","Group":"a.b"}]})",
      R"({"FN":[{"Value":"x","Group":1}]})", R"({"FN":[{"Value":"x","Params":{"T":"a"}}]})",
  };
  for (const char* j : bad) EXPECT_FALSE(FieldsFromJSON(j)) << j;
}

}  // namespace
}  // namespace orvo::davcore::ical
