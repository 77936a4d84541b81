// The SEARCH iterator: one statement over the folder's numbered messages.
#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

namespace {

class SearchIter : public orvotypes::ImapSearchIter {
 public:
  explicit SearchIter(bool uid) : uid_(uid) {}

  void Set(util::pg::Rows rows) {
    rows_ = std::move(rows);
    empty_ = false;
  }

  bool Next(const Context&) override {
    if (empty_) return false;
    if (++row_ >= rows_.Count()) {
      empty_ = true;
      return false;
    }
    return true;
  }

  Result<uint64_t> Val(const Context&) override {
    if (empty_ || row_ < 0) return commerr::Fail("search iterator: no current row");
    auto v = rows_.Int(row_, uid_ ? 1 : 0);
    if (!v) {
      empty_ = true;
      return commerr::Fail(v.error());
    }
    return static_cast<uint64_t>(*v);
  }

  Status Close(const Context&) override {
    rows_ = util::pg::Rows();
    empty_ = true;
    return Ok();
  }

 private:
  bool uid_;
  bool empty_ = true;
  util::pg::Rows rows_;
  int row_ = -1;
};

}  // namespace

Result<std::shared_ptr<orvotypes::ImapSearchIter>> NewSearchIter(const Context& ctx,
                                                                 const std::shared_ptr<ifaces::MBox>& folder,
                                                                 const std::shared_ptr<search::Key>& root, bool uid,
                                                                 ifaces::Dialect& db) {
  auto it = std::make_shared<SearchIter>(uid);
  auto st = search::SearchStatement(*folder, *root, uid);
  if (!st) return it;
  auto pool = ORVO_TRY(db.Get(ctx, folder->Domain()));
  it->Set(ORVO_TRY(pool->Query(ctx, st->sql, st->params)));
  return it;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
