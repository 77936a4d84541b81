// Test fixture: a Dialect over a fresh database of the test PostgreSQL
// server, with the general schema applied, and mailboxes made on demand.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::testutil {

class TestDb : public ifaces::Dialect {
 public:
  // A new, empty database with the general migrations applied; every domain
  // name maps to it. Fails the calling test (gtest) when the server is missing.
  static std::unique_ptr<TestDb> Make();
  ~TestDb() override;

  Result<std::shared_ptr<util::pg::Pool>> Get(const Context& ctx, const std::string& domain) override;
  Status InTx(const Context& ctx, util::pg::Pool& pool,
              const std::function<Status(util::pg::Tx&)>& fn) override;
  Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override;
  Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override;
  const std::string& SettingsRoot() const override;

  util::pg::Pool& pool() { return *pool_; }
  const util::pg::ConnParams& params() const;
  // Migrates the table set of address (lower-cased), registers it, makes the
  // default flags and INBOX with statements of its own, and answers its prefix.
  std::string NewMailbox(const std::string& address);

 private:
  TestDb() = default;
  std::shared_ptr<util::pg::Pool> pool_;
  std::string root_ = "plugins|2|pgStorage";
  std::string dbname_;
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::testutil
