// What the SEARCH keys and FETCH items need of the folder they run on, beyond
// the ImapFolder interface: the messages of the folder or of a set, a fresh
// view of a message file, the folder's flag letters, its recent messages and
// the implicit \Seen of FETCH. The folder object implements it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

using MsgInfos = std::vector<std::shared_ptr<orvotypes::ImapMsgInfo>>;

class FolderView {
 public:
  virtual ~FolderView() = default;

  // The folder itself: cached ENVELOPE and BODYSTRUCTURE texts, internal dates.
  virtual orvotypes::ImapFolder& Folder() = 0;

  // Every message of the folder object's number view with a file in cur/, in
  // ascending UID order (Uid, Num as this folder object numbers them, Mid,
  // Date, Size and Params["path"]). The view changes only when the session
  // is told (CheckRecent, its own EXPUNGE, RefreshNumbers): see folder.h.
  virtual Result<MsgInfos> AllMessages(const Context& ctx) = 0;
  // The messages of a sequence set (UIDs when uid), in ascending UID order.
  virtual Result<MsgInfos> SetMessages(const Context& ctx, const std::string& msgSet, bool uid) = 0;

  // A fresh view of the message's file for one traversal. A file that another
  // session renamed away or expunged (after the folder's own attempt to find
  // it under another flag name) gives an error for which msg::IsGone holds
  // (msg/filerw.h); callers skip such a message and go on.
  virtual Result<std::shared_ptr<orvotypes::ImapMessage>> OpenMessage(
      const Context& ctx, const std::shared_ptr<orvotypes::ImapMsgInfo>& info) = 0;

  // The stored bytes of the message's file, read once (opened like
  // OpenMessage, no symbolic link followed); a file another session renamed
  // away or expunged gives an error for which msg::IsGone holds.
  virtual Result<std::string> ReadMessage(const Context& ctx,
                                          const std::shared_ptr<orvotypes::ImapMsgInfo>& info) = 0;

  // The letter of a flag name in this folder; none when the folder has no
  // letter for it (nothing is allocated).
  virtual Result<std::optional<char>> FlagLetter(const Context& ctx, const std::string& flagName) = 0;
  // The flag names of the letters of a message file name, in FLAGS order.
  virtual Result<std::vector<std::string>> FlagNames(const Context& ctx, std::string_view letters) = 0;

  // Whether the message counts as recent for this folder object.
  virtual bool IsRecent(const std::string& mid) = 0;
  virtual bool ReadOnly() = 0;

  // The header block (up to and with the blank line) of the message as the
  // folder has it stored, none when it has not (or the file is gone, as
  // found by a look at the file or at cur/ a few milliseconds old at most);
  // the stored bytes are the file's own.
  virtual Result<std::optional<std::string>> CachedHeader(const Context& ctx, const orvotypes::ImapMsgInfo& info) {
    (void)ctx, (void)info;
    return std::optional<std::string>();
  }
  // Offers the header block of a message read from its file for storing
  // (stored with the texts, see HoldTexts).
  virtual void KeepHeader(const orvotypes::ImapMsgInfo& info, std::string_view header) { (void)info, (void)header; }

  // While held (calls nest), ENVELOPE and BODYSTRUCTURE texts the folder
  // computes are kept back and stored together when the last hold ends,
  // rather than one by one.
  virtual void HoldTexts(bool hold) { (void)hold; }

  // Adds \Seen to the message (renames its file; info's "path" follows).
  virtual Status SetSeen(const Context& ctx, orvotypes::ImapMsgInfo& info) = 0;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
