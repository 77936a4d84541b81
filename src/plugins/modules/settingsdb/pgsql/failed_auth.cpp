/*
 * Counts failed logins per address in one table and drops rows whose last attempt is too old.
 * Expiry shares cleanExpiredOnceAMinute with the ban list, but has its own key and mutex, so the
 * two cleanings do not hold each other back.
 */
#include "plugins/modules/settingsdb/pgsql/failed_auth.h"

#include <mutex>

#include "plugins/modules/settingsdb/pgsql/banned.h"
#include "plugins/modules/settingsdb/pgsql/values.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

using util::pg::Param;

namespace {
std::mutex cleanFAMx;
}

Result<util::pg::Pool*> failedAuthList::pool() {
  if (!pool_) return commerr::Fail("settings database is not open");
  return pool_.get();
}

// Insert and increment are one statement, so concurrent failures from one address are all counted.
// The new count comes from the same statement's returning clause, and is handed out only after
// InTx has succeeded.
Result<int64_t> failedAuthList::IncreaseCount(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  int64_t attempts = 0;
  ORVO_TRY(p->InTx(ctx, [&](util::pg::Tx& tx) -> Status {
    auto rows = ORVO_TRY(tx.Query("insert into failed_auth(ip) values($1) on conflict(ip) do update\n"
                                  "set attempts = failed_auth.attempts + 1, last_attempt_at = now() returning attempts",
                                  {Param(ip)}));
    attempts = ORVO_TRY(rows.Int(0, 0));
    return Ok();
  }));
  return attempts;
}

Status failedAuthList::Remove(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(execInTx(ctx, *p, "delete from failed_auth where ip = $1", {Param(ip)}));
  return Ok();
}

Status failedAuthList::CleanExpired(const Context& ctx, int64_t ttlSeconds) {
  // Does not wait: a caller that finds a cleaning running returns success at once.
  std::unique_lock lk(cleanFAMx, std::try_to_lock);
  if (!lk) return Ok();
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(cleanExpiredOnceAMinute(ctx, "security|clean_expired_failed_auth_last_job_time", [&] {
    return execInTx(ctx, *p,
                    fmt::format("delete from failed_auth where last_attempt_at < (now() - interval '{} seconds')",
                                ttlSeconds),
                    {});
  }));
  return Ok();
}

}  // namespace orvo::plugins::modules::settingsdb::pgsql
