// Tests of the content-line layer and the calendar codec, with libical as the oracle.
#include "davcore/ical/ical.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "davcore/ical/jsonb_text_test.h"

namespace orvo::davcore::ical {
namespace {

using Params = std::vector<Param>;

// Checks the content-line layer, the calendar text form and the stored JSON form, from single
// lines up to whole trees. Tables of named cases go through ParseContentLines, ReadCalendar and
// CalendarFromJSON, and what the writers give is compared with expected bytes or read back.
// ExpectReadersAgree runs the one-pass JSON reader and the tree reader on the same text, first
// over a table and then over random trees. The last part turns our tree and the one libical builds
// into a Flat list each and lets ExpectSame compare the two. The tests share constant texts such
// as kEvent, but no changing state.
TEST(ContentLine, ParsesEdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    ContentLine want;
  };
  // Unfolding works on octets: a line end and one blank after it vanish. So "ab\r\n  cd" gives "ab
  // cd" with the second blank kept, and a fold between C3 and A9 gives back the two octets of one
  // letter. Names are expected in upper case, while values keep their case and their backslashes.
  // A repeated parameter stays two entries here, since joining them is left to the JSON form.
  const Case cases[] = {
      {"plain", "SUMMARY:Hello", {"", "SUMMARY", {}, "Hello"}},
      {"fold CRLF space", "DESCRIPTION:ab\r\n cd\r\n", {"", "DESCRIPTION", {}, "abcd"}},
      {"fold tab", "DESCRIPTION:ab\r\n\tcd", {"", "DESCRIPTION", {}, "abcd"}},
      {"fold keeps the second blank", "DESCRIPTION:ab\r\n  cd", {"", "DESCRIPTION", {}, "ab cd"}},
      {"LF only", "SUMMARY:a\n b\n", {"", "SUMMARY", {}, "ab"}},
      {"fold inside UTF-8", "SUMMARY:Caf\xC3\r\n \xA9!", {"", "SUMMARY", {}, "Caf\xC3\xA9!"}},
      {"quoted param", "ATTENDEE;CN=\"Doe; J: Jr, III\":mailto:j@x",
       {"", "ATTENDEE", {{"CN", {"Doe; J: Jr, III"}}}, "mailto:j@x"}},
      {"multi-valued param", "TEL;type=work,\"a,b\",pref:+1",
       {"", "TEL", {{"TYPE", {"work", "a,b", "pref"}}}, "+1"}},
      {"repeated param", "X;A=1;a=2:v", {"", "X", {{"A", {"1"}}, {"A", {"2"}}}, "v"}},
      {"empty param value", "X;A=:v", {"", "X", {{"A", {""}}}, "v"}},
      {"empty value", "X-EMPTY:", {"", "X-EMPTY", {}, ""}},
      {"group prefix", "item1.email;TYPE=INTERNET:a@b", {"item1", "EMAIL", {{"TYPE", {"INTERNET"}}}, "a@b"}},
      {"names upper, value kept", "dtstart;tzid=Europe/Berlin:20260101t100000",
       {"", "DTSTART", {{"TZID", {"Europe/Berlin"}}}, "20260101t100000"}},
      {"escapes untouched", "SUMMARY:a\\, b\\;c\\nd\\\\", {"", "SUMMARY", {}, "a\\, b\\;c\\nd\\\\"}},
      {"colons and quotes in value", "URL:http://x:80/\"a\";b", {"", "URL", {}, "http://x:80/\"a\";b"}},
  };
  for (const auto& c : cases) {
    auto got = ParseContentLines(c.text);
    // The error text after << is built only when the check fails, so error() is not called on a
    // good result. The size check must come before front(), which needs a line to be there; a
    // continuation taken for a line of its own would show as a wrong count.
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << c.what;
    EXPECT_EQ(got->front(), c.want) << c.what;
  }
}

TEST(ContentLine, RefusesMalformedLines) {
  // The two length cases differ in where the length arises. "X:" plus max_line letters is two
  // octets over in one piece, while the folded case has two pieces of about half the limit each,
  // so only the joined line is too long. The loops build 65 parameters on one line, and one value
  // plus 256 more, 257 in all, for one parameter.
  const std::pair<const char*, std::string> cases[] = {
      {"no colon", "SUMMARY"},
      {"no name", ";A=b:x"},
      {"bad name", "SUM MARY:x"},
      {"param without =", "X;A:v"},
      {"param without name", "X;=v:x"},
      {"unterminated quote", "X;A=\"abc:v"},
      {"quote inside value", "X;A=b\"c\":v"},
      {"continuation first", " X:v"},
      {"too long", "X:" + std::string(Limits{}.max_line, 'a')},
      {"too long once unfolded", "X:" + std::string(Limits{}.max_line / 2, 'a') + "\r\n " +
                                     std::string(Limits{}.max_line / 2, 'a')},
      {"too many params", "X" + [] { std::string s; for (int i = 0; i < 65; ++i) s += ";A=1"; return s; }() + ":v"},
      {"too many values", "X;A=" + [] { std::string s = "1"; for (int i = 0; i < 256; ++i) s += ",1"; return s; }() + ":v"},
  };
  for (const auto& [what, text] : cases) {
    auto got = ParseContentLines(text);
    EXPECT_FALSE(got) << what;
  }
  // With a limit of 3 the first text passes although it has four physical lines: A, B, an empty
  // one and C. The empty line is not counted. The second text has four lines with content and is
  // refused.
  Limits few;
  few.max_lines = 3;
  EXPECT_TRUE(ParseContentLines("A:1\r\nB:2\r\n\r\nC:3\r\n", few));
  EXPECT_FALSE(ParseContentLines("A:1\r\nB:2\r\nC:3\r\nD:4\r\n", few));
}

// Every physical line is at most 75 octets, none starts inside a UTF-8
// sequence, and unfolding gives the line back.
TEST(ContentLine, FoldsAt75OctetsOnSequenceBoundaries) {
  // One run for each UTF-8 sequence length, from one octet to four. "DESCRIPTION:" takes 12 of the
  // 75 octets and leaves 63, which is no multiple of 2 or 4, so a plain cut at 75 would split a
  // sequence in the second and the fourth run. Repeating a run until 300 octets are reached forces
  // several folds.
  const std::string runs[] = {std::string(200, 'a'), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& run : runs) {
    std::string value;
    while (value.size() < 300) value += run;
    const ContentLine line{"", "DESCRIPTION", {}, value};
    std::string out;
    AppendContentLine(out, line);
    size_t pos = 0;
    while (pos < out.size()) {
      const size_t end = out.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - pos, 75u);
      // A continuation line starts with the blank that marks the fold, so its first octet of
      // content is one further on. Octets of the form 10xxxxxx, the ones that give 0x80 under the
      // mask 0xC0, continue a sequence and must not stand there.
      const size_t first = pos == 0 ? 0 : 1;
      EXPECT_NE(static_cast<unsigned char>(out[pos + first]) & 0xC0, 0x80) << "piece starts mid-sequence";
      pos = end + 2;
    }
    auto back = ParseContentLines(out);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), line);
  }
}

TEST(ContentLine, WritesParamsQuotedWhenNeeded) {
  // Quotes appear only around values that hold a semicolon, colon or comma, or that start or end
  // with a blank. A double quote cannot stand inside a quoted value, so it is written as a single
  // one: say "hi" becomes say 'hi', and that change is not undone by reading. A line feed in a
  // property value becomes a backslash and an n, as a raw one would end the line.
  const std::pair<ContentLine, std::string> cases[] = {
      {{"", "X", {{"A", {"plain"}}}, "v"}, "X;A=plain:v\r\n"},
      {{"", "X", {{"A", {"a;b", "c:d", "e,f"}}}, "v"}, "X;A=\"a;b\",\"c:d\",\"e,f\":v\r\n"},
      {{"", "X", {{"A", {" lead", "trail "}}}, "v"}, "X;A=\" lead\",\"trail \":v\r\n"},
      {{"", "X", {{"A", {"say \"hi\""}}}, "v"}, "X;A=say 'hi':v\r\n"},
      {{"", "X", {{"A", {""}}}, ""}, "X;A=:\r\n"},
      {{"g1", "EMAIL", {}, "a\nb"}, "g1.EMAIL:a\\nb\r\n"},
  };
  for (const auto& [line, want] : cases) {
    std::string out;
    AppendContentLine(out, line);
    EXPECT_EQ(out, want);
  }
}

// This text is already in the exact form WriteCalendar gives, which the byte comparison below
// relies on. The first SUMMARY line has 75 octets, with the accented letter counted as two, so the
// writer must fold right there. Of the two blanks that follow, the first marks the fold and the
// second belongs to the value. An edit to the summary moves the fold and has to keep this count.
const char kEvent[] =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Orvo//Test//EN\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:42@example.org\r\n"
    "DTSTART;TZID=Europe/Berlin:20260105T090000\r\n"
    "SUMMARY:Caf\xC3\xA9\\, tea\\; and \\\"more\\\"\\nsecond line of a summary that goes past\r\n"
    "  the fold point\r\n"
    "ATTENDEE;CN=\"Doe, Jane\";ROLE=REQ-PARTICIPANT:mailto:jane@example.org\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "TRIGGER:-PT15M\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

TEST(Calendar, ReadsTreeAndWritesTheSameBytes) {
  auto cal = ReadCalendar(kEvent);
  ASSERT_TRUE(cal) << cal.error().Text();
  EXPECT_EQ(cal->name, "VCALENDAR");
  ASSERT_EQ(cal->children.size(), 1u);
  const Component* ev = cal->FirstEvent();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ev->children.size(), 1u);
  EXPECT_EQ(ev->children[0].name, "VALARM");
  const ContentLine* dt = ev->Prop("DTSTART");
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(dt->value, "20260105T090000");
  ASSERT_NE(dt->ParamValue("TZID"), nullptr);
  EXPECT_EQ(*dt->ParamValue("TZID"), "Europe/Berlin");
  EXPECT_EQ(dt->ParamValue("VALUE"), nullptr);
  EXPECT_EQ(ev->Prop("SUMMARY")->value,
            "Caf\xC3\xA9\\, tea\\; and \\\"more\\\"\\nsecond line of a summary that goes past the fold point");
  EXPECT_EQ(ev->Prop("RRULE"), nullptr);
  EXPECT_EQ(cal->Child("VTODO"), nullptr);
  // Byte equality holds because the input has upper-case names, CRLF ends, properties ahead of
  // children and quotes only where the comma in "Doe, Jane" calls for them. Input that lacks one
  // of these reads well but comes back changed, as the next test shows.
  EXPECT_EQ(WriteCalendar(*cal), kEvent);
}

TEST(Calendar, NormalisesNamesAndLineEndsButKeepsValues) {
  // BEGIN and END match without regard to case: "Begin:VEvent" is closed by "end:VEVENT". Names of
  // components, properties and parameters come out in upper case, whereas "MiXeD", "de" and the
  // backslash before the comma pass through as they are. The empty lines at both ends and the bare
  // LF ends are accepted and do not come back.
  const char text[] =
      "\nbegin:vcalendar\nversion:2.0\nBegin:VEvent\nuid:a\nsummary;language=de:Gr\xC3\xBC\xC3\x9F\\,e\n"
      "x-weird-Name;X-P=\"q;q\":MiXeD\nend:VEVENT\nEND:VCalendar\n\n";
  auto cal = ReadCalendar(text);
  ASSERT_TRUE(cal) << cal.error().Text();
  EXPECT_EQ(WriteCalendar(*cal),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY;LANGUAGE=de:Gr\xC3\xBC\xC3\x9F\\,e\r\n"
            "X-WEIRD-NAME;X-P=\"q;q\":MiXeD\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Written text must be a fixed point: reading it again gives an equal tree, so nothing more
  // changes after the first pass.
  auto again = ReadCalendar(WriteCalendar(*cal));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cal);
}

TEST(Calendar, RefusesMalformedText) {
  std::string deep = "BEGIN:VCALENDAR\r\n";
  // The calendar itself is the first level, so these 20 components make 21 levels.
  for (int i = 0; i < 20; ++i) deep += "BEGIN:X-C\r\n";
  // The two NUL cases pass their length, as a string made from the bare literal would stop at the
  // NUL and test a shorter text. The sums are 17 + 13 + 15 = 45 octets for the first, and 17 + 11
  // + 4 + 15 = 47 for the second. An edit to either literal needs a new sum, or the text is cut
  // short or read past its end.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"missing END", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n"},
      {"END of another name", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"},
      {"END without BEGIN", "END:VCALENDAR\r\n"},
      {"too deep", deep},
      {"line after END", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\nX:1\r\n"},
      {"second calendar", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},
      {"property outside", "VERSION:2.0\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},
      {"not a calendar", "BEGIN:VEVENT\r\nEND:VEVENT\r\n"},
      {"bad component name", "BEGIN:VCALENDAR\r\nBEGIN:V EVENT\r\nEND:V EVENT\r\nEND:VCALENDAR\r\n"},
      {"group prefix", "BEGIN:VCALENDAR\r\nA.UID:1\r\nEND:VCALENDAR\r\n"},
      {"bad line", "BEGIN:VCALENDAR\r\nUID\r\nEND:VCALENDAR\r\n"},
      {"too long", "BEGIN:VCALENDAR\r\nX:" + std::string(Limits{}.max_line, 'a') + "\r\nEND:VCALENDAR\r\n"},
      {"NUL in a value", std::string("BEGIN:VCALENDAR\r\nSUMMARY:a\0b\r\nEND:VCALENDAR\r\n", 45)},
      {"NUL in a folded piece", std::string("BEGIN:VCALENDAR\r\nSUMMARY:a\r\n \0\r\nEND:VCALENDAR\r\n", 47)},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(ReadCalendar(text)) << what;
  // Depth counts the calendar as 1, so an event inside it is at 2 and passes. The alarm in kEvent
  // is at 3 and is refused under the same limit.
  Limits tight;
  tight.max_depth = 2;
  EXPECT_TRUE(ReadCalendar("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", tight));
  EXPECT_FALSE(ReadCalendar(kEvent, tight));
}

// Properties and components of one object are bounded; the limits
// themselves are accepted.
TEST(Calendar, BoundsPropertiesAndComponents) {
  // Builds a calendar with the given number of empty events and one-line properties. The events
  // come first and the properties after them, so both counts can be raised without regard to the
  // other.
  auto calendar = [](size_t props, size_t events) {
    std::string s = "BEGIN:VCALENDAR\r\n";
    for (size_t i = 0; i < events; ++i) s += "BEGIN:VEVENT\r\nEND:VEVENT\r\n";
    for (size_t i = 0; i < props; ++i) s += "X-A:1\r\n";
    return s + "END:VCALENDAR\r\n";
  };
  const Limits lim;
  struct Case {
    const char* what;
    size_t props, events;
    // The VCALENDAR counts as a component too. With a limit of 1000, 999 events are accepted and
    // 1000 events, 1001 components with the calendar, are not. The counts come from Limits, while
    // the expected texts spell the numbers out.
    const char* error;  // start of the error text; null: accepted
  } cases[] = {
      {"the property limit", lim.max_props, 0, nullptr},
      {"one property more", lim.max_props + 1, 0, "more than 10000 properties"},
      {"the component limit", 0, lim.max_components - 1, nullptr},
      {"one component more", 0, lim.max_components, "more than 1000 components"},
  };
  for (const auto& c : cases) {
    auto r = ReadCalendar(calendar(c.props, c.events));
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // Only the start of the text is compared, which leaves the rest of the wording free, yet still
    // tells a refusal by the tested limit from one for another reason.
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.what << ": " << r.error().Text();
  }
}

TEST(CalendarJSON, WritesExactBytesInKeyOrder) {
  const char text[] =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u\"1\r\n"
      "DTSTART;VALUE=DATE;TZID=UTC:20260101\r\nCATEGORIES:b\r\nCATEGORIES;X-A=1;X-A=2,3:a\\,c\r\n"
      "SUMMARY:tab\there\x01\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto cal = ReadCalendar(text);
  ASSERT_TRUE(cal) << cal.error().Text();
  const std::string want =
      R"({"Name":"VCALENDAR","Props":{"VERSION":[{"Name":"VERSION","Params":{},"Value":"2.0"}]},"Children":[)"
      R"({"Name":"VEVENT","Props":{)"
      R"("CATEGORIES":[{"Name":"CATEGORIES","Params":{},"Value":"b"},)"
      R"({"Name":"CATEGORIES","Params":{"X-A":["1","2","3"]},"Value":"a\\,c"}],)"
      R"("DTSTART":[{"Name":"DTSTART","Params":{"TZID":["UTC"],"VALUE":["DATE"]},"Value":"20260101"}],)"
      R"("SUMMARY":[{"Name":"SUMMARY","Params":{},"Value":"tab\there\u0001"}],)"
      R"("UID":[{"Name":"UID","Params":{},"Value":"u\"1"}]},"Children":null}]})";
  EXPECT_EQ(CalendarToJSON(*cal), want);
  auto back = CalendarFromJSON(want);
  ASSERT_TRUE(back) << back.error().Text();
  // The JSON texts are compared, not the trees. The tree read back has its properties in name
  // order and its X-A parameters joined, so it differs from cal, while writing it again has to
  // give the same bytes.
  EXPECT_EQ(CalendarToJSON(*back), want);
  // Properties come back grouped by name, in name order.
  EXPECT_EQ(back->children[0].props[0].name, "CATEGORIES");
  // The extra parentheses keep the commas inside the braces from being taken as further macro
  // arguments.
  EXPECT_EQ(back->children[0].props[1].params, (Params{{"X-A", {"1", "2", "3"}}}));
}

TEST(CalendarJSON, ReplacesOctetsThatAreNotUtf8) {
  // FF can start no UTF-8 sequence, and C3 needs a second octet that the end of the value does not
  // give. ReadCalendar keeps both as they are; the JSON writer puts one U+FFFD in place of each,
  // so two of them are expected.
  auto cal = ReadCalendar("BEGIN:VCALENDAR\r\nX:a\xFF\xC3\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(cal);
  EXPECT_EQ(CalendarToJSON(*cal),
            "{\"Name\":\"VCALENDAR\",\"Props\":{\"X\":[{\"Name\":\"X\",\"Params\":{},\"Value\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}]},"
            "\"Children\":null}");
}

TEST(CalendarJSON, AcceptsNullsAndRefusesBadShapes) {
  auto ok = CalendarFromJSON(
      R"({"Name":"vcalendar","Props":{"X":[{"Name":"x","Params":null,"Value":"1"}]},"Children":[{"Name":"VEVENT","Props":null,"Children":null}]})");
  ASSERT_TRUE(ok) << ok.error().Text();
  // The lower-case names of the component and of the property are raised to upper case on reading.
  // The event shows that null Props and null Children read as empty lists.
  EXPECT_EQ(*ok, (Component{"VCALENDAR", {{"", "X", {}, "1"}}, {{"VEVENT", {}, {}}}}));
  EXPECT_EQ(WriteCalendar(*ok), "BEGIN:VCALENDAR\r\nX:1\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Names are checked as strictly here as in the text form, because the tree may be written as
  // text afterwards. A property named BEGIN would open a component there, and one named "A:B"
  // would end its name at the colon.
  const char* bad[] = {
      "", "[]", "{", R"({"Props":{}})", R"({"Name":"V C"})", R"({"Name":"X","Props":[]})",
      R"({"Name":"X","Props":{"A":{}}})", R"({"Name":"X","Props":{"A":[{"Name":"A"}]}})",
      R"({"Name":"X","Props":{"A":[{"Name":"A:B","Value":""}]}})",
      R"({"Name":"X","Props":{"A":[{"Name":"BEGIN","Value":"Y"}]}})",
      R"({"Name":"X","Props":{"A":[{"Name":"A","Params":{"P":"v"},"Value":""}]}})",
      R"({"Name":"X","Props":{"A":[{"Name":"A","Params":{"P;Q":["v"]},"Value":""}]}})",
      R"({"Name":"X","Props":{"A":[{"Name":"A","Params":{"P":[1]},"Value":""}]}})",
      R"({"Name":"X","Children":{}})",
  };
  for (const char* j : bad) EXPECT_FALSE(CalendarFromJSON(j)) << j;
  std::string deep;
  // Twenty wrappers and the innermost object make 21 levels. All brackets are closed again below,
  // so the JSON itself is well formed and the nesting is what gets refused.
  for (int i = 0; i < 20; ++i) deep += R"({"Name":"X","Children":[)";
  deep += R"({"Name":"X"})";
  for (int i = 0; i < 20; ++i) deep += "]}";
  EXPECT_FALSE(CalendarFromJSON(deep));
}

// --- the one-pass reader of the stored form against the JSON tree reader ---

// Both readers answer alike: the same tree, or an error in the same words.
void ExpectReadersAgree(const std::string& json, const char* what) {
  auto fast = CalendarFromJSON(json);
  auto tree = CalendarFromJSONTree(json);
  // The outcome is compared first, because the branches below take the value or the error of both
  // results and need them to be of one kind. A failed ASSERT leaves only this helper, and the
  // caller goes on with its next case.
  ASSERT_EQ(fast.has_value(), tree.has_value()) << what << ": " << json;
  if (fast) EXPECT_EQ(*fast, *tree) << what;
  else EXPECT_EQ(fast.error().Text(), tree.error().Text()) << what;
}

TEST(CalendarJSON, OnePassReaderAgreesWithTheTreeReader) {
  // Many cases hold input that a single pass could easily answer differently. An nlohmann::json
  // object sorts its keys by bytes, so the parameters "b", "A", "a" come out of a tree as A, a, b,
  // and members that arrive out of order are sorted as well. On duplicates the tree keeps the last
  // one: in the case with "V C" and then "V", a reader that refused the first name on sight would
  // part from it.
  const std::pair<const char*, std::string> cases[] = {
      {"stored form",
       R"({"Name":"VCALENDAR","Props":{"VERSION":[{"Name":"VERSION","Params":{},"Value":"2.0"}]},"Children":[)"
       R"({"Name":"VEVENT","Props":{"ATTENDEE":[{"Name":"ATTENDEE","Params":{"CN":["A, B"],"ROLE":["X","Y"]},)"
       R"("Value":"mailto:a@x"}],"UID":[{"Name":"UID","Params":null,"Value":"u"}]},"Children":[)"
       R"({"Name":"VALARM","Props":{"ACTION":[{"Name":"ACTION","Params":{},"Value":"DISPLAY"}]},"Children":null}]}]})"},
      {"jsonb order and blanks",
       "{\"Name\": \"VCALENDAR\", \"Props\": {\"UID\": [{\"Name\": \"UID\", \"Value\": \"1\", \"Params\": {}}], "
       "\"DTEND\": [{\"Name\": \"DTEND\", \"Value\": \"2\", \"Params\": {\"TZID\": [\"Z\"], \"VALUE\": [\"D\"]}}], "
       "\"DESCRIPTION\": [{\"Name\": \"DESCRIPTION\", \"Value\": \"3\", \"Params\": {}}]}, \"Children\": null}\n"},
      {"escapes", R"({"Name":"V","Props":{"X":[{"Name":"X","Value":"q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000 \u20AC"}]}})"},
      {"raw UTF-8", "{\"Name\":\"V\",\"Props\":{\"X\":[{\"Name\":\"X\",\"Value\":\"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80\"}]}}"},
      {"lower-case names", R"({"Name":"vcalendar","Props":{"x":[{"Name":"x-a","Params":{"cn":["1"]},"Value":""}]}})"},
      {"parameter names apart in case", R"({"Name":"V","Props":{"X":[{"Name":"X","Params":{"b":["1"],"A":["2"],"a":["3"]},"Value":""}]}})"},
      {"members out of order", R"({"Props":{"Z":[{"Value":"z","Name":"Z"}],"A":[{"Value":"a","Name":"A"}]},"Children":null,"Name":"V"})"},
      {"unknown members of every kind",
       R"({"X":[1,-2.5e+3,0,true,false,null,"s",{"a":[{}],"b":[]}],"Name":"V","Props":{"P":[{"Name":"P","Value":"v","Y":{"z":[[[]]]}}]},"Z":-0.0E-1})"},
      {"empty Props and Children", R"({"Name":"V","Props":{},"Children":[]})"},
      {"duplicate Name", R"({"Name":"A","Name":"B"})"},
      {"duplicate Props", R"({"Name":"V","Props":{"A":[{"Name":"A","Value":"1"}]},"Props":{"B":[{"Name":"B","Value":"2"}]}})"},
      {"duplicate Props member", R"({"Name":"V","Props":{"A":[{"Name":"A","Value":"1"}],"A":[{"Name":"B","Value":"2"}]}})"},
      {"duplicate Value", R"({"Name":"V","Props":{"A":[{"Name":"A","Value":"1","Value":"2"}]}})"},
      {"duplicate parameter", R"({"Name":"V","Props":{"A":[{"Name":"A","Params":{"P":["1"],"P":["2"]},"Value":""}]}})"},
      {"a bad value that a later duplicate replaces", R"({"Name":"V C","Name":"V"})"},
      {"byte order mark", "\xEF\xBB\xBF{\"Name\":\"V\"}"},
      {"lone low surrogate", R"({"Name":"V","Props":{"X":[{"Name":"X","Value":"\udc00"}]}})"},
      {"high surrogate alone", R"({"Name":"V","Props":{"X":[{"Name":"X","Value":"\ud800x"}]}})"},
      {"octet that is not UTF-8", "{\"Name\":\"V\",\"Props\":{\"X\":[{\"Name\":\"X\",\"Value\":\"a\xFF\"}]}}"},
      {"overlong UTF-8", "{\"Name\":\"V\",\"Props\":{\"X\":[{\"Name\":\"X\",\"Value\":\"\xC0\xAF\"}]}}"},
      {"raw control character", "{\"Name\":\"V\",\"Props\":{\"X\":[{\"Name\":\"X\",\"Value\":\"a\x01\"}]}}"},
      {"bad escape", R"({"Name":"V","Props":{"X":[{"Name":"X","Value":"\x41"}]}})"},
      {"trailing text", R"({"Name":"V"} x)"},
      {"leading zero", R"({"Name":"V","N":01})"},
      {"bare minus", R"({"Name":"V","N":-})"},
      {"trailing comma", R"({"Name":"V",})"},
      {"unclosed unknown member", R"({"Name":"V","N":[1,2)"},
      {"not an object", R"([{"Name":"V"}])"},
      {"no Name", R"({"Props":null})"},
      {"Name not a text", R"({"Name":1})"},
      {"bad component name", R"({"Name":"V C"})"},
      {"Props an array", R"({"Name":"V","Props":[]})"},
      {"Props member not an array", R"({"Name":"V","Props":{"A":{}}})"},
      {"property not an object", R"({"Name":"V","Props":{"A":[1]}})"},
      {"property without Value", R"({"Name":"V","Props":{"A":[{"Name":"A"}]}})"},
      {"property named END", R"({"Name":"V","Props":{"A":[{"Name":"end","Value":""}]}})"},
      {"parameter value not a text", R"({"Name":"V","Props":{"A":[{"Name":"A","Params":{"P":[1]},"Value":""}]}})"},
      {"parameter not an array", R"({"Name":"V","Props":{"A":[{"Name":"A","Params":{"P":"v"},"Value":""}]}})"},
      {"bad parameter name", R"({"Name":"V","Props":{"A":[{"Name":"A","Params":{"P Q":["v"]},"Value":""}]}})"},
      {"Children an object", R"({"Name":"V","Children":{}})"},
      {"child not an object", R"({"Name":"V","Children":[null]})"},
      {"empty text", ""},
  };
  for (const auto& [what, json] : cases) ExpectReadersAgree(json, what);
  // Nesting at and past the depth limit.
  for (int levels : {15, 16, 17}) {
    std::string deep;
    // The loop adds levels - 1 wrappers and the innermost object is the last level, so 16 gives 15
    // wrappers. Counting from 1 here and in the closing loop keeps the brackets in balance.
    for (int i = 1; i < levels; ++i) deep += R"({"Name":"X","Children":[)";
    deep += R"({"Name":"X"})";
    for (int i = 1; i < levels; ++i) deep += "]}";
    ExpectReadersAgree(deep, "nested");
  }
}

// Random trees, in the stored form as written and as the store prints it.
TEST(CalendarJSON, OnePassReaderReadsRandomTreesAsTheTreeReader) {
  // The fixed seed makes each run build the same trees, so a failure can be repeated. The standard
  // fixes the output of mt19937, and taking remainders avoids the library distributions, whose
  // results may differ between implementations.
  std::mt19937 rng(7);
  auto pick = [&](std::initializer_list<const char*> l) { return std::string(l.begin()[rng() % l.size()]); };
  auto text = [&] {
    std::string s;
    // Up to 11 pieces are joined. They include JSON specials, control characters, whole UTF-8
    // sequences of two to four octets and the lone octet FF, which is not valid UTF-8 and leaves
    // CalendarToJSON as U+FFFD.
    for (size_t n = rng() % 12; n > 0; --n)
      s += pick({"a", "Z", " ", ",", ";", ":", "\"", "\\", "\n", "\t", "\x01", "\x7F", "\xC3\xA9", "\xE2\x82\xAC",
                 "\xF0\x9F\x98\x80", "\xFF"});
    return s;
  };
  // A std::function is used because the lambda calls itself by name. Components at depths 0 to 2
  // get up to two children each, so a tree has at most 1 + 2 + 4 + 8 = 15 components. Names are
  // drawn from short lists on purpose: repeats are frequent and exercise the grouping of
  // properties and the joining of parameters.
  std::function<Component(int)> comp = [&](int depth) {
    Component c{pick({"VCALENDAR", "VEVENT", "VALARM", "X-THING"}), {}, {}};
    for (size_t n = rng() % 6; n > 0; --n) {
      ContentLine p{"", pick({"UID", "SUMMARY", "DTSTART", "ATTENDEE", "X-A", "X-LONGER-NAME"}), {}, text()};
      for (size_t k = rng() % 3; k > 0; --k) p.params.push_back({pick({"CN", "TZID", "X-P"}), {text(), text()}});
      c.props.push_back(std::move(p));
    }
    if (depth < 3)
      for (size_t n = rng() % 3; n > 0; --n) c.children.push_back(comp(depth + 1));
    return c;
  };
  for (int i = 0; i < 300; ++i) {
    // One tree is tried in two spellings. JsonbText sorts keys by length first, so Value comes
    // ahead of Params and UID ahead of SUMMARY, with blanks after commas and colons. The parse
    // call throws on bad JSON, which makes it a check of the writer as well.
    const std::string stored = CalendarToJSON(comp(0));
    ExpectReadersAgree(stored, "as written");
    ExpectReadersAgree(JsonbText(nlohmann::json::parse(stored)), "as the store prints it");
  }
}

// --- differential test against libical ---

struct Flat {
  // The letter in front keeps the kinds apart, so a value that happens to equal a name does not
  // match it.
  std::vector<std::string> items;  // "C name", "P name", "A name=value", "V value" in document order
};

// Reports the first item where the two flat forms part.
void ExpectSame(const Flat& a, const Flat& b) {
  // The comparison stops at the first difference, since one missing item shifts all that follow
  // and would report each of them.
  const size_t n = std::min(a.items.size(), b.items.size());
  for (size_t i = 0; i < n; ++i)
    if (a.items[i] != b.items[i]) {
      ADD_FAILURE() << "item " << i << ": " << a.items[i] << " | " << b.items[i];
      return;
    }
  // Reached only when the common part is equal; it catches a list that goes on after the other has
  // ended.
  EXPECT_EQ(a.items.size(), b.items.size());
}

void FlattenOurs(const Component& c, Flat& f) {
  f.items.push_back("C " + c.name);
  for (const auto& p : c.props) {
    f.items.push_back("P " + p.name);
    // Each value becomes an item of its own, while the libical side gives one item for each
    // parameter. The two lists therefore match only for parameters with a single value, which is
    // what the corpus uses.
    for (const auto& a : p.params)
      for (const auto& v : a.values) f.items.push_back("A " + a.name + "=" + v);
    f.items.push_back("V " + p.value);
  }
  for (const auto& ch : c.children) FlattenOurs(ch, f);
}

// libical writes a parameter as NAME=value or NAME="value".
std::string ParamText(icalparameter* a) {
  // The returned text lies in memory that libical manages and reuses, so it is copied at once.
  std::string s = icalparameter_as_ical_string(a);
  const size_t eq = s.find('=');
  std::string v = s.substr(eq + 1);
  // The size check keeps a value that is a single quote character from counting as its own opening
  // and closing quote. CN="Boss, The" becomes the item "A CN=Boss, The", the same as our side
  // gives for its unquoted value.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return "A " + s.substr(0, eq) + "=" + v;
}

void FlattenLibical(icalcomponent* c, Flat& f) {
  // The walk must follow the order of FlattenOurs: name, then properties with their parameters
  // ahead of the value, then children. libical keeps the position of such a walk inside the object
  // walked over, so the inner loop over parameters and the recursion into a child do not disturb
  // the outer loops.
  f.items.push_back(std::string("C ") + icalcomponent_kind_to_string(icalcomponent_isa(c)));
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
    f.items.push_back(std::string("P ") + icalproperty_get_property_name(p));
    for (icalparameter* a = icalproperty_get_first_parameter(p, ICAL_ANY_PARAMETER); a;
         a = icalproperty_get_next_parameter(p, ICAL_ANY_PARAMETER))
      f.items.push_back(ParamText(a));
    f.items.push_back(std::string("V ") + icalproperty_get_value_as_string(p));
  }
  for (icalcomponent* ch = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); ch;
       ch = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
    FlattenLibical(ch, f);
}

// Values are compared as plain strings with what libical prints after parsing them. A new entry
// must therefore spell its values the way libical writes them back, or the test fails although
// both readers understood the same thing.
const char* const kCorpus[] = {
    // A weekly meeting in a zone of its own, with an exception.
    "BEGIN:VCALENDAR\r\n"
    "PRODID:-//Example Corp.//CalDAV Client//EN\r\n"
    "VERSION:2.0\r\n"
    "CALSCALE:GREGORIAN\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:Europe/Berlin\r\n"
    "X-LIC-LOCATION:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "TZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
    "END:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\n"
    "TZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
    "END:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:7f1c2d3e-weekly@example.com\r\n"
    "DTSTAMP:20260110T080000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20260112T100000\r\n"
    "DTEND;TZID=Europe/Berlin:20260112T110000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO,WE\r\n"
    "EXDATE;TZID=Europe/Berlin:20260119T100000\r\n"
    "SUMMARY:Team sync\\, weekly\r\n"
    "DESCRIPTION:Agenda:\\n1. Status\\n2. Plans for the next sprint\\, including th\r\n"
    " e long item that needs folding\r\n"
    "LOCATION:Room 4\\; 2nd floor\r\n"
    "CATEGORIES:MEETING\r\n"  // libical splits a list into one property per item
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n",
    // An invitation with attendees and an alarm.
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Example Mail//Invite 1.0//EN\r\n"
    "METHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:invite-0001@example.net\r\n"
    "DTSTAMP:20260201T120000Z\r\n"
    "DTSTART:20260210T140000Z\r\n"
    "DURATION:PT1H30M\r\n"
    "ORGANIZER;CN=\"Boss, The\":mailto:boss@example.net\r\n"
    "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=Anna M\xC3\xBCller:mailto:anna@example.org\r\n"
    "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED;CN=\"Bob; Jr.\":mailto:bob@example.org\r\n"
    "ATTENDEE;CUTYPE=ROOM;PARTSTAT=TENTATIVE:mailto:room1@example.net\r\n"
    "SUMMARY;LANGUAGE=en:Quarterly review\r\n"
    "STATUS:CONFIRMED\r\n"
    "SEQUENCE:2\r\n"
    "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "DESCRIPTION:Reminder\r\n"
    "TRIGGER;RELATED=START:-PT15M\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n",
    // An all-day event and a to-do, written by a client with LF ends.
    "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Tiny//EN\n"
    "BEGIN:VEVENT\nUID:allday@x\nDTSTAMP:20260301T000000Z\nDTSTART;VALUE=DATE:20260315\n"
    "DTEND;VALUE=DATE:20260316\nSUMMARY:Holiday\nTRANSP:TRANSPARENT\nEND:VEVENT\n"
    "BEGIN:VTODO\nUID:todo@x\nDTSTAMP:20260301T000000Z\nDUE:20260320T170000Z\nPRIORITY:1\n"
    "SUMMARY:File report\nEND:VTODO\nEND:VCALENDAR\n",
};

TEST(CalendarDifferential, AgreesWithLibical) {
  for (const char* text : kCorpus) {
    auto ours = ReadCalendar(text);
    ASSERT_TRUE(ours) << ours.error().Text();
    // The deleter frees the whole libical tree, also when an ASSERT below leaves the test early.
    std::unique_ptr<icalcomponent, void (*)(icalcomponent*)> theirs(icalparser_parse_string(text),
                                                                   icalcomponent_free);
    ASSERT_NE(theirs, nullptr);
    Flat a, b;
    FlattenOurs(*ours, a);
    FlattenLibical(theirs.get(), b);
    ExpectSame(a, b);
    // What we write libical reads the same way.
    std::unique_ptr<icalcomponent, void (*)(icalcomponent*)> rewritten(
        icalparser_parse_string(WriteCalendar(*ours).c_str()), icalcomponent_free);
    ASSERT_NE(rewritten, nullptr);
    Flat c;
    FlattenLibical(rewritten.get(), c);
    // Both lists come from libical here, one from our output and one from the source text. A
    // difference means that something was lost or changed on the way through ReadCalendar and
    // WriteCalendar.
    ExpectSame(c, b);
  }
}

}  // namespace
}  // namespace orvo::davcore::ical
