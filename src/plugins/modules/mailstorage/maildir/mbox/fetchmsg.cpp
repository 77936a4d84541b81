/*
 * Turns the stored bytes of one message into the header and entities that FETCH items read,
 * keeping each result for the items after it. Load fills bytes_ and Root parses the whole of it,
 * while RootHeader and RootHeaderBlock first ask the folder for its stored header block and may
 * leave the file unread. Part follows a section path down from an entity through Parts and
 * Encapsulated, which parse children out of the parent's body_. Pointers and views handed out
 * point into the fetchMsg and last no longer than it does.
 */
#include "plugins/modules/mailstorage/maildir/mbox/fetchmsg.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "plugins/modules/mailstorage/maildir/mbox/fetch.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/rawmessage/io.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

fetchEntity::fetchEntity(rawmessage::RawEntity e) : e_(std::move(e)) {}

orvo::Result<std::unique_ptr<fetchEntity>> fetchEntity::Make(rawmessage::RawEntity e) {
  std::string body;
  if (e.body) body = ORVO_TRY(rawmessage::ReadAll(*e.body));
  // The reader has been read to its end; the text goes on in body_, from which Parts and
  // Encapsulated make fresh readers.
  e.body = nullptr;
  auto out = std::make_unique<fetchEntity>(std::move(e));
  out->body_ = std::move(body);
  return out;
}

const std::vector<std::unique_ptr<fetchEntity>>& fetchEntity::Parts(const Context& ctx) const {
  if (parts_) return *parts_;
  // Set before any parsing, so that an entity without readable parts answers with the empty list
  // from then on and is not tried again.
  parts_.emplace();
  if (!IsMultipart()) return *parts_;
  rawmessage::RawEntity sub = e_;
  sub.body = std::make_shared<rawmessage::StringReader>(body_);
  auto mr = sub.MultipartReader();
  if (!mr) return *parts_;
  for (;;) {
    auto part = mr->NextPart();
    if (!part) {
      // The end of the parts is no error. Any other failure is logged and ends the list, and the
      // parts read before it stay usable.
      if (!rawmessage::IsEOF(part.error())) journal::Debug(ctx, part.error());
      break;
    }
    auto ent = Make(std::move(*part));
    if (!ent) {
      journal::Debug(ctx, ent.error());
      break;
    }
    parts_->push_back(std::move(*ent));
  }
  return *parts_;
}

bool fetchEntity::IsMessage() const { return IsMessageRfc822(e_.header.Get("Content-Type")); }

const fetchEntity* fetchEntity::Encapsulated(const Context& ctx) const {
  if (!IsMessage()) return nullptr;
  if (inner_) return inner_->get();
  // An engaged inner_ holding null records a failed attempt: later calls return null without
  // parsing or logging again.
  inner_.emplace();
  auto e = rawmessage::Read(std::make_shared<rawmessage::StringReader>(body_), e_.depth + 1);
  if (!e) {
    journal::Debug(ctx, e.error());
    return nullptr;
  }
  auto ent = Make(std::move(*e));
  if (!ent) {
    journal::Debug(ctx, ent.error());
    return nullptr;
  }
  *inner_ = std::move(*ent);
  return inner_->get();
}

// Example: path {2, 1}, where part 2 of a multipart message is a message/rfc822 holding plain
// text. The 2 picks parts[1] and clears message; at the 1 cur becomes the held message, which is
// not multipart, so cur stays there and asBody is true. A further number would find neither parts
// nor a message and give null.
const fetchEntity* fetchEntity::Part(const Context& ctx, const std::vector<int>& path, bool* asBody) const {
  const fetchEntity* cur = this;
  bool message = true;  // cur is taken as a message, not as one of its parts
  if (asBody) *asBody = false;
  for (int n : path) {
    if (!message && cur->IsMessage()) {
      cur = cur->Encapsulated(ctx);
      if (!cur) return nullptr;
      message = true;
    }
    // Clamped before the cast, since a negative number would turn into a huge index: 3 gives 2,
    // and 1, 0 and -5 give 0.
    const size_t idx = static_cast<size_t>(std::max(n, 1) - 1);
    if (asBody) *asBody = false;
    if (cur->IsMultipart()) {
      const auto& parts = cur->Parts(ctx);
      if (idx >= parts.size()) return nullptr;
      cur = parts[idx].get();
    } else if (message && idx == 0) {
      if (asBody) *asBody = true;
    } else {
      return nullptr;
    }
    message = false;
  }
  return cur;
}

const fetchEntity* fetchEntity::MimePart(const Context& ctx, const std::vector<int>& path) const {
  bool asBody = false;
  const fetchEntity* e = Part(ctx, path, &asBody);
  // With asBody set, e is the message itself, and its header is the message's, not that of a part.
  return asBody ? nullptr : e;
}

const fetchEntity* fetchEntity::SectionMessage(const Context& ctx, const std::vector<int>& path) const {
  bool asBody = false;
  const fetchEntity* e = Part(ctx, path, &asBody);
  // The empty path returns before the type test, so a top message that is itself message/rfc822
  // answers with its own header, not with that of the message it holds.
  if (!e || path.empty()) return e;
  if (e->IsMessage()) return e->Encapsulated(ctx);
  return asBody ? nullptr : e;
}

std::optional<std::string_view> fetchMsg::Letters() const {
  if (!info_) return walk_.Ref().letters;
  auto it = info_->Params.find("path");
  if (it == info_->Params.end() || it->second.empty()) return std::nullopt;
  return NameLetters(it->second);
}

Status fetchMsg::Load(const Context& ctx) {
  if (loaded_) return Ok();
  auto bytes = view_.ReadMessage(ctx, Info());
  if (!bytes) {
    // Passed on as it is, because the iterator's Next skips a message by this error; other
    // failures are logged and replaced. loaded_ stays false either way, so a later call reads
    // again.
    if (msg::IsGone(bytes.error())) return commerr::Fail(bytes.error());
    journal::Debug(ctx, bytes.error());
    return std::unexpected(errFetchIterMsgError());
  }
  bytes_ = std::move(*bytes);
  loaded_ = true;
  return Ok();
}

orvo::Result<const std::string*> fetchMsg::Bytes(const Context& ctx) {
  ORVO_TRY(Load(ctx));
  return &bytes_;
}

// Parsed apart from reading, so that a header that does not parse still
// leaves BODY[] and RFC822 to send the stored bytes.
orvo::Result<const fetchEntity*> fetchMsg::Root(const Context& ctx) {
  ORVO_TRY(Load(ctx));
  if (root_) return root_.get();
  if (!parseFailed_) {
    auto e = rawmessage::Read(std::make_shared<rawmessage::StringReader>(bytes_));
    if (e) {
      auto root = fetchEntity::Make(std::move(*e));
      if (root) {
        root_ = std::move(*root);
        return root_.get();
      }
      journal::Debug(ctx, root.error());
    } else {
      journal::Debug(ctx, e.error());
    }
    // RootHeader shares this flag, so that later items fail at once instead of parsing the same
    // bytes again.
    parseFailed_ = true;
  }
  return std::unexpected(errFetchIterMsgError());
}

orvo::Result<const rawmessage::Header*> fetchMsg::RootHeader(const Context& ctx) {
  if (header_) return &header_->header;
  // Once the file is in memory its own bytes serve. A stored block that does not parse is no
  // failure either: control falls through to the file.
  if (!loaded_) {
    auto stored = view_.CachedHeader(ctx, *Info());
    if (!stored) journal::Debug(ctx, stored.error());
    if (stored && *stored) {
      auto e = rawmessage::Read(std::make_shared<rawmessage::StringReader>(std::move(**stored)));
      if (e) {
        header_ = std::move(*e);
        return &header_->header;
      }
    }
  }
  ORVO_TRY(Load(ctx));
  if (root_) return &root_->Header();
  if (parseFailed_) return std::unexpected(errFetchIterMsgError());
  // Only the header block is parsed; Root parses the whole when an item needs it.
  std::string_view block = HeaderBlock(bytes_);
  auto e = rawmessage::Read(std::make_shared<rawmessage::StringReader>(std::string(block)));
  if (!e) {
    journal::Debug(ctx, e.error());
    parseFailed_ = true;
    return std::unexpected(errFetchIterMsgError());
  }
  // Offered only after the parse succeeded, so an unparsable block from the file is not handed to
  // the folder.
  view_.KeepHeader(*Info(), block);
  header_ = std::move(*e);
  return &header_->header;
}

orvo::Result<std::optional<std::string_view>> fetchMsg::RootHeaderBlock(const Context& ctx) {
  if (storedBlock_) return std::string_view(*storedBlock_);
  // None also when RootHeader has already parsed the header; a caller gets it from there without a
  // second parse.
  if (header_) return std::nullopt;
  if (!loaded_) {
    auto stored = view_.CachedHeader(ctx, *Info());
    if (!stored) journal::Debug(ctx, stored.error());
    if (stored && *stored) {
      storedBlock_ = std::move(**stored);
      return std::string_view(*storedBlock_);
    }
  }
  ORVO_TRY(Load(ctx));
  if (parseFailed_) return std::nullopt;
  return HeaderBlock(bytes_);
}

void fetchMsg::HeaderBlockParsed() {
  // Nothing to offer when the block came from the folder, the file was not read, Root has parsed
  // the whole, or an earlier item offered it.
  if (storedBlock_ || !loaded_ || root_ || blockOffered_) return;
  view_.KeepHeader(*Info(), HeaderBlock(bytes_));
  blockOffered_ = true;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
