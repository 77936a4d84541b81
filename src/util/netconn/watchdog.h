// What the protocol engines share around one connection: the watchdog that
// closes it once the session's context has ended or its time limit has passed
// on the connection's clock, and a close that logs only real failures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/journal/journal.h"
#include "util/netconn/netconn.h"

namespace orvo::util::netconn {

inline constexpr auto kWatchdogTick = std::chrono::milliseconds(500);

// Closes the connection (and cancels the session) once ctx has ended or
// limit has passed on the connection's clock; stops with its destructor.
class Watchdog {
 public:
  Watchdog(const Context& ctx, CancelFunc cancel, std::shared_ptr<Connection> conn,
           std::chrono::steady_clock::time_point limit)
      : ctx_(ctx), cancel_(std::move(cancel)), conn_(std::move(conn)), limit_(limit), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (stop_) return;
      if (ctx_.Done() || conn_->GetClock()->Now() >= limit_) {
        cancel_();
        auto st = conn_->Close();
        if (!st && !commerr::Is(st.error(), ErrClosed())) journal::Debug(ctx_, st.error());
        return;
      }
      cv_.wait_for(l, kWatchdogTick);
    }
  }

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Closes conn; an already closed connection and a failed close_notify are no failure.
inline void CloseConn(const Context& ctx, Connection& conn) {
  auto st = conn.Close();
  if (st || commerr::Is(st.error(), ErrClosed())) return;
  if (st.error().Text().find("failed to send closeNotify alert") != std::string::npos) return;
  journal::Debug(ctx, st.error());
}

}  // namespace orvo::util::netconn
