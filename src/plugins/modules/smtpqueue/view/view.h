// A stored message seen as an orvotypes::ImapMessage: a view over a raw MIME
// entity whose body stays undecoded and is read as a one-pass stream. Every
// reading operation (GetBody, GetDecodedText, GetAsBytes, reading parts)
// consumes what it reads; a later one on the same view sees only the rest.
// Make a new view for each traversal.
//
// What a view keeps of where its message came from (the reader it was read
// from, an info record, a file to close) is a Source: the queue stores use
// QueueSource; another store brings its own Source and reuses these classes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/security.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::plugins::modules::smtpqueue::view {

// Seek or Close on a view that has nothing to seek or close (a part view).
const Error& ErrInvalidArgument();
// GetDecodedText of an entity whose media type is not text/*; returned untraced.
const Error& ErrNotAText();

// The origin of a view.
class Source {
 public:
  virtual ~Source() = default;
  virtual Status Close() = 0;
  // Seeks the whole message's stream (not the entity library's buffer).
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual std::shared_ptr<orvotypes::ImapMsgInfo> Info() = 0;
  virtual void SetInfo(std::shared_ptr<orvotypes::ImapMsgInfo> info) = 0;
  // The source of a view of a part reached by section number.
  virtual std::shared_ptr<Source> ForSection() = 0;
  // The source of a view of a part handed out by the multipart reader.
  virtual std::shared_ptr<Source> ForPart() = 0;
};

// Queue stores: the seekable reader the message was read from, which stays
// the caller's. No info record; Close releases nothing. Views of parts reached
// by section number keep the reader; parts from the multipart reader have none.
class QueueSource : public Source, public std::enable_shared_from_this<QueueSource> {
 public:
  explicit QueueSource(std::shared_ptr<orvotypes::MessageReaderWriter> rw) : rw_(std::move(rw)) {}
  Status Close() override { return Ok(); }
  Result<int64_t> Seek(int64_t offset, int whence) override;
  std::shared_ptr<orvotypes::ImapMsgInfo> Info() override { return nullptr; }
  void SetInfo(std::shared_ptr<orvotypes::ImapMsgInfo>) override {}
  std::shared_ptr<Source> ForSection() override { return shared_from_this(); }
  std::shared_ptr<Source> ForPart() override { return std::make_shared<QueueSource>(nullptr); }

 private:
  std::shared_ptr<orvotypes::MessageReaderWriter> rw_;
};

// The multipart readers a part's body is read through; they must outlive it.
using KeepAlive = std::vector<std::shared_ptr<rawmessage::MultipartReader>>;

// Header view: a copy of the entity's header.
class rfc822header : public orvotypes::ImapMessageHeader {
 public:
  explicit rfc822header(rawmessage::Header h) : h_(std::make_shared<rawmessage::Header>(std::move(h))) {}
  // Media type in lower case with its parameters; no field gives "text/plain";
  // a field that does not parse gives the parse error.
  Result<orvotypes::ImapContentType> ContentType() override;
  std::shared_ptr<orvotypes::ImapMessageHeaderFields> FieldsByKey(const std::string& k) override;
  // The topmost field's value, undecoded.
  std::string Get(const std::string& k) override;
  std::shared_ptr<orvotypes::ImapMessageHeaderFields> GetFields() override;
  // As Get (undecoded); never fails.
  Result<std::string> Text(const std::string& k) override;

 private:
  std::shared_ptr<rawmessage::Header> h_;
};

// Field iterator over a header view's fields, top to bottom.
class rfc822headerFields : public orvotypes::ImapMessageHeaderFields {
 public:
  rfc822headerFields(std::shared_ptr<rawmessage::Header> h, rawmessage::HeaderFields it)
      : h_(std::move(h)), it_(std::move(it)) {}
  std::string Key() override { return it_.Key(); }
  bool Next() override { return it_.Next(); }
  Result<std::string> Raw() override;
  // Encoded words decoded; when that fails, the error (Value has the undecoded text).
  Result<std::string> Text() override;
  std::string Value() override { return it_.Value(); }

 private:
  std::shared_ptr<rawmessage::Header> h_;  // it_ points into it
  rawmessage::HeaderFields it_;
};

// Message view over one entity.
class rfc822message : public orvotypes::ImapMessage {
 public:
  rfc822message(rawmessage::RawEntity msg, std::shared_ptr<Source> src, KeepAlive keep = {})
      : msg_(std::move(msg)), src_(std::move(src)), keep_(std::move(keep)) {}

  Status Close() override { return src_->Close(); }
  // The entity written back ("MIME-Version: 1.0" set; a multipart one without
  // Content-Transfer-Encoding) with the rest of the body stream; a write error
  // is dropped and what was written is returned.
  std::string GetAsBytes() override;
  Result<std::string> GetBody() override;
  Result<std::string> GetDecodedText() override;
  std::shared_ptr<orvotypes::ImapMessageHeader> GetHeader() override;
  std::shared_ptr<orvotypes::ImapMsgInfo> GetInfo() override { return src_->Info(); }
  // Numbers of 0 or less count as 1; null when a part is missing or the
  // entity on the way is not multipart. An empty list gives a view of this entity.
  std::shared_ptr<orvotypes::ImapMessage> GetPartBySectionNum(const std::vector<int>& partN) override;
  bool IsMultipart() override;
  std::shared_ptr<orvotypes::ImapMessageMultipartReader> MultipartReader() override;
  Result<int64_t> SeekBody(int64_t offset, int whence) override { return src_->Seek(offset, whence); }
  void SetInfo(std::shared_ptr<orvotypes::ImapMsgInfo> i) override { src_->SetInfo(std::move(i)); }

 private:
  rawmessage::RawEntity msg_;
  std::shared_ptr<Source> src_;
  KeepAlive keep_;
};

// Part iterator of a multipart view.
class rfc822multipartReader : public orvotypes::ImapMessageMultipartReader {
 public:
  rfc822multipartReader(std::shared_ptr<rawmessage::MultipartReader> mr, std::shared_ptr<Source> parent,
                        KeepAlive keep)
      : mr_(std::move(mr)), parent_(std::move(parent)), keep_(std::move(keep)) {}
  // The next part as a view with parent->ForPart() as its source; ErrEOF()
  // (traced) after the last part, or the library's error for a malformed one.
  Result<std::shared_ptr<orvotypes::ImapMessage>> NextPart() override;

 private:
  std::shared_ptr<rawmessage::MultipartReader> mr_;
  std::shared_ptr<Source> parent_;
  KeepAlive keep_;
};

// A view of an entity read elsewhere, with the given source.
std::shared_ptr<orvotypes::ImapMessage> NewView(rawmessage::RawEntity msg, std::shared_ptr<Source> src);

// Reads the header from rw at its current position and makes a queue-store
// view that keeps rw. A header that cannot be read is the library's error.
Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(
    const Context& ctx, std::shared_ptr<orvotypes::MessageReaderWriter> rw);
// The same over a fresh in-memory reader holding a copy of buf.
Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(const Context& ctx, std::string_view buf);

}  // namespace orvo::plugins::modules::smtpqueue::view
