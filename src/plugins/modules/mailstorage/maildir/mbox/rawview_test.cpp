/*
 * Checks maildir message views against one real multipart file in a temporary directory. The
 * fixture writes the file and an info record pointing at it, and each test opens views from that
 * pair. The tests follow a view through header access, parts, seeking and closing, then through
 * removal of the file and failed opens. Errors are compared by identity, since callers tell a
 * closed file, a part without a file and a vanished file apart that way.
 */
#include "plugins/modules/mailstorage/maildir/mbox/rawview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using orvotypes::ImapMsgInfo;
using MsgPtr = std::shared_ptr<orvotypes::ImapMessage>;

// The repeated Received fields test order, the encoded Subject tests decoding, and the first part
// has no header of its own, just the blank line that ends it.
const std::string kMsg =
    "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
    "Received: first\r\n"
    "Received: second\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n"
    "\r\n"
    "--b\r\n\r\none\r\n"
    "--b\r\nContent-Type: text/html\r\n\r\n<i>two</i>\r\n"
    "--b--\r\n";

// Gives each test its own directory, message file and info record, so a test may remove the file
// or replace the record without touching the others.
class RawView : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(dir_.path()) / "cur");
    path_ = (fs::path(dir_.path()) / "cur" / "1700000000.1-abc:2,S").string();
    std::ofstream(path_, std::ios::binary) << kMsg;
    info_ = std::make_shared<ImapMsgInfo>();
    info_->Uid = 7;
    info_->Mid = "1700000000.1-abc";
    info_->Params["path"] = path_;
  }
  // A failed open is recorded but does not stop the test here; the null result does, through the
  // caller's ASSERT_TRUE.
  MsgPtr Open() {
    auto v = OpenRawMessage(ctx_, info_, dir_.path());
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : nullptr;
  }
  orvo::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::string path_;
  std::shared_ptr<ImapMsgInfo> info_;
};

TEST_F(RawView, OpenReadsHeaderAndCarriesInfo) {
  MsgPtr m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetInfo(), info_);
  auto h = m->GetHeader();
  // Get ignores the case of the name and returns the raw value; for a repeated field it gives the
  // topmost one. Decoding happens in Text, checked below.
  EXPECT_EQ(h->Get("subject"), "=?UTF-8?B?0J/RgNC40LLQtdGC?=");
  EXPECT_EQ(h->Get("RECEIVED"), "first");
  auto f = h->FieldsByKey("received");
  std::vector<std::string> got;
  while (f->Next()) got.push_back(f->Value());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  auto s = h->FieldsByKey("Subject");
  ASSERT_TRUE(s->Next());
  EXPECT_EQ(*s->Text(), "Привет");
  EXPECT_TRUE(m->IsMultipart());

  auto other = std::make_shared<ImapMsgInfo>();
  m->SetInfo(other);
  EXPECT_EQ(m->GetInfo(), other);
  ASSERT_TRUE(m->Close());
}

TEST_F(RawView, PartsKeepInfoAndHaveNoFile) {
  MsgPtr m = Open();
  ASSERT_TRUE(m);
  // Section numbers count from 1, so {2} is the HTML part and {3}, past the last of the two parts,
  // gives null.
  MsgPtr second = m->GetPartBySectionNum({2});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetInfo(), info_);
  EXPECT_EQ(*second->GetBody(), "<i>two</i>");
  EXPECT_EQ(m->GetPartBySectionNum({3}), nullptr);
  EXPECT_TRUE(commerr::Is(second->SeekBody(0, 0).error(), view::ErrInvalidArgument()));
  EXPECT_TRUE(commerr::Is(second->Close().error(), view::ErrInvalidArgument()));
  ASSERT_TRUE(m->Close());

  // The body is a one-pass stream that the section lookups above have consumed, so the multipart
  // reader needs a newly opened view.
  MsgPtr again = Open();
  auto mr = again->MultipartReader();
  ASSERT_TRUE(mr);
  auto first = mr->NextPart();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->GetInfo(), info_);
  EXPECT_EQ(*(*first)->GetDecodedText(), "one");
  EXPECT_TRUE(commerr::Is((*first)->Close().error(), view::ErrInvalidArgument()));
  // The second part is skipped without reading its body; the third call must then report the end
  // as ErrEOF.
  ASSERT_TRUE(mr->NextPart());
  auto end = mr->NextPart();
  ASSERT_FALSE(end);
  EXPECT_TRUE(commerr::Is(end.error(), orvotypes::ErrEOF()));
  ASSERT_TRUE(again->Close());
}

TEST_F(RawView, SeekAndCloseActOnTheFile) {
  MsgPtr m = Open();
  ASSERT_TRUE(m);
  // The file position, not the entity's buffer: the whole message is 4096 bytes
  // or less, so the header read has buffered all of it.
  EXPECT_EQ(*m->SeekBody(0, 1), int64_t(kMsg.size()));
  // Offsets cover the whole file, header included: seeking to the end answers the full size of
  // kMsg, and offset 3 from the start answers 3.
  EXPECT_EQ(*m->SeekBody(0, 2), int64_t(kMsg.size()));
  EXPECT_EQ(*m->SeekBody(3, 0), 3);
  ASSERT_TRUE(m->Close());
  auto twice = m->Close();
  ASSERT_FALSE(twice);
  // The second Close still reaches the file object, so its own error comes back, not the invalid
  // argument a part without a file gives.
  EXPECT_TRUE(commerr::Is(twice.error(), msg::ErrFileClosed()));
  EXPECT_FALSE(m->SeekBody(0, 0));
}

TEST_F(RawView, FileRemovedWhileOpenStaysReadable) {
  MsgPtr m = Open();
  ASSERT_TRUE(m);
  // Unlinking drops just the name; the open descriptor keeps the data alive until Close.
  fs::remove(path_);  // another session expunged it
  EXPECT_EQ(*m->GetPartBySectionNum({1})->GetBody(), "one");
  ASSERT_TRUE(m->Close());

  // Opening it again now fails as gone, and creates nothing.
  auto v = OpenRawMessage(ctx_, info_, dir_.path());
  ASSERT_FALSE(v);
  EXPECT_TRUE(msg::IsGone(v.error())) << v.error().Text();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RawView, MakingAViewFails) {
  struct Case {
    const char* name;
    std::shared_ptr<ImapMsgInfo> info;
  };
  auto nopath = std::make_shared<ImapMsgInfo>();
  auto dir = std::make_shared<ImapMsgInfo>();
  dir->Params["path"] = dir_.path();
  // None of these may count as gone: that answer is kept for a message file that has disappeared,
  // while these are bad records or a path of the wrong kind.
  const Case cases[] = {{"no info", nullptr}, {"no path", nopath}, {"a directory", dir}};
  for (const auto& c : cases) {
    auto v = OpenRawMessage(ctx_, c.info);
    EXPECT_FALSE(v) << c.name;
    if (!v) {
      EXPECT_FALSE(msg::IsGone(v.error())) << c.name;
    }
  }

  // A header that does not parse: the error is returned and the file closed.
  const std::string bad = (fs::path(dir_.path()) / "bad").string();
  std::ofstream(bad, std::ios::binary) << "no colon in this header line\r\n\r\nbody";
  auto file = msg::OpenMessageFile(ctx_, bad);
  ASSERT_TRUE(file);
  // The test keeps its own reference to the file, so the Close below can show that the failed call
  // had already closed it.
  auto v = NewRawMessage(ctx_, *file, info_);
  ASSERT_FALSE(v);
  EXPECT_TRUE(commerr::IsTracedError(v.error()));
  EXPECT_TRUE(commerr::Is((*file)->Close().error(), msg::ErrFileClosed()));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
