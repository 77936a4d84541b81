// The migration runner's Driver for SQLite.
#pragma once

#include <functional>
#include <optional>

#include "util/migrate/migrate.h"
#include "util/sqlite/sqlite.h"

namespace orvo::util::migrate {

// Runs on one connection that the caller owns. Lock begins an immediate
// transaction (the database's write lock, which serialises runs across
// connections and processes) and Unlock commits it; inside, SetVersion and
// each migration run in savepoints of their own, so a failed migration is
// rolled back alone and its dirty mark is committed by Unlock. Migration
// texts must therefore not hold statements that cannot run inside a
// transaction (VACUUM, journal_mode).
//
// Table: schema_migrations (version uint64, dirty bool), unique index
// version_unique on version; at most one row.
class SqliteDriver : public Driver {
 public:
  explicit SqliteDriver(sqlite::Db& db) : db_(db) {}
  ~SqliteDriver() override;

  Status Lock() override;
  Status Unlock() override;
  Result<std::pair<int64_t, bool>> Version() override;
  Status SetVersion(int64_t version, bool dirty) override;
  Status Run(const std::string& sql) override;

 private:
  Status InSavepoint(const std::function<Status()>& fn);
  sqlite::Db& db_;
  std::optional<sqlite::Tx> tx_;
};

}  // namespace orvo::util::migrate
