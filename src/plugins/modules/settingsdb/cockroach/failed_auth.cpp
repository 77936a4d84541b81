/*
 * Keeps one failed_auth row per ip and changes it with single SQL statements built by the q
 * helpers. Counting runs its own retried transaction because it has to read a number back; the
 * deletes need no result and go through ExecQuery.
 */
#include "plugins/modules/settingsdb/cockroach/failed_auth.h"

#include <mutex>

#include "plugins/modules/settingsdb/cockroach/exec_query.h"
#include "plugins/modules/settingsdb/cockroach/q.h"
#include "plugins/modules/settingsdb/pgsql/banned.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using namespace q;
using tables::FailedAuth;

namespace {
// Shared by all instances in the process, so their cleanups exclude each other too.
std::mutex cleanFAMx;
}

Result<util::pg::Pool*> failedAuthList::pool() {
  if (!pool_) return commerr::Fail("settings database is not open");
  return pool_.get();
}

Result<int64_t> failedAuthList::IncreaseCount(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  // The update adds to the stored value: a row at 4 becomes 5, and RETURNING hands back 5. The
  // inserted row names only ip, so a new address starts from the column defaults.
  auto more = OfTable(FailedAuth.Attempts);
  more.Append(" + 1");
  auto s = ORVO_TRY(Render(Upsert(FailedAuth.T, {{&FailedAuth.IP, V(ip)}}, "ip",
                                  {{&FailedAuth.Attempts, more}, {&FailedAuth.LastAttemptAt, sqlhelpers::Now()}},
                                  &FailedAuth.Attempts)));
  int64_t attempts = 0;
  // Each run sets the count afresh: the one that committed is returned.
  ORVO_TRY(sqlhelpers::ExecWithRetry(ctx, *p, [&](util::pg::Tx& tx) -> Status {
    auto rows = ORVO_TRY(tx.Query(s.sql, s.params));
    attempts = ORVO_TRY(rows.Int(0, 0));
    return Ok();
  }));
  return attempts;
}

Status failedAuthList::Remove(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(ExecQuery(ctx, *p, Delete(FailedAuth.T, Eq(C(FailedAuth.IP), V(ip)))));
  return Ok();
}

Status failedAuthList::CleanExpired(const Context& ctx, int64_t ttlSeconds) {
  // Does not wait: while another thread cleans, this call returns Ok having deleted nothing.
  std::unique_lock lk(cleanFAMx, std::try_to_lock);
  if (!lk) return Ok();
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(pgsql::cleanExpiredOnceAMinute(ctx, "security|clean_expired_failed_auth_last_job_time", [&] {
    return ExecQuery(ctx, *p, Delete(FailedAuth.T, Lt(C(FailedAuth.LastAttemptAt), Ago(ttlSeconds))));
  }));
  return Ok();
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach
