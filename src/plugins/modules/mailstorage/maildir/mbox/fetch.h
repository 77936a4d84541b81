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

#include "plugins/modules/mailstorage/maildir/mbox/fetchmsg.h"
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
