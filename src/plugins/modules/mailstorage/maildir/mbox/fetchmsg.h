// The message held in memory while the FETCH items of one command render
// it: fetchEntity is one MIME entity (its header, its body as stored, its
// parts and the message a message/rfc822 part holds, each read on first
// use); fetchMsg is one message of the walk, whose record, bytes and parsed
// entities are made when an item first asks for them. Each belongs to the
// command's thread: no lock. A fetchMsg waits only for the folder view that
// reads the message file or its stored header block.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/folderview.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// One MIME entity of a message held in memory: its header, its body as
// stored and, for a multipart entity, its parts (read on first use); for a
// message/rfc822 entity the message it holds (read on first use).
class fetchEntity {
 public:
  explicit fetchEntity(rawmessage::RawEntity e);
  const rawmessage::Header& Header() const { return e_.header; }
  bool IsMultipart() const { return e_.media_type.starts_with("multipart/"); }
  // A message/rfc822 part as BODYSTRUCTURE tells of one (IsMessageRfc822).
  bool IsMessage() const;
  // The body bytes as stored (transfer encoding not undone).
  const std::string& Body() const { return body_; }
  // The message a message/rfc822 entity holds; null for other entities and
  // when its header does not parse.
  const fetchEntity* Encapsulated(const Context& ctx) const;
  // The entity at the section path (numbers from 1; 0 or less counts as 1)
  // of this entity taken as a message: the empty path is this entity, a
  // message that is not multipart has its body as its only part 1, and the
  // numbers after a message/rfc822 part go on in the message it holds.
  // Null when the path leads to no part. asBody, when given, tells whether
  // the last number took a message's body as its part 1.
  const fetchEntity* Part(const Context& ctx, const std::vector<int>& path, bool* asBody = nullptr) const;
  // The entity of the MIME section at a path: the part, not the body of a
  // message that is not multipart. Null when there is none.
  const fetchEntity* MimePart(const Context& ctx, const std::vector<int>& path) const;
  // The entity whose header and text the HEADER, HEADER.FIELDS and TEXT
  // sections at path give: for a message/rfc822 part (also the body of a
  // message whose type is message/rfc822: its part 1) the message it holds,
  // else the part as MimePart finds it. Null when there is none.
  const fetchEntity* SectionMessage(const Context& ctx, const std::vector<int>& path) const;

  // Reads the body of e; a read failure is returned traced.
  static orvo::Result<std::unique_ptr<fetchEntity>> Make(rawmessage::RawEntity e);

 private:
  const std::vector<std::unique_ptr<fetchEntity>>& Parts(const Context& ctx) const;

  rawmessage::RawEntity e_;  // header and media type; the body is read into body_
  std::string body_;
  mutable std::optional<std::vector<std::unique_ptr<fetchEntity>>> parts_;
  mutable std::optional<std::unique_ptr<fetchEntity>> inner_;
};

// One message while its items are rendered: the walk's view of it, its info
// record once an item asks for it (made by the walk at the first call), and
// the file's bytes and parsed entities once an item asks for them. The walk
// stays at the message while the object lives.
class fetchMsg {
 public:
  fetchMsg(FolderView& view, MsgCursor& walk) : view_(view), walk_(walk) {}
  const MsgRef& Ref() const { return walk_.Ref(); }
  const std::shared_ptr<orvotypes::ImapMsgInfo>& Info() const {
    if (!info_) info_ = walk_.Info();
    return info_;
  }
  // The flag letters of the file's name as the message has it now: of the
  // record once made (a \Seen this FETCH set renamed the file), else of the
  // walk. None when the record has no path.
  std::optional<std::string_view> Letters() const;
  // The whole message as stored. A file that is gone gives its error (msg::IsGone);
  // any other read failure errFetchIterMsgError().
  orvo::Result<const std::string*> Bytes(const Context& ctx);
  // The message's top entity; errFetchIterMsgError() when its header does not parse.
  orvo::Result<const fetchEntity*> Root(const Context& ctx);
  // The top entity's header: from the folder's stored header block when it
  // has one (the file then stays unread), else from Root (and offered to
  // the folder for storing).
  orvo::Result<const rawmessage::Header*> RootHeader(const Context& ctx);
  // The bytes RootHeader would parse: the stored header block, or the file's
  // header block once the file is read; none when the header was found
  // unparsable already. Read failures as for Bytes.
  orvo::Result<std::optional<std::string_view>> RootHeaderBlock(const Context& ctx);
  // Tells that the block RootHeaderBlock gave parses: a block read from the
  // file is then offered to the folder for storing, as RootHeader does.
  void HeaderBlockParsed();

 private:
  Status Load(const Context& ctx);

  FolderView& view_;
  MsgCursor& walk_;
  mutable std::shared_ptr<orvotypes::ImapMsgInfo> info_;
  bool loaded_ = false;
  bool parseFailed_ = false;
  bool blockOffered_ = false;
  std::string bytes_;
  std::optional<std::string> storedBlock_;
  std::unique_ptr<fetchEntity> root_;
  std::optional<rawmessage::RawEntity> header_;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
