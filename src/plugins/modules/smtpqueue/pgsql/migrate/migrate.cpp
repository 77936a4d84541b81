/*
 * Brings a queue database's schema up to date by handing a map of embedded files to the migration
 * driver, which gets the pool's connection settings rather than the pool itself.
 */
#include "plugins/modules/smtpqueue/pgsql/migrate/migrate.h"

#include "qaxlibs/journal/journal.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"

const std::map<std::string, std::string_view>& pgsqlQueueMigrations();

namespace orvo::plugins::modules::smtpqueue::pgsql::migrate {

const std::map<std::string, std::string_view>& Migrations() { return pgsqlQueueMigrations(); }

Status Migrate(const Context& ctx, const util::pg::Pool& pool) {
  return Migrate(ctx, pool, Migrations(), util::pg::LockMode::kAdvisory);
}

Status Migrate(const Context& ctx, const util::pg::Pool& pool, const std::map<std::string, std::string_view>& files,
               util::pg::LockMode mode) {
  auto src = util::migrate::EmbeddedSource(files);
  auto st = util::pg::MigrateUp(ctx, pool.ConnSettings(), *src, mode);
  // A failed close is only logged at debug level, so the outcome in st alone decides what the
  // caller gets.
  if (auto cl = src->Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::migrate
