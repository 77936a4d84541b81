/*
 * Runs a whole migration run inside one SQLite transaction, opened by Lock and committed by
 * Unlock. SetVersion and Run each work in a savepoint, so a failing step is undone alone while
 * earlier steps and the dirty mark stay for Unlock to commit.
 */
#include "util/migrate/sqlite_driver.h"

namespace orvo::util::migrate {

namespace {
constexpr const char* kEnsureTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version uint64, dirty bool);"
    "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON schema_migrations (version);";
}  // namespace

SqliteDriver::~SqliteDriver() = default;  // an open run is rolled back by tx_

Status SqliteDriver::Lock() {
  if (tx_) return commerr::Fail("migration lock already held");
  // Immediate mode takes the write lock at once, so no other run can write between this run's
  // version read and its first change.
  tx_.emplace(ORVO_TRY(sqlite::Tx::Begin(db_, sqlite::TxMode::kImmediate)));
  return Ok();
}

Status SqliteDriver::Unlock() {
  if (!tx_) return Ok();
  // A failure that ended the transaction (and so any dirty mark) leaves
  // nothing to commit.
  if (!db_.InTransaction()) {
    tx_.reset();
    return Ok();
  }
  Status st = tx_->Commit();
  tx_.reset();
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

Status SqliteDriver::InSavepoint(const std::function<Status()>& fn) {
  ORVO_TRY(db_.Exec("SAVEPOINT migrate_step"));
  Status st = fn();
  if (!st) {
    // ROLLBACK TO leaves the savepoint open, hence the RELEASE. Some SQLite errors end the whole
    // transaction, and then there is no savepoint to go back to.
    if (db_.InTransaction()) (void)db_.Exec("ROLLBACK TO migrate_step; RELEASE migrate_step");
    return commerr::Fail(st.error());
  }
  ORVO_TRY(db_.Exec("RELEASE migrate_step"));
  return Ok();
}

Result<std::pair<int64_t, bool>> SqliteDriver::Version() {
  ORVO_TRY(db_.Exec(kEnsureTable));
  sqlite::Stmt s = ORVO_TRY(db_.Prepare("SELECT version, dirty FROM schema_migrations LIMIT 1"));
  bool row = ORVO_TRY(s.Step());
  if (!row) return std::pair<int64_t, bool>{-1, false};
  return std::pair<int64_t, bool>{s.Int(0), s.Int(1) != 0};
}

Status SqliteDriver::SetVersion(int64_t version, bool dirty) {
  ORVO_TRY(InSavepoint([&]() -> Status {
    ORVO_TRY(db_.Exec(kEnsureTable));
    ORVO_TRY(db_.Exec("DELETE FROM schema_migrations"));
    // Clearing first keeps the table at one row at most. For -1 and clean it stays empty, which
    // Version reads back as -1.
    if (version >= 0 || dirty) {
      sqlite::Stmt s = ORVO_TRY(db_.Prepare("INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)"));
      s.BindAll(version, dirty);
      ORVO_TRY(s.Run());
    }
    return Ok();
  }));
  return Ok();
}

Status SqliteDriver::Run(const std::string& sql) {
  ORVO_TRY(InSavepoint([&]() -> Status {
    ORVO_TRY(db_.Exec(sql));
    return Ok();
  }));
  return Ok();
}

}  // namespace orvo::util::migrate
