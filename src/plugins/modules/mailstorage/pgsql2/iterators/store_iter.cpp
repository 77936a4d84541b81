// The STORE iterator: one statement changes the flags of every message of
// the set (by UID) in a transaction that commits (retried where the dialect
// retries conflicts) before the iterator is handed out, so that no answer
// tells of a change that did not last and no transaction is open while the
// answers are written; the rows tell the new flags, numbered by the
// client's numbering.
#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/fetch/store.h"
#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

namespace {

class storeFlagsIter : public orvotypes::ImapStoreFlagsIter {
 public:
  bool Next(const Context&) override {
    while (!empty_ && ++row_ < rows_.Count()) {
      // A message the client was not told of has no number: left out.
      auto id = rows_.Int(row_, 0);
      if (!id) return true;  // Val reports it
      num_ = numbering_->NumOf(static_cast<uint64_t>(*id), hint_);
      if (num_ != 0) return true;
    }
    return false;
  }

  Result<orvotypes::ImapStoreVal> Val(const Context&) override {
    if (empty_ || row_ < 0 || row_ >= rows_.Count()) return commerr::Fail("store iter: no current row");
    const int64_t id = ORVO_TRY(rows_.Int(row_, 0));
    const auto names = ORVO_TRY(rows_.TextArray(row_, 1));
    orvotypes::ImapStoreVal v;
    v.Num = num_;
    if (silent_ || names.empty() || names[0] != "*") return v;
    std::string list;
    for (size_t i = 1; i < names.size(); ++i) {
      if (i > 1) list += ' ';
      list += names[i];
    }
    v.Items = uid_ ? fmt::format("UID {} FLAGS ({})", id, list) : fmt::format("FLAGS ({})", list);
    return v;
  }

  Status Close(const Context&) override {
    rows_ = util::pg::Rows();
    empty_ = true;
    return Ok();
  }

  // A message of the set that the folder no longer has changed no row.
  bool MissedSome() const override { return missed_; }

  bool empty_ = true;
  bool missed_ = false;
  bool uid_ = false;
  bool silent_ = false;
  util::pg::Rows rows_;
  int row_ = -1;
  std::shared_ptr<const set::Numbering> numbering_;
  uint64_t num_ = 0;  // the current row's number
  size_t hint_ = 0;   // where the last row's UID is in numbering_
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
  it->numbering_ = ORVO_TRY(set::NumberingOf(ctx, *folder, *pool));
  const set::Runs runs = it->numbering_->Pick(ctx, set, uid);
  if (runs.empty()) {
    ORVO_TRY(folder->NoRows(ctx, *pool));
    return it;
  }

  // $1 the folder, $2 the mode, $3 the flag ids (known once the flags exist).
  util::pg::Params params{folder->Name(), mode, util::pg::Param{}};
  const std::string selected = it->numbering_->UidCondition(runs, [&](util::pg::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  });
  // The statement tests the registration and counts the flags (for the
  // flag list the session asks for next) itself.
  std::string guard;
  if (const std::string& email = folder->GuardEmail(); !email.empty()) {
    params.emplace_back(email);
    guard = fmt::format(" and exists (select 1 from mailboxes where email = ${}::text)", params.size());
  }
  const std::string sql = fmt::format(
      "select m.id, {}(m.id, $2::text, $3::integer[]), (select count(*) from {}) from {} m "
      "where m.folder_id = (select f.id from {} f where f.name = $1) and {}{} order by m.id",
      ifaces::Table(prefix, "imap_change_flags"), ifaces::Table(prefix, "flag"), ifaces::Table(prefix, "message"),
      ifaces::Table(prefix, "folder"), selected, guard);
  const ifaces::Traits& traits = folder->ServerTraits();
  auto done = [&]() -> Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> {
    if (it->rows_.Count() > 0) folder->SawFlagCount(uint64_t(ORVO_TRY(it->rows_.Int(0, 2))));
    it->missed_ = static_cast<uint64_t>(it->rows_.Count()) < set::RunsSize(runs);
    it->empty_ = false;
    return it;
  };
  // Nearly every STORE names flags that have their rows: then it is one
  // statement outside a transaction, the flag ids read in it (its commit
  // asynchronous as below). It changes nothing and answers no row when a
  // flag has no row yet; that, no message found (the answer told apart
  // below) or a refusal (a deadlock's victim, a conflict the dialect retries)
  // runs the transaction that follows.
  {
    util::pg::Params one = params;
    one.emplace_back(names);
    const std::string n = "$" + std::to_string(one.size());
    one[2] = util::pg::Param(std::vector<int64_t>{});
    const std::string oneSql = fmt::format(
        "with fx as (select coalesce(array_agg(fl.id order by fl.id), '{{}}') as ids, count(*) = (select "
        "count(distinct lower(x)) from unnest({n}::text[]) x) as known{async} from {flag} fl "
        "where lower(fl.name) in (select lower(x) from unnest({n}::text[]) x)) "
        "select m.id, {change}(m.id, $2::text, fx.ids), (select count(*) from {flag}) from {msg} m, fx "
        "where fx.known and m.folder_id = (select f.id from {fol} f where f.name = $1) and {selected}{guard} "
        "order by m.id",
        fmt::arg("n", n), fmt::arg("flag", ifaces::Table(prefix, "flag")),
        fmt::arg("async", traits.asyncFlagCommit ? ", set_config('synchronous_commit', 'off', true)" : ""),
        fmt::arg("change", ifaces::Table(prefix, "imap_change_flags")), fmt::arg("msg", ifaces::Table(prefix, "message")),
        fmt::arg("fol", ifaces::Table(prefix, "folder")), fmt::arg("selected", selected), fmt::arg("guard", guard));
    auto rows = pool->Query(ctx, oneSql, one);
    if (!rows) {
      // Refused by the server, the statement changed nothing.
      const auto* pe = util::pg::AsPgError(rows.error());
      if (!pe || pe->kind != util::pg::ErrKind::kServer) return commerr::Fail(rows.error());
    }
    if (rows && rows->Count() > 0) {
      it->rows_ = std::move(*rows);
      return done();
    }
  }
  auto change = [&](util::pg::Tx& tx) -> Result<util::pg::Rows> {
    // Flags, not mail: the commit does not wait for the disk.
    if (traits.asyncFlagCommit) ORVO_TRY(tx.Exec("set local synchronous_commit to off"));
    params[2] = util::pg::Param(ORVO_TRY(fetch::FlagIds(tx, prefix, names)));
    return ORVO_TRY(tx.Query(sql, params));
  };
  ORVO_TRY(folder->InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
    it->rows_ = ORVO_TRY(change(tx));
    // No row: a mailbox no longer registered leaves no flag it made either.
    if (it->rows_.Count() == 0) ORVO_TRY(folder->NoRows(ctx, *pool));
    return Ok();
  }));
  return done();
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
