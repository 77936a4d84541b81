// The search iterator: one message evaluated per Val, its file opened (and
// closed again) only when the condition needs it; for a condition with a
// body key the next messages' body texts are read ahead on threads.
#include <fmt/format.h>

#include <algorithm>

#include "plugins/modules/mailstorage/maildir/mbox/beside.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/mbox/rawview.h"
#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/maildir/mbox/searchahead.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

// Threads at most beside the command for the body texts read ahead.
constexpr std::size_t kAheadThreads = 4;

class searchIter : public orvotypes::ImapSearchIter {
 public:
  searchIter(FolderView& view, SearchKWPtr condition, std::unique_ptr<MsgCursor> cursor, bool uid,
             std::unique_ptr<BodyAhead> ahead)
      : mbox_(view), condition_(std::move(condition)), cursor_(std::move(cursor)), ahead_(std::move(ahead)),
        uid_(uid), needs_(condition_ && condition_->NeedsMessage()) {
    mbox_.HoldTexts(true);
  }
  // An iterator dropped without Close leaves the hold to the folder's own
  // close (the folder may be gone by then).

  Status Close(const Context&) override {
    if (held_) mbox_.HoldTexts(false);
    held_ = false;
    ahead_.reset();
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
    // The body texts read ahead, taken when a key asks for them.
    BodyJob* job = nullptr;
    if (ahead_)
      sm.SetBodySource([&]() -> std::optional<std::vector<std::string>> {
        if (!(job = ahead_->Take(ref.uid))) return std::nullopt;
        return std::move(job->texts);
      });
    // Header keys read the header block the folder keeps, when it has one
    // (else the one read ahead, once taken).
    sm.SetStoredHeader([&]() -> std::optional<std::string> {
      auto h = mbox_.CachedHeader(ctx, *cursor_->Info());
      if (!h) journal::Debug(ctx, commerr::Trace(h.error()));
      if ((!h || !*h) && job) return job->header;
      if (!h) return std::nullopt;
      return std::move(*h);
    });
    bool matched = condition_->Match(sm);
    if (job && sm.BodyTextsGiven()) mbox_.KeepHeader(*cursor_->Info(), job->header);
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
  std::unique_ptr<BodyAhead> ahead_;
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
  // A second walk over the same view for the texts read ahead.
  std::unique_ptr<BodyAhead> ahead;
  if (const std::size_t threads = std::min<std::size_t>(kAheadThreads, HelperThreads()); threads > 0 && cond->ReadsBody())
    if (auto look = view.Cursor(ctx)) ahead = std::make_unique<BodyAhead>(ctx, view, std::move(*look), threads);
  return std::make_shared<searchIter>(view, std::move(cond), std::move(cursor), uid, std::move(ahead));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
