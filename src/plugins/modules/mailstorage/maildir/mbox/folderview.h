// What the SEARCH keys and FETCH items need of the folder they run on, beyond
// the ImapFolder interface: the messages of the folder or of a set, a fresh
// view of a message file, the folder's flag letters, its recent messages and
// the implicit \Seen of FETCH. The folder object implements it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

using MsgInfos = std::vector<std::shared_ptr<orvotypes::ImapMsgInfo>>;

// What a walk over messages tells of the current one without making its
// record: the views point into the walk's own data and hold until its next
// step.
struct MsgRef {
  uint64_t uid = 0;
  uint64_t num = 0;
  int64_t date = 0;
  int64_t size = 0;
  std::string_view mid;
  // The flag letters of the file name: the second ","-piece after its
  // first ":".
  std::string_view letters;
};

// The letters piece of a message file name (or path), as in MsgRef.
inline std::string_view NameLetters(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return tools::SplitFileName(name).letters;
}

// A walk over the messages of the folder object's number view, in ascending
// UID order, that allocates nothing per message unless the record is asked
// for. The folder view must outlive it and must not change its numbers
// while it walks.
class MsgCursor {
 public:
  virtual ~MsgCursor() = default;
  // Moves to the next message with a file; false at the end.
  virtual bool Next() = 0;
  // The current message.
  virtual const MsgRef& Ref() const = 0;
  // The current message's record as AllMessages gives it, made at the first
  // call for this message. The cursor refills the same record at a later
  // message unless someone else still holds it.
  virtual const std::shared_ptr<orvotypes::ImapMsgInfo>& Info() = 0;
  // What "*" stands for: the view's largest number and largest UID.
  uint64_t count = 0;
  uint64_t maxUid = 0;
  // Whether the walk so far stepped over a message of the view whose row or
  // file is gone (a walk over a set: as SetMissedVanished tells of a set).
  bool missed = false;
};

// A cursor over a list of records (the default of FolderView::Cursor).
class InfoListCursor final : public MsgCursor {
 public:
  explicit InfoListCursor(MsgInfos infos) : infos_(std::move(infos)) {
    for (const auto& i : infos_) maxUid = std::max(maxUid, i->Uid);
  }
  bool Next() override {
    if (started_ && pos_ < infos_.size()) ++pos_;
    started_ = true;
    if (pos_ >= infos_.size()) return false;
    const auto& i = *infos_[pos_];
    ref_.uid = i.Uid;
    ref_.num = i.Num;
    ref_.date = i.Date;
    ref_.size = i.Size;
    // Copies: the folder may change the record's path when it opens the file.
    mid_.assign(i.Mid);
    auto p = i.Params.find("path");
    letters_.assign(p == i.Params.end() ? std::string_view() : NameLetters(p->second));
    ref_.mid = mid_;
    ref_.letters = letters_;
    return true;
  }
  const MsgRef& Ref() const override { return ref_; }
  const std::shared_ptr<orvotypes::ImapMsgInfo>& Info() override { return infos_[pos_]; }

 private:
  MsgInfos infos_;
  bool started_ = false;
  std::size_t pos_ = 0;
  MsgRef ref_;
  std::string mid_;
  std::string letters_;
};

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
  // Whether the last SetMessages left out a message of the view because its
  // file was found gone (removed by hand) rather than expunged.
  virtual bool SetMissedVanished() const { return false; }
  // A walk over the messages AllMessages lists. count is the view's count
  // (this default: the folder's GetCurrentMsgCount), maxUid the largest
  // UID listed.
  virtual Result<std::unique_ptr<MsgCursor>> Cursor(const Context& ctx) {
    auto infos = ORVO_TRY(AllMessages(ctx));
    auto c = std::make_unique<InfoListCursor>(std::move(infos));
    c->count = ORVO_TRY(Folder().GetCurrentMsgCount(ctx));
    return std::unique_ptr<MsgCursor>(std::move(c));
  }

  // A walk over the messages SetMessages lists; the folder's own walk makes
  // a record only when Info asks for it. missed follows the walk (this
  // default: SetMissedVanished of the list it walks); count is left 0.
  virtual Result<std::unique_ptr<MsgCursor>> SetCursor(const Context& ctx, const std::string& msgSet, bool uid) {
    auto infos = ORVO_TRY(SetMessages(ctx, msgSet, uid));
    auto c = std::make_unique<InfoListCursor>(std::move(infos));
    c->missed = SetMissedVanished();
    return std::unique_ptr<MsgCursor>(std::move(c));
  }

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

  // Whether the message of the UID counts as recent for this folder object.
  virtual bool IsRecent(uint64_t uid) = 0;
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

  // A descriptor of cur/ of the caller's own (it closes it), for reading
  // message files on threads beside the command; -1 when there is none.
  virtual int AheadDir() { return -1; }

  // While held (calls nest), ENVELOPE and BODYSTRUCTURE texts the folder
  // computes are kept back and stored together when the last hold ends,
  // rather than one by one.
  virtual void HoldTexts(bool hold) { (void)hold; }

  // Adds \Seen to the message (renames its file; info's "path" follows).
  virtual Status SetSeen(const Context& ctx, orvotypes::ImapMsgInfo& info) = 0;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
