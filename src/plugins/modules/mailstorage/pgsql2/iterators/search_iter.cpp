// The SEARCH iterator: one statement over the folder's messages; the
// numbers are the client's when the folder keeps its numbering.
#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

namespace {

class SearchIter : public orvotypes::ImapSearchIter {
 public:
  SearchIter(bool uid, std::shared_ptr<const set::Numbering> numbering)
      : uid_(uid), numbering_(uid ? nullptr : std::move(numbering)) {}

  void Set(util::pg::Rows rows) {
    rows_ = std::move(rows);
    empty_ = false;
  }

  bool Next(const Context&) override {
    while (!empty_) {
      if (++row_ >= rows_.Count()) {
        empty_ = true;
        return false;
      }
      if (!numbering_) return true;
      // A message the client was not told of has no number: left out.
      auto id = rows_.Int(row_, 1);
      if (!id) return true;  // Val reports it
      num_ = numbering_->NumOf(static_cast<uint64_t>(*id), hint_);
      if (num_ != 0) return true;
    }
    return false;
  }

  Result<uint64_t> Val(const Context&) override {
    if (empty_ || row_ < 0) return commerr::Fail("search iterator: no current row");
    auto v = rows_.Int(row_, uid_ || numbering_ ? 1 : 0);
    if (!v) {
      empty_ = true;
      return commerr::Fail(v.error());
    }
    return numbering_ ? num_ : static_cast<uint64_t>(*v);
  }

  Status Close(const Context&) override {
    rows_ = util::pg::Rows();
    empty_ = true;
    return Ok();
  }

 private:
  bool uid_;
  std::shared_ptr<const set::Numbering> numbering_;  // numbers by UID; none: the row's
  uint64_t num_ = 0;
  size_t hint_ = 0;  // where the last row's UID is in numbering_
  bool empty_ = true;
  util::pg::Rows rows_;
  int row_ = -1;
};

}  // namespace

Result<std::shared_ptr<orvotypes::ImapSearchIter>> NewSearchIter(const Context& ctx,
                                                                 const std::shared_ptr<ifaces::MBox>& folder,
                                                                 const std::shared_ptr<search::Key>& root, bool uid,
                                                                 ifaces::Dialect& db) {
  return NewSearchIter(ctx, folder, root, uid, ORVO_TRY(db.Get(ctx, folder->Domain())));
}

Result<std::shared_ptr<orvotypes::ImapSearchIter>> NewSearchIter(const Context& ctx,
                                                                 const std::shared_ptr<ifaces::MBox>& folder,
                                                                 const std::shared_ptr<search::Key>& root, bool uid,
                                                                 std::shared_ptr<util::pg::Pool> pool) {
  auto it = std::make_shared<SearchIter>(uid, folder->ClientNumbering());
  auto st = search::SearchStatement(*folder, *root, uid);
  if (!st) {
    ORVO_TRY(folder->NoRows(ctx, *pool));
    return it;
  }
  auto rows = ORVO_TRY(pool->Query(ctx, st->sql, st->params));
  if (rows.Count() == 0) ORVO_TRY(folder->NoRows(ctx, *pool));
  it->Set(std::move(rows));
  return it;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
