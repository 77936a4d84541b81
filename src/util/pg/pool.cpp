// The connection pool, its per-holder shares, and transactions on its connections.
#include "util/pg/pool.h"

#include <algorithm>

namespace orvo::util::pg {

namespace {
constexpr const char* kHolderKey = "pg_pool_holder";

// The holder ctx's tasks acquire connections for ("" when none).
std::string HolderOf(const Context& ctx) {
  if (const std::any* v = ctx.Value(kHolderKey))
    if (const auto* h = std::any_cast<std::string>(v)) return *h;
  return {};
}
}  // namespace

Context WithHolder(const Context& parent, std::string holder) {
  return WithValue(parent, kHolderKey, std::move(holder));
}

const Error& ErrAcquireTimeout() {
  static const Error e = commerr::Wrap(ErrUnavailable(), "pg: no pooled connection free in time");
  return e;
}

// ---- PooledConn ----

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::string holder)
    : pool_(std::move(pool)), conn_(std::move(conn)), holder_(std::move(holder)), thread_(std::this_thread::get_id()) {}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    holder_ = std::move(o.holder_);
    thread_ = o.thread_;
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (pool_ && conn_) pool_->Return(std::move(conn_), holder_, thread_);
  pool_.reset();
}

void PooledConn::Discard() {
  if (!pool_ || !conn_) return;
  conn_.reset();
  pool_->Return(nullptr, holder_, thread_);
  pool_.reset();
}

// ---- Tx ----

Tx::~Tx() {
  if (!done_ && conn_) (void)Rollback();
}

Result<Rows> Tx::Query(std::string_view sql, const Params& params, Format format) {
  if (done_ || !conn_) return commerr::Fail(MakeError(ErrKind::kClient, "pg: transaction already closed"));
  return ORVO_TRY(conn_->Query(ctx_, sql, params, format));
}

Result<int64_t> Tx::Exec(std::string_view sql, const Params& params) {
  auto rows = ORVO_TRY(Query(sql, params));
  return rows.Affected();
}

Status Tx::Commit() {
  if (done_ || !conn_) return commerr::Fail(MakeError(ErrKind::kClient, "pg: transaction already closed"));
  if (conn_->TxFailed()) {
    // The server would answer COMMIT with a silent rollback.
    (void)Rollback();
    return commerr::Fail(MakeError(ErrKind::kClient, "pg: transaction failed earlier and was rolled back"));
  }
  done_ = true;
  auto st = conn_->ExecScript(ctx_, "commit");
  conn_ = PooledConn();  // back to the pool, or dropped when still inside a transaction
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

Status Tx::Rollback() {
  if (done_ || !conn_) return Ok();
  done_ = true;
  // Runs even when the transaction's context has ended, so the connection
  // can go back to the pool.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto st = conn_->ExecScript(ctx, "rollback");
  cancel();
  conn_ = PooledConn();
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

// ---- Pool ----

Result<std::shared_ptr<Pool>> Pool::New(ConnParams params, PoolConfig cfg) {
  if (cfg.max_conns < 1)
    return commerr::Fail(MakeError(ErrKind::kClient, fmt::format("pg: invalid pool size {}", cfg.max_conns)));
  std::shared_ptr<Pool> p(new Pool(std::move(params), cfg));
  if (cfg.health_check_period.count() > 0) p->health_ = std::thread([raw = p.get()] { raw->HealthLoop(); });
  return p;
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      open_ -= int(idle_.size());
      drop.swap(idle_);
    }
    wakeAll();
  }
  health_cv_.notify_all();
  if (health_.joinable() && health_.get_id() != std::this_thread::get_id()) health_.join();
}

bool Pool::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lk(mu_);
  return Stats{open_, int(idle_.size()), made_, checks_, int(waiting_.size()), woken_};
}

int Pool::HolderShare() const {
  if (cfg_.holder_share > 0) return cfg_.holder_share;
  return std::max(1, cfg_.max_conns / 4);
}

bool Pool::HolderMayTake(const std::string& holder, std::thread::id thread) const {
  if (holder.empty()) return true;
  auto it = held_.find(holder);
  if (it == held_.end() || it->second < HolderShare()) return true;
  if (heldHere_.contains({holder, thread})) return true;
  // Past its share while a share's worth of the pool stays free for the
  // other holders.
  const int lent = open_ - int(idle_.size());
  return lent + 1 + HolderShare() <= cfg_.max_conns;
}

bool Pool::EarlierWaiterMayTake(uint64_t ticket) const {
  if (idle_.empty() && open_ >= cfg_.max_conns) return false;
  const auto patient = std::chrono::steady_clock::now() - kPatience;
  for (const auto& w : waiting_) {
    if (w.ticket >= ticket) break;
    if (w.since <= patient && HolderMayTake(w.holder, w.thread)) return true;
  }
  return false;
}

void Pool::Take(const std::string& holder) {
  if (holder.empty()) return;
  ++held_[holder];
  ++heldHere_[{holder, std::this_thread::get_id()}];
}

void Pool::Untake(const std::string& holder, std::thread::id thread) {
  if (holder.empty()) return;
  if (auto it = held_.find(holder); it != held_.end() && --it->second <= 0) held_.erase(it);
  if (auto it = heldHere_.find({holder, thread}); it != heldHere_.end() && --it->second <= 0) heldHere_.erase(it);
}

void Pool::Return(std::unique_ptr<Conn> conn, const std::string& holder, std::thread::id thread) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lk(mu_);
    Untake(holder, thread);
    // The next Acquire reads the socket; what this one's statements read is
    // enough to tell a broken connection now.
    if (!conn || closed_ || !conn->Usable() || conn->InTransaction()) {
      drop = std::move(conn);
      --open_;
    } else {
      // Idle from now: its holder had it, whether or not statements ran.
      conn->Touch();
      idle_.push_back(std::move(conn));
    }
    // A holder's waiter may be the one whose share freed.
    wakeOne();
  }
}

void Pool::wakeOne() {
  if (idle_.empty() && open_ >= cfg_.max_conns) return;
  for (auto& w : waiting_) {
    if (w.woken || !HolderMayTake(w.holder, w.thread)) continue;
    w.woken = true;
    w.wake->notify_one();
    return;
  }
}

void Pool::wakeAll() {
  for (auto& w : waiting_) {
    w.woken = true;
    w.wake->notify_one();
  }
}

Result<PooledConn> Pool::Acquire(const Context& ctx) { return acquire(ctx, true); }

Result<PooledConn> Pool::acquire(const Context& ctx, bool takeChecked) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  const std::string holder = HolderOf(ctx);
  const auto until = std::chrono::steady_clock::now() + cfg_.acquire_timeout;
  std::vector<std::unique_ptr<Conn>> drop;
  std::unique_lock lk(mu_);
  // A task that has waited kPatience goes before those that came after it:
  // sessions that give a connection back and take one again at once do not
  // keep it from one for as long as acquire_timeout.
  const uint64_t ticket = nextTicket_++;
  bool queued = false;
  std::condition_variable wake;
  auto leave = [&] {
    if (!queued) return;
    queued = false;
    std::erase_if(waiting_, [&](const Waiter& w) { return w.ticket == ticket; });
    // What this task leaves free (it timed out, or the share lets another
    // task take more) goes to the next.
    wakeOne();
  };
  for (;;) {
    if (closed_) {
      leave();
      return commerr::Fail(ErrPoolClosed());
    }
    if (HolderMayTake(holder, std::this_thread::get_id()) && !EarlierWaiterMayTake(ticket)) {
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        const auto checked = c->CheckedAt();
        c->SetCheckedAt({});
        const bool proved = takeChecked && Conn::Clock::now() - checked < kCheckedFor;
        if (!proved) ++checks_;
        if (proved ? c->Usable() : c->Alive()) {
          Take(holder);
          leave();
          return PooledConn(shared_from_this(), std::move(c), holder);
        }
        --open_;
        drop.push_back(std::move(c));
      }
      if (open_ < cfg_.max_conns) {
        leave();
        return openFor(ctx, holder, lk, drop);
      }
    }
    if (!queued) {
      waiting_.push_back({ticket, holder, std::this_thread::get_id(), std::chrono::steady_clock::now(), &wake});
      queued = true;
    } else {
      // Woken for a connection another task took first: wait for the next.
      for (auto& w : waiting_)
        if (w.ticket == ticket) w.woken = false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      leave();
      return commerr::Fail(ErrAcquireTimeout());
    }
    if (wake.wait_for(lk, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), until - now)) ==
        std::cv_status::no_timeout)
      ++woken_;
    if (ctx.Done()) {
      leave();
      return commerr::Fail(ctx.Err());
    }
  }
}

Result<std::optional<PooledConn>> Pool::TryAcquire(const Context& ctx) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  const std::string holder = HolderOf(ctx);
  std::vector<std::unique_ptr<Conn>> drop;
  std::unique_lock lk(mu_);
  if (closed_) return commerr::Fail(ErrPoolClosed());
  // The holder keeps one of its share, and the pool one connection, for others.
  if (!holder.empty()) {
    auto it = held_.find(holder);
    if ((it == held_.end() ? 0 : it->second) + 1 >= HolderShare()) return std::optional<PooledConn>();
  }
  while (!idle_.empty() && int(idle_.size()) + cfg_.max_conns - open_ > 1) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    c->SetCheckedAt({});
    ++checks_;
    if (c->Alive()) {
      Take(holder);
      return std::optional<PooledConn>(PooledConn(shared_from_this(), std::move(c), holder));
    }
    --open_;
    drop.push_back(std::move(c));
  }
  if (open_ + 1 >= cfg_.max_conns) return std::optional<PooledConn>();
  return std::optional<PooledConn>(ORVO_TRY(openFor(ctx, holder, lk, drop)));
}

Result<PooledConn> Pool::openFor(const Context& ctx, const std::string& holder, std::unique_lock<std::mutex>& lk,
                                  std::vector<std::unique_ptr<Conn>>& drop) {
  ++open_;
  Take(holder);
  lk.unlock();
  drop.clear();
  auto c = Conn::Open(ctx, params_);
  lk.lock();
  if (!c || closed_) {
    --open_;
    Untake(holder, std::this_thread::get_id());
    wakeOne();
    lk.unlock();
    return commerr::Fail(c ? ErrPoolClosed() : c.error());
  }
  ++made_;
  return PooledConn(shared_from_this(), std::move(*c), holder);
}

void Pool::HealthLoop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    health_cv_.wait_for(lk, cfg_.health_check_period);
    if (closed_) break;
    auto now = Conn::Clock::now();
    std::vector<std::unique_ptr<Conn>> drop;
    for (size_t i = 0; i < idle_.size();) {
      const bool stale = now - idle_[i]->LastUsed() > cfg_.max_conn_idle_time && open_ > cfg_.min_conns;
      if (!stale) ++checks_;
      if (stale || !idle_[i]->Alive()) {
        drop.push_back(std::move(idle_[i]));
        idle_.erase(idle_.begin() + long(i));
        --open_;
      } else {
        ++i;
      }
    }
    if (!drop.empty()) {
      wakeOne();
      lk.unlock();
      drop.clear();
      lk.lock();
    }
  }
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params, Format format, Plan plan) {
  auto c = ORVO_TRY(Acquire(ctx));
  return ORVO_TRY(c->Query(ctx, sql, params, format, plan));
}

Result<int64_t> Pool::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto c = ORVO_TRY(Acquire(ctx));
  return ORVO_TRY(c->Exec(ctx, sql, params));
}

Result<Tx> Pool::Begin(const Context& ctx) {
  auto c = ORVO_TRY(Acquire(ctx));
  ORVO_TRY(c->ExecScript(ctx, "begin"));
  return Tx(ctx, std::move(c));
}

Status Pool::InTx(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  auto tx = ORVO_TRY(Begin(ctx));
  auto st = fn(tx);
  if (!st) {
    (void)tx.Rollback();
    return commerr::Fail(st.error());
  }
  ORVO_TRY(tx.Commit());
  return Ok();
}

Result<int64_t> Pool::ExecTx(const Context& ctx, std::string_view sql, const Params& params) {
  int64_t n = 0;
  ORVO_TRY(InTx(ctx, [&](Tx& tx) -> Status {
    n = ORVO_TRY(tx.Exec(sql, params));
    return Ok();
  }));
  return n;
}

Status Pool::Check(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    const std::string holder = HolderOf(ctx);
    // No connection to be had without waiting: the pool is in use, and the
    // task's own Acquire checks the connection it gets. A check that queued
    // would only wait twice for the statement it comes before.
    const bool free = HolderMayTake(holder, std::this_thread::get_id()) && (!idle_.empty() || open_ < cfg_.max_conns);
    if (!closed_ && (!free || !waiting_.empty())) return Ok();
  }
  auto c = ORVO_TRY(acquire(ctx, false));
  c->SetCheckedAt(Conn::Clock::now());
  return Ok();
}

Status Pool::Ping(const Context& ctx) {
  auto c = ORVO_TRY(Acquire(ctx));
  ORVO_TRY(c->Ping(ctx));
  return Ok();
}

Status ProbeCreateTable(const Context& ctx, Pool& pool) {
  ORVO_TRY(pool.InTx(ctx, [](Tx& tx) -> Status {
    ORVO_TRY(tx.Exec("create table foo_bar(id bigint not null);"));
    ORVO_TRY(tx.Exec("drop table foo_bar;"));
    return Ok();
  }));
  return Ok();
}

}  // namespace orvo::util::pg
