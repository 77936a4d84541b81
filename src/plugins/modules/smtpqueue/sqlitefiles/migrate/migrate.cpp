/*
 * Brings the schema of an open metadata database up to date by running the embedded migrations
 * through a driver on the caller's handle; a failed run is returned.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/migrate/migrate.h"

#include "util/migrate/migrate.h"
#include "util/migrate/sqlite_driver.h"

// Embedded by the build (orvo_embed).
const std::map<std::string, std::string_view>& SqliteFilesQueueMigrations();

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::migrate {

namespace um = orvo::util::migrate;

Status Migrate(util::sqlite::Db& db) {
  um::SqliteDriver drv(db);
  ORVO_TRY(um::Up(*um::EmbeddedSource(SqliteFilesQueueMigrations()), drv));
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::migrate
