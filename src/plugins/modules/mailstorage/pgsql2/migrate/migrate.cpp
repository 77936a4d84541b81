// Runs of the storage's two migration sets: the general set once per domain
// database, the per-mailbox set (templates over the table prefix) per mailbox.
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"

#include "qaxlibs/journal/journal.h"
#include "qaxlibs/schemasteps/schemasteps.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"

const std::map<std::string, std::string_view>& pgsql2GeneralMigrations();
const std::map<std::string, std::string_view>& pgsql2PerUserMigrations();

namespace orvo::plugins::modules::mailstorage::pgsql2::migrate {

namespace {

enum class Way { kUp, kDown };

Status Run(const Context& ctx, const util::pg::Pool& pool, util::migrate::Source& src, Way way,
           const std::string& table) {
  auto st = way == Way::kUp
                ? util::pg::MigrateUp(ctx, pool.ConnSettings(), src, util::pg::LockMode::kAdvisory, table)
                : util::pg::MigrateDown(ctx, pool.ConnSettings(), src, util::pg::LockMode::kAdvisory, table);
  if (auto cl = src.Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

// The prefix enters statement texts unescaped: only what the storage makes
// (hexadecimal digits, "sh_fol") is accepted.
bool ValidPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.size() > 40) return false;
  for (char c : prefix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

Status RunMbox(const Context& ctx, const util::pg::Pool& pool, const std::string& prefix, Way way) {
  if (!ValidPrefix(prefix)) return commerr::Fail(commerr::Errorf("pgsql2: invalid table prefix \"{}\"", prefix));
  auto src = schemasteps::Wrap(util::migrate::EmbeddedSource(pgsql2PerUserMigrations()),
                               schemasteps::WithVars({{"prefix", prefix}}));
  return Run(ctx, pool, *src, way, prefix + "_schema_migrations");
}

}  // namespace

Status GeneralMigrate(const Context& ctx, util::pg::Pool& pool) {
  auto src = util::migrate::EmbeddedSource(pgsql2GeneralMigrations());
  return Run(ctx, pool, *src, Way::kUp, util::pg::MigrateDriver::kDefaultTable);
}

Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  return RunMbox(ctx, pool, prefix, Way::kUp);
}

Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  return RunMbox(ctx, pool, prefix, Way::kDown);
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::migrate
