// The PostgreSQL side of the schema-migration runner: a version table
// (version, dirty), "schema_migrations" unless named, an advisory lock per
// database and version table, and every migration run as one transaction on
// a connection of its own.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/migrate/migrate.h"
#include "util/pg/pg.h"

namespace orvo::util::pg {

// How concurrent runs on one database are kept apart: a session advisory
// lock, or (for servers without advisory locks) a row in a lock table
// (schema_lock unless named), taken over when older than the stale age
// (kStaleLock). While a run holds the row, a thread of the driver with a
// connection of its own refreshes its taken_at four times per stale age, so
// that a run longer than that age, or one long statement, keeps its lock.
enum class LockMode { kAdvisory, kTable };

class MigrateDriver : public migrate::Driver {
 public:
  static constexpr std::chrono::seconds kStaleLock{600};
  // The stale age of every driver of the process from now on (at least one
  // second); tests shorten it. StaleLock() is the age in force.
  static void SetStaleLock(std::chrono::seconds age);
  static std::chrono::seconds StaleLock();

  static constexpr const char* kDefaultTable = "schema_migrations";

  static constexpr const char* kDefaultLockTable = "schema_lock";

  // Opens the driver's own connection (not one of a pool). table is the
  // version table's name, lockTable the lock table's (kTable mode; empty for
  // kDefaultLockTable), both written quoted (they may begin with a digit).
  // Either table is created when missing, also when another run creates it
  // at the same moment.
  static Result<std::unique_ptr<MigrateDriver>> Open(const Context& ctx, const ConnParams& params,
                                                     LockMode mode = LockMode::kAdvisory,
                                                     std::string table = kDefaultTable, std::string lockTable = "");

  ~MigrateDriver() override;

  Status Lock() override;
  Status Unlock() override;
  Result<std::pair<int64_t, bool>> Version() override;
  Status SetVersion(int64_t version, bool dirty) override;
  Status Run(const std::string& sql) override;

  // The lock key: the same for every run on one version table of one
  // database, different for other tables, so that runs on different tables
  // do not wait for each other.
  static int64_t LockKey(const std::string& dbname, const std::string& table = kDefaultTable);

 private:
  MigrateDriver(Context ctx, ConnParams params, std::unique_ptr<Conn> conn, std::string dbname, LockMode mode,
                std::string table, std::string lockTable);
  Status CreateTable(const std::string& sql);
  // The refresh of the lock row's taken_at (kTable mode), from Lock to Unlock.
  void StartHeartbeat();
  void StopHeartbeat();
  Context ctx_;
  ConnParams params_;  // for the heartbeat's own connection
  std::unique_ptr<Conn> conn_;
  std::string dbname_;
  LockMode mode_;
  std::string table_;   // as given
  std::string qtable_;  // quoted for statement texts
  std::string qlock_;   // the lock table, quoted
  int64_t key_;
  bool locked_ = false;
  std::thread heartbeat_;
  CancelFunc stopHeartbeat_;
};

// Applies the source's up migrations to the database: opens a driver,
// runs the runner, closes the driver's connection. Nothing to apply is success.
Status MigrateUp(const Context& ctx, const ConnParams& params, migrate::Source& src,
                 LockMode mode = LockMode::kAdvisory, const std::string& table = MigrateDriver::kDefaultTable,
                 const std::string& lockTable = "");
// The same with every down migration from the recorded version (migrate::Down).
Status MigrateDown(const Context& ctx, const ConnParams& params, migrate::Source& src,
                   LockMode mode = LockMode::kAdvisory, const std::string& table = MigrateDriver::kDefaultTable,
                   const std::string& lockTable = "");

}  // namespace orvo::util::pg
