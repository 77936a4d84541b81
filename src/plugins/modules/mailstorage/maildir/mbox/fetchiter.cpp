// The FETCH iterator: renders the selected messages one by one.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/fetch.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

// Next renders the message it moves to, so that a message another session
// removed in the meantime is skipped rather than ending the command; Val
// hands out what Next rendered. The messages come from a walk over the set
// (FolderView::SetCursor), one record at a time.
class fetchResIter : public orvotypes::ImapFetchIter {
 public:
  fetchResIter(FolderView& mbox, std::unique_ptr<MsgCursor> cursor, fetchChain chain, bool setSeen,
               bool flagsExists)
      : mbox_(mbox), cursor_(std::move(cursor)), fetchGenChain_(std::move(chain)), setSeen_(setSeen),
        flagsExists_(flagsExists) {
    mbox_.HoldTexts(true);
  }
  // An iterator dropped without Close leaves the hold to the folder's own
  // close (the folder may be gone by then).

  Status Close(const Context&) override {
    Release();
    if (cursor_) missed_ = missed_ || cursor_->missed;
    cursor_.reset();
    fetchGenChain_.clear();
    cur_ = false;
    curErr_.reset();
    return Ok();
  }

  bool Next(const Context& ctx) override {
    cur_ = false;
    curErr_.reset();
    while (cursor_ && cursor_->Next()) {
      auto st = Render(ctx, val_);
      if (!st && msg::IsGone(st.error())) {
        journal::Debug(ctx, fmt::format("fetch: message {} is gone, skipped", cursor_->Ref().uid));
        missed_ = true;
        continue;
      }
      if (!st) curErr_ = st.error();
      cur_ = true;
      return true;
    }
    return false;
  }

  bool MissedSome() const override { return missed_ || (cursor_ && cursor_->missed); }

  // The current message's items, handed over once (moved, not copied): a
  // second Val for the same message answers "no current message".
  orvo::Result<orvotypes::ImapFetchVal> Val(const Context&) override {
    if (!cur_) return commerr::Fail("fetch iter. no current message");
    cur_ = false;
    if (curErr_) {
      Error e = std::move(*curErr_);
      curErr_.reset();
      return std::unexpected(std::move(e));
    }
    return std::move(val_);
  }

 private:
  // The current message's items into out; its record is made only when an
  // item or the implicit \Seen asks for it.
  Status Render(const Context& ctx, orvotypes::ImapFetchVal& out) {
    fetchMsg msg(mbox_, *cursor_);
    bool seenAdded = false;
    if (setSeen_ && !mbox_.ReadOnly()) {
      auto names = ORVO_TRY(MsgFlagNames(ctx, mbox_, *msg.Info()));
      if (std::find(names.begin(), names.end(), "\\Seen") == names.end()) {
        ORVO_TRY(mbox_.SetSeen(ctx, *msg.Info()));
        seenAdded = true;
      }
    }
    // The string Val moved out is empty; sized after the last message's
    // items: mostly one allocation, none for items as short as FLAGS alone
    // mostly are.
    std::string& items = out.Items;
    items.clear();
    if (lastSize_ > kShortItems) items.reserve(lastSize_ + lastSize_ / 4 + 64);
    auto add = [&](const imapFetchKW& kw) -> Status {
      if (!items.empty()) items.push_back(' ');
      ORVO_TRY(kw.Append(ctx, msg, items));
      return Ok();
    };
    for (const auto& kw : fetchGenChain_) ORVO_TRY(add(*kw));
    if (seenAdded && !flagsExists_) ORVO_TRY(add(*NewFetchKWFlags(&mbox_)));
    lastSize_ = std::min<size_t>(items.size(), 64 * 1024);
    out.Num = msg.Ref().num;
    return Ok();
  }

  void Release() {
    if (held_) mbox_.HoldTexts(false);
    held_ = false;
  }

  // Items up to this long fit a string without an allocation of its own.
  static constexpr size_t kShortItems = 15;

  FolderView& mbox_;
  bool held_ = true;
  std::unique_ptr<MsgCursor> cursor_;
  fetchChain fetchGenChain_;
  bool setSeen_;
  bool flagsExists_;
  size_t lastSize_ = 0;
  bool missed_ = false;
  // The message Next moved to: its items in val_, or the failure that
  // rendering it met in curErr_.
  bool cur_ = false;
  orvotypes::ImapFetchVal val_;
  std::optional<Error> curErr_;
};

}  // namespace

orvo::Result<std::shared_ptr<orvotypes::ImapFetchIter>> NewFetchIter(const Context& ctx, FolderView& view,
                                                                     const std::string& msgSet,
                                                                     const std::string& query, bool uid) {
  fetchChain chain = ORVO_TRY(fetchGenChainConstruct(ctx, query, view));
  bool uidExists = false, flagsExists = false, setSeen = false;
  for (const auto& kw : chain) {
    std::string k = kw->Kw();
    uidExists = uidExists || k == "UID";
    flagsExists = flagsExists || k == "FLAGS";
    setSeen = setSeen || kw->NeedSetSeen();
  }
  if (uid && !uidExists) chain.insert(chain.begin(), NewFetchKWUid());
  auto cursor = ORVO_TRY(view.SetCursor(ctx, msgSet, uid));
  return std::make_shared<fetchResIter>(view, std::move(cursor), std::move(chain), setSeen, flagsExists);
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
