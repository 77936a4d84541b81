/*
 * Keeps banned addresses in one table and turns each operation into one or two built statements.
 * The methods take the pool through pool(), so a list without one returns an error instead of
 * using a null pointer. Writes go through ExecQuery, while reads are rendered and queried directly
 * or counted by a helper. The listing and the bulk removal share pageQuery, so the same page and
 * search pick the same rows in both while the table does not change.
 */
#include "plugins/modules/settingsdb/cockroach/banned.h"

#include <mutex>

#include "plugins/modules/settingsdb/cockroach/exec_query.h"
#include "plugins/modules/settingsdb/cockroach/funcs.h"
#include "plugins/modules/settingsdb/cockroach/q.h"
#include "plugins/modules/settingsdb/pgsql/banned.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using namespace q;
using tables::Banned;
using util::pg::Param;

namespace {

// One lock for the process, shared by all banList objects, so that two stores also skip each
// other's cleanup.
std::mutex cleanBannedMx;

// The page's selection; ties of ban time go by address, so that pages do
// not overlap.
Select pageQuery(Expr col, std::optional<Expr> where, int64_t limit, int64_t offset) {
  // A limit or offset of 0 leaves its clause out of the SQL: page 1 of size 20 is sent with LIMIT
  // alone, size 0 with neither.
  return Select{.cols = {std::move(col)},
                .from = &Banned.T,
                .where = std::move(where),
                .orderBy = {{C(Banned.BannedAt), true}, {C(Banned.IP), false}},
                .limit = limit,
                .offset = offset};
}

}  // namespace

Result<util::pg::Pool*> banList::pool() {
  if (!pool_) return commerr::Fail("settings database is not open");
  return pool_.get();
}

// The insert names only the ip column, so a new row's time comes from the table definition; a
// repeated ban sets it to now().
Status banList::BanOrUpdateBanTime(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(ExecQuery(ctx, *p, Upsert(Banned.T, {{&Banned.IP, V(ip)}}, "ip", {{&Banned.BannedAt, sqlhelpers::Now()}})));
  return Ok();
}

Status banList::UnBan(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(ExecQuery(ctx, *p, Delete(Banned.T, Eq(C(Banned.IP), V(ip)))));
  return Ok();
}

Result<bool> banList::IsBanned(const Context& ctx, const std::string& ip) {
  auto* p = ORVO_TRY(pool());
  return ORVO_TRY(column::CountAbove0(
      ctx, *p,
      Build({.cols = {sqlhelpers::Count1()}, .from = &Banned.T, .where = Eq(C(Banned.IP), V(ip)), .orderBy = {}})));
}

Result<orvotypes::BannedPage> banList::GetBannedPage(const Context& ctx, const std::string& search, int64_t pageNum,
                                                     int64_t pageSize) {
  auto* p = ORVO_TRY(pool());
  // Page 0 and the numbers before the first give the first page.
  const int64_t offset = pageNum > 1 ? pageSize * (pageNum - 1) : 0;
  std::optional<Expr> where;
  if (!search.empty()) where = ILike(C(Banned.IP), V("%" + search + "%"));
  auto page = ORVO_TRY(Render(Build(pageQuery(C(Banned.IP), where, pageSize, offset))));
  // Same filter but no limit, so the total counts every match and not just this page.
  auto count = ORVO_TRY(
      Render(Build({.cols = {sqlhelpers::Count1()}, .from = &Banned.T, .where = where, .orderBy = {}})));
  auto rows = ORVO_TRY(p->Query(ctx, page.sql, page.params));
  auto total = ORVO_TRY(p->Query(ctx, count.sql, count.params));
  orvotypes::BannedPage out;
  for (int i = 0; i < rows.Count(); ++i) out.ips.emplace_back(rows.Text(i, 0));
  out.total = ORVO_TRY(total.Int(0, 0));
  return out;
}

Status banList::UnBanContains(const Context& ctx, const std::string& search, int64_t pageNum, int64_t pageSize) {
  auto* p = ORVO_TRY(pool());
  int64_t limit = 0, offset = 0;
  // Page 2 of size 5 removes the matches after the first 5. For page 0 both values stay 0 and the
  // subquery covers every match.
  if (pageNum > 0) limit = pageSize, offset = pageSize * (pageNum - 1);
  auto sub = Sub(pageQuery(C(Banned.IP), ILike(C(Banned.IP), V("%" + search + "%")), limit, offset));
  ORVO_TRY(ExecQuery(ctx, *p, Delete(Banned.T, In(C(Banned.IP), std::move(sub)))));
  return Ok();
}

Status banList::CleanExpired(const Context& ctx, int64_t ttlSeconds) {
  std::unique_lock lk(cleanBannedMx, std::try_to_lock);
  if (!lk) return Ok();
  auto* p = ORVO_TRY(pool());
  ORVO_TRY(pgsql::cleanExpiredOnceAMinute(ctx, "security|clean_expired_banned_last_job_time", [&] {
    return ExecQuery(ctx, *p, Delete(Banned.T, Lt(C(Banned.BannedAt), Ago(ttlSeconds))));
  }));
  return Ok();
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach
