/*
 * Brings the settings file to the current schema by running the embedded migrations through a
 * short-lived connection. The caller's context is bound to that connection only while the
 * migrations run, and the connection is closed before the outcome is returned.
 */
#include "plugins/modules/settingsdb/sqlite/migrate/migrate.h"

#include "plugins/modules/settingsdb/sqlite/uri.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "util/migrate/migrate.h"
#include "util/migrate/sqlite_driver.h"
#include "util/sqlite/sqlite.h"

// Embedded by the build (orvo_embed).
const std::map<std::string, std::string_view>& SettingsDbSqliteMigrations();

namespace orvo::plugins::modules::settingsdb::sqlite::migrate {

namespace sq = orvo::util::sqlite;
namespace um = orvo::util::migrate;

const std::map<std::string, std::string_view>& MigrateFS() { return SettingsDbSqliteMigrations(); }

Status Migrate(const Context& ctx, const std::string& dbpath) {
  sq::OpenOptions opt;
  opt.pragmas = {"journal_mode=WAL", "foreign_keys=1", "synchronous=NORMAL"};
  opt.create_mode = kDbFileMode;
  sq::Db db = ORVO_TRY(sq::Db::Open(FileUri(dbpath), opt));
  db.BindContext(ctx);
  um::SqliteDriver drv(db);
  // Kept until the connection is unbound and closed; returning here would skip both steps.
  Status st = um::Up(*um::EmbeddedSource(MigrateFS()), drv);
  db.BindContext(std::nullopt);
  // A close failure is only logged, so it neither hides a migration error nor turns a finished
  // migration into a failure.
  if (auto cl = db.Close(); !cl && ctx_funcs::FindCtxValues(ctx)) journal::Debug(ctx, commerr::Trace(cl.error()));
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

}  // namespace orvo::plugins::modules::settingsdb::sqlite::migrate
