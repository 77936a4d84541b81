#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qaxlibs/orvotypes/security.h"
#include "qaxlibs/rawmessage/io.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822 {
namespace {

using MsgPtr = std::shared_ptr<orvotypes::ImapMessage>;

MsgPtr Raw(std::string bytes) {
  auto m = GetRawImapMessage(Context::Background(), std::move(bytes));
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
    MsgPtr p = Raw(kNested)->GetPartBySectionNum(c.path);
    if (c.path.empty()) {
      ASSERT_NE(p, nullptr);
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
  for (int i = 1; i <= 300; ++i) m += fmt::format("--b\r\n\r\npart {}\r\n", i);
  m += "--b--\r\n";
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
      EXPECT_TRUE(rawmessage::IsEOF(p.error())) << p.error().Text();
      break;
    }
    ++n;
    EXPECT_EQ(Str((*p)->GetBody()), fmt::format("part {}", n));
  }
  EXPECT_EQ(n, 300);
}

TEST(GetRawImapMessage, DecodedText) {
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
  EXPECT_EQ(Str(p->GetDecodedText()), "<b>html</b>");
}

TEST(GetRawImapMessage, HeaderViewAndStream) {
  MsgPtr m = Raw("Subject: =?utf-8?q?caf=C3=A9?=\r\n two\r\nX-A: 1\r\nx-a: 2\r\n\r\nbody\r\n");
  auto h = m->GetHeader();
  EXPECT_EQ(h->Get("subject"), "=?utf-8?q?caf=C3=A9?= two");
  EXPECT_EQ(Str(h->Text("SUBJECT")), "=?utf-8?q?caf=C3=A9?= two");
  auto f = h->FieldsByKey("subject");
  ASSERT_TRUE(f->Next());
  EXPECT_EQ(Str(f->Text()), "café two");
  EXPECT_EQ(Str(f->Raw()), "Subject: =?utf-8?q?caf=C3=A9?=\r\n two\r\n");
  std::vector<std::string> xa;
  for (auto it = h->FieldsByKey("X-A"); it->Next();) xa.push_back(it->Value());
  EXPECT_EQ(xa, (std::vector<std::string>{"1", "2"}));
  auto ct = h->ContentType();
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(ct->MediaType, "text/plain");
  EXPECT_FALSE(m->IsMultipart());
  EXPECT_EQ(m->MultipartReader(), nullptr);
  // The body is read once.
  EXPECT_EQ(Str(m->GetBody()), "body\r\n");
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
  EXPECT_FALSE(p->SeekBody(0, 0).has_value());
  EXPECT_FALSE(p->Close().has_value());
  auto mr = p->MultipartReader();
  ASSERT_NE(mr, nullptr);
  auto inner = mr->NextPart();
  ASSERT_TRUE(inner.has_value()) << inner.error().Text();
  EXPECT_EQ((*inner)->GetInfo(), info);
  EXPECT_TRUE(m->Close().has_value());
}

TEST(GetRawImapMessage, UnreadableHeaderFails) {
  auto m = GetRawImapMessage(Context::Background(), "Subject: x\r\nno colon here\r\n\r\nbody");
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(commerr::UnTrace(m.error()).Text().find("malformed MIME header line"), std::string::npos)
      << m.error().Text();
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822
