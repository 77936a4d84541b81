// Schema of the PostgreSQL mail storage: the general set (once per domain
// database, version table schema_migrations) and the per-mailbox set (one
// per table prefix, version table "<prefix>_schema_migrations", its files
// templates over {{.prefix}}). Every run uses a connection of its own made
// from the pool's settings, serialised per version table.
#pragma once

#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::migrate {

Status GeneralMigrate(const Context& ctx, util::pg::Pool& pool);
Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix);
// Every down migration of the prefix from its version to none.
Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::migrate
