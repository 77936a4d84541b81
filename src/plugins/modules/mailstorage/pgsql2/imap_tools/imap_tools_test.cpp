/*
 * Checks the exact text that ToolBodyStruct and EnvelopeFields make from raw message bytes.
 * Messages are written out as strings, parsed by Raw, and turned into text by Body or Envelope,
 * which the tests compare with hand-written or computed expectations. Where a value may go out as
 * a literal, CheckLiterals walks the text by its byte counts, so a wrong count shows up as a
 * misplaced line break or a differing result. Table-driven tests name the running case through
 * SCOPED_TRACE, since several cases share one assertion. No state is shared between tests.
 */
#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"
#include "qaxlibs/helpers/helpers.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools {
namespace {

Context Ctx() { return orvo::testing::CtxWithValues(); }

// A parse failure is recorded with its error text and gives null, without ending the test. Body
// and Envelope use the result directly, so their inputs have to be messages that parse at the
// outer level; a malformed inner message is fine.
std::shared_ptr<orvotypes::ImapMessage> Raw(const std::string& bytes) {
  auto m = rfc822::GetRawImapMessage(Ctx(), bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? *m : nullptr;
}

// ext chooses the form: false gives the FETCH BODY text, true the longer BODYSTRUCTURE one. The
// result is unwrapped unchecked, so this helper is for messages expected to succeed, not for
// testing errors.
std::string Body(const std::string& m, bool ext) { return *ToolBodyStruct(Ctx(), Raw(m), ext); }
std::string Envelope(const std::string& m) { return *EnvelopeFields(Ctx(), Raw(m)->GetHeader()); }

// Every literal's count is that of the bytes behind it; the rest of the
// text has no line break. Returns the text with each literal replaced by
// the quoted form of its bytes, for comparing.
std::string CheckLiterals(const std::string& text) {
  // Alternates between plain text and literals, with i at the first byte not yet consumed. In
  // "(NIL {6}\r\nnaïve NIL" the brace opens at 5 and closes at 7, the value starts at 10 (past the
  // brace, CR and LF), and i moves on to 16, as "naïve" is 6 bytes.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    size_t end = open == std::string::npos ? text.size() : open;
    std::string plain = text.substr(i, end - i);
    // Also catches a count that is too small: when the value has a line break beyond the counted
    // bytes, that break is left over as plain text and fails here.
    EXPECT_EQ(plain.find_first_of("\r\n"), std::string::npos) << "line break outside a literal: " << text;
    out += plain;
    if (open == std::string::npos) break;
    size_t close = text.find("}\r\n", open);
    // A brace with no literal header end after it is an ordinary character. It is copied and the
    // scan resumes one byte later, so the loop still advances.
    if (close == std::string::npos) {
      out += "{";
      i = open + 1;
      continue;
    }
    // What stands between the braces must begin with a number, or stoul throws and the test fails.
    size_t n = std::stoul(text.substr(open + 1, close - open - 1));
    // A count past the end fails here but does not stop the walk: substr clips to what is left,
    // and i then lies beyond the text, which ends the loop.
    EXPECT_LE(close + 3 + n, text.size()) << text;
    out += "<" + text.substr(close + 3, n) + ">";
    i = close + 3 + n;
  }
  // The whole text is checked, literal bytes included, so 8-bit input that was passed through
  // unconverted is caught even when its count is right.
  EXPECT_TRUE(IsValidUtf8(text)) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  return out;
}

// Sizes are those of the body with CR LF line ends: "Hello\nworld\n" is 12 bytes as written and 14
// as counted, with 2 lines. The line end before a boundary belongs to the boundary, so "Hello" in
// a multipart is 5 bytes and 0 lines. For an encapsulated message the size covers its header too:
// 13 + 13 + 2 + 6 = 34 bytes in 4 lines.
TEST(ToolBodyStruct, Texts) {
  // Marked base64 in the message, yet the expected size is 100: the encoded bytes are counted, not
  // the decoded ones.
  std::string pdf(100, 'A');
  struct Case {
    const char* name;
    std::string msg;
    std::string body;  // FETCH BODY
    std::string ext;   // FETCH BODYSTRUCTURE
  } cases[] = {
      {"text with charset; bare LF counted as CR LF",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nHello\nworld\n",
       R"(("text" "plain" ("charset" "utf-8") NIL NIL "8bit" 14 2))",
       R"(("text" "plain" ("charset" "utf-8") NIL NIL "8bit" 14 2 NIL NIL NIL NIL))"},
      {"no MIME fields, empty body", "From: a@b\r\n\r\n", R"(("text" "plain" NIL NIL NIL "7bit" 0 0))",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL))"},
      {"the last line without line end is not counted", "Subject: x\r\n\r\nline\r\nlast",
       R"(("text" "plain" NIL NIL NIL "7bit" 10 1))", ""},
      {"multipart with parts, parameters and disposition",
       "Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
       "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n"
       "--b1\r\nContent-Type: application/pdf; name=x.pdf\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=x.pdf\r\n\r\n" + pdf + "\r\n--b1--\r\n",
       R"((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 5 0)("application" "pdf" ("name" "x.pdf") NIL NIL "base64" 100) "mixed"))",
       R"((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 5 0 NIL NIL NIL NIL)("application" "pdf" ("name" "x.pdf") NIL NIL "base64" 100 NIL ("attachment" ("filename" "x.pdf")) NIL NIL) "mixed" ("boundary" "b1") NIL NIL NIL))"},
      {"type and subtype keep their case; the transfer encoding too",
       "Content-Type: Text/HTML; charset=utf-8\r\nContent-Transfer-Encoding: BASE64\r\n\r\nPGI+\r\n",
       R"(("Text" "HTML" ("charset" "utf-8") NIL NIL "BASE64" 6 1))", ""},
      {"a type without slash is text/plain, its parameters still count",
       "Content-Type: text; charset=koi8-r\r\n\r\nx", R"(("text" "plain" ("charset" "koi8-r") NIL NIL "7bit" 1 0))", ""},
      {"id, description, language, location; inline without attributes",
       "Content-Type: image/png\r\nContent-ID: <i1>\r\nContent-Description: a \"logo\" \\ mark\r\n"
       "Content-Disposition: inline\r\nContent-Language: en, ru\r\nContent-Location: http://x/y\r\n\r\npng",
       R"(("image" "png" NIL "<i1>" "a \"logo\" \\ mark" "7bit" 3))",
       R"(("image" "png" NIL "<i1>" "a \"logo\" \\ mark" "7bit" 3 NIL ("inline" NIL) ("en" " ru") "http://x/y"))"},
      {"an empty language field gives one empty piece", "Content-Language:\r\n\r\n", "",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL ("") NIL))"},
      {"an encapsulated message: envelope, structure, lines",
       "Content-Type: message/rfc822\r\n\r\nSubject: in\r\nFrom: a@b.c\r\n\r\nbody\r\n",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 34 (NIL "in" ((NIL NIL "a" "b.c")) ((NIL NIL "a" "b.c")) ((NIL NIL "a" "b.c")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 6 1) 4))",
       ""},
      {"message/rfc822 in another case or with parameters is still encapsulated",
       "Content-Type: Message/RFC822; name=fwd\r\n\r\nSubject: in\r\n\r\nx",
       R"(("Message" "RFC822" ("name" "fwd") NIL NIL "7bit" 16 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 1 0) 2))",
       ""},
      {"an encapsulated message that does not parse is an empty one",
       "Content-Type: message/rfc822\r\n\r\nno colon\r\n\r\n",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 12 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 0 0) 2))",
       ""},
      {"a multipart without boundary line has no parts",
       "Content-Type: multipart/mixed; boundary=zz\r\n\r\nno parts here\r\n", R"(( "mixed"))",
       R"(( "mixed" ("boundary" "zz") NIL NIL NIL))"},
      {"nested multipart with bare LF line ends",
       "Content-Type: multipart/alternative; boundary=z\n\n--z\nContent-Type: text/plain\n\none\ntwo\n"
       "--z\nContent-Type: text/html\n\n<b>x</b>\n--z--\n",
       R"((("text" "plain" NIL NIL NIL "7bit" 8 1)("text" "html" NIL NIL NIL "7bit" 8 0) "alternative"))", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expectation means that form is not checked for the case, not that the text should
    // be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(Body(c.msg, false), c.body);
    }
    if (!c.ext.empty()) {
      EXPECT_EQ(Body(c.msg, true), c.ext);
    }
  }
}

// The expected lists hold ten values in a fixed order, with NIL for an absent one. Sender and
// reply-to repeat from only when their own field is absent; a field that is present but unparsable
// gives NIL. When from itself does not parse, there is nothing to repeat and all three are NIL.
TEST(EnvelopeFields, Texts) {
  // One length on each side of the limit: 100 plain bytes are the longest quoted value, 101 the
  // shortest that length alone makes a literal.
  std::string s100(100, 's'), s101(101, 's');
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  } cases[] = {
      {"date, subject, from standing in for sender and reply-to",
       "Date: V\r\nSubject: S\r\nFrom: L@D\r\n",
       R"(("V" "S" ((NIL NIL "L" "D")) ((NIL NIL "L" "D")) ((NIL NIL "L" "D")) NIL NIL NIL NIL NIL))"},
      {"every field", "From: N <L@D>\r\nSender: s@h\r\nReply-To: r@h\r\nTo: t@h, \"Doe, J\" <j@h>\r\nCc: c@h\r\n"
       "Bcc: b@h\r\nIn-Reply-To: <p@h>\r\nMessage-ID: <m@h>\r\nSubject: a \"q\" \\ b\r\n",
       R"((NIL "a \"q\" \\ b" (("N" NIL "L" "D")) ((NIL NIL "s" "h")) ((NIL NIL "r" "h")) ((NIL NIL "t" "h")("Doe, J" NIL "j" "h")) ((NIL NIL "c" "h")) ((NIL NIL "b" "h")) "<p@h>" "<m@h>"))"},
      {"a subject of 100 bytes is quoted", "Subject: " + s100 + "\r\n",
       "(NIL \"" + s100 + "\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"one of 101 bytes is a literal", "Subject: " + s101 + "\r\n",
       "(NIL {101}\r\n" + s101 + " NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"an unparsable sender is NIL, not from", "From: a@b\r\nSender: <<<\r\n",
       R"((NIL NIL ((NIL NIL "a" "b")) NIL ((NIL NIL "a" "b")) NIL NIL NIL NIL NIL))"},
      {"an empty group is its two markers; the first of two fields counts",
       "To: undisclosed-recipients:;\r\nSubject: one\r\nSubject: two\r\n",
       R"((NIL "one" NIL NIL NIL ((NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL))"},
      {"group members stand between the group's markers", "To: team: a@b, c@d;\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "team" NIL)(NIL NIL "a" "b")(NIL NIL "c" "d")(NIL NIL NIL NIL)) NIL NIL NIL NIL))"},
      {"a display name that is not UTF-8 does not parse", "From: \"caf\xe9\" <a@b>\r\n",
       R"((NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases end their last field with CR LF, so the one added here makes the blank line that
    // closes the header. The text after it must leave the envelope unchanged.
    EXPECT_EQ(Envelope(c.header + "\r\nbody"), c.want);
  }
}

// Literal counts are those of the bytes sent, after conversion to UTF-8, and
// no value ends a response line.
TEST(Texts, LiteralCountsAfterConversion) {
  // 120 bytes of KOI8-R: twice that in UTF-8.
  std::string koi8;
  for (int i = 0; i < 20; ++i) koi8 += "\xf0\xd2\xc9\xd7\xc5\xd4";  // "Привет"
  // 96 bytes of ISO-8859-1, 108 in UTF-8: a literal.
  const std::string frenchUtf8 = "Déjà vu: crème brûlée, café naïve, façade résumé, élève, père et mère à l'église, déçu";
  std::string latin;
  // Turns the UTF-8 sentence into ISO-8859-1. Its accented letters all have the lead byte 0xc3,
  // and adding 0x40 to the second byte gives the Latin code: é is c3 a9 and becomes e9. A letter
  // with another lead byte would come out wrong, so keep to this range when changing the sentence.
  for (size_t i = 0; i < frenchUtf8.size(); ++i) {
    unsigned char c = frenchUtf8[i];
    if (c == 0xc3) latin += char(static_cast<unsigned char>(frenchUtf8[++i]) + 0x40);
    else latin += char(c);
  }
  struct Case {
    const char* name;
    std::string msg;
    bool envelope;
  } cases[] = {
      {"8-bit subject", "Subject: " + koi8 + "\r\nFrom: a@b\r\n\r\n", true},
      {"8-bit subject that grows past 100 bytes", "Subject: " + latin + "\r\n\r\n", true},
      {"long subject with NUL", "Subject: " + std::string(50, 'a') + std::string(1, '\0') + std::string(60, 'b') +
                                    "\r\n\r\n",
       true},
      {"8-bit encapsulated subject", "Content-Type: message/rfc822\r\n\r\nSubject: " + koi8 + "\r\n\r\nx", false},
      {"a parameter decoded to a line break",
       "Content-Type: application/octet-stream; name*=utf-8''a%0D%0A%C3%A9%22\r\n\r\nx", false},
      {"8-bit parameter in a multipart",
       "Content-Type: multipart/mixed; boundary=b; x-note=\"" + koi8 + "\"\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", false},
  };
  // The returned text is dropped on purpose: these cases rely on the checks inside CheckLiterals,
  // not on an exact expected string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.envelope) {
      CheckLiterals(Envelope(c.msg));
    } else {
      CheckLiterals(Body(c.msg, false));
      CheckLiterals(Body(c.msg, true));
    }
  }
  // The subject is sent as UTF-8, counted as such.
  std::string env = Envelope("Subject: " + latin + "\r\n\r\n");
  // Guards the point of the next check: the subject is 86 bytes as received and 104 in UTF-8, so
  // only its converted length exceeds 100.
  ASSERT_LE(latin.size(), 100u);
  // In the format string the doubled braces print as single ones around the count, giving {104}.
  EXPECT_EQ(env, fmt::format("(NIL {{{}}}\r\n{} NIL NIL NIL NIL NIL NIL NIL NIL)", frenchUtf8.size(), frenchUtf8));
  // The percent escapes decode to a, CR, LF, b. At 4 bytes the value is far below the length
  // limit, but a quoted string cannot hold a line break, so it has to be a literal.
  EXPECT_EQ(CheckLiterals(Body("Content-Type: application/x; name*=utf-8''a%0D%0Ab\r\n\r\n", false)),
            "(\"application\" \"x\" (\"name\" <a\r\nb>) NIL NIL \"7bit\" 0)");
}

// Text that is UTF-8 already is kept as it is, not guessed at: the charset
// detector takes short UTF-8 texts such as these for Latin ones. Being
// 8-bit, each goes out as a literal.
TEST(Texts, Utf8IsKept) {
  // Nine characters but 10 bytes, as ã takes two.
  EXPECT_EQ(Envelope("Subject: São Paulo\r\n\r\n"), "(NIL {10}\r\nSão Paulo NIL NIL NIL NIL NIL NIL NIL NIL)");
  // The display name is a literal in from and again in the sender and reply-to copies, each with a
  // count of its own.
  EXPECT_EQ(Envelope("Subject: naïve\r\nFrom: \"São Paulo\" <j@h>\r\n\r\n"),
            "(NIL {6}\r\nnaïve (({10}\r\nSão Paulo NIL \"j\" \"h\")) (({10}\r\nSão Paulo NIL \"j\" \"h\")) "
            "(({10}\r\nSão Paulo NIL \"j\" \"h\")) NIL NIL NIL NIL NIL)");
  EXPECT_EQ(Body("Content-Description: naïve\r\n\r\n", false),
            "(\"text\" \"plain\" NIL NIL {6}\r\nnaïve \"7bit\" 0 0)");
}

// A part that is only measured is read in pieces: its size and line count
// are still those of the whole body with CR LF line ends, also where a line
// end straddles two pieces; a part cut short counts as empty, as its bytes do.
TEST(ToolBodyStruct, MeasuredParts) {
  std::string body;
  // Line lengths run from 0 to 96 and every third line ends in a bare LF, so the converted size
  // differs from the raw one.
  for (int i = 0; body.size() < 300000; ++i) body += std::string(size_t(i % 97), 'x') + (i % 3 ? "\r\n" : "\n");
  for (size_t at : {size_t(65535), size_t(65536), size_t(131071)}) {
    body.replace(at - 1, 3, "\r\n\n");  // CR LF across a piece boundary, then a bare LF
  }
  // The expectation is taken from the finished body, after the replacements above, by converting
  // it whole.
  std::string crlf = helpers::BytesCrlfs(body);
  size_t lines = size_t(std::count(crlf.begin(), crlf.end(), '\n'));
  // The same body is used twice because the types report differently: application/octet-stream
  // gives only a size, text/plain a size and a line count.
  std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/octet-stream\r\n\r\n" +
                  body + "\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n--b--\r\n";
  EXPECT_EQ(Body(m, false), fmt::format(R"((("application" "octet-stream" NIL NIL NIL "7bit" {})("text" "plain" NIL NIL NIL "7bit" {} {}) "mixed"))",
                                        crlf.size(), crlf.size(), lines));
  // No boundary line follows "png", so the part is cut short and its size is 0. Adding a boundary
  // line below completes it, giving 3, and the new last part is then the one cut short.
  std::string cut = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/png\r\n\r\npng";
  EXPECT_EQ(Body(cut, false), R"((("image" "png" NIL NIL NIL "7bit" 0) "mixed"))");
  EXPECT_EQ(Body(cut + "\r\n--b\r\n\r\nx", false), R"((("image" "png" NIL NIL NIL "7bit" 3)("text" "plain" NIL NIL NIL "7bit" 0 0) "mixed"))");
}

// Three hundred parts in one multipart must all appear, in sequence and with no separator between
// them. Each has an empty header, hence the text/plain defaults, and the single byte "x", hence
// size 1 and 0 lines.
TEST(ToolBodyStruct, ManyParts) {
  std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 1; i <= 300; ++i) m += "--b\r\n\r\nx\r\n";
  m += "--b--\r\n";
  std::string part = R"(("text" "plain" NIL NIL NIL "7bit" 1 0))";
  std::string want = "(";
  for (int i = 0; i < 300; ++i) want += part;
  EXPECT_EQ(Body(m, false), want + " \"mixed\")");
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools
