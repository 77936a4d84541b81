// The FETCH iterator: statements over the messages of the set, by UID,
// numbered by the client's numbering. No transaction is held while the
// answers are written, nor a connection longer than its statement runs: a
// set of more messages than a batch is read a batch of UIDs at a time, each
// batch a statement of its own, and the \Seen marks of a FETCH commit
// before the iterator is handed out.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"
#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

namespace {

// Sets that can select more messages than a batch are read a batch at a
// time, so many rows of message bytes are never held at once; rows without
// message bytes are small.
constexpr size_t kPayloadBatch = 64;
constexpr size_t kBatch = 4096;
// The statements of small rows read at once, on connections of their own.
constexpr size_t kParallel = 3;

// A statement over one message reads one row by its key: one plan serves
// all its runs.
util::pg::Plan PlanOf(const set::Runs& slice) {
  return set::RunsSize(slice) == 1 ? util::pg::Plan::kOnce : util::pg::Plan::kPerRun;
}

class fetchResIter : public orvotypes::ImapFetchIter {
  // A batch read: its rows.
  struct Batch {
    util::pg::Rows rows;
    bool counted = false;  // its rows carry the flag count
  };

 public:
  ~fetchResIter() override { JoinAwaiter(); }

  bool Next(const Context& ctx) override {
    while (step(ctx)) {
      if (pending_) return true;
      // A message the client was not told of has no number: left out.
      auto id = rows_.Int(row_, 0);
      idRow_ = -1;
      if (!id) return true;  // Val reports it
      id_ = *id;
      idRow_ = row_;
      num_ = numbering_->NumOf(static_cast<uint64_t>(*id), hint_);
      if (num_ != 0) return true;
    }
    return false;
  }

  Result<orvotypes::ImapFetchVal> Val(const Context& ctx) override {
    if (pending_) {
      Error e = std::move(pending_);
      pending_ = Error();
      empty_ = true;
      return commerr::Fail(e);
    }
    if (empty_ || row_ < 0 || row_ >= rows_.Count()) return commerr::Fail(fetch::errFetchIterMsgError());
    auto id = idRow_ == row_ ? Result<int64_t>(id_) : rows_.Int(row_, 0);
    if (!id) {
      journal::Debug(ctx, commerr::Trace(id.error()));
      return commerr::Fail(fetch::errFetchIterMsgError());
    }
    return Make(ctx, rows_, row_, *id, num_);
  }

  // The answer of row of rows (UID id, number num).
  Result<orvotypes::ImapFetchVal> Make(const Context& ctx, const util::pg::Rows& rows, int row, int64_t uid,
                                       uint64_t num) {
    const Result<int64_t> id(uid);
    bool lacksNames = false;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (auto st = chain_[i]->Scan(rows, row, cols_[i]); !st) {
        journal::Debug(ctx, commerr::Trace(st.error()));
        return commerr::Fail(fetch::errFetchIterMsgError());
      }
      lacksNames = lacksNames || chain_[i]->LacksFlagNames();
    }
    if (lacksNames) {
      // A flag this folder object has not named yet: the table is read again.
      auto names = pool_->Query(ctx, fetch::FlagNamesStatement(prefix_));
      if (!names) {
        journal::Debug(ctx, commerr::Trace(names.error()));
        return commerr::Fail(fetch::errFetchIterMsgError());
      }
      if (auto st = fetch::ReadFlagNames(*names, *flagNames_); !st) return commerr::Fail(st.error());
    }
    orvotypes::ImapFetchVal v;
    v.Num = num;
    v.Items.reserve(itemsSize_);
    auto add = [&](const std::string& piece) {
      if (piece.empty()) return;
      if (!v.Items.empty()) v.Items += ' ';
      v.Items += piece;
    };
    // \Recent is the folder object's, never stored: added to the FLAGS pieces.
    const bool recent = std::binary_search(recent_->begin(), recent_->end(), uint64_t(*id));
    auto flags = [&](std::string piece) {
      if (recent && piece.ends_with(')')) piece.insert(piece.size() - 1, piece.ends_with("()") ? "\\Recent" : " \\Recent");
      return piece;
    };
    bool noted = !filling_;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (!isFlags_[i]) {
        // Written in place; an item with nothing to add takes back its blank.
        const size_t before = v.Items.size();
        if (before) v.Items += ' ';
        const size_t at = v.Items.size();
        chain_[i]->AppendResult(ctx, v.Items);
        if (v.Items.size() == at) v.Items.resize(before);
        continue;
      }
      std::string piece = chain_[i]->Result(ctx);
      if (!std::exchange(noted, true)) Note(uint64_t(*id), piece);
      add(flags(std::move(piece)));
    }
    if (auto c = seenChanged_.find(*id); c != seenChanged_.end()) add(flags(c->second));
    itemsSize_ = std::max(itemsSize_, v.Items.size());
    return v;
  }

  // The FLAGS piece of a message read for the memo.
  void Note(uint64_t uid, const std::string& piece) {
    if (uid > UINT32_MAX) memoMixed_ = true;  // kept as 32 bits, as IMAP UIDs are
    auto [at, added] = pieceIds_.try_emplace(piece, uint32_t(memo_->pieces.size()));
    if (added) memo_->pieces.push_back(piece);
    memo_->flags.emplace_back(uint32_t(uid), at->second);
  }

  // After the last batch: the pieces noted are the folder's memo where
  // every statement read the same change mark.
  void FinishMemo() {
    if (!filling_) return;
    filling_ = false;
    if (memoMark_.empty() || memoMixed_) return;
    memo_->mark = memoMark_;
    memo_->numbering = numbering_;
    memo_->whole = ifaces::MarkMessages(memoMark_) == memo_->flags.size();
    std::sort(memo_->flags.begin(), memo_->flags.end());
    folder_->RememberFlags(std::move(memo_));
  }

  // The change mark of a batch read for the memo: all must agree.
  void SawMark(const util::pg::Rows& rows) {
    if (!filling_ || rows.Count() == 0) {
      if (filling_) memoMixed_ = true;  // a batch without rows tells no mark
      return;
    }
    const std::string mark(rows.Text(0, markCol_));
    if (mark.empty() || (!memoMark_.empty() && mark != memoMark_)) memoMixed_ = true;
    if (memoMark_.empty()) memoMark_ = mark;
  }

  // The mailbox's flag count: the last column of the rows read where they
  // carry it, else (the batch that did had no rows) counted now.
  Result<uint64_t> FlagCount(const Context& ctx) const {
    if (counted_) return uint64_t(ORVO_TRY(rows_.Int(0, rows_.Fields() - 1)));
    auto n = ORVO_TRY(pool_->Query(ctx, fmt::format("select count(*) from {}", ifaces::Table(prefix_, "flag"))));
    return uint64_t(ORVO_TRY(n.Int(0, 0)));
  }

  Status Close(const Context&) override {
    JoinAwaiter();
    rows_ = util::pg::Rows();
    queue_.clear();
    empty_ = true;
    chain_.clear();
    return Ok();
  }

  // Every position of the set was read and some gave no row: a message of
  // the client's numbering that is gone from the folder.
  bool MissedSome() const override { return read_ < picked_; }

  // The statement over the positions of slice and its values; cols, when
  // given, gets the column of each item.
  std::pair<std::string, util::pg::Params> Statement(const set::Runs& slice, std::vector<int>* cols,
                                                     bool flagCount = true) const {
    util::pg::Params params{name_};
    fetch::Binder binder(params);
    std::vector<std::string> columns{"m.id"};
    std::vector<std::string> joins;
    for (const auto& item : chain_) {
      auto part = item->QueryPart(binder);
      // An item of two columns reads them side by side.
      size_t c = 0;
      while (c < columns.size() &&
             (columns[c] != part.column ||
              (!part.column2.empty() && (c + 1 == columns.size() || columns[c + 1] != part.column2))))
        ++c;
      if (cols) cols->push_back(static_cast<int>(c));
      if (c == columns.size()) {
        columns.push_back(part.column);
        if (!part.column2.empty()) columns.push_back(part.column2);
      }
      if (!part.join.empty() && std::find(joins.begin(), joins.end(), part.join) == joins.end())
        joins.push_back(part.join);
    }
    // The joined rows of more than one message are read over the slice's
    // UIDs alone (one message: the equality reaches the joins already).
    if (set::RunsSize(slice) > 1 && !joins.empty()) {
      const auto& uids = numbering_->Uids();
      const std::string lo = binder.Bind(static_cast<int64_t>(uids[slice.front().first]));
      const std::string hi = binder.Bind(static_cast<int64_t>(uids[slice.back().second - 1]));
      for (auto& j : joins) j = fetch::BoundedJoin(j, lo, hi);
    }
    // The mailbox's flags are counted too, so that the folder can tell
    // whether its client must hear of a flag made elsewhere (SawFlagCount):
    // in every row of the first batch with rows, the one read for it.
    if (filling_) markCol_ = int(columns.size());
    if (filling_) columns.push_back(ifaces::ChangeMark(prefix_, "$1", guardEmail_.empty() ? "" : binder.Bind(guardEmail_)));
    if (flagCount) columns.push_back(fmt::format("(select count(*) from {})", ifaces::Table(prefix_, "flag")));
    std::string sql = fmt::format("select {} from {} m", fmt::join(columns, ", "), ifaces::Table(prefix_, "message"));
    for (const auto& j : joins) sql += "\n" + j;
    sql += "\nwhere " + Where(slice, binder) + " order by m.id";
    return {std::move(sql), std::move(params)};
  }

  // The messages of slice in the folder ($1 its name), while the mailbox is
  // still registered where the folder guards it.
  std::string Where(const set::Runs& slice, fetch::Binder& binder) const {
    std::string w = fmt::format("m.folder_id = (select f.id from {} f where f.name = $1) and {}",
                                ifaces::Table(prefix_, "folder"),
                                numbering_->UidCondition(slice, [&](util::pg::Param p) { return binder.Bind(p); }));
    if (!guardEmail_.empty()) w += " and exists (select 1 from mailboxes where email = " + binder.Bind(guardEmail_) + ")";
    return w;
  }

  // The next batch_ positions of runs_, or none after the last.
  set::Runs TakeSlice() {
    set::Runs out;
    size_t left = std::exchange(firstBatch_, batch_);
    while (left > 0 && runAt_ < runs_.size()) {
      const auto [b, e] = runs_[runAt_];
      const size_t from = std::max(b, posAt_);
      const size_t to = std::min(e, from + left);
      out.emplace_back(from, to);
      left -= to - from;
      if (to == e) {
        ++runAt_;
        posAt_ = 0;
      } else {
        posAt_ = to;
      }
    }
    return out;
  }

  // Reads batches until one has rows (true) or the set is read (false).
  Result<bool> ReadBatch(const Context& ctx) {
    for (;;) {
      // The next round is sent while the last batch of the one before is
      // answered.
      if (slicesLeft() && (Pending() == 0 || (readAhead_ && Pending() == 1))) ReadRound(ctx);
      if (Pending() == 0) {
        FinishMemo();
        return false;
      }
      if (queue_.empty()) TakeArrived();
      auto next = std::move(queue_.front());
      queue_.pop_front();
      if (!next) return commerr::Fail(next.error());
      read_ += static_cast<uint64_t>(next->rows.Count());
      SawMark(next->rows);
      rows_ = std::move(next->rows);
      counted_ = next->counted;
      row_ = 0;
      if (rows_.Count() > 0) return true;
    }
  }

  // The batches read and not taken yet, with those still being awaited.
  size_t Pending() {
    std::lock_guard lk(mu_);
    return queue_.size() + awaited_;
  }

  // Waits for the awaiter's next batch and moves it to queue_.
  void TakeArrived() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !arrived_.empty(); });
    queue_.push_back(std::move(arrived_.front()));
    arrived_.pop_front();
    --awaited_;
  }

  void JoinAwaiter() {
    if (awaiter_.joinable()) awaiter_.join();
  }

  // Reads the next batches. Sets of message bytes: one batch, into queue_.
  // Sets of small rows: a round of up to kParallel statements at once, each
  // on a connection of its own (the second and later only where the pool
  // has one to spare), so that the server reads them side by side; a
  // thread of the iterator waits for their rows in turn and hands each
  // connection back to the pool as soon as its rows are in, whether or not
  // the answers made of the batches before are being read by the client.
  // The first answers go out as soon as the first batch is in.
  void ReadRound(const Context& ctx) {
    JoinAwaiter();  // the round before is all in
    std::vector<Sent> sent;
    Error failed;
    const size_t most = readAhead_ ? kParallel : 1;
    while (sent.size() < most && slicesLeft()) {
      util::pg::PooledConn conn;
      if (sent.empty()) {
        auto c = pool_->Acquire(ctx);
        if (!c) {
          failed = c.error();
          break;
        }
        conn = std::move(*c);
      } else {
        auto c = pool_->TryAcquire(ctx);
        if (!c || !*c) break;  // the rest wait for a later round
        conn = std::move(**c);
      }
      const set::Runs slice = TakeSlice();
      auto [sql, params] = Statement(slice, nullptr, !sentAny_);
      if (auto st = conn->Send(ctx, sql, params, format_, PlanOf(slice)); !st) {
        failed = st.error();
        break;
      }
      sent.push_back({std::move(conn), !sentAny_});
      sentAny_ = true;
    }
    if (!readAhead_) {
      for (auto& one : sent) {
        auto rows = one.conn->Await(ctx);
        one.conn = util::pg::PooledConn();
        if (!rows) queue_.push_back(commerr::Fail(rows.error()));
        else queue_.push_back(Batch{std::move(*rows), one.counted});
      }
      if (failed) queue_.push_back(commerr::Fail(failed));
      return;
    }
    {
      std::lock_guard lk(mu_);
      awaited_ += sent.size() + (failed ? 1 : 0);
    }
    round_ = std::move(sent);
    roundFailed_ = failed;
    try {
      awaiter_ = std::thread([this, ctx] { AwaitRound(ctx); });
    } catch (const std::system_error&) {
      AwaitRound(ctx);  // no thread to be had: the round is read here
    }
  }

  // Waits for the rows of round_'s statements in turn and hands them over.
  void AwaitRound(const Context& ctx) {
    auto hand = [&](Result<Batch> b) {
      std::lock_guard lk(mu_);
      arrived_.push_back(std::move(b));
      cv_.notify_one();
    };
    for (auto& one : round_) {
      auto rows = one.conn->Await(ctx);
      one.conn = util::pg::PooledConn();  // back in the pool before its rows are handed on
      if (!rows) hand(commerr::Fail(rows.error()));
      else hand(Batch{std::move(*rows), one.counted});
    }
    round_.clear();
    if (roundFailed_) hand(commerr::Fail(roundFailed_));
    roundFailed_ = Error();
  }

  bool slicesLeft() const { return runAt_ < runs_.size(); }

  bool step(const Context& ctx) {
    if (empty_) return false;
    if (pending_) return true;
    if (++row_ < rows_.Count()) return true;
    auto more = ReadBatch(ctx);
    if (!more) {
      journal::Debug(ctx, commerr::Trace(more.error()));
      pending_ = more.error();
      return true;
    }
    if (!*more) empty_ = true;
    return *more;
  }

  bool empty_ = true;
  util::pg::Rows rows_;
  int row_ = -1;
  fetch::Chain chain_;
  std::vector<bool> isFlags_;  // whether each item of chain_ is FLAGS
  size_t itemsSize_ = 0;       // the longest answer made so far (the room each new one gets)
  std::vector<int> cols_;  // the column of each item
  std::shared_ptr<const set::Numbering> numbering_;
  uint64_t num_ = 0;  // the current row's number
  int64_t id_ = 0;    // the UID Next read from row idRow_
  int idRow_ = -1;
  size_t hint_ = 0;   // where the last row's UID is in numbering_
  std::string prefix_, name_, guardEmail_;
  std::shared_ptr<util::pg::Pool> pool_;
  std::shared_ptr<ifaces::MBox::FlagNameCache> flagNames_;
  // The UIDs recent for the folder object, ascending (its list, which no
  // refresh changes while a command reads the iterator).
  std::shared_ptr<ifaces::MBox> folder_;
  const std::vector<uint64_t>* recent_ = nullptr;
  // The positions still to read in batches of batch_ (none: all rows are read).
  set::Runs runs_;
  size_t batch_ = kBatch;
  size_t firstBatch_ = kBatch;  // the first slice's (then batch_)
  util::pg::Format format_ = util::pg::Format::kText;  // of the rows
  size_t runAt_ = 0, posAt_ = 0;
  Error pending_;  // a failed batch, for the next Val
  // Whether batches are read in rounds of statements side by side (sets of
  // small rows).
  bool readAhead_ = false;
  // Whether the current batch's rows carry the flag count, and whether a
  // statement that does was sent.
  bool counted_ = false, sentAny_ = false;
  // The batches read and not handed out yet.
  std::deque<Result<Batch>> queue_;
  // A round's statements: their connections, and whether the first (the
  // flag count's).
  struct Sent {
    util::pg::PooledConn conn;
    bool counted;
  };
  // The thread that waits for a round's rows; the batches it has handed
  // over, and how many of the round it has yet to take from queue_'s side
  // (under mu_).
  std::thread awaiter_;
  std::vector<Sent> round_;  // the awaiter's (the round's statements, then a failure to send one)
  Error roundFailed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<Batch>> arrived_;
  size_t awaited_ = 0;
  // The positions of the set, and the rows read for them so far.
  uint64_t picked_ = 0, read_ = 0;
  // A FETCH read in batches that marked messages \Seen and asked for no
  // FLAGS: the "FLAGS (...)" piece of each message the marks changed.
  std::map<int64_t, std::string> seenChanged_;
  // A FETCH of the flags of every message of the folder's numbering: the
  // pieces noted for the folder's memo, the column of the change mark in
  // every statement and the mark read (mixed: not the same in all).
  bool filling_ = false, memoMixed_ = false;
  std::shared_ptr<ifaces::FlagsMemo> memo_;
  std::unordered_map<std::string, uint32_t> pieceIds_;
  mutable int markCol_ = -1;
  std::string memoMark_;
};

// Answers from the folder's memo (FlagsMemo): the flags read by an earlier
// FETCH, given while the folder's change mark is the one they were read at.
// items: whether each item of the command is FLAGS (else UID), in order.
class rememberedIter : public orvotypes::ImapFetchIter {
 public:
  rememberedIter(std::shared_ptr<const ifaces::FlagsMemo> memo, std::shared_ptr<ifaces::MBox> folder,
                 set::Runs runs, std::vector<bool> items)
      : memo_(std::move(memo)), folder_(std::move(folder)), runs_(std::move(runs)), items_(std::move(items)) {}

  bool Next(const Context&) override {
    const auto& uids = memo_->numbering->Uids();
    for (;;) {
      if (run_ >= runs_.size()) return false;
      if (pos_ < runs_[run_].first) pos_ = runs_[run_].first;
      if (pos_ >= runs_[run_].second) {
        ++run_;
        continue;
      }
      const size_t pos = pos_++;
      const uint64_t uid = uids[pos];
      // Positions ascend, and so do their UIDs.
      const auto& f = memo_->flags;
      at_ = size_t(std::lower_bound(f.begin() + long(at_), f.end(), std::pair<uint32_t, uint32_t>(uint32_t(uid), 0)) -
                   f.begin());
      if (at_ == f.size() || f[at_].first != uid) {
        missed_ = true;  // gone from the folder when the flags were read
        continue;
      }
      num_ = pos + 1;
      uid_ = uid;
      return true;
    }
  }

  Result<orvotypes::ImapFetchVal> Val(const Context&) override {
    orvotypes::ImapFetchVal v;
    v.Num = num_;
    const auto& recent = folder_->Recent();
    const bool isRecent = std::binary_search(recent.begin(), recent.end(), uid_);
    for (bool flags : items_) {
      if (!v.Items.empty()) v.Items += ' ';
      if (!flags) {
        const fmt::format_int n(uid_);
        v.Items += "UID ";
        v.Items.append(n.data(), n.size());
        continue;
      }
      const std::string& piece = memo_->pieces[memo_->flags[at_].second];
      if (!isRecent) {
        v.Items += piece;
      } else {
        v.Items.append(piece, 0, piece.size() - 1);
        v.Items += piece.ends_with("()") ? "\\Recent)" : " \\Recent)";
      }
    }
    return v;
  }

  Status Close(const Context&) override {
    run_ = runs_.size();
    return Ok();
  }
  bool MissedSome() const override { return missed_; }

 private:
  std::shared_ptr<const ifaces::FlagsMemo> memo_;
  std::shared_ptr<ifaces::MBox> folder_;
  set::Runs runs_;
  std::vector<bool> items_;
  size_t run_ = 0, pos_ = 0, at_ = 0;
  uint64_t num_ = 0, uid_ = 0;
  bool missed_ = false;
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
  it->name_ = folder->Name();
  it->guardEmail_ = folder->GuardEmail();
  it->pool_ = pool;
  it->flagNames_ = folder->FlagNames();
  // The folder's own list, held with the folder: a session that took a
  // large folder's messages as recent copies none of them per FETCH.
  it->folder_ = folder;
  it->recent_ = &folder->Recent();
  it->numbering_ = ORVO_TRY(set::NumberingOf(ctx, *folder, *pool));
  const set::Runs runs = it->numbering_->Pick(ctx, set, uid);
  if (runs.empty()) {
    ORVO_TRY(folder->NoRows(ctx, *pool));
    return it;
  }
  it->picked_ = set::RunsSize(runs);

  fetch::Chain chain = ORVO_TRY(fetch::GenChainConstruct(ctx, items, *folder));
  bool hasUid = false, setSeen = false, payload = false, bytes = false;
  std::vector<fetch::KW*> flagItems;
  util::pg::Params scratch;
  fetch::Binder probe(scratch);
  for (const auto& item : chain) {
    if (item->Kw() == "UID") hasUid = true;
    if (item->Kw() == "FLAGS") flagItems.push_back(item.get());
    if (item->NeedSetSeen()) setSeen = true;
    const std::string column = item->QueryPart(probe).column;
    if (column == "mp.data") payload = true;
    if (column == "mp.data" || column == "hd.data") bytes = true;
  }
  if (uid && !hasUid) chain.insert(chain.begin(), fetch::NewUidKW());
  if (setSeen && ReadOnly(ctx, folder)) setSeen = false;
  it->batch_ = payload ? kPayloadBatch : kBatch;
  // Message bytes and header sections come in the binary form, as they
  // are, not as digits or escapes to write and decode; rows without bytes
  // in the text form, the shorter one for numbers and flag ids (the server
  // sends the rows of statements read side by side only as fast as they
  // are taken).
  it->format_ = bytes ? util::pg::Format::kBinary : util::pg::Format::kText;
  const bool batched = set::RunsSize(runs) > it->batch_;
  // Every FLAGS item shows the flags with \Seen; without one, a piece of its
  // own tells the client of the change. A set read in batches is marked
  // first: its batches read the flags as they are then, and write nothing.
  if (setSeen && !batched) {
    for (auto* f : flagItems) fetch::MarkFlagsSetSeen(*f);
    if (flagItems.empty()) chain.push_back(fetch::NewFlagsKW(prefix, fetch::FlagsMode::kSeenChange));
  }
  // A FETCH of flags alone (and UIDs) over the numbering the client knows
  // is answered from the folder's memo while its change mark is the one
  // the memo was read at (one small statement); any FETCH that reads the
  // flags of the whole numbering (with other items too) fills the memo.
  std::vector<bool> flagsItems;
  for (const auto& item : chain) {
    if (item->Kw() != "FLAGS" && item->Kw() != "UID") {
      flagsItems.clear();
      break;
    }
    flagsItems.push_back(item->Kw() == "FLAGS");
  }
  const bool known = folder->Remembers() && !setSeen && !flagItems.empty() &&
                     folder->ClientNumbering() == it->numbering_;
  if (known && !payload && !flagsItems.empty()) {
    if (auto memo = folder->RememberedFlags(); memo && memo->numbering == it->numbering_) {
      util::pg::Params params{it->name_};
      fetch::Binder binder(params);
      const std::string guard = it->guardEmail_.empty() ? "" : binder.Bind(it->guardEmail_);
      auto now = ORVO_TRY(pool->Query(ctx, fmt::format("select {}, (select count(*) from {})",
                                                       ifaces::ChangeMark(prefix, "$1", guard),
                                                       ifaces::Table(prefix, "flag")),
                                      params));
      if (now.Count() == 1 && !now.Null(0, 0) && now.Text(0, 0) == memo->mark) {
        folder->SawFlagCount(uint64_t(ORVO_TRY(now.Int(0, 1))));
        return std::make_shared<rememberedIter>(std::move(memo), folder, runs, std::move(flagsItems));
      }
    }
  }
  if (known && runs.size() == 1 && runs[0].first == 0 && runs[0].second == it->numbering_->Count()) {
    it->filling_ = true;
    it->memo_ = std::make_shared<ifaces::FlagsMemo>();
    it->memo_->flags.reserve(it->numbering_->Count());
  }
  it->chain_ = std::move(chain);
  for (const auto& item : it->chain_) it->isFlags_.push_back(item->Kw() == "FLAGS");
  const ifaces::Traits& traits = folder->ServerTraits();
  // \Seen marks are flags, not mail: their commit does not wait for the disk.
  auto flagCommit = [&](util::pg::Tx& tx) -> Status {
    if (traits.asyncFlagCommit) ORVO_TRY(tx.Exec("set local synchronous_commit to off"));
    return Ok();
  };

  if (!batched) {
    auto [sql, params] = it->Statement(runs, &it->cols_);
    if (setSeen) {
      // The marks commit (retried by the dialect) before the first answer.
      ORVO_TRY(folder->InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
        ORVO_TRY(flagCommit(tx));
        it->rows_ = ORVO_TRY(tx.Query(sql, params, it->format_));
        return Ok();
      }));
    } else {
      it->rows_ = ORVO_TRY(pool->Query(ctx, sql, params, it->format_, PlanOf(runs)));
    }
    it->read_ = static_cast<uint64_t>(it->rows_.Count());
    it->SawMark(it->rows_);
    it->counted_ = true;
    if (it->rows_.Count() == 0) {
      ORVO_TRY(folder->NoRows(ctx, *pool));
      return it;
    }
    folder->SawFlagCount(ORVO_TRY(it->FlagCount(ctx)));
    it->empty_ = false;
    return it;
  }

  (void)it->Statement({}, &it->cols_);
  if (setSeen) {
    // The whole set is marked in one transaction that commits before the
    // first batch is read.
    util::pg::Params params{folder->Name()};
    fetch::Binder binder(params);
    const std::string seen = binder.Bind("\\Seen");
    const std::string sql =
        fmt::format("select m.id, {}(m.id, 't', 'f', {}) from {} m where {}", ifaces::Table(prefix, "imap_fetch_flags"),
                    seen, ifaces::Table(prefix, "message"), it->Where(runs, binder));
    ORVO_TRY(folder->InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
      it->seenChanged_.clear();
      ORVO_TRY(flagCommit(tx));
      auto rows = ORVO_TRY(tx.Query(sql, params));
      if (!flagItems.empty()) return Ok();
      for (int r = 0; r < rows.Count(); ++r) {
        if (rows.Null(r, 1)) continue;
        const auto names = ORVO_TRY(rows.TextArray(r, 1));
        it->seenChanged_[ORVO_TRY(rows.Int(r, 0))] = fmt::format("FLAGS ({})", fmt::join(names, " "));
      }
      return Ok();
    }));
  }
  it->runs_ = runs;
  it->readAhead_ = !payload;
  // A set of one round is read in as many batches as statements, the first
  // one shorter (a sixth of the set where the others can take the rest):
  // its rows come in first, and the client reads their answers while the
  // server reads the others'.
  it->firstBatch_ = it->batch_;
  if (it->readAhead_ && it->picked_ <= kParallel * kBatch) {
    const size_t n = size_t(it->picked_), rest = n - n / 6;
    it->batch_ = std::min(kBatch, (rest + kParallel - 2) / (kParallel - 1));
    it->firstBatch_ = n - (kParallel - 1) * it->batch_;
  }
  if (!ORVO_TRY(it->ReadBatch(ctx))) {
    ORVO_TRY(folder->NoRows(ctx, *pool));
    return it;
  }
  folder->SawFlagCount(ORVO_TRY(it->FlagCount(ctx)));
  it->row_ = -1;
  it->empty_ = false;
  return it;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
