#include "util/pg/migrate_driver.h"

#include <ctime>

namespace orvo::util::pg {

namespace {
constexpr const char* kCreateLockTable =
    "create table if not exists schema_lock (lock_id bigint not null primary key, "
    "taken_at bigint not null default extract(epoch from now())::bigint)";

std::string QuoteIdent(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}
}  // namespace

MigrateDriver::MigrateDriver(Context ctx, std::unique_ptr<Conn> conn, std::string dbname, LockMode mode,
                             std::string table)
    : ctx_(std::move(ctx)),
      conn_(std::move(conn)),
      dbname_(std::move(dbname)),
      mode_(mode),
      table_(std::move(table)),
      qtable_(QuoteIdent(table_)),
      key_(LockKey(dbname_, table_)) {}

int64_t MigrateDriver::LockKey(const std::string& dbname, const std::string& table) {
  // FNV-1a over the database and table names.
  uint64_t h = 1469598103934665603ull;
  for (char c : dbname + ":" + table) {
    h ^= uint8_t(c);
    h *= 1099511628211ull;
  }
  return int64_t(h);
}

Result<std::unique_ptr<MigrateDriver>> MigrateDriver::Open(const Context& ctx, const ConnParams& params,
                                                           LockMode mode, std::string table) {
  auto conn = ORVO_TRY(Conn::Open(ctx, params));
  auto rows = ORVO_TRY(conn->Query(ctx, "select current_database()"));
  std::string db(rows.Text(0, 0));
  return std::unique_ptr<MigrateDriver>(
      new MigrateDriver(ctx, std::move(conn), std::move(db), mode, std::move(table)));
}

Status MigrateDriver::Lock() {
  if (mode_ == LockMode::kAdvisory) {
    ORVO_TRY(conn_->Exec(ctx_, "select pg_advisory_lock($1)", {Param(key_)}));
    locked_ = true;
    return Ok();
  }
  ORVO_TRY(conn_->ExecScript(ctx_, kCreateLockTable));
  for (;;) {
    // A lock left by a run that died is taken over once it is stale.
    ORVO_TRY(conn_->Exec(ctx_, "delete from schema_lock where lock_id = $1 and taken_at < $2",
                         {Param(key_), Param(int64_t(std::time(nullptr)) - kStaleLock.count())}));
    auto n = ORVO_TRY(conn_->Exec(ctx_, "insert into schema_lock (lock_id) values ($1) on conflict (lock_id) do nothing",
                                  {Param(key_)}));
    if (n == 1) break;
    if (ctx_.WaitFor(std::chrono::milliseconds(100))) return commerr::Fail(ctx_.Err());
  }
  locked_ = true;
  return Ok();
}

Status MigrateDriver::Unlock() {
  if (!locked_) return Ok();
  // Also after the run's context ended: the lock must not outlive the run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto st = mode_ == LockMode::kAdvisory
                ? conn_->Exec(ctx, "select pg_advisory_unlock($1)", {Param(key_)})
                : conn_->Exec(ctx, "delete from schema_lock where lock_id = $1", {Param(key_)});
  cancel();
  locked_ = false;
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

Result<std::pair<int64_t, bool>> MigrateDriver::Version() {
  ORVO_TRY(conn_->ExecScript(
      ctx_, "create table if not exists " + qtable_ + " (version bigint not null primary key, dirty boolean not null)"));
  auto rows = ORVO_TRY(conn_->Query(ctx_, "select version, dirty from " + qtable_ + " limit 1"));
  if (rows.Count() == 0) return std::pair<int64_t, bool>{-1, false};
  int64_t v = ORVO_TRY(rows.Int(0, 0));
  bool dirty = ORVO_TRY(rows.Bool(0, 1));
  return std::pair<int64_t, bool>{v, dirty};
}

Status MigrateDriver::SetVersion(int64_t version, bool dirty) {
  ORVO_TRY(conn_->ExecScript(ctx_, "begin"));
  auto st = [&]() -> Status {
    ORVO_TRY(conn_->Exec(ctx_, "delete from " + qtable_));
    if (version >= 0)
      ORVO_TRY(conn_->Exec(ctx_, "insert into " + qtable_ + " (version, dirty) values ($1, $2)",
                           {Param(version), Param(dirty)}));
    ORVO_TRY(conn_->ExecScript(ctx_, "commit"));
    return Ok();
  }();
  if (!st) {
    if (conn_->InTransaction()) (void)conn_->ExecScript(Context::Background(), "rollback");
    return commerr::Fail(st.error());
  }
  return Ok();
}

Status MigrateDriver::Run(const std::string& sql) {
  // One simple-protocol script: an implicit transaction, or the script's own
  // begin/commit. A failure leaves an open transaction that is rolled back.
  auto st = conn_->ExecScript(ctx_, sql);
  if (!st) {
    if (conn_->InTransaction()) (void)conn_->ExecScript(Context::Background(), "rollback");
    return commerr::Fail(st.error());
  }
  if (conn_->InTransaction()) {
    // A script that opened a transaction and never committed it: undo it.
    (void)conn_->ExecScript(Context::Background(), "rollback");
    return commerr::Fail(MakeError(ErrKind::kClient, "pg: migration left its transaction open"));
  }
  return Ok();
}

namespace {
Status RunWith(const Context& ctx, const ConnParams& params, migrate::Source& src, LockMode mode,
               const std::string& table, Status (*run)(migrate::Source&, migrate::Driver&)) {
  auto drv = ORVO_TRY(MigrateDriver::Open(ctx, params, mode, table));
  auto st = run(src, *drv);
  if (!st) return commerr::Fail(st.error());
  return Ok();
}
}  // namespace

Status MigrateUp(const Context& ctx, const ConnParams& params, migrate::Source& src, LockMode mode,
                 const std::string& table) {
  return RunWith(ctx, params, src, mode, table, migrate::Up);
}

Status MigrateDown(const Context& ctx, const ConnParams& params, migrate::Source& src, LockMode mode,
                   const std::string& table) {
  return RunWith(ctx, params, src, mode, table, migrate::Down);
}

}  // namespace orvo::util::pg
