// The per-domain connection pools of the PostgreSQL mail storage: the
// connection settings of a domain, and the registry that makes a domain's
// pool on first use (running the general migrations), checks it on every Get
// without a round trip and, after a lost connection, swaps in a new one once
// that one answered, with a back-off after a failed attempt. The registry is the storage's
// ifaces::Dialect; a storage on another PostgreSQL-speaking server can keep
// its pools in one too, with its own settings root and general migrations
// (Options), behind its own Dialect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::pool {

// The connection keys of a domain as stored.
struct ConnSettings {
  std::string User;
  std::string Pass;  // secret: reaches libpq as a keyword value only
  std::string Host;
  int64_t Port = 0;
  std::string MboxesDb;
  int64_t MaxConn = 0;
  std::string SslMode;      // empty: util::pg::DefaultSslMode of PGSSLMODE
  std::string SslRootCert;  // CA file for verify-ca / verify-full; empty: libpq's default
};

// Reads User, Pass, Host, Port, MboxesDb, MaxConn, SslMode and SslRootCert
// of the domain, in this order; the first failing read ends it. The domain
// list is not consulted.
Result<ConnSettings> ConnParams(const Context& ctx, const std::string& root, const std::string& domain);
// The domain's connection as a description for messages:
// "postgres://user:***@host:port/db?sslmode=MODE&pool_max_conns=N&pool_min_conns=M&pool_max_conn_idle_time=10s".
// The password is never in it (connections are made from keywords).
Result<std::string> ConnStr(const Context& ctx, const std::string& root, const std::string& domain);

// The connections a pool keeps open: MaxConn / 10, at least 3 (the
// statements a FETCH of many small rows reads side by side), at most MaxConn.
int64_t MinConns(int64_t maxConn);
// libpq keywords (sslmode: SslMode, or when it is empty
// util::pg::DefaultSslMode of the environment's PGSSLMODE; sslrootcert:
// SslRootCert when set; standard_conforming_strings on for every connection)
// and the pool configuration (MaxConn, MinConns, idle ones closed after
// 10 s). A MaxConn below 1 is refused.
util::pg::ConnParams Keywords(const ConnSettings& s);
Result<util::pg::PoolConfig> PoolConfigFor(const ConnSettings& s);
// A stored SslMode that util::pg::IsSettableSslMode refuses is refused: no
// connection is made with it.
Status CheckTls(const ConnSettings& s);

// "previous reconnect attempt failed. waiting reconnect timeout": a Get whose
// check failed within the back-off after a failed reconnection (wraps
// ErrUnavailable: the client is told to try again later).
const Error& ErrWaitingReconnect();

class Pool final : public ifaces::Dialect {
 public:
  // Brings the general schema of a domain database up to date.
  using MigrateFn = std::function<Status(const Context&, util::pg::Pool&)>;
  struct Options {
    MigrateFn generalMigrate;  // empty: migrate::GeneralMigrate
    std::chrono::milliseconds reconnectAfter{5000};
  };

  explicit Pool(std::string settingsRoot);
  Pool(std::string settingsRoot, Options opts);
  // Closes the client pool of every domain.
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The domain's pool (domain exactly as given: letter case counts), ready
  // for use. The first Get of a domain connects and migrates under a lock of
  // that domain only; when that fails, nothing is kept and the next Get tries
  // again from the settings. Every Get checks that the pool can lend a
  // connection (util::pg::Pool::Check: an idle one whose server has not
  // closed it, or a new one), with no statement sent, so that a command
  // waits for the database once, for its own statements. A failed check,
  // unless the caller's context ended or the connection attempt timed out,
  // leads to one reconnection at a time per domain: the current pool is
  // pinged, and if that fails a new pool from the settings is migrated and
  // pinged, and only then replaces it. The replaced pool is not closed:
  // tasks that hold it finish on it, and it closes with its last holder. A
  // failed new pool is closed and the current one stays, so Gets are served
  // again as soon as the database answers it. Within reconnectAfter of a
  // failed reconnection, a Get whose check fails gets ErrWaitingReconnect at
  // once. Callers waiting for a domain's lock give up when their context ends.
  Result<std::shared_ptr<util::pg::Pool>> Get(const Context& ctx, const std::string& domain) override;
  // pool.InTx: committed when fn succeeds, rolled back otherwise; run again
  // (up to kTxAttempts times, after a short pause) while the server rolls it
  // back as a deadlock's victim, so fn must be safe to run again.
  static constexpr int kTxAttempts = 5;
  Status InTx(const Context& ctx, util::pg::Pool& pool,
              const std::function<Status(util::pg::Tx&)>& fn) override;
  // fn, one statement that commits by itself, run again as InTx runs a
  // transaction while the server rolls it back as a deadlock's victim
  // (PostgreSQL asks for no other retry).
  Status Retry(const Context& ctx, const std::function<Status()>& fn) override;
  Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override;
  Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override;
  std::string MboxCurrent(const std::string& prefix) const override;
  const std::string& SettingsRoot() const override { return root_; }
  const ifaces::Traits& ServerTraits() const override {
    static const ifaces::Traits pg;
    return pg;
  }

 private:
  struct DomainPool;

  const std::string root_;
  const Options opts_;
  std::mutex mx_;  // guards pools_ only
  std::map<std::string, std::shared_ptr<DomainPool>> pools_;
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::pool
