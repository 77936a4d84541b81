// Connection pool and transactions over pg::Conn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/pg/pg.h"

namespace orvo::util::pg {

struct PoolConfig {
  int max_conns = 4;                                        // at most this many open connections
  std::chrono::milliseconds max_conn_idle_time{10'000};     // an idle connection is closed after this
  std::chrono::milliseconds health_check_period{5'000};     // idle connections are checked this often
  int min_conns = 0;  // idle connections are not closed for idleness while no more than this many are open
  // A task that finds every slot busy waits at most this long (and no longer
  // than its context allows), then fails with ErrAcquireTimeout.
  std::chrono::milliseconds acquire_timeout{5'000};
  // The connections one holder (WithHolder: a client address) has at once
  // whatever the others do; 0: a quarter of max_conns, at least 1. Past its
  // share a holder takes one more only while as many connections as a share
  // stay free for the others.
  int holder_share = 0;
};

// ctx with the holder its tasks acquire connections for (a client address):
// past its share a pool lends one holder no connection that would leave less
// than a share free, so that a few clients cannot take every connection of
// the pool.
Context WithHolder(const Context& parent, std::string holder);

// "pg: no pooled connection free in time": the wait of PoolConfig::acquire_timeout
// ended. Like the errors of a lost or refused connection and ErrPoolClosed, it
// wraps ErrUnavailable (the database is out of reach for now).
const Error& ErrAcquireTimeout();

class Pool;

// A connection lent by the pool; it goes back (or is dropped when broken)
// when the handle ends.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::string holder = {});
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return bool(conn_); }
  // Closes the connection instead of handing it back.
  void Discard();

 private:
  void Release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::string holder_;  // "" when lent to no holder
  std::thread::id thread_;  // the thread it was lent on
};

// A transaction on one pooled connection; rolled back when it ends without
// Commit.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx();
  Result<Rows> Query(std::string_view sql, const Params& params = {}, Format format = Format::kText);
  Result<int64_t> Exec(std::string_view sql, const Params& params = {});
  Status Commit();
  // Rolls back; after Commit or Rollback it does nothing and succeeds.
  Status Rollback();
  bool Done() const { return done_; }

 private:
  friend class Pool;
  Tx(Context ctx, PooledConn conn) : ctx_(std::move(ctx)), conn_(std::move(conn)) {}
  Context ctx_;
  PooledConn conn_;
  bool done_ = false;
};

// A bounded pool. Connections are made on demand, up to max_conns; a task
// that finds every slot busy (or its holder past its share with no more than
// a share free) waits for one as long as its context and
// PoolConfig::acquire_timeout allow. A thread that
// already holds a connection of its holder is not held back by the share
// (it would wait for itself). A connection handed back wakes one waiting
// task that may take it, the oldest (a task that does not wait may still
// take it first; the woken one then waits again).
// Handing out an idle connection costs no round trip with the server: a
// local check (Conn::Alive) drops connections the server has closed. The
// connection a Check just proved goes out once more without that check, so
// that a command that asks whether it can have a connection and then sends
// its statement reads the socket once; a connection that comes back from its
// statements is checked by the next Acquire, not on its return.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Stats {
    int open = 0;     // connections in use or idle
    int idle = 0;
    int64_t made = 0;  // connections made since the start
    int64_t checks = 0;  // local checks (Conn::Alive) of connections
    int waiting = 0;     // tasks waiting for a connection now
    int64_t woken = 0;   // waits ended by a wake (not by time) since the start
  };

  // Makes the pool without connecting; the first use connects.
  static Result<std::shared_ptr<Pool>> New(ConnParams params, PoolConfig cfg = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<PooledConn> Acquire(const Context& ctx);
  // A connection for work that goes faster with one more but does without:
  // never waits, and none (nullopt) where it would be the last connection
  // the pool or the holder could still lend, so that others are not held
  // up by it. An idle connection, or a new one while the pool has room.
  Result<std::optional<PooledConn>> TryAcquire(const Context& ctx);
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {},
                     Format format = Format::kText, Plan plan = Plan::kPerRun);
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // One statement in a transaction of its own.
  Result<int64_t> ExecTx(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Tx> Begin(const Context& ctx);
  // Runs fn in a transaction: commits when it succeeds, else rolls back and
  // returns its error.
  Status InTx(const Context& ctx, const std::function<Status(Tx&)>& fn);

  // Whether a connection can be had: an idle one that passes the local check,
  // or a new one. No statement is sent on an idle connection. The next
  // Acquire (not Check) that takes that connection within kCheckedFor lends
  // it without the local check.
  Status Check(const Context& ctx);
  static constexpr std::chrono::milliseconds kCheckedFor{1000};
  // A task that has waited this long for a connection goes before the tasks
  // that asked after it.
  static constexpr std::chrono::milliseconds kPatience{250};
  // A round trip with the server on a pooled connection.
  Status Ping(const Context& ctx);

  // Closes idle connections and refuses new work; connections in use are
  // closed when they come back. Idempotent.
  void Close();
  bool Closed() const;
  Stats GetStats() const;
  const ConnParams& ConnSettings() const { return params_; }
  const PoolConfig& Config() const { return cfg_; }

 private:
  friend class PooledConn;
  Pool(ConnParams params, PoolConfig cfg) : params_(std::move(params)), cfg_(cfg) {}
  void Return(std::unique_ptr<Conn> conn, const std::string& holder, std::thread::id thread);
  // Acquire; takeChecked: a connection a Check just lent goes out without
  // the local check (a Check itself always makes it).
  Result<PooledConn> acquire(const Context& ctx, bool takeChecked);
  // Under lk (held; unlocked while connecting, when drop's connections are
  // closed too): a new connection lent to holder.
  Result<PooledConn> openFor(const Context& ctx, const std::string& holder, std::unique_lock<std::mutex>& lk,
                             std::vector<std::unique_ptr<Conn>>& drop);
  void HealthLoop();
  // Under mu_: whether holder may take one more connection on thread.
  bool HolderMayTake(const std::string& holder, std::thread::id thread) const;
  // Under mu_: whether a task that came before ticket and has waited
  // kPatience may take the connection that is free (it goes first).
  bool EarlierWaiterMayTake(uint64_t ticket) const;
  int HolderShare() const;
  // Under mu_: counts a connection lent to holder on this thread, and its return.
  void Take(const std::string& holder);
  void Untake(const std::string& holder, std::thread::id thread);

  const ConnParams params_;
  const PoolConfig cfg_;
  mutable std::mutex mu_;
  std::condition_variable health_cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // connections lent out, idle, or being made
  // Connections lent per holder, and per holder and thread.
  std::map<std::string, int> held_;
  std::map<std::pair<std::string, std::thread::id>, int> heldHere_;
  // The tasks that wait for a connection, oldest first; each waits on a
  // condition of its own, so that a connection handed back wakes one task
  // that may take it rather than all of them.
  struct Waiter {
    uint64_t ticket;
    std::string holder;
    std::thread::id thread;
    std::chrono::steady_clock::time_point since;
    std::condition_variable* wake;
    bool woken = false;  // told to look again, and not yet looked
  };
  // Under mu_: wakes the oldest waiter not yet woken that may take a
  // connection free now (idle, or room for a new one).
  void wakeOne();
  void wakeAll();
  std::vector<Waiter> waiting_;
  uint64_t nextTicket_ = 0;
  int64_t made_ = 0;
  int64_t checks_ = 0;
  int64_t woken_ = 0;
  bool closed_ = false;
  std::thread health_;
};

// Proves a connection and the right to create tables: creates and drops the
// table foo_bar in one transaction of pool, leaving nothing behind.
Status ProbeCreateTable(const Context& ctx, Pool& pool);

}  // namespace orvo::util::pg
