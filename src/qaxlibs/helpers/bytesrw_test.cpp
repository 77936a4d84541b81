/*
 * Pins down the position rules of the in-memory body: where writes land, what reads return at the
 * end, which seeks fail and what survives a close. Most steps depend on the position left by the
 * step before, so their order matters.
 */
#include "qaxlibs/helpers/bytesrw.h"

#include <gtest/gtest.h>

namespace orvo::helpers {
namespace {

TEST(BytesReaderWriter, WriteAtPositionTruncatesAndSeekBeyondEndAppends) {
  auto rw = NewBytesReaderWriter(Context::Background(), "");
  EXPECT_EQ(rw->Write("HELLO").value(), 5u);
  EXPECT_EQ(rw->Seek(2, 0).value(), 2);
  // Position 2 cuts HELLO to HE before xy is appended, which leaves 4 bytes and position 4.
  EXPECT_EQ(rw->Write("xy").value(), 2u);
  EXPECT_EQ(rw->ReadAll().value(), "HExy");
  EXPECT_EQ(rw->Seek(0, 1).value(), 4);
  EXPECT_EQ(rw->Seek(10, 0).value(), 10);  // beyond the end is allowed
  // Position 10 is clamped to the length 4, so z becomes the fifth byte and the position 5, not
  // 11.
  EXPECT_EQ(rw->Write("z").value(), 1u);
  EXPECT_EQ(rw->Seek(0, 1).value(), 5);
  EXPECT_EQ(rw->ReadAll().value(), "HExyz");
  EXPECT_EQ(rw->Size().value(), 5);
  // Counted from the end, 5 - 2 = 3; the next seek counts from there, 3 - 1 = 2.
  EXPECT_EQ(rw->Seek(-2, 2).value(), 3);
  EXPECT_EQ(rw->Seek(-1, 1).value(), 2);
}

TEST(BytesReaderWriter, ReadSeekErrors) {
  auto rw = NewBytesReaderWriter(Context::Background(), "abcdef");
  char buf[4];
  EXPECT_EQ(rw->Read(buf, 4).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(rw->ReadAll().value(), "abcdef");  // whole content after a partial read
  // ReadAll has moved the position to the end, so this read finds nothing left.
  auto eof = rw->Read(buf, 4);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(commerr::Is(eof.error(), orvotypes::ErrEOF()));
  ASSERT_TRUE(rw->ReOpen().has_value());
  EXPECT_EQ(rw->Read(buf, 4).value(), 4u);
  // Of 6 bytes the first read took 4, so 2 remain and the count is short without an error.
  EXPECT_EQ(rw->Read(buf, 4).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "ef");
  // The position 100 stays in force for the table below, where whence 1 counts from it and whence
  // 2 from the length 6, so -7 gives -1.
  rw->Seek(100, 0).value();
  EXPECT_FALSE(rw->Read(buf, 4).has_value());

  const struct {
    int64_t off;
    int whence;
    const char* err;
  } bad[] = {
      {-1, 0, "bytesReaderWriter.Seek: negative position"},
      {-7, 2, "bytesReaderWriter.Seek: negative position"},
      {INT64_MIN, 2, "bytesReaderWriter.Seek: negative position"},
      {INT64_MAX, 1, "bytesReaderWriter.Seek: negative position"},  // overflows past 100
      {0, 3, "bytesReaderWriter.Seek: invalid whence"},
      {0, -1, "bytesReaderWriter.Seek: invalid whence"},
  };
  for (const auto& c : bad) {
    auto r = rw->Seek(c.off, c.whence);
    ASSERT_FALSE(r.has_value()) << c.off << " " << c.whence;
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), c.err);
  }
  EXPECT_EQ(rw->Seek(0, 1).value(), 100);  // failed seeks leave the position
}

TEST(BytesReaderWriter, CloseEmptiesButStaysUsable) {
  auto rw = NewBytesReaderWriter(Context::Background(), "content");
  rw->SetFlags({"\\Seen", "\\Flagged"});
  EXPECT_EQ(rw->GetFlags(), (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(rw->Name(), "");
  EXPECT_EQ(rw->FileName(), "");
  EXPECT_TRUE(rw->Params().empty());
  rw->Seek(3, 0).value();
  ASSERT_TRUE(rw->Close().has_value());
  EXPECT_EQ(rw->Size().value(), 0);
  EXPECT_EQ(rw->Seek(0, 1).value(), 3);  // the position is kept
  rw->Write("new").value();
  // The kept position 3 is clamped to the empty content's length 0.
  EXPECT_EQ(rw->ReadAll().value(), "new");  // starts a new content at 0
  ASSERT_TRUE(rw->Destroy().has_value());
  EXPECT_EQ(rw->ReadAll().value(), "");
}

}  // namespace
}  // namespace orvo::helpers
