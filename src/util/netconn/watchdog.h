// What the protocol engines share around one connection: the watchdog that
// closes it once the session's context has ended or its time limit has passed
// on the connection's clock, and a close that logs only real failures.
#pragma once

#include <chrono>
#include <memory>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/netconn/netconn.h"

namespace orvo::util::netconn {

inline constexpr auto kWatchdogTick = std::chrono::milliseconds(500);

// Closes the connection (and cancels the session) once ctx has ended or
// limit has passed on the connection's clock; stops with its destructor.
// Every watchdog of the process is checked by one shared thread each tick;
// once the destructor has returned, the watchdog's cancel and close have
// either run to their end or never run.
class Watchdog {
 public:
  Watchdog(const Context& ctx, CancelFunc cancel, std::shared_ptr<Connection> conn,
           std::chrono::steady_clock::time_point limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// Closes conn; an already closed connection and a failed close_notify are no failure.
void CloseConn(const Context& ctx, Connection& conn);

}  // namespace orvo::util::netconn
