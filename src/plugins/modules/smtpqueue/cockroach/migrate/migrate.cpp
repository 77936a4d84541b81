/*
 * Hands the embedded CockroachDB migration files to the PostgreSQL store's migration runner, which
 * does all the work, and asks it for the table lock mode; a failure there goes to the caller.
 */
#include "plugins/modules/smtpqueue/cockroach/migrate/migrate.h"

#include "plugins/modules/smtpqueue/pgsql/migrate/migrate.h"

const std::map<std::string, std::string_view>& cockroachQueueMigrations();

namespace orvo::plugins::modules::smtpqueue::cockroach::migrate {

const std::map<std::string, std::string_view>& Migrations() { return cockroachQueueMigrations(); }

Status Migrate(const Context& ctx, const util::pg::Pool& pool) {
  ORVO_TRY(pgsql::migrate::Migrate(ctx, pool, Migrations(), util::pg::LockMode::kTable));
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::migrate
