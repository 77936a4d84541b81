// The SEARCH iterator: one statement over the folder's messages; where the
// folder keeps the client's numbering, the numbers are its and a message
// it was not told of yet is left out (of a UID SEARCH too).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

namespace {

class SearchIter : public orvotypes::ImapSearchIter {
 public:
  SearchIter(bool uid, std::shared_ptr<const set::Numbering> numbering)
      : uid_(uid), numbering_(std::move(numbering)) {}

  // Rows (num, id) of the statement.
  void Set(util::pg::Rows rows) {
    rows_ = std::move(rows);
    empty_ = false;
  }
  // The UIDs the statement answered as an array.
  void SetIds(std::vector<int64_t> ids) {
    ids_ = std::move(ids);
    byIds_ = true;
    empty_ = false;
  }
  size_t Count() const { return byIds_ ? ids_.size() : static_cast<size_t>(rows_.Count()); }

  bool Next(const Context&) override {
    while (!empty_) {
      if (++row_ >= static_cast<int64_t>(Count())) {
        empty_ = true;
        return false;
      }
      if (!numbering_) return true;
      // A message the client was not told of has no number: left out.
      auto id = Id();
      if (!id) return true;  // Val reports it
      num_ = numbering_->NumOf(static_cast<uint64_t>(*id), hint_);
      if (num_ != 0) return true;
    }
    return false;
  }

  Result<uint64_t> Val(const Context&) override {
    if (empty_ || row_ < 0) return commerr::Fail("search iterator: no current row");
    auto v = uid_ || numbering_ ? Id() : rows_.Int(static_cast<int>(row_), 0);
    if (!v) {
      empty_ = true;
      return commerr::Fail(v.error());
    }
    return numbering_ && !uid_ ? num_ : static_cast<uint64_t>(*v);
  }

  Status Close(const Context&) override {
    rows_ = util::pg::Rows();
    ids_.clear();
    empty_ = true;
    return Ok();
  }

 private:
  Result<int64_t> Id() const {
    if (byIds_) return ids_[static_cast<size_t>(row_)];
    return rows_.Int(static_cast<int>(row_), 1);
  }

  bool uid_;
  std::shared_ptr<const set::Numbering> numbering_;  // the client's messages; none: every row
  uint64_t num_ = 0;
  size_t hint_ = 0;  // where the last row's UID is in numbering_
  bool empty_ = true;
  util::pg::Rows rows_;
  std::vector<int64_t> ids_;
  bool byIds_ = false;
  int64_t row_ = -1;
};

// A search statement's text and values as one key: equal keys, the same
// statement.
std::string MemoKey(const search::Statement& st) {
  std::string key = st.sql;
  for (const auto& p : st.params) {
    key += '\0';
    key += std::to_string(p.type);
    if (!p.value) {
      key += 'N';
      continue;
    }
    key += ':' + std::to_string(p.value->size()) + ':';
    key += *p.value;
  }
  return key;
}

// The UIDs of memo's messages that satisfy root, ascending; none where
// root reads more than the flags. Each distinct set of flags is tried once.
std::optional<std::vector<int64_t>> FlagHits(const search::Key& root, const ifaces::FlagsMemo& memo) {
  std::vector<char> holds;
  holds.reserve(memo.pieces.size());
  for (const auto& text : memo.pieces) {
    // "FLAGS (a b)"
    std::vector<std::string> names;
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    for (size_t at = open + 1; at < close;) {
      const size_t end = std::min(text.find(' ', at), close);
      if (end > at) names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    auto c = root.Constant();
    if (!c) c = root.OnFlags(names);
    if (!c) return std::nullopt;
    holds.push_back(*c);
  }
  std::vector<int64_t> ids;
  for (const auto& [uid, which] : memo.flags)
    if (holds[which]) ids.push_back(int64_t(uid));
  return ids;
}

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
  if (st->ids && folder->Remembers()) {
    // The UIDs the same statement found last are answered again where the
    // folder's change mark is still the one they were found at (a small
    // statement of its own, planned in no time where the search's own plan
    // takes a connection's first runs a millisecond each); else the
    // statement reads the mark with them.
    const std::string key = MemoKey(*st);
    auto memo = folder->RememberedSearch();
    if (memo && memo->key != key) memo = nullptr;
    util::pg::Params params = st->params;
    const std::string guard = folder->GuardEmail().empty() ? "" : "$" + std::to_string(params.size() + 1);
    if (!guard.empty()) params.push_back(folder->GuardEmail());
    const std::string mark = ifaces::ChangeMark(folder->Prefix(), "$1", guard);
    // The folder's change mark now (a small statement), read once.
    std::optional<std::string> markNow;
    auto stands = [&](const std::string& memoMark) -> Result<bool> {
      if (!markNow) {
        util::pg::Params checkParams{params[0]};
        if (!guard.empty()) checkParams.push_back(folder->GuardEmail());
        auto now = ORVO_TRY(pool->Query(
            ctx, "select " + ifaces::ChangeMark(folder->Prefix(), "$1", guard.empty() ? "" : "$2"), checkParams));
        markNow = now.Count() == 1 && !now.Null(0, 0) ? std::string(now.Text(0, 0)) : std::string();
      }
      return !markNow->empty() && *markNow == memoMark;
    };
    // UIDs kept, answered where the mark stands: a guarded mark without "!"
    // found the address registered too.
    auto kept = [&](std::vector<int64_t> ids) -> Result<std::shared_ptr<orvotypes::ImapSearchIter>> {
      it->SetIds(std::move(ids));
      if (it->Count() == 0 && guard.empty()) ORVO_TRY(folder->NoRows(ctx, *pool));
      return it;
    };
    if (memo && !memo->mark.ends_with("!") && ORVO_TRY(stands(memo->mark))) return kept(memo->ids);
    // Else criteria of flag keys alone are answered from the flags a FETCH
    // read of every message of the folder, while its mark stands.
    if (auto flags = folder->RememberedFlags(); flags && flags->whole && !flags->mark.ends_with("!")) {
      if (auto hits = FlagHits(*root, *flags); hits && ORVO_TRY(stands(flags->mark))) return kept(std::move(*hits));
    }
    auto rows = ORVO_TRY(pool->Query(ctx, fmt::format("select {}, ({})", mark, st->sql), params));
    if (rows.Count() != 1) return commerr::Fail(util::pg::ErrNoRows());
    auto ids = ORVO_TRY(rows.IntArray(0, 1));
    if (!rows.Null(0, 0) && !rows.Text(0, 0).ends_with("!"))
      folder->RememberSearch(
          std::make_shared<ifaces::SearchMemo>(ifaces::SearchMemo{std::string(rows.Text(0, 0)), key, ids}));
    it->SetIds(std::move(ids));
    if (it->Count() == 0) ORVO_TRY(folder->NoRows(ctx, *pool));
    return it;
  }
  auto rows = ORVO_TRY(pool->Query(ctx, st->sql, st->params));
  if (st->ids) {
    if (rows.Count() != 1) return commerr::Fail(util::pg::ErrNoRows());
    it->SetIds(ORVO_TRY(rows.IntArray(0, 0)));
  } else {
    it->Set(std::move(rows));
  }
  if (it->Count() == 0) ORVO_TRY(folder->NoRows(ctx, *pool));
  return it;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
