#include "plugins/modules/smtpqueue/pgsql/items.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::items {

using util::pg::Param;
using util::pg::Params;
using util::pg::Pool;
using util::pg::Tx;

namespace {

// The condition of a due item without an in-progress mark; $1 is the
// DelayArray.
constexpr std::string_view kDueUnmarked =
    " where (last_try_time + ($1::bigint[])[retry_count + 1]) <= extract(epoch from now())::bigint"
    " and id not in (select message_id from in_progress)";

// At most $2 due, unmarked items chosen in turns: the oldest of each message
// first, then the second of each, and so on (ties by receipt). The chosen
// rows are locked, skipping those another selection holds; each row also
// carries the number chosen.
const std::string& selectTurnsSql() {
  static const std::string sql = fmt::format(
      "with chosen as (select id from smtp_queue{}"
      " order by row_number() over (partition by message_id order by recv_time, id), recv_time, id limit $2)"
      " select {}, (select count(*) from chosen) from smtp_queue where id in (select id from chosen)"
      " order by recv_time, id for update skip locked",
      kDueUnmarked, kItemColumns);
  return sql;
}

// The $2 oldest due, unmarked and unlocked items apart from those in $3: the
// rest of a selection whose chosen rows another selection held.
const std::string& selectOldestSql() {
  static const std::string sql =
      fmt::format("select {} from smtp_queue{} and id <> all($3::bpchar[]) order by recv_time, id limit $2"
                  " for update skip locked",
                  kItemColumns, kDueUnmarked);
  return sql;
}

// A failure of the database as the store reports it: a lost connection is a
// temporary failure.
std::unexpected<Error> failed(const Error& err, const std::source_location& loc = std::source_location::current()) {
  return commerr::Fail(tools::AsUnavailable(err), loc);
}

std::string lowerRcpt(const std::string& rcpt) { return helpers::StringSliceToLower({rcpt}).front(); }

Status expireSeen(Tx& tx, int64_t now) {
  ORVO_TRY(tx.Exec("delete from id_rcpt_map where time < $1", {now - kSeenKeep}));
  return Ok();
}

Status insertSeen(Tx& tx, const std::string& mId, const std::string& rcpt) {
  ORVO_TRY(tx.Exec("insert into id_rcpt_map (id, rcpt) values ($1, $2) on conflict (id, rcpt) do nothing",
                   {mId, lowerRcpt(rcpt)}));
  return Ok();
}

Status deleteItem(Tx& tx, const std::string& qId) {
  ORVO_TRY(tx.Exec("delete from smtp_queue where id = $1::bpchar", {qId}));
  ORVO_TRY(tx.Exec("delete from in_progress where message_id = $1::bpchar", {qId}));
  return Ok();
}

}  // namespace

Result<Items> ReadItems(const util::pg::Rows& rows) {
  Items out;
  out.reserve(size_t(rows.Count()));
  for (int i = 0; i < rows.Count(); ++i) {
    auto it = std::make_shared<orvotypes::QueueItem>();
    it->QId = std::string(rows.Text(i, 0));
    it->RetryCount = ORVO_TRY(rows.Int(i, 1));
    it->LastTryTimestamp = ORVO_TRY(rows.Int(i, 2));
    it->MessageId = std::string(rows.Text(i, 3));
    it->Helo = std::string(rows.Text(i, 4));
    it->Ip = std::string(rows.Text(i, 5));
    it->Tls = ORVO_TRY(rows.Bool(i, 6));
    it->RecvTimestamp = ORVO_TRY(rows.Int(i, 7));
    it->SenderEmail = std::string(rows.Text(i, 8));
    it->RcptEmail = std::string(rows.Text(i, 9));
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<int64_t> DelayArray(const std::vector<int64_t>& strategy) {
  std::vector<int64_t> out{0};
  out.insert(out.end(), strategy.begin(), strategy.end());
  return out;
}

Result<Items> SelectDue(const Context& ctx, Pool& pool, const WriteFn& write, const std::vector<int64_t>& strategy,
                        int64_t maxItems) {
  const int64_t limit = maxItems > 0 ? maxItems : kDefaultMaxItems;
  const Params sel{Param(DelayArray(strategy)), Param(limit)};
  Items out;
  auto st = write(ctx, pool, [&](Tx& tx) -> Status {
    out.clear();
    auto rows = ORVO_TRY(tx.Query(selectTurnsSql(), sel));
    Items got = ORVO_TRY(ReadItems(rows));
    const int64_t chosen = got.empty() ? -1 : ORVO_TRY(rows.Int(0, 10));
    // Another selection held some of the chosen rows (or, when none came,
    // perhaps all of them): the oldest free items fill the rest.
    if (int64_t(got.size()) < limit && (got.empty() || int64_t(got.size()) < chosen)) {
      std::vector<std::string> have;
      for (const auto& it : got) have.push_back(it->QId);
      auto more = ORVO_TRY(
          tx.Query(selectOldestSql(), {sel[0], Param(limit - int64_t(got.size())), Param(have)}));
      Items rest = ORVO_TRY(ReadItems(more));
      if (!rest.empty()) {
        got.insert(got.end(), rest.begin(), rest.end());
        std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
          return std::tie(a->RecvTimestamp, a->QId) < std::tie(b->RecvTimestamp, b->QId);
        });
      }
    }
    if (got.empty()) return Ok();
    // A selection that held some of these rows until just before this one
    // locked them has committed its marks, which the statement's snapshot
    // could not see yet; this statement can. Those items are not ours.
    std::vector<std::string> ids;
    for (const auto& it : got) ids.push_back(it->QId);
    auto marked = ORVO_TRY(tx.Query("select message_id from in_progress where message_id = any($1::bpchar[])", {ids}));
    std::set<std::string, std::less<>> taken;
    for (int i = 0; i < marked.Count(); ++i) taken.emplace(marked.Text(i, 0));
    // One array parameter: one statement text whatever the count, and no
    // limit on the number of bound parameters.
    std::vector<std::string> marks;
    for (auto& it : got) {
      if (taken.contains(it->QId)) continue;
      marks.push_back(it->QId);
      out.push_back(std::move(it));
    }
    if (marks.empty()) return Ok();
    ORVO_TRY(tx.Exec("insert into in_progress (message_id) select unnest($1::bpchar[])"
                     " on conflict (message_id) do update set created_at = extract(epoch from now())::bigint",
                     {Param(marks)}));
    return Ok();
  });
  if (!st) return failed(st.error());
  return out;
}

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> ReadMessage(const Context& ctx, Pool& pool,
                                                                    const std::string& qId) {
  // Hex text whatever the server's bytea_output.
  auto rows = pool.Query(ctx, "select encode(data, 'hex') from message_payload where smtp_queue_id = $1::bpchar", {qId});
  if (!rows) return failed(rows.error());
  if (rows->Count() == 0) return std::shared_ptr<orvotypes::MessageReaderWriter>();
  auto bytes = ORVO_TRY(util::pg::DecodeHex(rows->Text(0, 0)));
  return std::shared_ptr<orvotypes::MessageReaderWriter>(helpers::NewBytesReaderWriter(ctx, std::move(bytes)));
}

Status Delete(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& qId) {
  auto st = write(ctx, pool, [&](Tx& tx) { return deleteItem(tx, qId); });
  if (!st) return failed(st.error());
  return Ok();
}

Status UpdateRetry(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& nodeId,
                   const std::string& qId, int64_t retryCount, int64_t lastTry) {
  auto st = write(ctx, pool, [&](Tx& tx) -> Status {
    ORVO_TRY(tx.Exec("update smtp_queue set nodeid = $1, retry_count = $2, last_try_time = $3 where id = $4::bpchar",
                     {nodeId, retryCount, lastTry, qId}));
    ORVO_TRY(tx.Exec("delete from in_progress where message_id = $1::bpchar", {qId}));
    return Ok();
  });
  if (!st) return failed(st.error());
  return Ok();
}

Result<bool> IsSeen(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& mId,
                    const std::string& rcpt, int64_t now) {
  if (auto st = write(ctx, pool, [&](Tx& tx) { return expireSeen(tx, now); }); !st) return failed(st.error());
  auto rows = pool.Query(ctx, "select count(*) from id_rcpt_map where id = $1 and rcpt = $2", {mId, lowerRcpt(rcpt)});
  if (!rows) return failed(rows.error());
  return ORVO_TRY(rows->Int(0, 0)) > 0;
}

Status MarkAsSeen(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& mId,
                  const std::string& rcpt, int64_t now) {
  auto st = write(ctx, pool, [&](Tx& tx) -> Status {
    ORVO_TRY(expireSeen(tx, now));
    ORVO_TRY(insertSeen(tx, mId, rcpt));
    return Ok();
  });
  if (!st) return failed(st.error());
  return Ok();
}

Status MarkAsSeenAndDelete(const Context& ctx, Pool& pool, const WriteFn& write, const std::string& mId,
                           const std::string& rcpt, const std::string& qId, int64_t now) {
  auto st = write(ctx, pool, [&](Tx& tx) -> Status {
    ORVO_TRY(expireSeen(tx, now));
    ORVO_TRY(insertSeen(tx, mId, rcpt));
    ORVO_TRY(deleteItem(tx, qId));
    return Ok();
  });
  if (!st) return failed(st.error());
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::items
