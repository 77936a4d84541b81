#include "util/pg/migrate_driver.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace orvo::util::pg {

namespace {
std::atomic<int64_t> staleLockSeconds{MigrateDriver::kStaleLock.count()};

std::string QuoteIdent(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}
}  // namespace

void MigrateDriver::SetStaleLock(std::chrono::seconds age) {
  staleLockSeconds = std::max<int64_t>(age.count(), 1);
}

std::chrono::seconds MigrateDriver::StaleLock() { return std::chrono::seconds(staleLockSeconds.load()); }

MigrateDriver::MigrateDriver(Context ctx, ConnParams params, std::unique_ptr<Conn> conn, std::string dbname,
                             LockMode mode, std::string table, std::string lockTable)
    : ctx_(std::move(ctx)),
      params_(std::move(params)),
      conn_(std::move(conn)),
      dbname_(std::move(dbname)),
      mode_(mode),
      table_(std::move(table)),
      qtable_(QuoteIdent(table_)),
      qlock_(lockTable.empty() ? std::string(kDefaultLockTable) : QuoteIdent(lockTable)),
      key_(LockKey(dbname_, table_)) {}

MigrateDriver::~MigrateDriver() { StopHeartbeat(); }

// "create table if not exists" of two sessions at once can fail in the one
// that loses the race on the catalogue (a unique violation, or a
// serialization failure); by then the other's table exists, and a second
// try finds it.
Status MigrateDriver::CreateTable(const std::string& sql) {
  if (conn_->ExecScript(ctx_, sql)) return Ok();
  ORVO_TRY(conn_->ExecScript(ctx_, sql));
  return Ok();
}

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
                                                           LockMode mode, std::string table, std::string lockTable) {
  auto conn = ORVO_TRY(Conn::Open(ctx, params));
  auto rows = ORVO_TRY(conn->Query(ctx, "select current_database()"));
  std::string db(rows.Text(0, 0));
  return std::unique_ptr<MigrateDriver>(
      new MigrateDriver(ctx, params, std::move(conn), std::move(db), mode, std::move(table), std::move(lockTable)));
}

Status MigrateDriver::Lock() {
  if (mode_ == LockMode::kAdvisory) {
    ORVO_TRY(conn_->Exec(ctx_, "select pg_advisory_lock($1)", {Param(key_)}));
    locked_ = true;
    return Ok();
  }
  ORVO_TRY(CreateTable("create table if not exists " + qlock_ +
                       " (lock_id bigint not null primary key, "
                       "taken_at bigint not null default extract(epoch from now())::bigint)"));
  for (;;) {
    // A lock left by a run that died is taken over once it is stale. Under
    // serializable transactions (a cluster's) the lock statements of runs
    // that meet can fail with a serialization failure: that run tries again.
    auto gone = conn_->Exec(ctx_, "delete from " + qlock_ + " where lock_id = $1 and taken_at < $2",
                            {Param(key_), Param(int64_t(std::time(nullptr)) - StaleLock().count())});
    if (!gone && !IsSerializationFailure(gone.error())) return commerr::Fail(gone.error());
    if (gone) {
      auto n = conn_->Exec(ctx_, "insert into " + qlock_ + " (lock_id) values ($1) on conflict (lock_id) do nothing",
                           {Param(key_)});
      if (!n && !IsSerializationFailure(n.error())) return commerr::Fail(n.error());
      if (n && *n == 1) break;
    }
    if (ctx_.WaitFor(std::chrono::milliseconds(100))) return commerr::Fail(ctx_.Err());
  }
  locked_ = true;
  StartHeartbeat();
  return Ok();
}

void MigrateDriver::StartHeartbeat() {
  StopHeartbeat();  // one beat per driver, also when Lock runs twice
  auto [hctx, cancel] = WithCancel(ctx_);
  stopHeartbeat_ = std::move(cancel);
  const auto every = std::max<std::chrono::milliseconds>(StaleLock() / 4, std::chrono::milliseconds(100));
  const std::string sql =
      "update " + qlock_ + " set taken_at = extract(epoch from now())::bigint where lock_id = $1";
  heartbeat_ = std::thread([hctx, every, sql, params = params_, key = key_] {
    // A failed refresh (a lost connection, a serialization failure) is tried
    // again at the next beat on a fresh connection; the row stays fresh as
    // long as some beat of each stale age gets through.
    std::unique_ptr<Conn> conn;
    while (!hctx.WaitFor(every)) {
      if (!conn) {
        auto c = Conn::Open(hctx, params);
        if (!c) continue;
        conn = std::move(*c);
      }
      if (!conn->Exec(hctx, sql, {Param(key)})) conn.reset();
    }
  });
}

void MigrateDriver::StopHeartbeat() {
  if (!heartbeat_.joinable()) return;
  stopHeartbeat_();
  heartbeat_.join();
}

Status MigrateDriver::Unlock() {
  if (!locked_) return Ok();
  StopHeartbeat();
  // Also after the run's context ended: the lock must not outlive the run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Status st = Ok();
  for (int run = 0; run < 20; ++run) {
    auto r = mode_ == LockMode::kAdvisory ? conn_->Exec(ctx, "select pg_advisory_unlock($1)", {Param(key_)})
                                          : conn_->Exec(ctx, "delete from " + qlock_ + " where lock_id = $1", {Param(key_)});
    st = r ? Ok() : Status(std::unexpected(r.error()));
    if (st || !IsSerializationFailure(st.error()) || ctx.WaitFor(std::chrono::milliseconds(50))) break;
  }
  cancel();
  locked_ = false;
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

Result<std::pair<int64_t, bool>> MigrateDriver::Version() {
  ORVO_TRY(CreateTable("create table if not exists " + qtable_ +
                       " (version bigint not null primary key, dirty boolean not null)"));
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
               const std::string& table, const std::string& lockTable,
               Status (*run)(migrate::Source&, migrate::Driver&)) {
  auto drv = ORVO_TRY(MigrateDriver::Open(ctx, params, mode, table, lockTable));
  auto st = run(src, *drv);
  if (!st) return commerr::Fail(st.error());
  return Ok();
}
}  // namespace

Status MigrateUp(const Context& ctx, const ConnParams& params, migrate::Source& src, LockMode mode,
                 const std::string& table, const std::string& lockTable) {
  return RunWith(ctx, params, src, mode, table, lockTable, migrate::Up);
}

Status MigrateDown(const Context& ctx, const ConnParams& params, migrate::Source& src, LockMode mode,
                   const std::string& table, const std::string& lockTable) {
  return RunWith(ctx, params, src, mode, table, lockTable, migrate::Down);
}

}  // namespace orvo::util::pg
