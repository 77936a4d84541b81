/*
 * Checks the header-block editing functions against literal byte strings, most of them against one
 * shared block that mixes folded lines, repeated names and a near miss. The functions take views
 * and return new values, so the tests can reuse the block in any order. Expected results spell out
 * each CRLF, because bytes outside the edited field must come back unchanged.
 */
#include "qaxlibs/rawmessage/mimemessage.h"

#include <gtest/gtest.h>

namespace orvo::mimemessage {
namespace {

// The last field has no CRLF, as a header block requires. "Subject :" has a blank before its colon
// and so must not match the key Subject.
const std::string kBlock =
    "Received: from a\r\n\tby b\r\n"
    "Subject: one \r\n two\t \r\n  three\r\n"
    "Received: from c\r\n"
    "From: x@y\r\n"
    "Subject : not a subject\r\n"
    "subject: second";

TEST(MimeMessage, HeaderBytes) {
  auto [h, off] = GetHeaderBytesAndEndPtr("A: b\r\nC: d\r\n\r\nbody");
  EXPECT_EQ(h, "A: b\r\nC: d");
  EXPECT_EQ(off, 10u);
  EXPECT_EQ(GetHeaderBytesAndEndPtr("\r\n\r\nbody").second, 0u);
  // Bare LF LF does not end a header, so this gives the empty block.
  EXPECT_EQ(GetHeaderBytesAndEndPtr("A: b\n\nbody").first, "");
}

TEST(MimeMessage, GetDelReplace) {
  // Lines of a folded value come back joined by LF, with trailing blanks cut and leading ones
  // kept.
  EXPECT_EQ(GetKeyFromHeader(kBlock, "SUBJECT"),
            (std::vector<std::string>{"one\n two\n  three", "second"}));
  EXPECT_TRUE(GetKeyFromHeader(kBlock, "To").empty());

  EXPECT_EQ(DelKeyFromHeader(kBlock, "received"),
            "Subject: one \r\n two\t \r\n  three\r\nFrom: x@y\r\nSubject : not a subject\r\nsubject: second");

  struct { int pos; std::string want; } rep[] = {
      {1, "Received: from a\r\n\tby b\r\nSubject: new\r\nReceived: from c\r\nFrom: x@y\r\nSubject : not a subject\r\n"
          "subject: second"},
      {2, "Received: from a\r\n\tby b\r\nSubject: one \r\n two\t \r\n  three\r\nReceived: from c\r\nFrom: x@y\r\n"
          "Subject : not a subject\r\nSubject: new"},
      {3, kBlock},
  };
  // Position 2 is "subject: second", since "Subject :" is not counted; position 3 is past the end
  // and changes nothing.
  for (auto& c : rep) EXPECT_EQ(ReplaceKeyInHeader(kBlock, "Subject", c.pos, "new"), c.want) << c.pos;
  EXPECT_EQ(ReplaceKeyInHeader("Subject: a", "Subject", 2, "b"), "Subject: a");

  // Bare LF lines are one line: only a field at the very start is seen.
  std::string lf = "Subject: a\nX: b\n continued";
  EXPECT_EQ(GetKeyFromHeader(lf, "x"), std::vector<std::string>{});
  EXPECT_EQ(GetKeyFromHeader(lf, "subject"), std::vector<std::string>{"a\nX: b\n continued"});
}

TEST(MimeMessage, AddFields) {
  EXPECT_EQ(AddMessageIDifNotExists("A: b\r\nMESSAGE-id: <x>", "new@h"), "A: b\r\nMESSAGE-id: <x>");
  EXPECT_EQ(AddMessageIDifNotExists("A: b", "new@h"), "A: b\r\nMessage-ID: <new@h>");
  // An empty block still gets the separating CRLF in front.
  EXPECT_EQ(AddMessageIDifNotExists("", "new@h"), "\r\nMessage-ID: <new@h>");
  EXPECT_EQ(PrependHeaderByKey("A: b", "X-S", "1"), "X-S: 1\r\nA: b");
  EXPECT_EQ(AppendKeyToHeader("A: b", "X-S", "1"), "A: b\r\nX-S: 1");
}

}  // namespace
}  // namespace orvo::mimemessage
