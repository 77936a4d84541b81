// Schema of the queue database: embedded migration files applied in version
// order over a connection of their own (shared by the CockroachDB store).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/migrate_driver.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::migrate {

// The embedded files, keyed by file name ("00000001_init.up.sql").
const std::map<std::string, std::string_view>& Migrations();

// Brings the schema of the pool's database up to date. Nothing to apply is
// success; a dirty recorded version is refused and nothing is applied.
Status Migrate(const Context& ctx, const util::pg::Pool& pool);
// The same with other files and another lock (the CockroachDB store's).
Status Migrate(const Context& ctx, const util::pg::Pool& pool, const std::map<std::string, std::string_view>& files,
               util::pg::LockMode mode);

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::migrate
