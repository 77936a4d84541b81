// Test fixture: a Dialect over a fresh database of the test PostgreSQL
// server, with the general schema applied, and mailboxes made on demand.
// With ORVO_TEST_MAILSTORAGE=cockroach it is the CockroachDB storage's
// dialect (its schema and runs, transactions retried on conflicts, its
// settings root and server traits) over the same server standing in.
#pragma once

#include <memory>
#include <optional>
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
  Status Retry(const Context& ctx, const std::function<Status()>& fn) override;
  Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override;
  Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override;
  std::string MboxCurrent(const std::string& prefix) const override;
  const std::string& SettingsRoot() const override;
  const ifaces::Traits& ServerTraits() const override;

  // Whether this is the CockroachDB flavour.
  bool Cockroach() const { return cockroach_; }
  // Whether the database is on a real cluster (ORVO_TEST_COCKROACH_URL),
  // which has no triggers: tests that inject failures with them skip there.
  bool OnCluster() const { return cluster_.has_value(); }

  util::pg::Pool& pool() { return *pool_; }
  const util::pg::ConnParams& params() const;
  // Migrates the table set of address (lower-cased), registers it, makes the
  // default flags and INBOX with statements of its own, and answers its prefix.
  std::string NewMailbox(const std::string& address);
  // The first column of the first row of a query as text ("" for no row or
  // NULL); a failing query fails the calling test.
  std::string One(const std::string& sql, const util::pg::Params& params = {});

 private:
  TestDb() = default;
  std::shared_ptr<util::pg::Pool> pool_;
  bool cockroach_ = false;
  std::string root_ = "plugins|2|pgStorage";
  ifaces::Traits traits_;
  std::string dbname_;
  std::optional<util::pg::ConnParams> cluster_;  // the cluster the database is on
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::testutil
