// The STORE iterator: one statement changes the flags of every message of
// the set in a transaction that Close commits; the rows tell the new flags.
#include <optional>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/fetch/numbered.h"
#include "plugins/modules/mailstorage/pgsql2/fetch/store.h"
#include "plugins/modules/mailstorage/pgsql2/fetch/txend.h"
#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

namespace {

class storeFlagsIter : public orvotypes::ImapStoreFlagsIter {
 public:
  bool Next(const Context&) override { return !empty_ && ++row_ < rows_.Count(); }

  Result<orvotypes::ImapStoreVal> Val(const Context&) override {
    if (empty_ || row_ < 0 || row_ >= rows_.Count()) return commerr::Fail("store iter: no current row");
    const int64_t num = ORVO_TRY(rows_.Int(row_, 0));
    const int64_t id = ORVO_TRY(rows_.Int(row_, 1));
    const auto names = ORVO_TRY(rows_.TextArray(row_, 2));
    orvotypes::ImapStoreVal v;
    v.Num = static_cast<uint64_t>(num);
    if (silent_ || names.empty() || names[0] != "*") return v;
    std::string list;
    for (size_t i = 1; i < names.size(); ++i) {
      if (i > 1) list += ' ';
      list += names[i];
    }
    v.Items = uid_ ? fmt::format("UID {} FLAGS ({})", id, list) : fmt::format("FLAGS ({})", list);
    return v;
  }

  Status Close(const Context& ctx) override {
    rows_ = util::pg::Rows();
    empty_ = true;
    return fetch::CommitHeld(ctx, tx_);
  }

  bool empty_ = true;
  bool uid_ = false;
  bool silent_ = false;
  std::optional<util::pg::Tx> tx_;
  util::pg::Rows rows_;
  int row_ = -1;
};

}  // namespace

Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> NewStoreFlagsIter(
    const Context& ctx, const std::shared_ptr<ifaces::MBox>& folder, const std::string& set, const std::string& mode,
    bool uid, const std::vector<std::string>& flags, bool silent, std::shared_ptr<util::pg::Pool> pool) {
  if (mode != "" && mode != "+" && mode != "-") return commerr::Fail(commerr::Errorf("store: mode {:?}", mode));
  const auto names = ORVO_TRY(fetch::StoreFlagNames(flags));
  auto it = std::make_shared<storeFlagsIter>();
  it->uid_ = uid;
  it->silent_ = silent;
  const std::string& prefix = folder->Prefix();
  const uint64_t highest = uid ? ORVO_TRY(folder->GetLastUid(ctx)) : ORVO_TRY(folder->GetCurrentMsgCount(ctx));
  auto gen = set::NewConditionGenerator(ctx, set, highest, uid);
  if (gen.Condition() == "()" || fetch::SelectionBound(gen) == 0) return it;

  auto tx = pool->Begin(ctx);
  if (!tx) return commerr::Fail(tx.error());
  const auto ids = ORVO_TRY(fetch::FlagIds(*tx, prefix, names));
  const auto numbered = fetch::NumberedMessages(prefix, gen, "$1");
  const std::string sql =
      fmt::format("select m.num, m.id, {}(m.id, $2::text, $3::integer[]) from {} where {}",
                  ifaces::Table(prefix, "imap_change_flags"), numbered.from, numbered.where);
  auto rows = tx->Query(sql, {folder->Name(), mode, util::pg::Param(ids)});
  if (!rows) {
    if (auto rb = tx->Rollback(); !rb) return commerr::Fail(rb.error());
    return commerr::Fail(rows.error());
  }
  it->rows_ = std::move(*rows);
  it->tx_.emplace(std::move(*tx));
  it->empty_ = false;
  return it;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
