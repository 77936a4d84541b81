/*
 * Applies the embedded migration files to the pool's database, using the pool's connection
 * settings but not its connections.
 */
#include "plugins/modules/settingsdb/pgsql/migrate/migrate.h"

#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"

// Declared at global scope because its definition lies there; inside the namespace below this
// would name a different function.
const std::map<std::string, std::string_view>& pgsqlSettingsMigrations();

namespace orvo::plugins::modules::settingsdb::pgsql::migrate {

const std::map<std::string, std::string_view>& Migrations() { return pgsqlSettingsMigrations(); }

Status Migrate(const Context& ctx, const util::pg::Pool& pool) {
  return Migrate(ctx, pool, Migrations(), util::pg::LockMode::kAdvisory);
}

Status Migrate(const Context& ctx, const util::pg::Pool& pool, const std::map<std::string, std::string_view>& files,
               util::pg::LockMode mode) {
  auto src = util::migrate::EmbeddedSource(files);
  // The status is kept so that the source is closed before an error is returned.
  auto st = util::pg::MigrateUp(ctx, pool.ConnSettings(), *src, mode);
  (void)src->Close();
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

}  // namespace orvo::plugins::modules::settingsdb::pgsql::migrate
