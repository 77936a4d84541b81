// The network front of the mail services: a listener per service that admits
// at most a configured number of connections at once, and at most a share of
// them from one client address, turns banned client addresses away and
// serves every connection in a thread of its own; and the queue tick, which
// starts a queue pass every 10 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "web/done.h"

namespace orvo::server {

// Connections of one address beyond its share that may wait at a time (a
// quarter of the share, but at least kClientWaiters), and for how long by
// default (see Service).
inline constexpr int64_t kClientWaiters = 2;
inline constexpr std::chrono::milliseconds kClientGrace{250};
int64_t ClientWaiters(int64_t perClient);

struct ListenerParams {
  std::string name;    // "SMTP", "SMTPS", "IMAP", "IMAPS"
  std::string listenIP;  // empty: every local address; one that does not parse: no listening
  int64_t port = 0;
  int64_t maxConn = 0;
  bool implicitTLS = false;
  // How long a connection beyond its address's share may wait for a place.
  std::chrono::milliseconds clientGrace = kClientGrace;
  // Told once whether the listener listens (Ok) or why it could not.
  std::function<void(const Status& listening)> onListen = nullptr;
};

// Serves one admitted connection; owns the socket from then on. closed may
// be called once the socket has been closed: the connection then no longer
// counts against its address's share, though its thread is still ending (a
// session that said goodbye is not held against the client's reconnection).
// It may be called from any thread, more than once, and also after the
// handler has returned (it then does nothing).
using ConnClosed = std::function<void()>;
using ConnHandler = std::function<void(const Context& ctx, boost::asio::ip::tcp::socket sock, bool implicitTLS,
                                       const ConnClosed& closed)>;
// Whether a client address (no port, no brackets) is banned.
using BanCheck = std::function<Result<bool>(const Context& ctx, const std::string& clientIP)>;

// Accepts until ctx ends, then waits for its connection threads, reports on
// done and closes the listening socket. Listening writes the journal line
// "[%s] listening on <address>:<port>"; a failure to listen is one line
// "[%s] listen error: %s" and an immediate report. Either way p.onListen
// hears of it before any connection is accepted. A connection beyond
// maxConn is closed at once with a warning line; so is one beyond
// PerClientLimit(maxConn) from its client address, unless fewer than
// ClientWaiters(that share) of that address wait: it then waits up to
// kClientGrace for a place and is closed with the warning line when none
// frees. A connection counts against its address's share from its accept
// until its handler reports its socket closed (or returns), against maxConn
// until its thread has finished with it.
// When no descriptor is left to accept with, or no thread to serve a
// connection on, the listener logs it once at error priority until the
// shortage ends, refuses what it cannot serve and waits a little before the
// next accept after a failed one.
void Service(const Context& ctx, std::shared_ptr<web::DoneSignal> done, const ListenerParams& p,
             const ConnHandler& handler, const BanCheck& banned);

// The connections that one client address may hold at once on a listener
// that admits maxConn: a quarter of maxConn, but never below
// min(maxConn, kPerClientFloor).
inline constexpr int64_t kPerClientShare = 4;
inline constexpr int64_t kPerClientFloor = 10;
int64_t PerClientLimit(int64_t maxConn);

// The client address of a remote endpoint text "ip:port" or "[ip6]:port".
std::string ClientAddress(const std::string& remote);

// Runs pass(ctx') every period (first after one period) until ctx ends, and
// besides at once when wake was noted since the last pass started and no
// pass started that way still runs: mail queued meanwhile is taken by one
// pass right after the running one, not one per note. Passes of the period
// run as before, whatever the woken ones do (a woken pass stuck on slow hosts
// leaves the mail to them). Each pass gets a context limited by
// QueueJobTtlMinutes (0: 15 minutes). Waits for running passes, writes
// "[System] Queue stopped" and reports on done.
using QueuePass = std::function<Status(const Context& ctx)>;
void QueueLoop(const Context& ctx, std::shared_ptr<web::DoneSignal> done, const QueuePass& pass,
               std::chrono::milliseconds period = std::chrono::seconds(10),
               orvofuncs::QueueWake& wake = orvofuncs::ProcessQueueWake());

}  // namespace orvo::server
