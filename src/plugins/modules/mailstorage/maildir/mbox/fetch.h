// FETCH and UID FETCH on a maildir folder: the attribute text parsed into a
// chain of items, and the iterator that renders the selected messages.
//
// Errors: NewFetchIter fails either with a parse error of the attribute text
// (IsFetchSyntaxError holds: the client's syntax error, answered BAD) or with
// a storage failure (anything else: a server error, answered NO). Val of the
// iterator gives storage failures only. A message that another session
// renamed away or expunged (msg::IsGone) is skipped and the FETCH goes on;
// MissedSome then holds, as it does when the set names a message whose file
// the folder found gone (FolderView::SetMissedVanished).
//
// A message file is read (FolderView::ReadMessage) and parsed at most once per message, and only when
// an item needs its content; FLAGS, UID, RFC822.SIZE, INTERNALDATE, ENVELOPE
// and BODYSTRUCTURE come from the folder without the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "plugins/modules/mailstorage/maildir/mbox/folderview.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Parse errors of the attribute text; each wraps orvoerrors::ErrImapSyntaxError().
const Error& errFetchUnknownKW();          // "fetch. unknown kw"
const Error& errFetchUnexpectedKWParam();  // "fetch. unexpected param"
const Error& errFetchUnknownBodyParam();   // "fetch. unknown body param"
const Error& errFetchUnexpectedHeaders();  // "fetch. unexpected headers"
const Error& errFetchNoHeaders();          // "fetch. no headers"
const Error& errFetchMimeOnlyForPart();    // "fetch. mime only for part"
// A message file that could not be read (a storage failure).
const Error& errFetchIterMsgError();  // "fetch iter. msg errro"

// Whether err is (or wraps) a parse error: Is(err, orvoerrors::ErrImapSyntaxError()).
bool IsFetchSyntaxError(const Error& err);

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

// What the header reader and the FETCH header sections make of a header
// block, without building the header: the fields whose names are among
// upperNames (upper case), or not among them with exclude, or every field
// when upperNames is null, each trimmed and ended by CR LF, then the empty
// line that ends a header (CR LF alone when no field is selected). Appends
// to out and answers true; answers false and leaves
// out as it was when the reader would refuse the block.
bool RenderHeaderBlock(std::string_view block, const std::vector<std::string>* upperNames, bool exclude,
                       std::string& out);

// One requested data item. Items keep no per-message state; a chain is
// shared by every message of one command.
class imapFetchKW {
 public:
  virtual ~imapFetchKW() = default;
  // "UID", "FLAGS", "BODY" (both BODY items), "BODYSTRUCTURE" (both), the
  // item or the section name for the others.
  virtual std::string Kw() const = 0;
  virtual bool NeedSetSeen() const = 0;
  // Appends the item's response text for one message to out.
  virtual Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const = 0;
};

using fetchChain = std::vector<std::shared_ptr<imapFetchKW>>;

// The items the iterator adds by itself.
std::shared_ptr<imapFetchKW> NewFetchKWFlags(FolderView* mbox);
std::shared_ptr<imapFetchKW> NewFetchKWUid();
// The flag names of the letters of the message file's name; "empty message
// path" when the info has none.
orvo::Result<std::vector<std::string>> MsgFlagNames(const Context& ctx, FolderView& view,
                                                    const orvotypes::ImapMsgInfo& info);

// The item chain of an attribute text, e.g. "(FLAGS BODY.PEEK[HEADER]<0.512>)".
orvo::Result<fetchChain> fetchGenChainConstruct(const Context& ctx, const std::string& query, FolderView& folder);

// "1.2." -> {1, 2}; a number that does not convert gives the empty path (and a debug line).
std::vector<int> partNToIntSlice(const Context& ctx, std::string_view text);
// {1, 2} -> "1.2"; {} -> "".
std::string partNToStr(const std::vector<int>& path);

// The FETCH item grammar the storages share: one item of the list (groups
// "kw", and "arguments", "bodyargs" and "set" of BODY[...]<n.m>), a section
// inside the brackets ("part_num", "param", "headers"), and the macros ALL,
// FAST and FULL by their upper-case names.
const RE2& FetchItemRe();
const RE2& FetchSectionRe();
const std::map<std::string, std::string>& FetchMacros();

// The INTERNALDATE text of t in the zone offset minutes east of UTC, in
// the local time zone without one: "02-Jan-1970 00:00:00 +0000".
std::string InternalDateText(orvotypes::TimePoint t, std::optional<int> offset = std::nullopt);

// The FETCH iterator for msgSet (UIDs when uid) of the folder. For UID FETCH
// the UID item comes first when the query has none; when an item implies
// \Seen and the folder is writable, messages get \Seen before they are read
// and, when that changed their flags, a FLAGS item is added at the end.
orvo::Result<std::shared_ptr<orvotypes::ImapFetchIter>> NewFetchIter(const Context& ctx, FolderView& view,
                                                               const std::string& msgSet, const std::string& query,
                                                               bool uid);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
