#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "util/sqlhelpers/sqlhelpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::pool {

using namespace std::chrono_literals;
using settings::Key;
using Clock = std::chrono::steady_clock;

namespace {

// Locks mu; a caller whose context ends meanwhile gives up with its error.
Result<std::unique_lock<std::timed_mutex>> LockFor(std::timed_mutex& mu, const Context& ctx) {
  std::unique_lock lk(mu, std::defer_lock);
  while (!lk.try_lock_for(20ms))
    if (ctx.Done()) return commerr::Fail(ctx.Err());
  return lk;
}

// The caller gave up: says nothing about the database.
bool CallerEnded(const Context& ctx, const Error& err) { return ctx.Done() && util::pg::IsContextEnd(err); }

}  // namespace

Result<ConnSettings> ConnParams(const Context& ctx, const std::string& root, const std::string& domain) {
  auto* db = ORVO_TRY(settings::Store(ctx));
  ConnSettings s;
  s.User = ORVO_TRY(db->GetString(ctx, Key(root, domain, "User")));
  s.Pass = ORVO_TRY(db->GetString(ctx, Key(root, domain, "Pass")));
  s.Host = ORVO_TRY(db->GetString(ctx, Key(root, domain, "Host")));
  s.Port = ORVO_TRY(db->GetInt(ctx, Key(root, domain, "Port")));
  s.MboxesDb = ORVO_TRY(db->GetString(ctx, Key(root, domain, "MboxesDb")));
  s.MaxConn = ORVO_TRY(db->GetInt(ctx, Key(root, domain, "MaxConn")));
  s.SslMode = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SslMode")));
  s.SslRootCert = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SslRootCert")));
  return s;
}

Result<std::string> ConnStr(const Context& ctx, const std::string& root, const std::string& domain) {
  auto s = ORVO_TRY(ConnParams(ctx, root, domain));
  auto kw = Keywords(s);
  return fmt::format("postgres://{}:***@{}:{}/{}?sslmode={}&pool_max_conns={}&pool_min_conns={}"
                     "&pool_max_conn_idle_time=10s",
                     s.User, s.Host, s.Port, s.MboxesDb, kw.sslmode, s.MaxConn, MinConns(s.MaxConn));
}

int64_t MinConns(int64_t maxConn) {
  return std::max<int64_t>(1, std::min<int64_t>(std::max<int64_t>(maxConn / 10, 3), maxConn));
}

util::pg::ConnParams Keywords(const ConnSettings& s) {
  util::pg::ConnParams c;
  c.host = s.Host;
  c.port = int(s.Port);
  c.dbname = s.MboxesDb;
  c.user = s.User;
  c.password = s.Pass;
  // The stored mode, else the queue stores' rule: "prefer" unless the
  // environment's PGSSLMODE asks for more. The CA file serves verify-ca and
  // verify-full; without one libpq reads PGSSLROOTCERT or ~/.postgresql.
  c.sslmode = s.SslMode.empty() ? util::pg::DefaultSslMode(std::getenv("PGSSLMODE")) : s.SslMode;
  if (!s.SslRootCert.empty()) c.extra["sslrootcert"] = s.SslRootCert;
  // Set by the server at the start of every connection: backslashes in
  // string literals are plain characters whatever the database's default.
  c.extra["options"] = "-c standard_conforming_strings=on";
  return c;
}

Result<util::pg::PoolConfig> PoolConfigFor(const ConnSettings& s) {
  if (s.MaxConn < 1 || s.MaxConn > 100'000)
    return commerr::Fail(commerr::Errorf("MaxConn {} is out of range (1 to 100000)", s.MaxConn));
  util::pg::PoolConfig cfg;
  cfg.max_conns = int(s.MaxConn);
  cfg.min_conns = int(MinConns(s.MaxConn));
  cfg.max_conn_idle_time = 10s;
  return cfg;
}

Status CheckTls(const ConnSettings& s) {
  if (!s.SslMode.empty() && !util::pg::IsSettableSslMode(s.SslMode))
    return commerr::Fail(commerr::Errorf(
        "SslMode \"{}\" is not one of prefer, require, verify-ca, verify-full", s.SslMode));
  return Ok();
}

const Error& ErrWaitingReconnect() {
  static const Error e = commerr::Wrap(ErrUnavailable(), "previous reconnect attempt failed. waiting reconnect timeout");
  return e;
}

// ---- one domain ----

struct Pool::DomainPool {
  DomainPool(std::string d, const std::string& r, const Options& o) : domain(std::move(d)), root(r), opts(o) {}

  const std::string domain;
  const std::string& root;
  const Options& opts;

  // The first connection and its migrations, one task at a time.
  std::timed_mutex firstMu;
  std::atomic<bool> ready{false};

  // One reconnection at a time; guards bad and badTime.
  std::timed_mutex reconnectMu;
  bool bad = false;
  Clock::time_point badTime{};

  mutable std::mutex connMu;  // guards conn (replaced by a reconnection)
  std::shared_ptr<util::pg::Pool> conn;

  std::shared_ptr<util::pg::Pool> Current() const {
    std::lock_guard lk(connMu);
    return conn;
  }
  std::shared_ptr<util::pg::Pool> Swap(std::shared_ptr<util::pg::Pool> p) {
    std::lock_guard lk(connMu);
    return std::exchange(conn, std::move(p));
  }

  // A new client pool from the settings that has the general migrations
  // and answered a ping; a pool that failed either is closed.
  Result<std::shared_ptr<util::pg::Pool>> NewReady(const Context& ctx) {
    auto s = ORVO_TRY(ConnParams(ctx, root, domain));
    auto cfg = PoolConfigFor(s);
    if (!cfg)
      return commerr::Fail(commerr::Errorf("mail domain {}: {}", domain, commerr::UnTrace(cfg.error()).Text()));
    if (auto tls = CheckTls(s); !tls)
      return commerr::Fail(commerr::Errorf("mail domain {}: {}", domain, commerr::UnTrace(tls.error()).Text()));
    auto p = ORVO_TRY(util::pg::Pool::New(Keywords(s), *cfg));
    auto ready = [&]() -> Status {
      if (opts.generalMigrate)
        ORVO_TRY(opts.generalMigrate(ctx, *p));
      else
        ORVO_TRY(migrate::GeneralMigrate(ctx, *p));
      ORVO_TRY(p->Ping(ctx));
      return Ok();
    }();
    if (!ready) {
      p->Close();
      return commerr::Fail(ready.error());
    }
    return p;
  }

  // The first use: connected and migrated, or nothing kept.
  Status First(const Context& ctx) {
    if (ready.load()) return Ok();
    auto lk = ORVO_TRY(LockFor(firstMu, ctx));
    if (ready.load()) return Ok();
    Swap(ORVO_TRY(NewReady(ctx)));
    ready.store(true);
    return Ok();
  }

  // The current pool once it can lend a connection (an idle one that passes
  // the local check, or a new one); otherwise one reconnection (see
  // Pool::Get). A new pool replaces the current one only once it is ready;
  // the current one is never closed here: tasks that hold it finish their
  // work on it, and it closes when the last of them lets it go.
  Result<std::shared_ptr<util::pg::Pool>> CheckConnect(const Context& ctx) {
    auto cur = Current();
    if (!cur) return commerr::Fail(commerr::Errorf("no connection pool for mail domain {}", domain));
    auto st = cur->Check(ctx);
    if (st) return cur;
    // The caller's own end, or a server that did not answer in time: no
    // reconnection and no back-off.
    if (util::pg::IsContextEnd(st.error()) || util::pg::IsConnectTimeout(st.error()))
      return commerr::Fail(st.error());
    auto lk = ORVO_TRY(LockFor(reconnectMu, ctx));
    if (bad && Clock::now() - badTime < opts.reconnectAfter) return commerr::Fail(ErrWaitingReconnect());
    auto attempt = [&]() -> Result<std::shared_ptr<util::pg::Pool>> {
      cur = Current();
      auto again = cur->Ping(ctx);
      if (again) return cur;  // another task reconnected meanwhile, or the server is back
      if (CallerEnded(ctx, again.error())) return commerr::Fail(again.error());
      auto p = ORVO_TRY(NewReady(ctx));
      Swap(p);
      return p;
    }();
    if (!attempt) {
      if (!CallerEnded(ctx, attempt.error())) {
        bad = true;
        badTime = Clock::now();
      }
      return commerr::Fail(attempt.error());
    }
    bad = false;
    return *attempt;
  }
};

// ---- the registry ----

Pool::Pool(std::string settingsRoot) : Pool(std::move(settingsRoot), Options{}) {}
Pool::Pool(std::string settingsRoot, Options opts) : root_(std::move(settingsRoot)), opts_(std::move(opts)) {}

Pool::~Pool() {
  std::lock_guard lk(mx_);
  for (auto& [domain, dp] : pools_)
    if (auto p = dp->Current()) p->Close();
}

Result<std::shared_ptr<util::pg::Pool>> Pool::Get(const Context& ctx, const std::string& domain) {
  std::shared_ptr<DomainPool> dp;
  {
    std::lock_guard lk(mx_);
    auto& slot = pools_[domain];
    if (!slot) slot = std::make_shared<DomainPool>(domain, root_, opts_);
    dp = slot;
  }
  ORVO_TRY(dp->First(ctx));
  return ORVO_TRY(dp->CheckConnect(ctx));
}

// A transaction that the server rolled back as a deadlock's victim changed
// nothing and succeeds when run again after the other committed: sessions
// storing flags on and expunging the same messages at once meet so. (At READ
// COMMITTED the server asks for no other retry.)
Status Pool::InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) {
  return Retry(ctx, [&] { return pool.InTx(ctx, fn); });
}

// A single statement chosen as a deadlock's victim (an EXPUNGE outside a
// transaction meeting a STORE) changed nothing either.
Status Pool::Retry(const Context& ctx, const std::function<Status()>& fn) {
  for (int attempt = 1;; ++attempt) {
    auto st = fn();
    if (st) return Ok();
    if (util::pg::SqlState(st.error()) != "40P01" || attempt >= kTxAttempts || ctx.WaitFor(util::sqlhelpers::RetryPause(attempt)))
      return commerr::Fail(st.error());
  }
}

Status Pool::MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  ORVO_TRY(migrate::MboxMigrate(ctx, pool, prefix));
  return Ok();
}

std::string Pool::MboxCurrent(const std::string& prefix) const { return migrate::MboxCurrent(prefix); }

Status Pool::MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  ORVO_TRY(migrate::MboxUnMigrate(ctx, pool, prefix));
  return Ok();
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::pool
