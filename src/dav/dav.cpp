// Start and newRouter: the DAV listeners and their routes.
#include "dav/dav.h"

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::dav {

namespace {

namespace http = boost::beast::http;
namespace mw = web::middlewares;

// A method that is not in this list finds no route: MKCOL, COPY, MOVE and LOCK get 404 once the
// login has passed.
const std::vector<std::string>& RoutedMethods() {
  static const std::vector<std::string> m = {"GET",     "POST",  "PUT",      "PATCH",     "HEAD",   "OPTIONS",
                                             "DELETE",  "CONNECT", "TRACE", "PROPFIND", "PROPPATCH", "REPORT"};
  return m;
}

// A failed read is passed on and not replaced by the default, so the caller can leave the listener
// out.
Result<int64_t> Port(const Context& ctx, const orvosettings::base::Int64& setting, int64_t def) {
  int64_t p = ORVO_TRY(setting.Get(ctx));
  return p == 0 ? def : p;
}

// The TLS listener's port and files; none (with a debug line) when a read fails.
std::optional<std::pair<int64_t, web::SslParams>> TlsListener(const Context& ctx, const orvosettings::Settings& s) {
  // Each read that fails is logged and ends the attempt; the caller then goes on with the plain
  // listener alone.
  auto cert = s.TransportEnc->SslCert->Get(ctx);
  if (!cert) return journal::Debug(ctx, commerr::Trace(cert.error())), std::nullopt;
  auto key = s.TransportEnc->SslKey->Get(ctx);
  if (!key) return journal::Debug(ctx, commerr::Trace(key.error())), std::nullopt;
  auto port = Port(ctx, *s.HTTP->SslPort, kDefaultSslPort);
  if (!port) return journal::Debug(ctx, commerr::Trace(port.error())), std::nullopt;
  return std::make_pair(*port, web::SslParams{*cert, *key});
}

void NotImplemented(Response& w, const Request&) {
  w.result(http::status::not_implemented);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.body() = "not implemented yet";
}

}  // namespace

Handlers PlaceholderHandlers() { return Handlers{&NotImplemented, &NotImplemented}; }

web::Limits ListenerLimits(bool tls) {
  web::Limits l;
  l.MaxBodyBytes = kMaxBodyBytes;
  l.Name = tls ? "DAV HTTPS" : "DAV";
  return l;
}

std::shared_ptr<const Router> newRouter(const Handlers& handlers) {
  auto r = std::make_shared<Router>();
  // The login is checked on the request's head: a client that is not let
  // in gets its answer before it has sent (or the listener has taken) any
  // of its body.
  r->Admit(Recovery);
  // Registered after Recovery, so that a failure inside the login check is caught too.
  r->Admit(mw::Auth);
  // Admission covers the head alone; the handlers run later and need a Recovery of their own.
  r->Use(Recovery);
  const auto& methods = RoutedMethods();
  // The well-known paths name no user, so they stay outside the groups and their path check.
  r->Handle(methods, "/.well-known/carddav", {}, handlers.CardDAV);
  r->Handle(methods, "/.well-known/caldav", {}, handlers.CalDAV);
  r->NewGroup("/carddav", {mw::DAVUserPathCheck}).Handle(methods, "/*path", handlers.CardDAV);
  r->NewGroup("/caldav", {mw::DAVUserPathCheck}).Handle(methods, "/*path", handlers.CalDAV);
  return r;
}

void Start(const Context& ctx, std::shared_ptr<orvosettings::Settings> settings, bool sslEnabled,
           std::shared_ptr<web::DoneSignal> done, const HandlersMaker& makeHandlers) {
  // Collects one report from each listener, while done belongs to the caller and is reported once
  // for the whole service.
  auto ended = std::make_shared<web::DoneSignal>();
  auto plain = Port(ctx, *settings->HTTP->PlainPort, kDefaultPlainPort);
  if (!plain) {
    journal::Debug(ctx, commerr::Trace(plain.error()));
    // Nothing was started, but whoever waits on done must still be released.
    done->Report();
    return;
  }
  std::vector<std::thread> listeners;
  // Each call makes a new router and handler pair, so the listeners share neither. The thread
  // takes copies, as these locals are gone when it runs.
  auto listen = [&](int64_t port, std::optional<web::SslParams> ssl) {
    auto router = newRouter(makeHandlers());
    web::Handler h = AsHandler(router);
    web::Admit admit = AsAdmit(router);
    // When the thread cannot be created, the vector gains no element. Its size is thus the number
    // of reports to wait for below.
    try {
      listeners.emplace_back([ctx, port, ssl, h, admit, ended] {
        web::StartServer(ctx, port, ssl, h, ended, ListenerLimits(ssl.has_value()), admit);
      });
    } catch (const std::system_error& e) {
      journal::Debug(ctx, commerr::Errorf("DAV listener on port {} not started: {}", port, e.what()));
    }
  };
  listen(*plain, std::nullopt);
  if (sslEnabled)
    if (auto tls = TlsListener(ctx, *settings)) listen(tls->first, tls->second);
  // Shutdown goes on only when every listener has stopped serving.
  for (size_t i = 0; i < listeners.size(); ++i) ended->Wait();
  // Reported before the joins, so a waiter need not wait for the threads to finish. The joins must
  // still happen: destroying a joinable thread ends the process.
  done->Report();
  for (auto& t : listeners) t.join();
}

}  // namespace orvo::dav
