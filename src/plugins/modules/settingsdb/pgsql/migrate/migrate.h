// Schema of the PostgreSQL settings database: embedded migration files
// applied in version order over a connection of their own.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/migrate_driver.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::pgsql::migrate {

// The embedded files, keyed by file name.
const std::map<std::string, std::string_view>& Migrations();

// Brings the schema of the pool's database up to date; nothing to apply is
// success, a dirty recorded version is refused.
Status Migrate(const Context& ctx, const util::pg::Pool& pool);
// The same with another set of files and another way of keeping concurrent
// runs apart (a lock row for servers without advisory locks).
Status Migrate(const Context& ctx, const util::pg::Pool& pool, const std::map<std::string, std::string_view>& files,
               util::pg::LockMode mode);

}  // namespace orvo::plugins::modules::settingsdb::pgsql::migrate
