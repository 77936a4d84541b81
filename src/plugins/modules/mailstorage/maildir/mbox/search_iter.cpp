// The search iterator: one message evaluated per Val, its file opened (and
// closed again) only when the condition needs it.
#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

class searchIter : public orvotypes::ImapSearchIter {
 public:
  searchIter(FolderView& view, SearchKWPtr condition, MsgInfos msgInfos, bool uid)
      : mbox_(view), condition_(std::move(condition)), msgInfos_(std::move(msgInfos)), uid_(uid) {}

  Status Close(const Context&) override {
    msgInfos_.clear();
    condition_.reset();
    return Ok();
  }

  bool Next(const Context&) override {
    if (!started_) started_ = true;
    else if (pos_ < msgInfos_.size()) ++pos_;
    return pos_ < msgInfos_.size();
  }

  Result<uint64_t> Val(const Context& ctx) override {
    if (!started_ || pos_ >= msgInfos_.size() || !condition_) return commerr::Fail("search iterator: no current message");
    if (auto err = ctx.Err()) return commerr::Fail(err);
    const auto& info = msgInfos_[pos_];
    if (info->Uid == 0) return commerr::Fail(ErrZeroUid());
    // The file is opened only if a key that reads it must be evaluated.
    SearchMsg sm(info, [&] { return mbox_.OpenMessage(ctx, info); });
    bool matched = condition_->Match(sm);
    if (auto st = sm.Close(); !st) journal::Debug(ctx, commerr::Trace(st.error()));
    if (const Error& err = sm.OpenError()) {
      // Renamed away or expunged by another session since the list was taken.
      if (msg::IsGone(err)) {
        journal::Debug(ctx, fmt::format("search: message uid {} is gone, skipped", info->Uid));
        return uint64_t{0};
      }
      return commerr::Fail(err);
    }
    if (!matched) return uint64_t{0};
    return uid_ ? info->Uid : info->Num;
  }

 private:
  FolderView& mbox_;
  SearchKWPtr condition_;
  MsgInfos msgInfos_;
  bool uid_;
  bool started_ = false;
  size_t pos_ = 0;
};

}  // namespace

Result<std::shared_ptr<orvotypes::ImapSearchIter>> NewSearchIter(const Context& ctx, FolderView& view,
                                                                 const std::string& query, bool uid) {
  auto infos = ORVO_TRY(view.AllMessages(ctx));
  SearchLimits limits;
  limits.msgCount = ORVO_TRY(view.Folder().GetCurrentMsgCount(ctx));
  for (const auto& i : infos) limits.maxUid = std::max(limits.maxUid, i->Uid);
  auto cond = ORVO_TRY(SearchCondChainConstruct(ctx, query, view, limits));
  return std::make_shared<searchIter>(view, std::move(cond), std::move(infos), uid);
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
