/*
 * Keeps banned addresses as rows of one table, with the time of the latest ban deciding both page
 * order and expiry. Each query first goes through pool(), which turns a missing pool into an
 * error. Writes go through execInTx, while reads query the pool directly. Expiry also needs the
 * settings store found in the context, since the time of its last run is kept there.
 */
#include "plugins/modules/settingsdb/pgsql/banned.h"

#include <mutex>

#include "plugins/modules/settingsdb/pgsql/values.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

using util::pg::Param;

namespace {
// Shared by every banList object of the process, so a second store object also skips a cleaning
// that is under way.
std::mutex cleanBannedMx;
}

// With a stored time of 1000, a call at 1059 returns without work and one at 1060 runs del. A
// context without a settings store is an error, and del is then not run.
Status cleanExpiredOnceAMinute(const Context& ctx, const std::string& key, const std::function<Status()>& del) {
  auto cv = ctx_funcs::FindCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database in the context");
  int64_t last = ORVO_TRY(cv->Settings->GetInt(ctx, key));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now - last < 60) return Ok();
  auto st = del();
  // Stored before del's status is looked at, so a failing delete is not repeated by each call
  // within the minute. A failure to store the time is only logged; the result depends on del.
  if (auto w = cv->Settings->SetInt(ctx, key, now); !w) debugLog(ctx, commerr::Trace(w.error()));
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

Result<util::pg::Pool*> banList::pool() {
  if (!pool_) return commerr::Fail("settings database is not open");
  return pool_.get();
}

// Banning an address again renews its time, which moves it to the front of the list and restarts
// its expiry.
Status banList::BanOrUpdateBanTime(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(execInTx(ctx, *p, "insert into banned(ip) values($1) on conflict(ip) do update set banned_at = now()",
                    {Param(ip)}));
  return Ok();
}

Status banList::UnBan(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(execInTx(ctx, *p, "delete from banned where ip = $1", {Param(ip)}));
  return Ok();
}

Result<bool> banList::IsBanned(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  auto rows = ORVO_TRY(p->Query(ctx, "select count(1) from banned where ip = $1", {Param(ip)}));
  return ORVO_TRY(rows.Int(0, 0)) > 0;
}

// Ties of ban time are ordered by address, so that pages do not overlap.
Result<orvotypes::BannedPage> banList::GetBannedPage(const Context& ctx, const std::string& search, int64_t pageNum,
                                                     int64_t pageSize) {
  auto* p = ORVO_TRY(pool());
  // Page 0 and the numbers before the first give the first page.
  const int64_t offset = pageNum > 1 ? pageSize * (pageNum - 1) : 0;
  orvotypes::BannedPage page;
  util::pg::Rows rows, count;
  if (!search.empty()) {
    std::string pattern = "%" + search + "%";
    rows = ORVO_TRY(p->Query(ctx, "select ip from banned where ip ilike $1 order by banned_at desc, ip offset $2 limit $3",
                             {Param(pattern), Param(offset), Param(pageSize)}));
    // Counts with the same filter but no paging, so total covers all matches, not just this page.
    count = ORVO_TRY(p->Query(ctx, "select count(1) from banned where ip ilike $1", {Param(pattern)}));
  } else {
    rows = ORVO_TRY(p->Query(ctx, "select ip from banned order by banned_at desc, ip offset $1 limit $2",
                             {Param(offset), Param(pageSize)}));
    count = ORVO_TRY(p->Query(ctx, "select count(1) from banned"));
  }
  for (int i = 0; i < rows.Count(); ++i) page.ips.emplace_back(rows.Text(i, 0));
  page.total = ORVO_TRY(count.Int(0, 0));
  return page;
}

// Deletes one page of the matches, in the same order as GetBannedPage: page 2 of size 10 gives
// "limit 10 offset 10". A pageNum of 0 or less leaves paging empty and deletes every match, and an
// empty search matches every address.
Status banList::UnBanContains(const Context& ctx, const std::string& search, int64_t pageNum, int64_t pageSize) {
  auto* p = ORVO_TRY(pool());
  std::string paging;
  if (pageNum > 0) paging = fmt::format("limit {} offset {}", pageSize, pageSize * (pageNum - 1));
  ORVO_TRY(execInTx(ctx, *p,
                    fmt::format("delete from banned where ip in\n"
                                "(select ip from banned where ip ilike $1 order by banned_at desc, ip {})",
                                paging),
                    {Param("%" + search + "%")}));
  return Ok();
}

Status banList::CleanExpired(const Context& ctx, int64_t ttlSeconds) {
  std::unique_lock lk(cleanBannedMx, std::try_to_lock);
  if (!lk) return Ok();
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(cleanExpiredOnceAMinute(ctx, "security|clean_expired_banned_last_job_time", [&] {
    // The seconds are formatted into the text because an interval literal cannot hold a bound
    // parameter.
    return execInTx(ctx, *p, fmt::format("delete from banned where banned_at < (now() - interval '{} seconds')", ttlSeconds),
                    {});
  }));
  return Ok();
}

}  // namespace orvo::plugins::modules::settingsdb::pgsql
