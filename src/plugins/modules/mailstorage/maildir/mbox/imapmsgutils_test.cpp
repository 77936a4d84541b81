/*
 * Compares the ENVELOPE and BODYSTRUCTURE texts with expected strings octet for octet, so a change
 * in spacing, quoting or counting shows up. Header tests turn header text into a parsed header
 * through HeaderOf and hand it to the field functions; structure tests pass whole messages from
 * memory. The file tests write messages to a temporary directory, check that reading both texts at
 * once agrees with reading them one by one, and check how a missing file is reported. Where bad
 * input has to leave a debug line, a capture sink is set up before the calls and searched after
 * them.
 */
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "qaxlibs/journal/sink.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// Parses a message and returns its header only. A read failure marks the test as failed but gives
// an empty header, so the rest of a table still runs.
rawmessage::Header HeaderOf(std::string_view msg) {
  auto e = rawmessage::Read(std::make_shared<rawmessage::StringReader>(std::string(msg)));
  EXPECT_TRUE(e) << e.error().Text();
  return e ? e->header : rawmessage::Header();
}

// An address list of one mailbox. The inner brackets hold display name, route, mailbox and host;
// the outer ones are the list. It appears three times where Sender and Reply-To fall back to From.
const std::string kAddr = R"((("John Smith" NIL "john" "example.com")))";

TEST(Envelope, Fields) {
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  };
  // The two lengths on either side of the switch from quoted string to literal: a subject of 100
  // octets is still quoted, one of 101 is sent as {101}. Adding the octet 0xFF to s100 also makes
  // 101, but that octet is replaced by the three of U+FFFD before counting, so the literal
  // announces 103.
  const std::string s100(100, 'a'), s101(101, 'a');
  const Case cases[] = {
      {"no fields at all", "X: y\r\n\r\n", "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"empty values count as missing", "Date:\r\nSubject:\r\nFrom:\r\nMessage-ID:\r\n\r\n",
       "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"from stands in for sender and reply-to",
       "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nSubject: Hi\r\nFrom: John Smith <john@example.com>\r\n"
       "In-Reply-To: <a@b>\r\nMessage-ID: <c@d>\r\n\r\n",
       "(\"Mon, 1 Jan 2024 10:00:00 +0000\" \"Hi\" " + kAddr + " " + kAddr + " " + kAddr +
           " NIL NIL NIL \"<a@b>\" \"<c@d>\")"},
      {"sender and reply-to of their own",
       "From: a@x.org\r\nSender: b@x.org\r\nReply-To: c@x.org\r\n\r\n",
       R"((NIL NIL ((NIL NIL "a" "x.org")) ((NIL NIL "b" "x.org")) ((NIL NIL "c" "x.org")) NIL NIL NIL NIL NIL))"},
      {"two addresses, no space between them, names quoted and unquoted",
       "To: \"Doe, Jane\" <jane@x.org>, bob@y.org\r\nCc: 'Ann' <ann@z.org>\r\nBcc: <hidden@b.org>\r\n\r\n",
       R"((NIL NIL NIL NIL NIL (("Doe, Jane" NIL "jane" "x.org")(NIL NIL "bob" "y.org")) (("Ann" NIL "ann" "z.org")) ((NIL NIL "hidden" "b.org")) NIL NIL))"},
      // Groups: a start marker with the name, the members, an end marker.
      {"group members between the group markers",
       "To: Team: a@x.org, b@x.org;\r\nCc: undisclosed-recipients:;\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "Team" NIL)(NIL NIL "a" "x.org")(NIL NIL "b" "x.org")(NIL NIL NIL NIL)) )"
       R"(((NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL)) NIL NIL NIL))"},
      {"a group with named members that the normaliser cannot keep",
       "To: Team: \"Pat Q\" <pat@x.org>, Sam <sam@x.org>;\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "Team" NIL)("Pat Q" NIL "pat" "x.org")("Sam" NIL "sam" "x.org")(NIL NIL NIL NIL)) NIL NIL NIL NIL))"},
      {"mailboxes around a group, two groups, a quoted group name",
       "To: a@x.org, \"The Team\": b@x.org;, c@x.org\r\nCc: G1: d@x.org;, G2: ;\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "a" "x.org")(NIL NIL "The Team" NIL)(NIL NIL "b" "x.org")(NIL NIL NIL NIL))"
       R"((NIL NIL "c" "x.org")) ((NIL NIL "G1" NIL)(NIL NIL "d" "x.org")(NIL NIL NIL NIL)(NIL NIL "G2" NIL))"
       R"((NIL NIL NIL NIL)) NIL NIL NIL))"},
      {"a group in From, Sender and Reply-To follow it",
       "From: Sales: s@x.org;\r\n\r\n",
       R"((NIL NIL ((NIL NIL "Sales" NIL)(NIL NIL "s" "x.org")(NIL NIL NIL NIL)) )"
       R"(((NIL NIL "Sales" NIL)(NIL NIL "s" "x.org")(NIL NIL NIL NIL)) )"
       R"(((NIL NIL "Sales" NIL)(NIL NIL "s" "x.org")(NIL NIL NIL NIL)) NIL NIL NIL NIL NIL))"},
      {"encoded-word display name stays encoded",
       "From: =?UTF-8?B?0JjQstCw0L0=?= <ivan@x.ru>\r\n\r\n",
       R"((NIL NIL (("=?UTF-8?B?0JjQstCw0L0=?=" NIL "ivan" "x.ru")) (("=?UTF-8?B?0JjQstCw0L0=?=" NIL "ivan" "x.ru")) (("=?UTF-8?B?0JjQstCw0L0=?=" NIL "ivan" "x.ru")) NIL NIL NIL NIL NIL))"},
      {"quotes and backslashes are escaped", "Subject: say \"hi\" C:\\dir\r\n\r\n",
       R"((NIL "say \"hi\" C:\\dir" NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"subject of 100 octets is quoted", "Subject: " + s100 + "\r\n\r\n",
       "(NIL \"" + s100 + "\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"subject of 101 octets is a literal", "Subject: " + s101 + "\r\n\r\n",
       "(NIL {101}\r\n" + s101 + " NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"long subject: invalid octets become U+FFFD, counted after",
       "Subject: " + s100 + "\xff\r\n\r\n", "(NIL {103}\r\n" + s100 + "\xEF\xBF\xBD NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"unparsable address list gives NIL", "From: a@@b\r\nTo: ok@x.org\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "ok" "x.org")) NIL NIL NIL NIL))"},
  };
  // Must exist before the loop, because the checks after it look for lines written while the cases
  // run.
  journal::CaptureSink sink;
  for (const auto& c : cases) {
    EXPECT_EQ(envelopeFileds(orvo::testing::CtxWithValues(), HeaderOf(c.header)), c.want) << c.name;
  }
  // NIL alone does not tell a bad address list from a missing one. The debug lines do, giving the
  // parse error and the value as it was received.
  EXPECT_TRUE(sink.Contains("parse Address list: mail: ")) << "debug line for the bad From";
  EXPECT_TRUE(sink.Contains(", Original address list: [a@@b]"));
}

// Covers the literal form of a long subject: valid text passes unchanged, invalid octets are
// replaced one by one, and a bare LF is sent as CR LF.
TEST(Envelope, LongSubjectLiteralValidUtf8AndBareLF) {
  // A subject made of 40 two-octet letters (80) plus 30 ASCII: 110 octets, valid UTF-8.
  std::string subj;
  for (int i = 0; i < 40; ++i) subj += "\xD0\xB4";
  subj += std::string(30, 'x');
  // The literal count is in octets, not characters: the 70 characters here are 40 * 2 + 30 = 110
  // octets, and a client reading by that count would lose its place if characters were counted.
  std::string env = envelopeFileds(orvo::testing::CtxWithValues(), HeaderOf("Subject: " + subj + "\r\n\r\n"));
  EXPECT_EQ(env, "(NIL {110}\r\n" + subj + " NIL NIL NIL NIL NIL NIL NIL NIL)");

  // Surrogates and overlong forms are not valid characters: each octet is replaced.
  rawmessage::Header h;
  // Built with Add instead of HeaderOf, as a header reader would take the LF for the end of the
  // line. The value has 99 + 3 + 2 + 2 = 106 octets, enough for the literal form.
  h.Add("Subject", std::string(99, 'a') + "\xED\xA0\x80" "\xC0\xAF" "\nz");
  std::string want(99, 'a');
  // Five replacements: three for the octets of the surrogate ED A0 80 and two for the overlong C0
  // AF. With three octets each, and CR LF and "z" at the end, the announced count is 99 + 15 + 3 =
  // 117, taken after both changes.
  for (int i = 0; i < 5; ++i) want += "\xEF\xBF\xBD";
  want += "\r\nz";
  EXPECT_EQ(envelopeFileds(orvo::testing::CtxWithValues(), h),
            "(NIL {" + std::to_string(want.size()) + "}\r\n" + want + " NIL NIL NIL NIL NIL NIL NIL NIL)");
}

// Runs three functions on the same header, so a case also shows that a field meant for one of them
// does not leak into the result of another.
TEST(BodyParts, ParamsDispositionLanguage) {
  struct Case {
    const char* name;
    std::string header;
    // Expected results of toolBparams, toolBdisp and toolBlang, in this order.
    std::string params, disp, lang;
  };
  // Extended parameters are decoded before the choice between quoted string and literal.
  // "%D0%B4.txt" becomes 2 + 4 = 6 octets, two of them 8-bit, hence {6}; "a%0D%0A*%20OK" becomes 7
  // octets with a line end inside, hence {7}. Language values are split but not trimmed, so "en,
  // ru" gives "en" and " ru", and "c;;d" gives an empty piece in the middle. Pieces of several
  // fields form one list in the order of the fields.
  const Case cases[] = {
      {"nothing", "X: y\r\n\r\n", "NIL", "NIL", "NIL"},
      {"charset", "Content-Type: text/plain; charset=utf-8\r\n\r\n", R"(("charset" "utf-8"))", "NIL", "NIL"},
      {"names lower case, empty values dropped, quoted values unquoted",
       "Content-Type: Text/Plain; CharSet=\"us-ascii\"; format=\"\"; Name=\"a \\\"b\\\"\"\r\n\r\n",
       R"(("charset" "us-ascii" "name" "a \"b\""))", "NIL", "NIL"},
      {"RFC 2231 continuations",
       "Content-Type: application/x; name*0=\"long\"; name*1=\"name.txt\"\r\n"
       "Content-Disposition: attachment; filename*=UTF-8''%D0%B4.txt\r\n\r\n",
       R"(("name" "longname.txt"))", "(\"attachment\" (\"filename\" {6}\r\n\xD0\xB4.txt))", "NIL"},
      {"decoded CR LF cannot end a quoted string: sent as a literal",
       "Content-Type: text/plain; name*=UTF-8''a%0D%0A*%20OK\r\n"
       "Content-Disposition: attachment; filename*=UTF-8''x%0Ay\r\n\r\n",
       "(\"name\" {7}\r\na\r\n* OK)", "(\"attachment\" (\"filename\" {3}\r\nx\ny))", "NIL"},
      {"disposition without parameters", "Content-Disposition: INLINE\r\n\r\n", "NIL", R"(("inline" NIL))", "NIL"},
      {"unparsable type and disposition", "Content-Type: text/\r\nContent-Disposition: ;;\r\n\r\n", "NIL", "NIL",
       "NIL"},
      {"language pieces keep their spaces", "Content-Language: en, ru\r\n\r\n", "NIL", "NIL", R"(("en" " ru"))"},
      {"every *-language field, all separators, empty pieces kept",
       "Content-Language: a|b\r\nX-Other: z\r\nAccept-LANGUAGE: c;;d\r\n\r\n", "NIL", "NIL",
       R"(("a" "b" "c" "" "d"))"},
  };
  for (const auto& c : cases) {
    auto h = HeaderOf(c.header);
    const Context ctx = orvo::testing::CtxWithValues();
    EXPECT_EQ(toolBparams(ctx, h), c.params) << c.name;
    EXPECT_EQ(toolBdisp(ctx, h), c.disp) << c.name;
    EXPECT_EQ(toolBlang(h), c.lang) << c.name;
  }
}

// Checks both texts of whole messages. They differ only in extension data: a leaf gains MD5,
// disposition, language and location at its end, a multipart gains its parameters, disposition,
// language and location after the subtype.
TEST(Bodystructure, Texts) {
  struct Case {
    const char* name;
    std::string msg;
    std::string body, full;  // FETCH BODY and BODYSTRUCTURE
  };
  // A message of 70 octets: header lines of 15, 13 and 26, an empty line of 2 and a body of 14. It
  // has 6 LFs in all and 2 in the body. An encapsulating part therefore reports 70 and 6, the text
  // inside it 14 and 2. Changing this text means changing those numbers in the cases below.
  const std::string inner =
      "From: a@x.org\r\nSubject: in\r\nContent-Type: text/plain\r\n\r\nline1\r\nline2\r\n";
  // Sizes are octets as stored and lines are counted as LFs, so "a", CR LF, "b", LF, "c" is 6
  // octets and 2 lines, the unfinished last line not counted. The line end before a delimiter
  // belongs to the delimiter: "hi" before "--XX" is 2 octets and 0 lines. That is why the
  // multipart case with the inner message adds one more CR LF after it, without which the part
  // would come to 68 octets. A multipart needs at least one part in the syntax, so an empty text
  // part fills in when none is found.
  const Case cases[] = {
      {"no content type; size as stored, bare LF not counted as CR LF",
       "Subject: x\n\nfirst line\nsecond line\nthird!\n",  // 30 octets
       R"(("text" "plain" NIL NIL NIL "7bit" 30 3))", R"(("text" "plain" NIL NIL NIL "7bit" 30 3 NIL NIL NIL NIL))"},
      {"mixed line ends: lines are the LFs", "\r\na\r\nb\nc", R"(("text" "plain" NIL NIL NIL "7bit" 6 2))",
       R"(("text" "plain" NIL NIL NIL "7bit" 6 2 NIL NIL NIL NIL))"},
      {"type case and encoding as written, id, description, location",
       "Content-Type: TEXT/Html; charset=utf-8\r\nContent-ID: <id1>\r\nContent-Description: a \"d\"\r\n"
       "Content-Transfer-Encoding: Base64\r\nContent-Location: http://x/\r\nContent-Language: en\r\n\r\nPGk+\r\n",
       R"(("TEXT" "Html" ("charset" "utf-8") "<id1>" "a \"d\"" "Base64" 6 1))",
       R"(("TEXT" "Html" ("charset" "utf-8") "<id1>" "a \"d\"" "Base64" 6 1 NIL NIL ("en") "http://x/"))"},
      {"non-text leaf has no line count; disposition",
       "Content-Type: image/png; name=a.png\r\nContent-Disposition: attachment; filename=a.png\r\n\r\nAAAA",
       R"(("image" "png" ("name" "a.png") NIL NIL "7bit" 4))",
       R"(("image" "png" ("name" "a.png") NIL NIL "7bit" 4 NIL ("attachment" ("filename" "a.png")) NIL NIL))"},
      {"content type without slash is text/plain", "Content-Type: garbage\r\n\r\nx\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1))", R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL))"},
      {"empty body", "Subject: x\r\n\r\n", R"(("text" "plain" NIL NIL NIL "7bit" 0 0))",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL))"},
      {"multipart/alternative",
       "Content-Type: multipart/alternative; boundary=\"XX\"\r\n\r\npreamble\r\n--XX\r\n"
       "Content-Type: text/plain; charset=us-ascii\r\n\r\nhi\r\n--XX\r\nContent-Type: text/html\r\n\r\n"
       "<b>hi</b>\r\n--XX--\r\nepilogue\r\n",
       R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 2 0)("text" "html" NIL NIL NIL "7bit" 9 0) "alternative"))",
       R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 2 0 NIL NIL NIL NIL)("text" "html" NIL NIL NIL "7bit" 9 0 NIL NIL NIL NIL) "alternative" ("boundary" "XX") NIL NIL NIL))"},
      {"message/rfc822 carries envelope, inner structure and lines",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n" + inner +
           "\r\n--b--\r\n",
       R"((("message" "rfc822" NIL NIL NIL "7bit" 70 (NIL "in" ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 14 2) 6) "mixed"))",
       R"((("message" "rfc822" NIL NIL NIL "7bit" 70 (NIL "in" ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 14 2 NIL NIL NIL NIL) 6 NIL NIL NIL NIL) "mixed" ("boundary" "b") NIL NIL NIL))"},
      {"message/rfc822 with a parameter, in any case and spacing, is encapsulated as well",
       "Content-Type: Message/RFC822 ;x=y\r\n\r\n" + inner,
       R"(("Message" "RFC822" ("x" "y") NIL NIL "7bit" 70 (NIL "in" ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 14 2) 6))",
       R"(("Message" "RFC822" ("x" "y") NIL NIL "7bit" 70 (NIL "in" ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 14 2 NIL NIL NIL NIL) 6 NIL NIL NIL NIL))"},
      {"truncated multipart keeps the parts read so far",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo",
       R"((("text" "plain" NIL NIL NIL "7bit" 3 0)("text" "plain" NIL NIL NIL "7bit" 3 0) "mixed"))",
       R"((("text" "plain" NIL NIL NIL "7bit" 3 0 NIL NIL NIL NIL)("text" "plain" NIL NIL NIL "7bit" 3 0 NIL NIL NIL NIL) "mixed" ("boundary" "b") NIL NIL NIL))"},
      {"multipart without boundary: one empty text part stands in for none",
       "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\nlost\r\n--x--\r\n",
       R"((("text" "plain" NIL NIL NIL "7bit" 0 0) "mixed"))",
       R"((("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL) "mixed" NIL NIL NIL NIL))"},
      {"multipart whose boundary never occurs", "Content-Type: multipart/mixed; boundary=zz\r\n\r\nno parts\r\n",
       R"((("text" "plain" NIL NIL NIL "7bit" 0 0) "mixed"))",
       R"((("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL) "mixed" ("boundary" "zz") NIL NIL NIL))"},
  };
  // Both texts come from one call, and the checks are not fatal, so one run shows each case that
  // differs.
  for (const auto& c : cases) {
    auto got = Bodystructure(orvo::testing::CtxWithValues(), c.msg);
    EXPECT_EQ(got.Body, c.body) << c.name;
    EXPECT_EQ(got.Bodystructure, c.full) << c.name;
  }
}

// Wraps a leaf in 300 levels, once as multiparts and once as encapsulated messages, the two ways
// in which a structure can contain another. The traversal has to stop descending and still return
// a bracketed text.
TEST(Bodystructure, DeepNestingStops) {
  std::string multipart, rfc822 = "Subject: leaf\r\n\r\nleaf\r\n";
  for (int i = 0; i < 300; ++i) {
    // Each level has a boundary of its own, since with a shared one the inner closing delimiter
    // would also end the outer part. The innermost part starts with an empty line, that is, it has
    // no header fields.
    multipart = fmt::format("Content-Type: multipart/mixed; boundary=b{0}\r\n\r\n--b{0}\r\n{1}\r\n--b{0}--\r\n",
                            i, multipart.empty() ? "\r\nleaf" : multipart);
    // The whole message built so far becomes the body of the new one, after a header of one field.
    rfc822 = "Content-Type: message/rfc822\r\n\r\n" + rfc822;
  }
  // One sink spans both messages, so the line looked for after the loop may come from either of
  // them.
  journal::CaptureSink sink;
  for (const std::string* m : {&multipart, &rfc822}) {
    auto bs = Bodystructure(orvo::testing::CtxWithValues(), *m);
    // Only the outer brackets are checked, which leaves the depth limit free to change as long as
    // it is below 300.
    EXPECT_TRUE(bs.Body.starts_with("(") && bs.Body.ends_with(")"));
    EXPECT_TRUE(bs.Bodystructure.starts_with("(") && bs.Bodystructure.ends_with(")"));
  }
  EXPECT_TRUE(sink.Contains("nesting too deep"));
}

// Reads a message from a file, then the same path after removal, to show that a missing file is an
// error with a kind of its own and not an empty message.
TEST(Bodystructure, FromFileAndGoneFile) {
  orvo::testing::TempDir dir;
  const std::string path = dir.path() + "/m";
  // The temporary stream is closed at the end of this statement, so the octets are in the file
  // before it is read. Binary mode keeps the line ends as given, on which the expected size
  // depends.
  std::ofstream(path, std::ios::binary) << "From: John Smith <john@example.com>\r\n\r\nbody\r\n";
  auto bs = BodystructureOfFile(orvo::testing::CtxWithValues(), path, dir.path());
  ASSERT_TRUE(bs) << bs.error().Text();
  // The body is "body" and CR LF: 6 octets, 1 line. The header does not count towards the size.
  EXPECT_EQ(bs->Body, R"(("text" "plain" NIL NIL NIL "7bit" 6 1))");
  EXPECT_EQ(bs->Bodystructure, R"(("text" "plain" NIL NIL NIL "7bit" 6 1 NIL NIL NIL NIL))");
  // Called without a root here and with one above; the default must work for a plain path too.
  auto env = EnvelopeOfFile(orvo::testing::CtxWithValues(), path);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "(NIL NIL " + kAddr + " " + kAddr + " " + kAddr + " NIL NIL NIL NIL NIL)");

  std::filesystem::remove(path);
  auto gone = BodystructureOfFile(orvo::testing::CtxWithValues(), path);
  // Fatal, because the next line asks for the error, which a successful result does not have.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(msg::IsGone(gone.error()));
  EXPECT_TRUE(msg::IsGone(EnvelopeOfFile(orvo::testing::CtxWithValues(), path).error()));
}

// The one-read texts equal the per-text readers' over the corpus forms, and
// a gone file is reported as gone.
TEST(Bodystructure, TextsOfFileAgreeWithSeparateReads) {
  orvo::testing::TempDir dir;
  auto ctx = orvo::testing::CtxWithValues();
  // Forms in which the readers could part ways: a plain message, an attached message, a header
  // without an empty line after it, a first line that starts like a continuation, a multipart
  // without parts, and multiparts nested both in a part and in an attached message.
  const std::vector<std::string> messages = {
      "From: John Smith <john@example.com>\r\nSubject: x\r\n\r\nbody\r\n",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\ntwo\r\n--b--\r\n",
      "Subject: no body",
      " bad first line\r\n\r\nx",
      // No parts; parts nested in a part and in an attached message.
      "Content-Type: multipart/mixed; boundary=b\r\n\r\nnothing\r\n",
      "Content-Type: multipart/mixed; boundary=o\r\nContent-Language: en\r\n\r\n--o\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\na\r\n"
      "--i\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>a</b>\r\n--i--\r\n--o\r\n"
      "Content-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n"
      "Subject: in\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\n"
      "x\r\n--m--\r\n--o--\r\n",
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = fmt::format("{}/m{}", dir.path(), i);
    std::ofstream(path, std::ios::binary) << messages[i];
    auto env = EnvelopeOfFile(ctx, path, dir.path());
    auto bs = BodystructureOfFile(ctx, path, dir.path());
    auto both = TextsOfFile(ctx, path, dir.path());
    // The combined reader has to succeed and fail on the same messages as the separate one. The
    // comparison is fatal because the lines below dereference both results.
    ASSERT_EQ(bool(both), bool(env));
    // When both fail there are no texts to compare, and agreement on the failure is all this
    // message can show.
    if (!env) continue;
    EXPECT_EQ(both->envelope, *env);
    // The two forms are compared one by one, so a difference names the text it is in.
    EXPECT_EQ(both->bodystructure.Body, bs->Body);
    EXPECT_EQ(both->bodystructure.Bodystructure, bs->Bodystructure);
  }
  // No file of this name was written, so the open itself fails. The error must still satisfy
  // IsGone after passing through the combined reader.
  auto gone = TextsOfFile(ctx, dir.path() + "/none", dir.path());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(msg::IsGone(gone.error()));
}

// Where the header reader stops.
TEST(HeaderBlock, EndsAfterTheFirstEmptyLine) {
  // Pairs of message and expected header block. In the first, the block is 6 + 6 + 2 = 14 octets,
  // and the second empty line, being in the body, has no effect. A CR inside a value is not a line
  // end, yet a last line of nothing but CR counts as the empty one. An empty line at the very
  // start gives a block of just that line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore", "A: 1\r\nB: 2\r\n\r\n"},
      {"A: 1\nB: 2\n\nbody", "A: 1\nB: 2\n\n"},
      {"A: 1\r\n folded\r\n\r\n", "A: 1\r\n folded\r\n\r\n"},
      {"A: 1\r\nB: 2", "A: 1\r\nB: 2"},        // no empty line: all header
      {"A: 1\r\n\r", "A: 1\r\n\r"},          // a last line of only CR ends it too
      {"\r\nbody", "\r\n"},                     // empty header
      {"A: x\rnot a break\r\n\r\nb", "A: x\rnot a break\r\n\r\n"},
      {"", ""},
  };
  // The message is printed on failure, as the cases have no names.
  for (const auto& [msg, want] : cases) EXPECT_EQ(HeaderBlock(msg), want) << msg;
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
