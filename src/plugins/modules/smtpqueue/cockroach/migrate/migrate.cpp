#include "plugins/modules/smtpqueue/cockroach/migrate/migrate.h"

#include "qaxlibs/journal/journal.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"

const std::map<std::string, std::string_view>& cockroachQueueMigrations();

namespace orvo::plugins::modules::smtpqueue::cockroach::migrate {

const std::map<std::string, std::string_view>& Migrations() { return cockroachQueueMigrations(); }

Status Migrate(const Context& ctx, const util::pg::Pool& pool) {
  auto src = util::migrate::EmbeddedSource(Migrations());
  auto st = util::pg::MigrateUp(ctx, pool.ConnSettings(), *src, util::pg::LockMode::kTable);
  if (auto cl = src->Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::migrate
