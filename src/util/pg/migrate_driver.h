// The PostgreSQL side of the schema-migration runner: the version table
// schema_migrations (version, dirty), a database-wide advisory lock, and
// every migration run as one transaction on a connection of its own.
#pragma once

#include <chrono>
#include <memory>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/migrate/migrate.h"
#include "util/pg/pg.h"

namespace orvo::util::pg {

// How concurrent runs on one database are kept apart: a session advisory
// lock, or (for servers without advisory locks) a row in the table
// schema_lock, taken over when older than kStaleLock.
enum class LockMode { kAdvisory, kTable };

class MigrateDriver : public migrate::Driver {
 public:
  static constexpr std::chrono::seconds kStaleLock{600};

  // Opens the driver's own connection (not one of a pool).
  static Result<std::unique_ptr<MigrateDriver>> Open(const Context& ctx, const ConnParams& params,
                                                     LockMode mode = LockMode::kAdvisory);

  Status Lock() override;
  Status Unlock() override;
  Result<std::pair<int64_t, bool>> Version() override;
  Status SetVersion(int64_t version, bool dirty) override;
  Status Run(const std::string& sql) override;

  // The advisory lock key: the same for every run on one database.
  static int64_t LockKey(const std::string& dbname);

 private:
  MigrateDriver(Context ctx, std::unique_ptr<Conn> conn, std::string dbname, LockMode mode)
      : ctx_(std::move(ctx)), conn_(std::move(conn)), dbname_(std::move(dbname)), mode_(mode) {}
  Context ctx_;
  std::unique_ptr<Conn> conn_;
  std::string dbname_;
  LockMode mode_;
  bool locked_ = false;
};

// Applies the source's up migrations to the database: opens a driver,
// runs the runner, closes the driver's connection. Nothing to apply is success.
Status MigrateUp(const Context& ctx, const ConnParams& params, migrate::Source& src,
                 LockMode mode = LockMode::kAdvisory);

}  // namespace orvo::util::pg
