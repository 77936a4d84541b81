// The FETCH iterator: one statement over the messages of the set, by UID,
// numbered by the client's numbering. A FETCH that marks messages \Seen, or
// that reads through a cursor, runs in a transaction that Close commits.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"
#include "plugins/modules/mailstorage/pgsql2/fetch/txend.h"
#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

namespace {

// Sets that can select more messages than a batch are read through a
// cursor a batch at a time, so many rows of message bytes are never held
// at once; rows without message bytes are small.
constexpr int kPayloadBatch = 64;
constexpr int kBatch = 4096;
constexpr const char* kCursor = "orvo_pg2_fetch";

class fetchResIter : public orvotypes::ImapFetchIter {
 public:
  bool Next(const Context& ctx) override {
    while (step(ctx)) {
      if (pending_) return true;
      // A message the client was not told of has no number: left out.
      auto id = rows_.Int(row_, 0);
      if (!id) return true;  // Val reports it
      num_ = numbering_->NumOf(static_cast<uint64_t>(*id), hint_);
      if (num_ != 0) return true;
    }
    return false;
  }

  bool step(const Context& ctx) {
    if (empty_) return false;
    if (pending_) return true;
    if (++row_ < rows_.Count()) return true;
    if (!cursor_ || exhausted_) {
      empty_ = true;
      return false;
    }
    auto r = tx_->Query(fmt::format("fetch forward {} from {}", batch_, kCursor));
    if (!r) {
      journal::Debug(ctx, commerr::Trace(r.error()));
      pending_ = r.error();
      return true;
    }
    rows_ = std::move(*r);
    row_ = 0;
    exhausted_ = rows_.Count() < batch_;
    if (rows_.Count() == 0) {
      empty_ = true;
      return false;
    }
    return true;
  }

  Result<orvotypes::ImapFetchVal> Val(const Context& ctx) override {
    if (pending_) {
      Error e = std::move(pending_);
      pending_ = Error();
      empty_ = true;
      return commerr::Fail(e);
    }
    if (empty_ || row_ < 0 || row_ >= rows_.Count()) return commerr::Fail(fetch::errFetchIterMsgError());
    if (auto id = rows_.Int(row_, 0); !id) {
      journal::Debug(ctx, commerr::Trace(id.error()));
      return commerr::Fail(fetch::errFetchIterMsgError());
    }
    bool lacksNames = false;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (auto st = chain_[i]->Scan(rows_, row_, cols_[i]); !st) {
        journal::Debug(ctx, commerr::Trace(st.error()));
        return commerr::Fail(fetch::errFetchIterMsgError());
      }
      lacksNames = lacksNames || chain_[i]->LacksFlagNames();
    }
    if (lacksNames) {
      // A flag this folder object has not named yet: the table is read again.
      const std::string sql = fetch::FlagNamesStatement(prefix_);
      auto names = tx_ ? tx_->Query(sql) : pool_->Query(ctx, sql);
      if (!names) {
        journal::Debug(ctx, commerr::Trace(names.error()));
        return commerr::Fail(fetch::errFetchIterMsgError());
      }
      ORVO_TRY(fetch::ReadFlagNames(*names, *flagNames_));
    }
    orvotypes::ImapFetchVal v;
    v.Num = num_;
    for (auto& item : chain_) {
      std::string piece = item->Result(ctx);
      if (piece.empty()) continue;
      if (!v.Items.empty()) v.Items += ' ';
      v.Items += piece;
    }
    return v;
  }

  Status Close(const Context& ctx) override {
    rows_ = util::pg::Rows();
    empty_ = true;
    chain_.clear();
    return fetch::CommitHeld(ctx, tx_);
  }

  bool empty_ = true;
  std::optional<util::pg::Tx> tx_;
  util::pg::Rows rows_;
  int row_ = -1;
  bool cursor_ = false;
  int batch_ = kBatch;
  bool exhausted_ = false;
  Error pending_;
  fetch::Chain chain_;
  std::vector<int> cols_;  // the column of each item
  std::shared_ptr<const set::Numbering> numbering_;
  uint64_t num_ = 0;  // the current row's number
  size_t hint_ = 0;   // where the last row's UID is in numbering_
  std::string prefix_;
  std::shared_ptr<util::pg::Pool> pool_;  // for statements outside a transaction
  std::shared_ptr<ifaces::MBox::FlagNameCache> flagNames_;
};

// A folder object that is also an IMAP folder may be open read-only
// (EXAMINE): fetching then marks nothing \Seen.
bool ReadOnly(const Context& ctx, const std::shared_ptr<ifaces::MBox>& folder) {
  auto* f = dynamic_cast<orvotypes::ImapFolder*>(folder.get());
  return f && f->IsReadOnly(ctx);
}

}  // namespace

Result<std::shared_ptr<orvotypes::ImapFetchIter>> NewFetchResIter(const Context& ctx,
                                                                  const std::shared_ptr<ifaces::MBox>& folder,
                                                                  const std::string& set, const std::string& items,
                                                                  bool uid, std::shared_ptr<util::pg::Pool> pool) {
  auto it = std::make_shared<fetchResIter>();
  const std::string& prefix = folder->Prefix();
  it->prefix_ = prefix;
  it->pool_ = pool;
  it->flagNames_ = folder->FlagNames();
  it->numbering_ = ORVO_TRY(set::NumberingOf(ctx, *folder, *pool));
  const set::Runs runs = it->numbering_->Pick(ctx, set, uid);
  if (runs.empty()) {
    ORVO_TRY(folder->NoRows(ctx, *pool));
    return it;
  }

  fetch::Chain chain = ORVO_TRY(fetch::GenChainConstruct(ctx, items, *folder));
  bool hasUid = false, setSeen = false;
  std::vector<fetch::KW*> flagItems;
  for (const auto& item : chain) {
    if (item->Kw() == "UID") hasUid = true;
    if (item->Kw() == "FLAGS") flagItems.push_back(item.get());
    if (item->NeedSetSeen()) setSeen = true;
  }
  if (uid && !hasUid) chain.insert(chain.begin(), fetch::NewUidKW());
  if (setSeen && ReadOnly(ctx, folder)) setSeen = false;
  if (setSeen) {
    // Every FLAGS item shows the flags with \Seen; without one, a piece of
    // its own tells the client of the change.
    for (auto* f : flagItems) fetch::MarkFlagsSetSeen(*f);
    if (flagItems.empty()) chain.push_back(fetch::NewFlagsKW(prefix, fetch::FlagsMode::kSeenChange));
  }

  util::pg::Params params{folder->Name()};
  fetch::Binder binder(params);
  std::vector<std::string> columns{"m.id"};
  std::vector<std::string> joins;
  for (const auto& item : chain) {
    auto part = item->QueryPart(binder);
    auto c = std::find(columns.begin(), columns.end(), part.column);
    it->cols_.push_back(static_cast<int>(c - columns.begin()));
    if (c == columns.end()) columns.push_back(part.column);
    if (!part.join.empty() && std::find(joins.begin(), joins.end(), part.join) == joins.end())
      joins.push_back(part.join);
  }
  const std::string selected =
      it->numbering_->UidCondition(runs, [&](util::pg::Param p) { return binder.Bind(std::move(p)); });
  std::string sql = "select ";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
  sql += " from " + ifaces::Table(prefix, "message") + " m";
  for (const auto& j : joins) sql += "\n" + j;
  std::string guard;
  if (const std::string& email = folder->GuardEmail(); !email.empty())
    guard = " and exists (select 1 from mailboxes where email = " + binder.Bind(email) + ")";
  sql += fmt::format("\nwhere m.folder_id = (select f.id from {} f where f.name = $1) and {}{} order by m.id",
                     ifaces::Table(prefix, "folder"), selected, guard);

  if (std::find(columns.begin(), columns.end(), "mp.data") != columns.end()) it->batch_ = kPayloadBatch;
  it->cursor_ = set::RunsSize(runs) > static_cast<uint64_t>(it->batch_);
  if (!setSeen && !it->cursor_) {
    // One statement that changes nothing: no transaction of its own.
    it->rows_ = ORVO_TRY(pool->Query(ctx, sql, params));
    if (it->rows_.Count() == 0) ORVO_TRY(folder->NoRows(ctx, *pool));
    it->chain_ = std::move(chain);
    it->empty_ = false;
    return it;
  }
  const ifaces::Traits& traits = folder->ServerTraits();
  if (setSeen && !it->cursor_ && traits.commitBeforeAnswer) {
    // All rows are read at once anyway: the marks commit (retried by the
    // dialect) before the first answer.
    ORVO_TRY(folder->InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
      it->rows_ = ORVO_TRY(tx.Query(sql, params));
      return Ok();
    }));
    if (it->rows_.Count() == 0) {
      ORVO_TRY(folder->NoRows(ctx, *pool));
      return it;
    }
    it->chain_ = std::move(chain);
    it->empty_ = false;
    return it;
  }
  auto tx = pool->Begin(ctx);
  if (!tx) return commerr::Fail(tx.error());
  Result<util::pg::Rows> rows = [&]() -> Result<util::pg::Rows> {
    // \Seen marks are flags, not mail: their commit does not wait for the disk.
    if (setSeen && traits.asyncFlagCommit) ORVO_TRY(tx->Exec("set local synchronous_commit to off"));
    if (!it->cursor_) return ORVO_TRY(tx->Query(sql, params));
    // Every row is read: the cursor is planned for all of them, not for
    // the first tenth (which would pick index probes per row).
    if (traits.cursorTupleFraction) ORVO_TRY(tx->Exec("set local cursor_tuple_fraction to 1"));
    ORVO_TRY(tx->Exec(fmt::format("declare {} no scroll cursor for ", kCursor) + sql, params));
    return ORVO_TRY(tx->Query(fmt::format("fetch forward {} from {}", it->batch_, kCursor)));
  }();
  if (!rows) {
    if (auto rb = tx->Rollback(); !rb) return commerr::Fail(rb.error());
    return commerr::Fail(rows.error());
  }
  if (rows->Count() == 0) {
    if (auto rb = tx->Rollback(); !rb) return commerr::Fail(rb.error());
    ORVO_TRY(folder->NoRows(ctx, *pool));
    return it;
  }
  it->rows_ = std::move(*rows);
  it->exhausted_ = !it->cursor_ || it->rows_.Count() < it->batch_;
  it->tx_.emplace(std::move(*tx));
  it->chain_ = std::move(chain);
  it->empty_ = false;
  return it;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
