/*
 * Parses message bytes into an entity whose body is a forward-only stream, and derives from it the
 * headers, texts and structure strings kept for a new message. RawRfc822message answers header,
 * body and source calls through a view, and reads parts and body shape from its own copy of the
 * entity, so both sides consume the same stream. Sections are reached by stepping forward through
 * multipart readers, and each part carries the readers above it. PrepareForStore parses once and
 * has one WalkMessage call fill headers, texts and structures, while GetPartsHeaders asks the same
 * walk for headers alone.
 */
#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "plugins/modules/smtpqueue/view/view.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/rawmessage/textbody.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822 {

namespace view = ::orvo::plugins::modules::smtpqueue::view;

namespace {

// Where a message came from: its info record and, for the whole message, the
// reader-writer over its bytes. Parts share the info pointer and have no
// reader-writer (SeekBody and Close on them fail with invalid argument).
class Source : public view::Source {
 public:
  Source(std::shared_ptr<orvotypes::ImapMsgInfo> info, std::shared_ptr<orvotypes::MessageReaderWriter> rw)
      : info_(std::move(info)), rw_(std::move(rw)) {}
  Status Close() override {
    if (!rw_) return commerr::Fail(view::ErrInvalidArgument());
    return rw_->Close();
  }
  // Offsets count from the start of the whole message, header included, because rw_ holds those
  // bytes too: offset 0 from the end gives the message's size, not the body's.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (!rw_) return commerr::Fail(view::ErrInvalidArgument());
    return rw_->Seek(offset, whence);
  }
  std::shared_ptr<orvotypes::ImapMsgInfo> Info() override { return info_; }
  void SetInfo(std::shared_ptr<orvotypes::ImapMsgInfo> info) override { info_ = std::move(info); }
  // Copies the info pointer as it is now. A later SetInfo replaces only this object's pointer, so
  // sections and parts made before keep the old one.
  std::shared_ptr<view::Source> ForSection() override { return std::make_shared<Source>(info_, nullptr); }
  std::shared_ptr<view::Source> ForPart() override { return std::make_shared<Source>(info_, nullptr); }

 private:
  std::shared_ptr<orvotypes::ImapMsgInfo> info_;
  std::shared_ptr<orvotypes::MessageReaderWriter> rw_;
};

using view::KeepAlive;

// The storage's message: the raw-entity view (header, bytes, source) with
// the storage's text decoding, over an entity it keeps so that its parts and
// the shape of its body can be read without going through the view.
class RawRfc822message : public orvotypes::ImapMessage {
 public:
  // The copies into e_ and src_ must come before the moves into the view. Members are initialised
  // in the order they are declared, so v_ has to stay declared after both.
  RawRfc822message(rawmessage::RawEntity e, std::shared_ptr<view::Source> src, KeepAlive keep = {})
      : e_(e), src_(src), keep_(std::move(keep)), v_(view::NewView(std::move(e), std::move(src))) {}

  Status Close() override { return v_->Close(); }
  std::string GetAsBytes() override { return v_->GetAsBytes(); }
  Result<std::string> GetBody() override { return v_->GetBody(); }
  // Takes the body from the shared stream, so a GetBody afterwards finds it used up. A body that
  // cannot be read is returned as that error before any decoding.
  Result<std::string> GetDecodedText() override {
    auto h = v_->GetHeader();
    return DecodedText(*h, ORVO_TRY(v_->GetBody()));
  }
  std::shared_ptr<orvotypes::ImapMessageHeader> GetHeader() override { return v_->GetHeader(); }
  std::shared_ptr<orvotypes::ImapMsgInfo> GetInfo() override { return v_->GetInfo(); }
  std::shared_ptr<orvotypes::ImapMessage> GetPartBySectionNum(const std::vector<int>& partN) override;
  bool IsMultipart() override { return v_->IsMultipart(); }
  std::shared_ptr<orvotypes::ImapMessageMultipartReader> MultipartReader() override;
  Result<int64_t> SeekBody(int64_t offset, int whence) override { return v_->SeekBody(offset, whence); }
  void SetInfo(std::shared_ptr<orvotypes::ImapMsgInfo> i) override { v_->SetInfo(std::move(i)); }

  // Reads the rest of the body in pieces, keeping none of it.
  BodyShape ReadShape() {
    BodyShape s;
    if (!e_.body) return s;
    std::string buf(64 * 1024, '\0');
    bool prevCr = false;
    for (;;) {
      auto n = e_.body->Read(buf.data(), buf.size());
      // The end of the stream also arrives as an error value; it is the normal way out, and the
      // counts so far stand.
      if (!n) {
        // As GetBody, which gives no bytes then.
        if (!rawmessage::IsEOF(n.error())) s = BodyShape{0, 0, n.error()};
        return s;
      }
      s.size += *n;
      // The length given to memchr shrinks as c moves on, so the search stays within the *n bytes
      // just read and does not reach older data behind them in buf.
      for (const char* c = buf.data(); (c = static_cast<const char*>(std::memchr(c, '\n', buf.data() + *n - c)));
           ++c) {
        ++s.lines;
        if (c == buf.data() ? !prevCr : c[-1] != '\r') ++s.size;
      }
      prevCr = buf[*n - 1] == '\r';
    }
  }

 private:
  friend class RawRfc822multipartReader;
  rawmessage::RawEntity e_;  // shares its body stream with the view's
  std::shared_ptr<view::Source> src_;
  // The multipart readers above this entity, empty for the whole message. A part can thereby
  // outlive the reader object that handed it out.
  KeepAlive keep_;
  std::shared_ptr<orvotypes::ImapMessage> v_;
};

class RawRfc822multipartReader : public orvotypes::ImapMessageMultipartReader {
 public:
  RawRfc822multipartReader(std::shared_ptr<rawmessage::MultipartReader> mr, std::shared_ptr<view::Source> parent,
                           KeepAlive keep)
      : mr_(std::move(mr)), parent_(std::move(parent)), keep_(std::move(keep)) {}
  Result<std::shared_ptr<orvotypes::ImapMessage>> NextPart() override {
    rawmessage::RawEntity part = ORVO_TRY(mr_->NextPart());
    return std::make_shared<RawRfc822message>(std::move(part), parent_->ForPart(), keep_);
  }

 private:
  std::shared_ptr<rawmessage::MultipartReader> mr_;
  std::shared_ptr<view::Source> parent_;
  KeepAlive keep_;
};

// Each number n takes the max(n, 1)-th part of the current entity's parts.
std::shared_ptr<orvotypes::ImapMessage> RawRfc822message::GetPartBySectionNum(const std::vector<int>& partN) {
  // An empty path returns this same entity under a source with nothing to seek or close. Reading
  // its body there uses up this message's body as well.
  std::shared_ptr<orvotypes::ImapMessage> cur = std::make_shared<RawRfc822message>(e_, src_->ForSection(), keep_);
  for (int n : partN) {
    // For {2, 1} this opens the message, steps twice, opens part 2 and steps once. A leaf has no
    // reader, and a failed NextPart, be it the end or a damaged part, also gives null.
    auto parts = cur->MultipartReader();
    if (!parts) return nullptr;
    for (int i = 0; i < std::max(n, 1); ++i) {
      auto next = parts->NextPart();
      if (!next) return nullptr;
      cur = std::move(*next);
    }
  }
  return cur;
}

std::shared_ptr<orvotypes::ImapMessageMultipartReader> RawRfc822message::MultipartReader() {
  auto mr = e_.MultipartReader();
  if (!mr) return nullptr;
  KeepAlive keep = keep_;
  // Added to a copy, so the list grows by one reader per level: the part at {2, 1} holds two.
  keep.push_back(mr);
  return std::make_shared<RawRfc822multipartReader>(std::move(mr), src_, std::move(keep));
}

// A reader over bytes the caller keeps.
class ViewReader : public rawmessage::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  // The end is reported by the call after the last byte, never together with data.
  Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return std::unexpected(orvotypes::ErrEOF());
    size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

// Returns a view into s, so the bytes behind s must outlive the result. Blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Valid UTF-8 without NUL, which a text column cannot hold.
std::string Storable(std::string_view s) {
  std::string out = imap_tools::ValidUtf8(s);
  // NUL is valid UTF-8 by itself, so it needs this second step.
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

}  // namespace

Result<std::string> DecodedText(orvotypes::ImapMessageHeader& h, std::string body) {
  std::string type;
  std::map<std::string, std::string> params;
  if (auto ct = h.ContentType()) {
    type = std::move(ct->MediaType);
    params = std::move(ct->Params);
  } else {
    // A value that does not parse serves unchanged as the media type.
    type = h.Get("Content-Type");
  }
  // An unparsed "text/plain; =bad" still passes by its prefix and is read as us-ascii, since no
  // parameters were taken from it.
  if (type.size() < 5 || !type.starts_with("text/")) return std::unexpected(view::ErrNotAText());
  std::string charset = "us-ascii";
  if (auto it = params.find("charset"); it != params.end()) charset = it->second;
  // The last Content-Transfer-Encoding field with a value; an empty field
  // below a real one does not undo it.
  std::string encoding;
  for (auto f = h.FieldsByKey("Content-Transfer-Encoding"); f->Next();)
    if (std::string v = f->Value(); !v.empty()) encoding = std::move(v);
  if (encoding.empty()) encoding = "7bit";
  auto text = rawmessage::TextBodyReader(encoding, charset, std::make_shared<rawmessage::StringReader>(std::move(body)));
  if (text.err) return std::unexpected(commerr::Errorf("read body text failed: {}", text.err.Text()));
  return ORVO_TRY(rawmessage::ReadAll(*text.reader));
}

Result<std::shared_ptr<orvotypes::ImapMessage>> GetRawImapMessage(const Context& ctx, std::string bytes) {
  std::shared_ptr<orvotypes::MessageReaderWriter> rw = helpers::NewBytesReaderWriter(ctx, std::move(bytes));
  // The parser reads from where rw stands, so it is set to the first byte before Read.
  ORVO_TRY(rw->Seek(0, 0));
  rawmessage::RawEntity e = ORVO_TRY(rawmessage::Read(std::make_shared<rawmessage::MessageReader>(rw)));
  return std::make_shared<RawRfc822message>(std::move(e), std::make_shared<Source>(nullptr, std::move(rw)));
}

// Counts from where the stream stands: bytes already taken by GetBody are missing, and afterwards
// the body is used up.
std::optional<BodyShape> ReadBodyShape(orvotypes::ImapMessage& m) {
  if (auto* r = dynamic_cast<RawRfc822message*>(&m)) return r->ReadShape();
  return std::nullopt;
}

Result<PartsHeaders> GetPartsHeaders(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg) {
  return std::move(imap_tools::WalkMessage(ctx, msg, imap_tools::kWalkHeaders).headers);
}

std::vector<std::vector<std::string>> GetPartHeaderItems(
    const Context& ctx, const std::shared_ptr<orvotypes::ImapMessageHeaderFields>& fields) {
  std::vector<std::vector<std::string>> items;
  if (!fields) return items;
  while (fields->Next()) {
    auto raw = fields->Raw();
    if (!raw) continue;
    std::string_view r = *raw;
    // Splits at the first colon, so "Subject: Re: x" gives the value "Re: x".
    size_t colon = r.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Storable(TrimSpace(r.substr(0, colon)));
    // Trimming first takes off the field's own line end, so only the folds inside become CR LF: "
    // a\n b\n" gives "a\r\n b".
    std::string value = Storable(helpers::StringCrlf(TrimSpace(r.substr(colon + 1))));
    std::string decoded = helpers::DecodeRFC2047(value);
    // Only bytes that are not UTF-8 go through charset detection; text that is already UTF-8 could
    // be taken for another charset there.
    if (imap_tools::IsValidUtf8(decoded)) {
      decoded = orvofuncs::CleanUtf8(decoded);
    } else {
      auto u = orvofuncs::ToUtf8(decoded);
      // A failed conversion is only logged. Its text is used either way, so an item has three
      // entries even then.
      if (u.Err)
        journal::Debug(ctx, commerr::Trace(commerr::Errorf("get encoding: {}. Detected charset: {}, text: {}",
                                                           u.Err.Text(), u.Charset, decoded)));
      decoded = std::move(u.Text);
    }
    items.push_back({std::move(name), std::move(value), std::move(decoded)});
  }
  return items;
}

Result<Prepared> PrepareForStore(const Context& ctx, const std::string& bytes) {
  // The reader borrows bytes without a copy, so bytes must stay unchanged during the call; the
  // reader and msg stay local to it.
  rawmessage::RawEntity e = ORVO_TRY(rawmessage::Read(std::make_shared<ViewReader>(bytes)));
  auto msg = std::make_shared<RawRfc822message>(std::move(e), std::make_shared<Source>(nullptr, nullptr));
  Prepared p;
  // Needs only the header, which leaves the body stream whole for the walk below. That walk takes
  // its three flags at once because the stream cannot be read a second time.
  p.envelope = ORVO_TRY(imap_tools::EnvelopeFields(ctx, msg->GetHeader()));
  imap_tools::Walked w = imap_tools::WalkMessage(
      ctx, msg, imap_tools::kWalkHeaders | imap_tools::kWalkTexts | imap_tools::kWalkStructure);
  p.headers = std::move(w.headers);
  p.texts = std::move(w.texts);
  p.body = std::move(w.body);
  p.bodystructure = std::move(w.bodystructure);
  return p;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822
