// The per-domain pools of the CockroachDB mail storage: the registry of the
// PostgreSQL storage (a pool per domain made on first use, a ping on every
// Get, reconnection with a back-off) over the CockroachDB schema, with every
// transaction run under the client-side retry protocol.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace orvo::plugins::modules::mailstorage::cockroach::pool {

// No asynchronous commits, no cursor tuning (the cluster has neither
// setting); a STORE commits before it answers (a commit can meet a conflict).
const pgsql2::ifaces::Traits& ServerTraits();

class Pool final : public pgsql2::ifaces::Dialect {
 public:
  // opts.generalMigrate empty: the CockroachDB general migrations.
  explicit Pool(std::string settingsRoot, pgsql2::pool::Pool::Options opts = {});

  Result<std::shared_ptr<util::pg::Pool>> Get(const Context& ctx, const std::string& domain) override;
  // util::sqlhelpers::ExecWithRetry: fn runs again after a serialization
  // failure (SQLSTATE 40001, CR000) or a CockroachDB retry error.
  Status InTx(const Context& ctx, util::pg::Pool& pool,
              const std::function<Status(util::pg::Tx&)>& fn) override;
  // util::sqlhelpers::RetryStatement.
  Status Retry(const Context& ctx, const std::function<Status()>& fn) override;
  Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override;
  Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override;
  const std::string& SettingsRoot() const override { return inner_.SettingsRoot(); }
  const pgsql2::ifaces::Traits& ServerTraits() const override { return pool::ServerTraits(); }

 private:
  pgsql2::pool::Pool inner_;
};

}  // namespace orvo::plugins::modules::mailstorage::cockroach::pool
