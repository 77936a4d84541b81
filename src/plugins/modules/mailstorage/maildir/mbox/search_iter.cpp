// The search iterator: one message evaluated per Val, its file opened (and
// closed again) only when the condition needs it.
#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/mbox/rawview.h"
#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

class searchIter : public orvotypes::ImapSearchIter {
 public:
  searchIter(FolderView& view, SearchKWPtr condition, std::unique_ptr<MsgCursor> cursor, bool uid)
      : mbox_(view), condition_(std::move(condition)), cursor_(std::move(cursor)), uid_(uid),
        needs_(condition_ && condition_->NeedsMessage()) {
    mbox_.HoldTexts(true);
  }
  // An iterator dropped without Close leaves the hold to the folder's own
  // close (the folder may be gone by then).

  Status Close(const Context&) override {
    if (held_) mbox_.HoldTexts(false);
    held_ = false;
    cursor_.reset();
    condition_.reset();
    on_ = false;
    return Ok();
  }

  bool Next(const Context&) override {
    on_ = cursor_ && cursor_->Next();
    return on_;
  }

  Result<uint64_t> Val(const Context& ctx) override {
    if (!on_ || !condition_) return commerr::Fail("search iterator: no current message");
    // A search that reads no file looks at the context every so many
    // messages (the look takes a lock).
    if (needs_ || checks_++ % kCheckEvery == 0)
      if (auto err = ctx.Err()) return commerr::Fail(err);
    const MsgRef& ref = cursor_->Ref();
    if (ref.uid == 0) return commerr::Fail(ErrZeroUid());
    if (!needs_) {
      SearchMsg sm(*cursor_, nullptr);
      if (!condition_->Match(sm)) return uint64_t{0};
      return uid_ ? ref.uid : ref.num;
    }
    // The file is opened (and the record made) only if a key that reads it
    // must be evaluated.
    SearchMsg sm(*cursor_, [&] { return Open(ctx); });
    // Header keys read the header block the folder keeps, when it has one.
    sm.SetStoredHeader([&]() -> std::optional<std::string> {
      auto h = mbox_.CachedHeader(ctx, *cursor_->Info());
      if (!h) {
        journal::Debug(ctx, commerr::Trace(h.error()));
        return std::nullopt;
      }
      return std::move(*h);
    });
    bool matched = condition_->Match(sm);
    if (sm.Opened()) {
      if (auto st = sm.Close(); !st) journal::Debug(ctx, commerr::Trace(st.error()));
      if (const Error& err = sm.OpenError()) {
        // Renamed away or expunged by another session since the list was taken.
        if (msg::IsGone(err)) {
          journal::Debug(ctx, fmt::format("search: message uid {} is gone, skipped", ref.uid));
          return uint64_t{0};
        }
        return commerr::Fail(err);
      }
    }
    if (!matched) return uint64_t{0};
    return uid_ ? ref.uid : ref.num;
  }

 private:
  // The current message's file read once and parsed from memory; its header
  // block is offered to the folder for the next header keys.
  Result<std::shared_ptr<orvotypes::ImapMessage>> Open(const Context& ctx) {
    const auto& info = cursor_->Info();
    auto bytes = ORVO_TRY(mbox_.ReadMessage(ctx, info));
    std::string block(HeaderBlock(bytes));
    auto m = ORVO_TRY(NewRawMessage(ctx, helpers::NewBytesReaderWriter(ctx, std::move(bytes)), info));
    mbox_.KeepHeader(*info, block);
    return m;
  }

  FolderView& mbox_;
  SearchKWPtr condition_;
  std::unique_ptr<MsgCursor> cursor_;
  static constexpr uint64_t kCheckEvery = 256;
  bool uid_;
  bool needs_;
  bool on_ = false;
  bool held_ = true;
  uint64_t checks_ = 0;
};

}  // namespace

Result<std::shared_ptr<orvotypes::ImapSearchIter>> NewSearchIter(const Context& ctx, FolderView& view,
                                                                 const std::string& query, bool uid) {
  auto cursor = ORVO_TRY(view.Cursor(ctx));
  SearchLimits limits;
  limits.msgCount = cursor->count;
  limits.maxUid = cursor->maxUid;
  auto cond = ORVO_TRY(SearchCondChainConstruct(ctx, query, view, limits));
  return std::make_shared<searchIter>(view, std::move(cond), std::move(cursor), uid);
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
