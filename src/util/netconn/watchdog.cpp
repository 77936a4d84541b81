/*
 * Cancels a session and closes its connection once its context ends or its time limit passes. Each
 * Watchdog shares an Entry with Patrol, whose detached thread collects due entries under the mutex
 * and fires them outside it. The destructor takes the entry back and waits out a firing in
 * progress.
 */
#include "util/netconn/watchdog.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qaxlibs/journal/journal.h"

namespace orvo::util::netconn {

struct Watchdog::Entry {
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<Connection> conn;
  std::chrono::steady_clock::time_point limit;
  bool firing = false;  // its cancel and close run outside the lock

  bool Due() const { return ctx.Done() || conn->GetClock()->Now() >= limit; }
  // Cancels first, so a session thread woken by the close runs after cancel has returned.
  void Fire() const {
    cancel();
    auto st = conn->Close();
    if (!st && !commerr::Is(st.error(), ErrClosed())) journal::Debug(ctx, st.error());
  }
};

namespace {

// The one thread that checks every live watchdog each tick; it sleeps while
// there is none. Never destroyed: sessions may outlive static destruction.
class Patrol {
 public:
  static Patrol& Get() {
    static Patrol* p = new Patrol();
    return *p;
  }

  void Add(std::shared_ptr<Watchdog::Entry> e) {
    std::lock_guard l(mu_);
    const bool wasEmpty = live_.empty();
    live_.insert(std::move(e));
    if (wasEmpty) wake_.notify_all();
  }

  // An entry still in live_ is gone before it can fire; one already taken is waited for. Must not
  // run on the patrol thread, as from a cancel or close hook, since a firing entry would then wait
  // for itself.
  void Remove(const std::shared_ptr<Watchdog::Entry>& e) {
    std::unique_lock l(mu_);
    live_.erase(e);
    fired_.wait(l, [&] { return !e->firing; });
  }

 private:
  Patrol() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock l(mu_);
    std::vector<std::shared_ptr<Watchdog::Entry>> due;
    for (;;) {
      wake_.wait(l, [&] { return !live_.empty(); });
      for (const auto& e : live_)
        if (e->Due()) due.push_back(e);
      if (!due.empty()) {
        // Erasing and marking under one lock leaves Remove no gap in which an entry is neither
        // live nor firing.
        for (const auto& e : due) {
          live_.erase(e);
          e->firing = true;
        }
        l.unlock();
        for (const auto& e : due) e->Fire();
        l.lock();
        for (const auto& e : due) e->firing = false;
        due.clear();
        fired_.notify_all();
      }
      // A reason arising just after a check is noticed about one tick, 500 ms, later.
      wake_.wait_for(l, kWatchdogTick);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable fired_;
  std::unordered_set<std::shared_ptr<Watchdog::Entry>> live_;
};

}  // namespace

Watchdog::Watchdog(const Context& ctx, CancelFunc cancel, std::shared_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point limit)
    : entry_(std::make_shared<Entry>(Entry{ctx, std::move(cancel), std::move(conn), limit})) {
  // Already due: fires on the caller's thread, and the reset leaves the destructor nothing to
  // remove.
  if (entry_->Due()) {
    entry_->Fire();
    entry_.reset();
    return;
  }
  Patrol::Get().Add(entry_);
}

Watchdog::~Watchdog() {
  if (entry_) Patrol::Get().Remove(entry_);
}

void CloseConn(const Context& ctx, Connection& conn) {
  auto st = conn.Close();
  if (st || commerr::Is(st.error(), ErrClosed())) return;
  if (st.error().Text().find("failed to send closeNotify alert") != std::string::npos) return;
  journal::Debug(ctx, st.error());
}

}  // namespace orvo::util::netconn
