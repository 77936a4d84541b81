#include "plugins/modules/settingsdb/cockroach/exec_query.h"

#include "plugins/modules/settingsdb/cockroach/q.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

Status ExecQuery(const Context& ctx, util::pg::Pool& pool, std::string_view sql, const util::pg::Params& args) {
  // The function holds no state: a repeated run does the same again.
  ORVO_TRY(sqlhelpers::ExecWithRetry(ctx, pool, [&](util::pg::Tx& tx) -> Status {
    ORVO_TRY(tx.Exec(sql, args));
    return Ok();
  }));
  return Ok();
}

Status ExecQuery(const Context& ctx, util::pg::Pool& pool, const sqlhelpers::Expr& stmt) {
  auto s = ORVO_TRY(q::Render(stmt));
  ORVO_TRY(ExecQuery(ctx, pool, s.sql, s.params));
  return Ok();
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach
