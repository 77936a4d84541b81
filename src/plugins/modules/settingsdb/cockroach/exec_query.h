// Retried writes of the CockroachDB settings store: one statement run
// through sqlhelpers::ExecWithRetry, so a transaction conflict runs it again
// and a failure leaves nothing of it behind.
#pragma once

#include <string_view>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"
#include "util/sqlhelpers/sqlhelpers.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

namespace sqlhelpers = util::sqlhelpers;

Status ExecQuery(const Context& ctx, util::pg::Pool& pool, std::string_view sql, const util::pg::Params& args);
// The same for a built statement (a rendering failure is returned).
Status ExecQuery(const Context& ctx, util::pg::Pool& pool, const sqlhelpers::Expr& stmt);

}  // namespace orvo::plugins::modules::settingsdb::cockroach
