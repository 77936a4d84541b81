/*
 * Adapts the PostgreSQL pool registry to CockroachDB. Get picks a domain's pool from the wrapped
 * registry, and the caller passes that pool back to InTx or to the mailbox migrations.
 * Transactions and single statements go through the retry helpers, and schema work goes to the
 * CockroachDB migrations.
 */
#include "plugins/modules/mailstorage/cockroach/pool/pool.h"

#include "plugins/modules/mailstorage/cockroach/migrate/migrate.h"
#include "util/sqlhelpers/sqlhelpers.h"

namespace orvo::plugins::modules::mailstorage::cockroach::pool {

namespace {
// Fills the hook only when it is empty, so a migration supplied by the caller wins over the
// CockroachDB one.
pgsql2::pool::Pool::Options WithMigrations(pgsql2::pool::Pool::Options opts) {
  if (!opts.generalMigrate) opts.generalMigrate = migrate::GeneralMigrate;
  return opts;
}
}  // namespace

const pgsql2::ifaces::Traits& ServerTraits() {
  // Built once on first use, so the returned reference stays valid until program exit.
  static const pgsql2::ifaces::Traits traits{.asyncFlagCommit = false,
                                              .oneChangePerTable = true,
                                              .seenColumn = false,
                                              .messageCount = false,
                                              .folderSize = false,
                                              .recentRow = false,
                                              .flagsColumn = false,
                                              .headerNameIndex = false,
                                              .flagChangeCount = false};
  return traits;
}

Pool::Pool(std::string settingsRoot, pgsql2::pool::Pool::Options opts)
    : inner_(std::move(settingsRoot), WithMigrations(std::move(opts))) {}

Result<std::shared_ptr<util::pg::Pool>> Pool::Get(const Context& ctx, const std::string& domain) {
  return inner_.Get(ctx, domain);
}

// fn can run several times for one call, so it must not leave effects outside the transaction that
// a repeat would double.
Status Pool::InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) {
  return util::sqlhelpers::ExecWithRetry(ctx, pool, fn);
}

Status Pool::Retry(const Context& ctx, const std::function<Status()>& fn) {
  return util::sqlhelpers::RetryStatement(ctx, fn);
}

Status Pool::MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  return migrate::MboxMigrate(ctx, pool, prefix);
}

Status Pool::MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  return migrate::MboxUnMigrate(ctx, pool, prefix);
}

}  // namespace orvo::plugins::modules::mailstorage::cockroach::pool
