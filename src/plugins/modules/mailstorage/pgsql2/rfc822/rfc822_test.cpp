/*
 * Checks message parsing, header extraction and store preparation against literal messages, a
 * directory of .eml files and a Python oracle. Raw parses a string into a fresh message, and since
 * a body can be read only once, tests parse again where they need another walk. Str turns a failed
 * result into an "error: ..." string, so one table column can hold texts and failures alike. The
 * last two tests feed deep, wide and odd inputs and look at bounds and a return value instead of
 * exact output. PGSQL2_MSG_TESTDATA and RAWMESSAGE_FUZZ_CORPUS must be defined for the build, as
 * they name the directories read.
 */
#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvotypes/security.h"
#include "qaxlibs/rawmessage/io.h"
#include "testing/testctx.h"

// Declared by hand at global scope, outside the namespaces below, to match its definition. A
// change to its parameters has to be repeated here, or the link fails.
int orvo_fuzz_pgsql2_msg(const uint8_t* data, size_t size);

namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822 {
namespace {

using MsgPtr = std::shared_ptr<orvotypes::ImapMessage>;
using namespace std::string_literals;

// Debug lines on, so that every journal text is formatted too.
Context Ctx() { return orvo::testing::CtxWithValues(); }

// A failed parse is recorded and gives null, but the test runs on. Many callers dereference the
// result at once, so pass only messages whose header parses.
MsgPtr Raw(std::string bytes) {
  auto m = GetRawImapMessage(Ctx(), std::move(bytes));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? *m : nullptr;
}

std::string Str(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

// A mixed message whose second part is an alternative: its parts and the
// alternative's own boundary lines are what BODY[2] must hand out unchanged.
const std::string kNested =
    "Subject: nested\r\n"
    "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
    "preamble\r\n"
    "--outer\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
    "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
    "--inner\r\nContent-Type: text/plain\r\n\r\nplain  \n text\r\n"
    "--inner\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n"
    "--inner--\r\n"
    "--outer\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nbody\r\n"
    "--outer--\r\nepilogue\r\n";

TEST(GetRawImapMessage, SectionsAndRawBodies) {
  // Paths 0 and -3 find the first part because numbers below 1 count as 1. The expected body of
  // {2} ends at --inner-- without a line end, since the CR LF before the next --outer line belongs
  // to that boundary.
  struct Case {
    std::vector<int> path;
    const char* body;  // nullptr: no such part
  } cases[] = {
      {{}, nullptr},  // checked below: the whole body
      {{1}, "first"},
      {{0}, "first"},
      {{-3}, "first"},
      // A multipart part's body is handed out as stored, boundaries and all.
      {{2},
       "--inner\r\nContent-Type: text/plain\r\n\r\nplain  \n text\r\n"
       "--inner\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n--inner--"},
      {{2, 1}, "plain  \n text"},
      {{2, 2}, "<b>html</b>"},
      {{2, 3}, nullptr},
      {{1, 1}, nullptr},  // a leaf has no parts
      {{3}, "Subject: inner\r\n\r\nbody"},
      {{3, 1}, nullptr},  // an encapsulated message is not entered
      {{4}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    // Parsed anew for each path, because stepping to a part consumes the message's stream.
    MsgPtr p = Raw(kNested)->GetPartBySectionNum(c.path);
    if (c.path.empty()) {
      ASSERT_NE(p, nullptr);
      // The first CR LF CR LF ends the header, and 4 skips those bytes. Preamble, boundary lines
      // and epilogue are all part of the expected body.
      EXPECT_EQ(Str(p->GetBody()), kNested.substr(kNested.find("\r\n\r\n") + 4));
      continue;
    }
    if (!c.body) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Str(p->GetBody()), c.body);
  }
  // A message that is not multipart has no part 1.
  EXPECT_EQ(Raw("Subject: x\r\n\r\nbody\r\n")->GetPartBySectionNum({1}), nullptr);
}

TEST(GetRawImapMessage, ManyPartsNumberOn) {
  // More parts than a signed byte counts: numbers go on, they do not wrap.
  std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // The blank line right after the boundary line gives each part an empty header, so the text that
  // follows is its body.
  for (int i = 1; i <= 300; ++i) m += fmt::format("--b\r\n\r\npart {}\r\n", i);
  m += "--b--\r\n";
  // 127 and 128 stand on either side of a signed byte's limit, 256 is where eight bits would start
  // over at 0, and 300 is the last part.
  for (int n : {127, 128, 256, 300}) {
    MsgPtr p = Raw(m)->GetPartBySectionNum({n});
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(Str(p->GetBody()), fmt::format("part {}", n));
  }
  EXPECT_EQ(Raw(m)->GetPartBySectionNum({301}), nullptr);
  // The multipart reader hands out all of them in order.
  auto r = Raw(m)->MultipartReader();
  ASSERT_NE(r, nullptr);
  int n = 0;
  for (;;) {
    auto p = r->NextPart();
    if (!p) {
      // The loop may end only by the end of the parts; another error would mean that the list was
      // cut short.
      EXPECT_TRUE(rawmessage::IsEOF(p.error())) << p.error().Text();
      break;
    }
    ++n;
    // Comparing with the running number makes a lost, doubled or swapped part show up at its
    // place, not just in the final count.
    EXPECT_EQ(Str((*p)->GetBody()), fmt::format("part {}", n));
  }
  EXPECT_EQ(n, 300);
}

TEST(GetRawImapMessage, DecodedText) {
  // The koi8-r case needs both steps in order: base64 is undone first, then the bytes are
  // converted to UTF-8. In the two cases with repeated encoding fields the expected "hi" comes out
  // only if base64 is the one chosen.
  struct Case {
    const char* name;
    std::string msg;
    std::string want;  // "error: ..." for a failure
  } cases[] = {
      {"no content type: 7bit us-ascii", "Subject: x\r\n\r\nplain words\r\n", "plain words\r\n"},
      {"koi8-r base64",
       "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n\r\n8NLJ18XU\r\n",
       "Привет"},
      {"lower transfer encoding wins", "Content-Transfer-Encoding: quoted-printable\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n", "hi"},
      {"an empty encoding field below does not undo base64",
       "Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding:\r\n\r\naGk=\r\n", "hi"},
      {"image", "Content-Type: image/png\r\n\r\n\x89PNG", "error: not a text"},
      {"a type that does not parse serves as it stands", "Content-Type: text/plain; =bad\r\n\r\nx", "x"},
      {"unparsable non-text", "Content-Type: image/png; =bad\r\n\r\nx", "error: not a text"},
      {"unknown transfer encoding",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: x-unknown\r\n\r\nx", "error: read body text failed: "},
      {"unknown charset", "Content-Type: text/plain; charset=x-no-such\r\n\r\nx",
       "error: read body text failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Str(Raw(c.msg)->GetDecodedText());
    // Only the prefix is compared for these failures, as the rest is the reader's own wording. The
    // size check then makes sure that some wording follows.
    if (c.want.starts_with("error: read body text failed: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_GT(got.size(), c.want.size()) << "the reader's error follows";
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Parts decode too.
  MsgPtr p = Raw(kNested)->GetPartBySectionNum({2, 2});
  ASSERT_NE(p, nullptr);
  // The part's own text/html header decides here; the message's multipart type would have given
  // "not a text".
  EXPECT_EQ(Str(p->GetDecodedText()), "<b>html</b>");
}

TEST(GetRawImapMessage, HeaderViewAndStream) {
  MsgPtr m = Raw("Subject: =?utf-8?q?caf=C3=A9?=\r\n two\r\nX-A: 1\r\nx-a: 2\r\n\r\nbody\r\n");
  auto h = m->GetHeader();
  // Unfolding drops the CR LF and keeps the blank of the fold. The header's Get and Text leave
  // encoded words as they are, while the field's Text below decodes them and Raw keeps the fold
  // and the line end.
  EXPECT_EQ(h->Get("subject"), "=?utf-8?q?caf=C3=A9?= two");
  EXPECT_EQ(Str(h->Text("SUBJECT")), "=?utf-8?q?caf=C3=A9?= two");
  auto f = h->FieldsByKey("subject");
  ASSERT_TRUE(f->Next());
  EXPECT_EQ(Str(f->Text()), "café two");
  EXPECT_EQ(Str(f->Raw()), "Subject: =?utf-8?q?caf=C3=A9?=\r\n two\r\n");
  // A word in another charset: the field's Text fails, its Value stays undecoded.
  auto cyr = Raw("Subject: =?windows-1251?b?7/Do4uXy?=\r\n\r\n")->GetHeader()->GetFields();
  // The message and header behind cyr were temporaries of the statement above, so the iterator has
  // to work without them.
  ASSERT_TRUE(cyr->Next());
  EXPECT_FALSE(cyr->Text().has_value());
  EXPECT_EQ(cyr->Value(), "=?windows-1251?b?7/Do4uXy?=");
  std::vector<std::string> xa;
  // X-A and x-a are the same field to FieldsByKey, and their values come in header order.
  for (auto it = h->FieldsByKey("X-A"); it->Next();) xa.push_back(it->Value());
  EXPECT_EQ(xa, (std::vector<std::string>{"1", "2"}));
  auto ct = h->ContentType();
  ASSERT_TRUE(ct.has_value());
  // This message has no Content-Type field; the header supplies text/plain as the default.
  EXPECT_EQ(ct->MediaType, "text/plain");
  EXPECT_FALSE(m->IsMultipart());
  EXPECT_EQ(m->MultipartReader(), nullptr);
  // The body is read once.
  EXPECT_EQ(Str(m->GetBody()), "body\r\n");
  // A used-up body reads as empty text, not as an error.
  EXPECT_EQ(Str(m->GetBody()), "");

  // Mime-Version goes first, whatever stood in the header.
  EXPECT_EQ(Raw("From: a@b\r\nMIME-Version: 1.0\r\nTo: c@d\r\n\r\nx")->GetAsBytes(),
            "Mime-Version: 1.0\r\nFrom: a@b\r\nTo: c@d\r\n\r\nx");
  EXPECT_EQ(Raw("From: a@b\r\n\r\nx")->GetAsBytes(), "Mime-Version: 1.0\r\nFrom: a@b\r\n\r\nx");
}

TEST(GetRawImapMessage, InfoSeekAndClose) {
  MsgPtr m = Raw(kNested);
  EXPECT_EQ(m->GetInfo(), nullptr);
  auto info = std::make_shared<orvotypes::ImapMsgInfo>();
  info->Uid = 7;
  m->SetInfo(info);
  EXPECT_EQ(m->GetInfo(), info);
  // SeekBody moves the bytes' reader-writer: the end is the message's size.
  auto end = m->SeekBody(0, 2);
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  EXPECT_EQ(*end, static_cast<int64_t>(kNested.size()));
  // Parts share the info pointer the message held when they were made and
  // have nothing to seek or close.
  MsgPtr p = m->GetPartBySectionNum({2});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetInfo(), info);
  // Seek and close fail on a part because its source has no reader-writer; Close on the message
  // itself succeeds at the end of this test.
  EXPECT_FALSE(p->SeekBody(0, 0).has_value());
  EXPECT_FALSE(p->Close().has_value());
  auto mr = p->MultipartReader();
  ASSERT_NE(mr, nullptr);
  auto inner = mr->NextPart();
  ASSERT_TRUE(inner.has_value()) << inner.error().Text();
  // The pointer is handed down a second level too: this is a part of part 2.
  EXPECT_EQ((*inner)->GetInfo(), info);
  EXPECT_TRUE(m->Close().has_value());
}

TEST(GetRawImapMessage, UnreadableHeaderFails) {
  auto m = GetRawImapMessage(Ctx(), "Subject: x\r\nno colon here\r\n\r\nbody");
  ASSERT_FALSE(m.has_value());
  // Looks for a fragment only, so text added around the parser's message on its way up does not
  // matter.
  EXPECT_NE(commerr::UnTrace(m.error()).Text().find("malformed MIME header line"), std::string::npos)
      << m.error().Text();
}

using Items = std::vector<std::vector<std::string>>;

// A failure gives empty lists instead of reading a missing value, so the callers' size checks
// report it.
PartsHeaders Headers(std::string bytes) {
  auto h = GetPartsHeaders(Ctx(), Raw(std::move(bytes)));
  EXPECT_TRUE(h.has_value());
  return h ? *h : PartsHeaders{};
}

std::string Corpus(const std::string& name) {
  // Binary mode keeps CR LF and bare LF as they are in the file; the walk's results depend on
  // them.
  std::ifstream f(std::string(PGSQL2_MSG_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(PGSQL2_MSG_TESTDATA))
    if (e.path().extension() == ".eml") files.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so sorting gives the same sequence on each run.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(GetPartsHeaders, WalkAndItems) {
  // Roots of {{}} mean one section with the empty path, the message itself, not an empty list.
  // Blanks between two adjacent encoded words vanish on decoding, hence "cafécrème x", whose last
  // space stays because x is plain text. In the damaged case part 2 has a header line without a
  // colon, so parts 2 and 3 are both missing.
  struct Case {
    const char* name;
    std::string msg;
    std::vector<std::vector<int>> roots;
    std::vector<Items> items;  // empty: not checked
  } cases[] = {
      {"single part: one section with every field in header order",
       "Received: r1\r\nX-B: b\r\nReceived: r2\r\nsubject: s\r\n\r\nbody\r\n",
       {{}},
       {{{"Received", "r1", "r1"}, {"X-B", "b", "b"}, {"Received", "r2", "r2"}, {"subject", "s", "s"}}}},
      {"preorder over nested parts", kNested, {{}, {1}, {2}, {2, 1}, {2, 2}, {3}}, {}},
      {"folded encoded words: raw keeps the fold, decoded has the words",
       "Subject: =?utf-8?q?caf=C3=A9?=\r\n =?iso-8859-1?q?cr=E8me?= x\r\n\r\n",
       {{}},
       {{{"Subject", "=?utf-8?q?caf=C3=A9?=\r\n =?iso-8859-1?q?cr=E8me?= x", "cafécrème x"}}}},
      {"a word in another charset keeps the whole value undecoded",
       "Subject: =?windows-1251?b?7/Do4uXy?= =?utf-8?q?ok?=\r\n\r\n",
       {{}},
       {{{"Subject", "=?windows-1251?b?7/Do4uXy?= =?utf-8?q?ok?=", "=?windows-1251?b?7/Do4uXy?= =?utf-8?q?ok?="}}}},
      {"decoded UTF-8 is kept, not taken for another charset", "Subject: =?utf-8?q?S=C3=A3o_Paulo?=\r\n\r\n",
       {{}},
       {{{"Subject", "=?utf-8?q?S=C3=A3o_Paulo?=", "São Paulo"}}}},
      {"empty value, name spelled as written and trimmed", "X-Empty:\r\nX-Pad :   v  \r\n\r\n",
       {{}},
       {{{"X-Empty", "", ""}, {"X-Pad", "v", "v"}}}},
      {"bare LF fold becomes CR LF", "Subject: a\n b\n\n", {{}}, {{{"Subject", "a\r\n b", "a\r\n b"}}}},
      {"invalid UTF-8 becomes U+FFFD, NUL is dropped", "X-Bin: caf\xe9 \0x\r\n\r\n"s,
       {{}},
       {{{"X-Bin", "caf\xEF\xBF\xBD x", "caf\xEF\xBF\xBD x"}}}},
      {"an encapsulated message gives only its part's own header",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nt\r\n"
       "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx\r\n--b--\r\n",
       {{}, {1}, {2}},
       {{{"Content-Type", "multipart/mixed; boundary=b", "multipart/mixed; boundary=b"}},
        {},
        {{"Content-Type", "message/rfc822", "message/rfc822"}}}},
      {"a damaged part ends its multipart's list",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX: 1\r\n\r\none\r\n"
       "--b\r\nbroken header\r\n\r\ntwo\r\n--b\r\nX: 3\r\n\r\nthree\r\n--b--\r\n",
       {{}, {1}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartsHeaders h = Headers(c.msg);
    EXPECT_EQ(h.roots, c.roots);
    // The two lists run in parallel: items[i] belongs to the section at roots[i].
    ASSERT_EQ(h.items.size(), h.roots.size());
    if (!c.items.empty()) {
      EXPECT_EQ(h.items, c.items);
    }
  }
}

TEST(GetPartsHeaders, PartNumbersDoNotWrap) {
  // 300 parts number on past what a byte holds; parts above the stored
  // smallint's range are left out rather than wrapped.
  for (int count : {300, 32770}) {
    SCOPED_TRACE(count);
    std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 1; i <= count; ++i) m += fmt::format("--b\r\nX-N: {}\r\n\r\n\r\n", i);
    m += "--b--\r\n";
    PartsHeaders h = Headers(m);
    // For 32770 parts the numbers 32768 to 32770 lie above the limit, which leaves 32767.
    int stored = std::min(count, 32767);
    // One more than the parts, because the message itself stands at index 0. That is also why part
    // i is found at index i.
    ASSERT_EQ(h.roots.size(), size_t(stored) + 1);
    // Checks parts 1 to 260 one by one, past the 255 a byte can hold, then goes on in strides of
    // 997.
    for (int i = 1; i <= stored; i += (i < 260 ? 1 : 997)) {
      ASSERT_EQ(h.roots[i], std::vector<int>{i});
      EXPECT_EQ(h.items[i], (Items{{"X-N", std::to_string(i), std::to_string(i)}}));
    }
    // The strides miss the last part for both counts, so it is checked by itself.
    EXPECT_EQ(h.roots.back(), std::vector<int>{stored});
  }
}

// Python's email package walks the corpus: the same sections in the same
// order, the same fields as written, raw and decoded.
TEST(GetPartsHeaders, AgreesWithPythonEmailOverCorpus) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) {
    ORVO_SKIP_OR_FAIL(python << " missing");
  }
  std::vector<std::string> files = CorpusFiles();
  // Without a lower bound an empty directory would let the loop below pass with nothing compared.
  ASSERT_GE(files.size(), 7u);
  // The paths reach the shell in single quotes, so neither the directory nor a file name may
  // contain one.
  std::string cmd = fmt::format("{} '{}/oracle.py'", python, PGSQL2_MSG_TESTDATA);
  for (const auto& f : files) cmd += fmt::format(" '{}/{}'", PGSQL2_MSG_TESTDATA, f);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // A read may return less than the buffer holds, so only the n bytes received are appended; 0
  // ends the loop.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the script to exit, so its output is read to the end first. If the script
  // fails, what it printed becomes part of the failure message.
  ASSERT_EQ(pclose(p), 0) << out;
  auto oracle = nlohmann::json::parse(out);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    PartsHeaders h = Headers(Corpus(f));
    // The oracle's answers are keyed by bare file name without the directory, and at() throws when
    // one is missing.
    const auto& want = oracle.at(f);
    // Must stop the test on a mismatch, since the loop indexes both lists by the oracle's size.
    ASSERT_EQ(h.roots.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(h.roots[i], want[i].at("path").get<std::vector<int>>());
      EXPECT_EQ(h.items[i], want[i].at("items").get<Items>()) << "section " << i;
    }
  }
}

// One parse gives what five separate walks give.
TEST(PrepareForStore, SameAsSeparateWalks) {
  const Context ctx = Ctx();
  std::vector<std::string> msgs{kNested};
  for (const auto& f : CorpusFiles()) msgs.push_back(Corpus(f));
  for (const auto& m : msgs) {
    SCOPED_TRACE(m.substr(0, 60));
    auto p = PrepareForStore(ctx, m);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    auto headers = GetPartsHeaders(ctx, Raw(m));
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(p->headers.roots, headers->roots);
    EXPECT_EQ(p->headers.items, headers->items);
    // The top-level texts of the rules' walk are all there, in order (the
    // store also keeps the texts of nested parts).
    auto top = orvofuncs::MsgDecodedTextParts(ctx, Raw(m));
    size_t at = 0;
    // Moves at only when the next expected text turns up, which tests for an ordered subsequence:
    // with top {A, C} and texts {A, B, C}, at ends at 2, the size of top.
    for (const auto& t : p->texts)
      if (at < top.size() && t == top[at]) ++at;
    EXPECT_EQ(at, top.size());
    EXPECT_EQ(p->envelope, *imap_tools::EnvelopeFields(ctx, Raw(m)->GetHeader()));
    // The flag selects the form compared: false the one stored as body, true the one stored as
    // bodystructure. Both need a message of their own here, while PrepareForStore got them from
    // one parse.
    EXPECT_EQ(p->body, *imap_tools::ToolBodyStruct(ctx, Raw(m), false));
    EXPECT_EQ(p->bodystructure, *imap_tools::ToolBodyStruct(ctx, Raw(m), true));
  }
}

TEST(PrepareForStore, TextsAndFailures) {
  const Context ctx = Ctx();
  // A text part marked as attachment is left out, as is the image. Encapsulated messages are
  // entered for their texts although they add no header sections. "one" has no line end because it
  // belongs to the next boundary, while the single-part "hello\r\n" keeps its own.
  struct Case {
    const char* name;
    std::string msg;
    std::vector<std::string> texts;
  } cases[] = {
      {"single text part", "Subject: x\r\n\r\nhello\r\n", {"hello\r\n"}},
      {"inline text parts at any depth, in order",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\none\r\n"
       "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nfile\r\n"
       "--b\r\nContent-Type: image/png\r\n\r\npng\r\n"
       "--b\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n--c\r\n\r\nnested\r\n--c--\r\n"
       "--b\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nPGI+dHdvPC9iPg==\r\n"
       "--b--\r\n",
       {"one", "nested", "<b>two</b>"}},
      {"the texts of an encapsulated message",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nouter\r\n"
       "--b\r\nContent-Type: message/rfc822\r\n\r\n"
       "Subject: fwd\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
       "--i\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--i--\r\n"
       "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: plain\r\n\r\nsingle inner\r\n"
       "--b--\r\n",
       {"outer", "inner text", "single inner"}},
      {"a text that cannot be decoded is left out, not an error",
       "Content-Type: text/plain; charset=x-no-such\r\n\r\nhello\r\n", {}},
      {"a message that is not text has no text", "Content-Type: image/png\r\n\r\npng\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PrepareForStore(ctx, c.msg);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->texts, c.texts);
  }
  auto bad = PrepareForStore(ctx, "Subject: x\r\nno colon\r\n\r\n");
  // Unlike a text that cannot be decoded, a header line without a colon fails the whole call.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("malformed MIME header line"), std::string::npos) << bad.error().Text();
}

// Deep and wide trees end within the nesting bound and in one pass.
TEST(PrepareForStore, HostileTrees) {
  const Context ctx = Ctx();
  struct Case {
    const char* name;
    std::string msg;
  } cases[] = {
      {"multiparts nested 2000 deep", [] {
         std::string m;
         // Each boundary line is followed at once by the next level's header. No closing boundary
         // is written, so the nested levels end only with the input.
         for (int i = 0; i < 2000; ++i) m += fmt::format("Content-Type: multipart/mixed; boundary=b{}\r\n\r\n--b{}\r\n", i, i);
         return m + "\r\nleaf\r\n";
       }()},
      {"messages encapsulated 2000 deep", [] {
         std::string m;
         // Each header block is the whole body of the one before it.
         for (int i = 0; i < 2000; ++i) m += "Content-Type: message/rfc822\r\n\r\n";
         return m + "Subject: leaf\r\n\r\nleaf\r\n";
       }()},
      {"multipart and encapsulated message alternating 1000 deep", [] {
         std::string m = "Subject: leaf\r\n\r\nleaf\r\n";
         // Built from the inside out: each round wraps the finished m in one encapsulated message
         // and one closed multipart, so 1000 rounds give 2000 levels.
         for (int i = 0; i < 1000; ++i)
           m = fmt::format("Content-Type: multipart/mixed; boundary=b{}\r\n\r\n--b{}\r\n"
                           "Content-Type: message/rfc822\r\n\r\n{}\r\n--b{}--\r\n", i, i, m, i);
         return m;
       }()},
      {"20000 empty parts", [] {
         std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
         // The blank line ends an empty header, and the CR LF after it belongs to the next
         // boundary, which leaves an empty body.
         for (int i = 0; i < 20000; ++i) m += "--b\r\n\r\n\r\n";
         return m + "--b--\r\n";
       }()},
      {"a header of 9000 fields", [] {
         std::string m;
         for (int i = 0; i < 9000; ++i) m += fmt::format("Content-Language: l{}\r\n", i);
         return m + "\r\nx";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PrepareForStore(ctx, c.msg);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_FALSE(p->bodystructure.empty());
    // Brackets balance, and the structure goes no deeper than the bound.
    for (const std::string* t : {&p->body, &p->bodystructure}) {
      // Counts brackets by character: "((a)(b))" reaches 2 and returns to 0. This works because
      // the messages above put no brackets into their own values, where they would be counted as
      // structure.
      long depth = 0, deepest = 0;
      for (char ch : *t) {
        depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
        deepest = std::max(deepest, depth);
      }
      EXPECT_EQ(depth, 0);
      EXPECT_LE(deepest, imap_tools::kMaxDepth + 3);
    }
    // 20000 parts and the message itself; the widest case sets this limit for the whole table.
    EXPECT_LE(p->headers.roots.size(), 20001u);
    // A path has one number for each level below the message, so its length is the section's
    // depth.
    for (const auto& r : p->headers.roots) EXPECT_LE(r.size(), size_t(imap_tools::kMaxDepth));
  }
}

// The fuzz entry's checks hold over this corpus, the entity reader's fuzz
// corpus and odd inputs.
TEST(FuzzEntry, CorporaAndOddInputs) {
  // Among these are an empty input, a header with no fields, a doubled CR, a multipart without a
  // boundary parameter and a part cut off inside its header. Whether they parse is not asserted,
  // only that the entry returns 0.
  std::vector<std::string> inputs{"", "\r\n", "A: b\r\r\n\r\n", "Content-Type: multipart/x\r\n\r\n--\r\n",
                                  "Content-Type: message/rfc822\r\n\r\n", "Subject: {5}\r\n\r\n",
                                  "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n",
                                  kNested};
  for (const auto& f : CorpusFiles()) inputs.push_back(Corpus(f));
  const std::filesystem::path fuzzCorpus = RAWMESSAGE_FUZZ_CORPUS;
  // Iterating over a missing directory throws, so this check comes first and names the path.
  ASSERT_TRUE(std::filesystem::is_directory(fuzzCorpus)) << fuzzCorpus;
  for (const auto& e : std::filesystem::directory_iterator(fuzzCorpus)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    inputs.push_back(ss.str());
  }
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.substr(0, 80));
    // The length goes along with the pointer, so inputs with NUL bytes are passed whole.
    EXPECT_EQ(orvo_fuzz_pgsql2_msg(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822
