/*
 * Checks the message views with inline messages and corpus files: part numbering, one-pass
 * reading, writing back, header access, decoding, sources, lifetimes and agreement with an
 * independent parser. View parses bytes into a new view and Part descends from such a view, since
 * reading a body or a part uses up the stream and would change what a later check sees. Str and
 * MediaType turn an error into text, so a failed call shows up in an ordinary comparison.
 */
#include "plugins/modules/smtpqueue/view/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "qaxlibs/helpers/bytesrw.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::smtpqueue::view {
namespace {

using orvotypes::ImapMessage;
using MsgPtr = std::shared_ptr<ImapMessage>;

// Binary mode keeps line ends and 8-bit bytes as stored, which the exact comparisons need. A
// missing file marks the test as failed and yields an empty string; ASSERT cannot be used in a
// function that returns a value.
std::string Corpus(const std::string& name) {
  std::ifstream f(std::string(VIEW_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A parse failure marks the test as failed and gives null, which Part passes on.
MsgPtr View(std::string_view bytes) {
  auto v = GetAsImapMessage(Context::Background(), bytes);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
  return v ? *v : nullptr;
}

// A fresh view of the part at path; null when there is none.
MsgPtr Part(std::string_view bytes, const std::vector<int>& path) {
  MsgPtr v = View(bytes);
  return v ? v->GetPartBySectionNum(path) : nullptr;
}

std::string MediaType(const MsgPtr& m) {
  auto t = m->GetHeader()->ContentType();
  return t ? t->MediaType : "error: " + t.error().Text();
}

// The prefix keeps an error apart from the expected texts, so one EXPECT_EQ checks both success
// and content.
std::string Str(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

// Three text parts told apart by their bodies.
const std::string kThree =
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\n\r\none\r\n--b\r\nContent-Type: text/html\r\n\r\n<i>two</i>\r\n--b\r\n\r\nthree\r\n--b--\r\n";

TEST(View, PartNumbering) {
  const std::string nested = Corpus("nested.eml");
  const std::string plain = Corpus("plain.eml");
  const std::string noboundary = Corpus("noboundary.eml");
  struct Case {
    const std::string* msg;
    std::vector<int> path;
    const char* body;  // expected body; nullptr: no part
  } cases[] = {
      {&kThree, {1}, "one"},
      {&kThree, {3}, "three"},
      {&kThree, {4}, nullptr},
      {&kThree, {0}, "one"},
      {&kThree, {-7}, "one"},
      {&kThree, {2, 1}, nullptr},  // a leaf has no parts
      {&nested, {1, 1}, "Hello =E2=98=83 world"},
      {&nested, {0, 0}, "Hello =E2=98=83 world"},
      {&nested, {1, 3}, nullptr},
      {&nested, {2, 1}, nullptr},  // message/rfc822 is not descended into
      {&plain, {1}, nullptr},      // single part: no numbered parts
      {&noboundary, {1}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    // Each row descends from its own view, so no row depends on parts that an earlier one
    // consumed.
    MsgPtr p = Part(*c.msg, c.path);
    if (!c.body) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Str(p->GetBody()), c.body);
  }

  // An empty path is a new view of the same entity; [2] is the encapsulated message as a leaf.
  MsgPtr whole = Part(nested, {});
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(whole->IsMultipart());
  EXPECT_EQ(whole->GetHeader()->Get("Subject"), "nested");
  MsgPtr fwd = Part(nested, {2});
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ(MediaType(fwd), "message/rfc822");
  EXPECT_FALSE(fwd->IsMultipart());
  EXPECT_EQ(fwd->MultipartReader(), nullptr);
  // The forwarded message is a leaf, so its own header comes out as part of the body.
  EXPECT_TRUE(Str(fwd->GetBody()).starts_with("From: carol@example.com\r\n"));
}

TEST(View, BodyIsOnePass) {
  const std::string qp = Corpus("qp.eml");
  // The + 4 steps over the CRLF CRLF that ends the header.
  const std::string body = qp.substr(qp.find("\r\n\r\n") + 4);

  MsgPtr v = View(qp);
  EXPECT_EQ(Str(v->GetBody()), body);
  // The stream is at its end now, which reads as empty text without an error, both raw and
  // decoded.
  EXPECT_EQ(Str(v->GetBody()), "");
  EXPECT_EQ(Str(v->GetDecodedText()), "");
  // Header written back, body already gone.
  std::string bytes = v->GetAsBytes();
  EXPECT_TRUE(bytes.ends_with("Content-Transfer-Encoding: quoted-printable\r\n\r\n")) << bytes;

  v = View(qp);
  EXPECT_EQ(Str(v->GetDecodedText()), "Caf\xc3\xa9 au lait, a soft break and a literal = sign.\r\n");
  // Decoding consumed the body too, so the output stops at the blank line after the header.
  EXPECT_TRUE(v->GetAsBytes().ends_with("\r\n\r\n"));

  // Parts read through the reader are gone for section numbers of the same view.
  const std::string nested = Corpus("nested.eml");
  v = View(nested);
  auto mr = v->MultipartReader();
  ASSERT_NE(mr, nullptr);
  auto first = mr->NextPart();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(MediaType(*first), "multipart/alternative");
  // Numbers count from where the shared stream stands. The alternative part has been taken, so {1}
  // now means the message's second part.
  MsgPtr next = v->GetPartBySectionNum({1});
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(MediaType(next), "message/rfc822");
  // Section reads consume too: what is left is the third part and the epilogue.
  EXPECT_EQ(MediaType(v->GetPartBySectionNum({1})), "text/plain");
  EXPECT_EQ(v->GetPartBySectionNum({1}), nullptr);
}

TEST(View, GetAsBytesWritesEntityBack) {
  // The library writes the field it sets under its canonical name.
  const std::string plain = Corpus("plain.eml");
  // plain.eml has no MIME-Version field, so the result is the input with that line in front.
  EXPECT_EQ(View(plain)->GetAsBytes(), "Mime-Version: 1.0\r\n" + plain);

  // An existing MIME-Version moves to the top; a multipart loses its transfer encoding.
  const std::string nested = Corpus("nested.eml");
  std::string msg = nested;
  // find stops at the CRLF that ends the last field; + 2 puts the new line after it and before the
  // blank line.
  msg.insert(msg.find("\r\n\r\n") + 2, "Content-Transfer-Encoding: 7bit\r\n");
  std::string want = nested;
  // 19 is the length of the line: 17 characters and the CRLF. It is cut from its old place because
  // it is expected at the top, and the transfer encoding added to msg is left out of want.
  want.erase(want.find("MIME-Version: 1.0\r\n"), 19);
  EXPECT_EQ(View(msg)->GetAsBytes(), "Mime-Version: 1.0\r\n" + want);

  // A part: its own header and body, without the line break before the delimiter.
  MsgPtr p = Part(nested, {1, 2});
  ASSERT_NE(p, nullptr);
  // The body is expected in base64 as it was sent, since writing back decodes nothing.
  EXPECT_EQ(p->GetAsBytes(),
            "Mime-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nPHA+SGVsbG8gPGI+d29ybGQ8L2I+PC9wPg0K");
}

TEST(View, HeaderLookups) {
  MsgPtr v = View(Corpus("plain.eml"));
  auto h = v->GetHeader();
  // Names match in any case, and both spellings of Received find the same topmost field. A folded
  // value comes back on one line, with the CRLF and tab replaced by a space.
  struct {
    const char* key;
    const char* want;
  } gets[] = {
      {"Received", "from a.example (a.example [192.0.2.1]) by mx.example; Mon, 14 Dec 2026 10:00:00 +0000"},
      {"rECEIVED", "from a.example (a.example [192.0.2.1]) by mx.example; Mon, 14 Dec 2026 10:00:00 +0000"},
      {"subject", "A folded subject line"},
      {"message-id", "<plain-1@example.org>"},
      {"X-Note", "=?UTF-8?B?0J/RgNC40LLQtdGC?= world"},
      {"X-Missing", ""},
  };
  for (const auto& g : gets) {
    EXPECT_EQ(h->Get(g.key), g.want) << g.key;
    // Text of a header view does not decode, so X-Note keeps its encoded word here; only Text of a
    // field iterator decodes it.
    EXPECT_EQ(Str(h->Text(g.key)), g.want) << g.key;
  }

  // Both Received fields, top first, whatever the case they were written in.
  auto it = h->FieldsByKey("received");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "Received");
  EXPECT_EQ(Str(it->Raw()),
            "Received: from a.example (a.example [192.0.2.1])\r\n\tby mx.example; Mon, 14 Dec 2026 10:00:00 +0000\r\n");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "Received");
  EXPECT_EQ(it->Value(), "from b.example by a.example; Mon, 14 Dec 2026 09:59:00 +0000");
  // Key gives the canonical spelling, while Raw keeps the name as it was written and the line
  // folding.
  EXPECT_TRUE(Str(it->Raw()).starts_with("received: from b.example\r\n"));
  EXPECT_FALSE(it->Next());
  // A name that is not there gives an empty iterator, not null.
  EXPECT_FALSE(h->FieldsByKey("X-Missing")->Next());

  std::vector<std::string> keys;
  std::string note;
  // The iterator starts ahead of the first field, so Next must be called before Key or Text.
  for (auto all = h->GetFields(); all->Next();) {
    keys.push_back(all->Key());
    if (all->Key() == "X-Note") note = Str(all->Text());
  }
  // Fields keep their order and repeated ones are not merged.
  EXPECT_EQ(keys, (std::vector<std::string>{"Received", "Received", "From", "To", "Subject", "X-Note", "Message-Id"}));
  EXPECT_EQ(note, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 world");

  // A word in a charset the decoder does not know: the error, the value stays readable.
  MsgPtr odd = View("Subject: =?x-unknown?Q?abc?=\r\n\r\n");
  auto f = odd->GetHeader()->GetFields();
  ASSERT_TRUE(f->Next());
  auto t = f->Text();
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().Text().find("x-unknown"), std::string::npos) << t.error().Text();
  EXPECT_EQ(f->Value(), "=?x-unknown?Q?abc?=");
}

TEST(View, ContentTypeAndMultipart) {
  struct {
    std::string header;  // Content-Type line, or empty
    const char* type;    // expected media type; nullptr: parse error
    const char* boundary;
    bool multipart;
  } cases[] = {
      {"", "text/plain", nullptr, false},
      {"Content-Type: Multipart/Alternative; Boundary=\"x y\"\r\n", "multipart/alternative", "x y", true},
      {"Content-Type: TEXT/HTML; charset=utf-8\r\n", "text/html", nullptr, false},
      {"Content-Type: multipart/mixed\r\n", "multipart/mixed", nullptr, true},
      {"Content-Type: text/plain; =bad\r\n", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The added CRLF is the blank line that ends the header. With an empty c.header the message
    // starts with it and so has no fields at all.
    MsgPtr v = View(c.header + "\r\nbody");
    auto t = v->GetHeader()->ContentType();
    if (!c.type) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_TRUE(t.has_value()) << t.error().Text();
      EXPECT_EQ(t->MediaType, c.type);
      if (c.boundary) {
        // The row writes Boundary with a capital, so this lookup also shows that parameter names
        // are put in lower case, while the value keeps its space.
        EXPECT_EQ(t->Params["boundary"], c.boundary);
      }
      if (c.header.empty()) {
        EXPECT_TRUE(t->Params.empty());
      }
    }
    EXPECT_EQ(v->IsMultipart(), c.multipart);
    // A multipart without a boundary still gives a reader; the failure appears only when a part is
    // asked for, as the end of this test shows. The field that does not parse counts as not
    // multipart.
    EXPECT_EQ(v->MultipartReader() != nullptr, c.multipart);
  }

  // The parts in order, then the end of input; a missing boundary fails otherwise.
  MsgPtr v = View(kThree);
  auto mr = v->MultipartReader();
  std::vector<std::string> bodies;
  // Declared outside the loop because the error that ends the loop is checked after it.
  Result<MsgPtr> p;
  while ((p = mr->NextPart())) bodies.push_back(Str((*p)->GetBody()));
  // Is finds ErrEOF through the trace that NextPart adds.
  EXPECT_TRUE(commerr::Is(p.error(), orvotypes::ErrEOF())) << p.error().Text();
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "<i>two</i>", "three"}));

  auto bad = View(Corpus("noboundary.eml"))->MultipartReader()->NextPart();
  ASSERT_FALSE(bad.has_value());
  // A caller that stops at ErrEOF must be able to tell a broken multipart from one that has ended.
  EXPECT_FALSE(commerr::Is(bad.error(), orvotypes::ErrEOF()));
}

TEST(View, DecodedText) {
  // Encoding names match in any case. A charset that is present but empty is an error and does not
  // fall back to us-ascii, while an empty last transfer encoding does fall back to 7bit, so
  // "aGVsbG8=" comes back undecoded. In the first row each of the two bytes c3 a9 becomes a
  // replacement character of its own.
  struct {
    std::string header;
    std::string body;
    const char* want;  // decoded text, or the start of the error text after "!"
  } cases[] = {
      // No Content-Type: us-ascii (8-bit bytes are not text in it), 7bit.
      {"", "plain =41 caf\xc3\xa9\r\n", "plain =41 caf\xef\xbf\xbd\xef\xbf\xbd\r\n"},
      {"Content-Type: text/plain; charset=iso-8859-1\r\n", "caf\xe9", "caf\xc3\xa9"},
      {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: Quoted-Printable\r\n", "a=3Db=\r\nc",
       "a=bc"},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n", "aGVs\r\nbG8=\r\n", "hello"},
      // The last transfer encoding counts; Get answers the first.
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: "
       "quoted-printable\r\n",
       "x=3Dy", "x=y"},
      {"Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding:\r\n", "aGVsbG8=", "aGVsbG8="},
      {"Content-Type: text/plain; charset=\"\"\r\n", "x", "!charset \"\""},
      {"Content-Type: text/plain; charset=x-no-such\r\n", "x", "!charset \"x-no-such\""},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n", "x",
       "!unhandled encoding \"x-uuencode\""},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n", "a*b", "!illegal base64 data"},
      {"Content-Type: application/octet-stream\r\n", "x", "!not a text"},
      {"Content-Type: message/rfc822\r\n", "Subject: x\r\n\r\ny", "!not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    MsgPtr v = View(c.header + "\r\n" + c.body);
    auto t = v->GetDecodedText();
    std::string want = c.want;
    if (want.starts_with("!")) {
      ASSERT_FALSE(t.has_value()) << *t;
      // Only the start of the text is compared, so detail after it does not matter.
      EXPECT_TRUE(t.error().Text().starts_with(want.substr(1))) << t.error().Text();
    } else {
      ASSERT_TRUE(t.has_value()) << t.error().Text();
      EXPECT_EQ(*t, want);
    }
  }

  auto h = View("Content-Transfer-Encoding: base64\r\ncontent-transfer-encoding: quoted-printable\r\n\r\n")->GetHeader();
  EXPECT_EQ(h->Get("Content-Transfer-Encoding"), "base64");

  // "not a text" is the shared value, untraced.
  auto nt = View("Content-Type: image/png\r\n\r\nx")->GetDecodedText();
  ASSERT_FALSE(nt.has_value());
  EXPECT_TRUE(nt.error().Same(ErrNotAText()));
}

TEST(View, SourceSeekCloseInfo) {
  const std::string nested = Corpus("nested.eml");
  const auto size = static_cast<int64_t>(nested.size());
  auto info = std::make_shared<orvotypes::ImapMsgInfo>();
  info->Uid = 7;

  MsgPtr v = View(nested);
  // Whence 2 counts from the end and 0 from the start, so this answers the size of the whole
  // message, header included, and not that of the body.
  EXPECT_EQ(v->SeekBody(0, 2).value(), size);
  EXPECT_EQ(v->SeekBody(10, 0).value(), 10);
  auto neg = v->SeekBody(-1, 0);
  ASSERT_FALSE(neg.has_value());
  EXPECT_TRUE(neg.error().Text().starts_with("bytesReaderWriter.Seek: negative position")) << neg.error().Text();

  // Section views seek the whole message's reader; reader parts have none.
  MsgPtr sect = View(nested)->GetPartBySectionNum({1, 2});
  ASSERT_NE(sect, nullptr);
  // This is the size of the whole message, not of part {1, 2}, because ForSection hands on the
  // same source.
  EXPECT_EQ(sect->SeekBody(0, 2).value(), size);
  auto part = View(nested)->MultipartReader()->NextPart();
  ASSERT_TRUE(part.has_value());
  // ForPart gave this view a source without a reader, so even a seek to the start fails.
  auto none = (*part)->SeekBody(0, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(commerr::Is(none.error(), ErrInvalidArgument()));

  for (const MsgPtr& m : {v, sect, *part}) {
    EXPECT_TRUE(m->Close().has_value());
    m->SetInfo(info);
    // QueueSource ignores SetInfo, so the record set just before does not come back.
    EXPECT_EQ(m->GetInfo(), nullptr);
  }

  // The view reads from where the reader stands; it stays the caller's.
  std::shared_ptr<orvotypes::MessageReaderWriter> rw = helpers::NewBytesReaderWriter(Context::Background(), "junk\r\n" + nested);
  // 6 skips "junk" and its CRLF. Parsing from 0 would meet a header line without a colon and fail.
  ASSERT_TRUE(rw->Seek(6, 0).has_value());
  auto r = GetAsImapMessage(Context::Background(), rw);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->GetHeader()->Get("Subject"), "nested");
  EXPECT_TRUE((*r)->Close().has_value());
  // The reader still answers after the view's Close, and the size counts the 6 bytes of junk that
  // the view never saw.
  EXPECT_EQ(rw->Size().value(), size + 6);
}

TEST(View, MakingAView) {
  // Empty input is a message without fields or body, not an error, and its type falls back to the
  // default.
  MsgPtr empty = View("");
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->GetHeader()->GetFields()->Next());
  EXPECT_EQ(MediaType(empty), "text/plain");
  EXPECT_EQ(Str(empty->GetBody()), "");

  // A leading blank line ends the header at once, so the rest is body.
  MsgPtr bodyOnly = View("\r\njust a body");
  EXPECT_EQ(Str(bodyOnly->GetBody()), "just a body");

  auto bad = GetAsImapMessage(Context::Background(), std::string_view("Subject: x\r\nno colon\r\n\r\nbody"));
  ASSERT_FALSE(bad.has_value());
  // An error from the parser arrives traced, unlike the shared ErrNotAText.
  EXPECT_TRUE(commerr::IsTracedError(bad.error()));
  EXPECT_TRUE(bad.error().Text().starts_with("message: malformed MIME header line: no colon")) << bad.error().Text();
}

// Part bodies are read through the parents' part readers, which the part views
// must keep alive (the sanitizer build reports a use after free otherwise).
TEST(View, PartsOutliveTheirParents) {
  const std::string nested = Corpus("nested.eml");
  // Both are declared outside the block so that they outlive the views and readers made in it.
  MsgPtr viaReader;
  MsgPtr viaSection;
  {
    MsgPtr v = View(nested);
    auto outer = v->MultipartReader();
    auto alt = outer->NextPart();
    ASSERT_TRUE(alt.has_value());
    auto inner = (*alt)->MultipartReader();
    ASSERT_NE(inner, nullptr);
    // This part lies two multiparts deep: its list holds the readers behind both outer and inner,
    // as its body is read through the two of them.
    auto plain = inner->NextPart();
    ASSERT_TRUE(plain.has_value());
    viaReader = *plain;
    // The whole-message view is a temporary that dies with this statement, so only the list inside
    // the section view keeps the readers.
    viaSection = View(nested)->GetPartBySectionNum({1, 2});
  }
  ASSERT_NE(viaSection, nullptr);
  // These are the first reads of either body, made when the parents are already gone.
  EXPECT_EQ(Str(viaReader->GetDecodedText()), "Hello \xe2\x98\x83 world");
  EXPECT_EQ(Str(viaSection->GetDecodedText()), "<p>Hello <b>world</b></p>\r\n");
}

// Python's email package walks the corpus; every view must agree with it.
TEST(View, AgreesWithPythonEmailOverCorpus) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) {
    ORVO_SKIP_OR_FAIL(python << " missing");
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(VIEW_TESTDATA))
    if (e.path().extension() == ".eml") files.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  // Without a lower bound, an empty data directory would let the test pass with nothing compared.
  ASSERT_GE(files.size(), 7u);
  std::string cmd = fmt::format("{} {}", python, VIEW_ORACLE);
  // The command goes through a shell, so the quotes keep a path with spaces in one piece.
  for (const auto& f : files) cmd += fmt::format(" '{}/{}'", VIEW_TESTDATA, f);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // fread may return short blocks, so only the n bytes read are appended; whether the run
  // succeeded is judged by the exit status below.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  auto oracle = nlohmann::json::parse(out);

  // Two hex digits make one byte, so "0d0a" becomes CR LF. This carries bodies whose bytes are not
  // valid JSON text.
  auto unhex = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
  };

  size_t nodes = 0;
  for (const auto& f : files) {
    const std::string msg = Corpus(f);
    const auto& want = oracle.at(f);
    for (const auto& node : want) {
      std::vector<int> path = node.at("path").get<std::vector<int>>();
      SCOPED_TRACE(f + " " + node.at("path").dump());
      ++nodes;
      MsgPtr m = Part(msg, path);
      ASSERT_NE(m, nullptr);
      auto h = m->GetHeader();
      auto ct = h->ContentType();
      ASSERT_TRUE(ct.has_value()) << ct.error().Text();
      EXPECT_EQ(ct->MediaType, node.at("type").get<std::string>());
      EXPECT_EQ(nlohmann::json(ct->Params), node.at("params"));
      nlohmann::json fields = nlohmann::json::array();
      for (auto it = h->GetFields(); it->Next();) fields.push_back({it->Key(), it->Value()});
      EXPECT_EQ(fields, node.at("fields"));

      // The children the oracle found, and no more.
      size_t children = 0;
      for (const auto& other : want) {
        auto op = other.at("path").get<std::vector<int>>();
        // A direct child's path is one number longer and starts with this one: for [1], [1,2]
        // counts but [2,1] and [1,2,1] do not. Checking the length first also keeps std::equal
        // inside op.
        if (op.size() == path.size() + 1 && std::equal(path.begin(), path.end(), op.begin())) ++children;
      }
      std::vector<int> past = path;
      // Numbering starts at 1, so with two children this asks for part 3, and for a leaf it asks
      // for part 1.
      past.push_back(static_cast<int>(children) + 1);
      EXPECT_EQ(Part(msg, past), nullptr);

      if (!node.at("body").is_null()) {
        EXPECT_EQ(Str(m->GetBody()), unhex(node.at("body").get<std::string>()));
      }
      if (!node.at("text").is_null()) {
        // GetBody may have used up m, so decoding starts from a new view.
        EXPECT_EQ(Str(Part(msg, path)->GetDecodedText()), node.at("text").get<std::string>());
      }
    }
  }
  // Guards against an oracle that reports too few entities, which would leave most checks unrun.
  EXPECT_GE(nodes, 14u);
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::view
