/*
 * Adapts a raw MIME entity to the ImapMessage interfaces. GetAsImapMessage parses the header from
 * a reader and pairs the entity with a source. Header views then work on a copy of the header,
 * while body, decoded text and part calls draw on the entity's one body stream. Part views carry
 * the multipart readers above them and take their source from the parent's, which decides whether
 * they can seek.
 */
#include "plugins/modules/smtpqueue/view/view.h"

#include <algorithm>

#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/rawmessage/textbody.h"

namespace orvo::plugins::modules::smtpqueue::view {

const Error& ErrInvalidArgument() {
  static const Error e = commerr::New("invalid argument");
  return e;
}

// One value, built on first use and shared from then on, so that a caller can recognise it with
// Same.
const Error& ErrNotAText() {
  static const Error e = commerr::New("not a text");
  return e;
}

Result<int64_t> QueueSource::Seek(int64_t offset, int whence) {
  if (!rw_) return commerr::Fail(ErrInvalidArgument());
  return ORVO_TRY(rw_->Seek(offset, whence));
}

// ---- header ----

Result<orvotypes::ImapContentType> rfc822header::ContentType() {
  auto t = h_->ContentType();
  if (t.err) return commerr::Fail(t.err);
  return orvotypes::ImapContentType{std::move(t.type), std::move(t.params)};
}

std::shared_ptr<orvotypes::ImapMessageHeaderFields> rfc822header::FieldsByKey(const std::string& k) {
  // The iterator shares the header, so it stays usable after this view is gone.
  return std::make_shared<rfc822headerFields>(h_, h_->FieldsByKey(k));
}

std::string rfc822header::Get(const std::string& k) { return h_->Get(k); }

std::shared_ptr<orvotypes::ImapMessageHeaderFields> rfc822header::GetFields() {
  return std::make_shared<rfc822headerFields>(h_, h_->Fields());
}

Result<std::string> rfc822header::Text(const std::string& k) { return h_->Get(k); }

Result<std::string> rfc822headerFields::Raw() { return ORVO_TRY(it_.Raw()); }

Result<std::string> rfc822headerFields::Text() {
  auto [text, err] = it_.Text();
  if (err) return commerr::Fail(err);
  return text;
}

// ---- message ----

std::string rfc822message::GetAsBytes() {
  rawmessage::StringSink out;
  (void)msg_.WriteTo(out);
  return std::move(out.out);
}

Result<std::string> rfc822message::GetBody() {
  // An entity without a body stream reads as empty text, not as an error.
  if (!msg_.body) return std::string();
  return ORVO_TRY(rawmessage::ReadAll(*msg_.body));
}

Result<std::string> rfc822message::GetDecodedText() {
  auto t = msg_.header.ContentType();
  if (!t.type.starts_with("text/")) return std::unexpected(ErrNotAText());
  std::string charset = "us-ascii";
  if (auto it = t.params.find("charset"); it != t.params.end()) charset = it->second;
  std::string encoding;
  // The last field wins here, while Get answers with the topmost. When the last one is empty the
  // 7bit default applies, even if an earlier field says base64.
  if (auto v = msg_.header.Values("Content-Transfer-Encoding"); !v.empty()) encoding = v.back();
  if (encoding.empty()) encoding = "7bit";
  rawmessage::ReaderPtr body = msg_.body;
  if (!body) body = std::make_shared<rawmessage::StringReader>(std::string());
  auto text = rawmessage::TextBodyReader(encoding, charset, body);
  if (text.err) return std::unexpected(text.err);
  return ORVO_TRY(rawmessage::ReadAll(*text.reader));
}

std::shared_ptr<orvotypes::ImapMessageHeader> rfc822message::GetHeader() {
  return std::make_shared<rfc822header>(msg_.header.Copy());
}

std::shared_ptr<orvotypes::ImapMessage> rfc822message::GetPartBySectionNum(const std::vector<int>& partN) {
  // The copy shares msg_'s body stream, so stepping through parts here uses up this view's body as
  // well.
  rawmessage::RawEntity cur = msg_;
  KeepAlive keep = keep_;
  for (int n : partN) {
    auto mr = cur.MultipartReader();
    if (!mr) return nullptr;
    keep.push_back(mr);
    // Parts can be reached only in order, so number n takes n NextPart calls: {2, 1} takes the
    // second part, then the first part inside it.
    for (int i = 0; i < std::max(n, 1); ++i) {
      auto part = mr->NextPart();
      // The end of the parts and a malformed part both give null; the error itself is dropped.
      if (!part) return nullptr;
      cur = std::move(*part);
    }
  }
  return std::make_shared<rfc822message>(std::move(cur), src_->ForSection(), std::move(keep));
}

bool rfc822message::IsMultipart() { return msg_.media_type.starts_with("multipart/"); }

std::shared_ptr<orvotypes::ImapMessageMultipartReader> rfc822message::MultipartReader() {
  auto mr = msg_.MultipartReader();
  if (!mr) return nullptr;
  KeepAlive keep = keep_;
  // Parts handed out by the new reader are read through mr, so it joins the list that each of them
  // receives.
  keep.push_back(mr);
  return std::make_shared<rfc822multipartReader>(std::move(mr), src_, std::move(keep));
}

Result<std::shared_ptr<orvotypes::ImapMessage>> rfc822multipartReader::NextPart() {
  rawmessage::RawEntity part = ORVO_TRY(mr_->NextPart());
  return std::make_shared<rfc822message>(std::move(part), parent_->ForPart(), keep_);
}

// ---- making views ----

std::shared_ptr<orvotypes::ImapMessage> NewView(rawmessage::RawEntity msg, std::shared_ptr<Source> src) {
  return std::make_shared<rfc822message>(std::move(msg), std::move(src));
}

Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(
    const Context&, std::shared_ptr<orvotypes::MessageReaderWriter> rw) {
  rawmessage::RawEntity msg = ORVO_TRY(rawmessage::Read(std::make_shared<rawmessage::MessageReader>(rw)));
  // The parser and the source share rw and its position, so SeekBody moves the reader that the
  // body is still being read from.
  return NewView(std::move(msg), std::make_shared<QueueSource>(std::move(rw)));
}

Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(const Context& ctx, std::string_view buf) {
  std::shared_ptr<orvotypes::MessageReaderWriter> rw = helpers::NewBytesReaderWriter(ctx, std::string(buf));
  return ORVO_TRY(GetAsImapMessage(ctx, std::move(rw)));
}

}  // namespace orvo::plugins::modules::smtpqueue::view
