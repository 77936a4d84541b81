// StartServer: one HTTP or HTTPS server for the lifetime of a run.
#pragma once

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
// the run context and ends when the request has been answered.
using Handler = std::function<Response(const Context& reqCtx, const Request& req)>;

// TLS parameters: paths of the PEM certificate chain and private key.
struct SslParams {
  std::string Cert;
  std::string Key;
};

// Limits per request: larger headers get 431, larger bodies 413.
inline constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
inline constexpr uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;

// Serves on every local address at port until ctx ends, then shuts down,
// giving running requests up to 1 second. Reports once on done when it has
// stopped serving, at once when it cannot listen. Returns after ctx ended.
void StartServer(const Context& ctx, int64_t port, std::optional<SslParams> ssl, Handler handler,
                 std::shared_ptr<DoneSignal> done);

}  // namespace orvo::web
