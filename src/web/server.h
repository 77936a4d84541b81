// StartServer: one HTTP or HTTPS server for the lifetime of a run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>

#include "qaxlibs/ctx_funcs/context.h"
#include "web/done.h"

namespace orvo::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
// Called once per request, on the connection's thread; reqCtx is derived from
// the run context, carries kRemoteAddr and ends when the request has been
// answered.
using Handler = std::function<Response(const Context& reqCtx, const Request& req)>;

// Context value (std::string) of every request: the client's address without
// port or brackets, an IPv4 client of the dual-stack listener as IPv4 text;
// empty when the socket cannot tell.
inline constexpr const char* kRemoteAddr = "remote_addr";
// Context value (bool) of every request: true when it came over TLS.
inline constexpr const char* kTls = "tls";

// TLS parameters: paths of the PEM certificate chain and private key.
struct SslParams {
  std::string Cert;
  std::string Key;
};

// Limits per request: larger headers get 431, larger bodies 413.
inline constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
inline constexpr uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;

// One client address holds at most this share of a server's connections
// (MaxConnections / kAddressShare, at least one); loopback addresses count
// as any other.
inline constexpr size_t kAddressShare = 4;

// One client address has at most this many requests whose body is still
// being read (a browser or a calendar client sends a few at once); one more
// is answered 429 before its body is read and its connection closed, so that
// clients trickling bodies from a handful of addresses cannot hold the
// connections for the body deadline.
inline constexpr size_t kBodiesPerAddress = 8;

// What one server gives its clients. A connection beyond MaxConnections, or
// beyond its address's share of them, is closed at once; a request whose body
// would be more than its address's BodiesPerAddress being read is answered
// 429 and its connection closed (a body already in with its head counts
// for none). A connection is
// closed without an answer when the head of its request (with the TLS
// handshake, for the first request) is not in within HeadTimeout, when it
// waits longer than IdleTimeout for the next request of a keep-alive
// connection, when a body read stalls for BodyTimeout or the whole body is
// not in within BodyDeadline of its head, or when the client takes longer
// than IdleTimeout to take a response.
struct Limits {
  size_t MaxConnections = 512;
  std::chrono::milliseconds HeadTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds BodyTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds BodyDeadline = std::chrono::minutes(5);
  uint32_t MaxHeaderBytes = kMaxHeaderBytes;
  uint64_t MaxBodyBytes = kMaxBodyBytes;
  size_t BodiesPerAddress = kBodiesPerAddress;
  // The service's name in its log lines; when set, the server writes
  // "[Name] listening on host:port" once it listens.
  std::string Name;
};

// What a server's admission step decides of a request whose head is in,
// before any of its body is read (and before "100 Continue" is sent).
struct Admission {
  // Sent as the answer at once; the handler is not called, the body is not
  // read and a connection with a body pending is closed after it.
  std::optional<Response> Refusal;
  // The context the handler gets instead of the request context.
  std::optional<Context> Ctx;
  // A lower body limit for this request (413 beyond it).
  std::optional<uint64_t> MaxBodyBytes;
};
// Called on the connection's thread with the request context and the
// request without its body; an exception drops the connection unanswered.
using Admit = std::function<Admission(const Context& reqCtx, const Request& head)>;

// Serves on every local address at port until ctx ends, then shuts down,
// giving running requests up to 1 second. Reports once on done when it has
// stopped serving, at once when it cannot listen. Returns after ctx ended.
// A connection that no thread can be started for is closed; the shortage is
// logged once until it ends, as are a full connection limit and a full
// address share. Each request passes admit (when given) before its body is
// read.
void StartServer(const Context& ctx, int64_t port, std::optional<SslParams> ssl, Handler handler,
                 std::shared_ptr<DoneSignal> done, const Limits& limits = {}, Admit admit = {});

}  // namespace orvo::web
