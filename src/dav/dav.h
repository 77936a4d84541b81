// The DAV service: its listeners, their routers and the handlers they route to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dav/router.h"
#include "web/done.h"
#include "web/server.h"

namespace orvo::orvosettings {
class Settings;
}

namespace orvo::dav {

// The largest request body the DAV listeners take (413 beyond it); the
// handlers announce it as max-resource-size.
inline constexpr uint64_t kMaxBodyBytes = 10ull * 1024 * 1024;

inline constexpr int64_t kDefaultPlainPort = 8808;
inline constexpr int64_t kDefaultSslPort = 8809;

// The handler pair of one router.
struct Handlers {
  HandlerFunc CalDAV;   // "/.well-known/caldav" and below "/caldav/"
  HandlerFunc CardDAV;  // "/.well-known/carddav" and below "/carddav/"
};
// Called once per router: each listener has a pair of its own.
using HandlersMaker = std::function<Handlers()>;

// A pair that answers every request 501 "not implemented yet".
Handlers PlaceholderHandlers();

// The request limits of the DAV listeners (the plain one, or with tls the HTTPS one).
web::Limits ListenerLimits(bool tls = false);

// The router of one listener: every request runs Recovery and Auth as
// admission steps (on the head, before the body is read), then Recovery; the
// "/caldav" and "/carddav" groups add DAVUserPathCheck.
std::shared_ptr<const Router> newRouter(const Handlers& handlers);

// Serves DAV until ctx ends: plain HTTP on DAVPortHTTP and, when sslEnabled
// (certificate and key exist), HTTPS on DAVPortHTTPS with SslCert/SslKey; a
// port of 0 means the default. Reports once on done when every listener it
// started has ended (at once when none could be started), and returns when
// their tasks have.
void Start(const Context& ctx, std::shared_ptr<orvosettings::Settings> settings, bool sslEnabled,
           std::shared_ptr<web::DoneSignal> done, const HandlersMaker& makeHandlers = PlaceholderHandlers);

}  // namespace orvo::dav
