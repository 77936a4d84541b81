// The one-pass field cut against the field walk it replaced (kept here as
// the reference: the fields split first, then trimmed, named and written),
// on a table of tricky sections and on random ones.
#include "plugins/modules/mailstorage/pgsql2/fetch/headcut.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {
namespace {

std::string_view TrimWs(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The reference: what the storage answered before the cut (the empty string
// when nothing was kept).
std::string Reference(std::string_view header, const std::vector<std::string>& upper, bool inverse) {
  std::string out;
  auto add = [&](std::string_view field) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = TrimWs(field.substr(0, colon)), value = TrimWs(field.substr(colon + 1));
    bool listed = false;
    for (const auto& u : upper) {
      std::string n(name);
      for (char& c : n)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      listed = listed || n == u;
    }
    if (listed == inverse) return;
    if (!out.empty()) out += "\r\n";
    const size_t from = out.size();
    auto put = [&](std::string_view text) {
      for (char c : text) {
        if (c == '\n' && (out.size() == from || out.back() != '\r')) out += '\r';
        out += c;
      }
    };
    put(name);
    out += ':';
    if (!value.empty()) {
      out += ' ';
      put(value);
    }
  };
  size_t start = std::string_view::npos, pos = 0;
  while (pos < header.size()) {
    size_t eol = header.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? header.size() : eol + 1;
    std::string_view line = header.substr(pos, next - pos);
    if (TrimWs(line).empty() && (line[0] == '\r' || line[0] == '\n')) break;
    if (line[0] != ' ' && line[0] != '\t') {
      if (start != std::string_view::npos) add(header.substr(start, pos - start));
      start = pos;
    }
    pos = next;
  }
  if (start != std::string_view::npos) add(header.substr(start, pos - start));
  return out;
}

std::string CutOf(std::string_view header, const std::vector<std::string>& upper, bool inverse) {
  std::string out = "kept before|";  // the cut appends to what the buffer holds
  const bool any = FieldCut(upper, inverse).Append(header, out);
  EXPECT_EQ(any, out.size() > 12) << header;
  return out.substr(12);
}

TEST(FieldCut, TrickySections) {
  const std::vector<std::string> fsd = {"FROM", "SUBJECT", "DATE"};
  struct Case {
    std::string header;
    std::vector<std::string> names;
    std::string fields, others;  // the cut of the names and of HEADER.FIELDS.NOT
  } cases[] = {
      {"From: a\r\nTo: b\r\nSubject: s\r\nDate: d\r\n\r\nFrom: body\r\n", fsd, "From: a\r\nSubject: s\r\nDate: d",
       "To: b"},
      // Folded lines belong to their field; a bare LF inside is sent as CR LF.
      {"Subject: one\r\n two\r\n\tthree\r\nTo: t\r\n", fsd, "Subject: one\r\n two\r\n\tthree", "To: t"},
      {"Subject: one\n two\nX: y\n\n", fsd, "Subject: one\r\n two", "X: y"},
      // A name that is a prefix of another, or has one as its prefix.
      {"Fromage: no\r\nFro: no\r\nFrom: yes\r\nX-From: no\r\n", fsd, "From: yes",
       "Fromage: no\r\nFro: no\r\nX-From: no"},
      // Case, blanks around the name and the value, an empty value.
      {"fRoM:   a  \r\nSUBJECT :\r\nDate:\t\r\n", fsd, "fRoM: a\r\nSUBJECT:\r\nDate:", ""},
      // Nothing named is there; a line without a colon is no field.
      {"To: b\r\nno colon here\r\nCc: c\r\n\r\n", fsd, "", "To: b\r\nCc: c"},
      // No empty line: the section runs to the end, with or without a line end.
      {"To: b\r\nFrom: a", fsd, "From: a", "To: b"},
      {"From: a\r\n", fsd, "From: a", ""},
      // A line of blanks that starts with CR ends the section; one that
      // starts with a space continues the field.
      {"From: a\r\n\r\t\r\nDate: d\r\n", fsd, "From: a", ""},
      {"From: a\r\n  \r\nDate: d\r\n", fsd, "From: a\r\nDate: d", ""},
      // The section is empty, or starts with folded lines of no field.
      {"\r\nFrom: in the body\r\n", fsd, "", ""},
      {"", fsd, "", ""},
      {" folded\r\nFrom: a\r\n", fsd, "From: a", ""},
      // A field whose colon is on its folded line; one that starts with
      // another blank than a space or a tab.
      {"weird\r\n line: v\r\nFrom: a\r\n", {"WEIRD\r\n LINE", "FROM"}, "weird\r\n line: v\r\nFrom: a", ""},
      {"\vFrom: a\r\n\fDate: d\r\n\rSubject: s\n", fsd, "From: a\r\nDate: d\r\nSubject: s", ""},
      // An empty name, a colon alone, CR LF and CR kept, 8-bit bytes.
      {": x\r\nA:b\r\n", {"", "A"}, ": x\r\nA: b", ""},
      {"From: a\r\r\n b\rc\r\n", fsd, "From: a\r\r\n b\rc", ""},
      {"Subject: caf\xc3\xa9\r\nSUBJECT\xc3\xa9: no\r\n", fsd, "Subject: caf\xc3\xa9", "SUBJECT\xc3\xa9: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(CutOf(c.header, c.names, false), c.fields);
    EXPECT_EQ(CutOf(c.header, c.names, true), c.others);
    EXPECT_EQ(CutOf(c.header, c.names, false), Reference(c.header, c.names, false));
    EXPECT_EQ(CutOf(c.header, c.names, true), Reference(c.header, c.names, true));
  }
}

// Random sections of a few names, blanks, colons and line ends, against
// the reference: every way a line can start or end.
TEST(FieldCut, RandomSectionsAsTheReference) {
  std::mt19937 rnd(57);
  const std::vector<std::string> pieces = {"From", "from", "FROM", "Fromx", "To",   "Date", "subject", "X",
                                           ":",    ": ",   " ",    "\t",    "\r",   "\n",   "\r\n",    "\v",
                                           "a b",  "\xe9", std::string(1, '\0')};
  const std::vector<std::vector<std::string>> names = {
      {"FROM"}, {"FROM", "TO", "SUBJECT", "DATE"}, {"FROMX", "X"}, {""}, {"TO", ""}};
  for (int i = 0; i < 4000; ++i) {
    std::string header;
    const int n = int(rnd() % 24);
    for (int k = 0; k < n; ++k) header += pieces[rnd() % pieces.size()];
    for (const auto& u : names)
      for (bool inverse : {false, true})
        ASSERT_EQ(CutOf(header, u, inverse), Reference(header, u, inverse))
            << ::testing::PrintToString(header) << " " << ::testing::PrintToString(u) << " " << inverse;
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
