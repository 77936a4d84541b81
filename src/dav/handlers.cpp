// The handler pair of the running server.
#include "dav/handlers.h"

#include <algorithm>
#include <memory>

#include "dav/caldav/backend.h"
#include "dav/carddav/backend.h"
#include "davcore/caldav/caldav.h"
#include "davcore/carddav/carddav.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "qaxlibs/journal/journal.h"
#include "web/middlewares/auth.h"

namespace orvo::dav {

// The books and calendars announce as max-resource-size what the listeners take.
static_assert(dav::caldav::kMaxObjectBytes == kMaxBodyBytes && dav::carddav::kMaxCardBytes == kMaxBodyBytes);

namespace {

// Whether the mailbox's domain keeps calendars and address books; a mailbox
// whose storage keeps none (the maildir storage) has no DAV space and gets
// 404 with a text of ours, not the storage's failure to find the action.
bool KeepsGroupware(Response& w, const Request& r) {
  auto domains = plugins::actions::mailstorage::GetDomainsSupportsCalsFeatures(r.ctx);
  if (!domains) {
    journal::Debug(r.ctx, commerr::Trace(domains.error()));
    w.result(boost::beast::http::status::service_unavailable);
    return false;
  }
  const std::string domain = web::middlewares::CtxString(r.ctx, web::middlewares::kCtxDomain);
  if (std::find(domains->begin(), domains->end(), domain) != domains->end()) return true;
  w.result(boost::beast::http::status::not_found);
  w.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  w.body() = "no calendars or address books are kept for this mailbox\n";
  return false;
}

}  // namespace

HandlerFunc caldav::NewHandler() {
  auto h = std::make_shared<const davcore::caldav::Handler>(
      davcore::caldav::Handler{std::make_shared<dav::caldav::Backend>(), "/caldav"});
  return [h](Response& w, const Request& r) {
    if (!KeepsGroupware(w, r)) return;
    const Context ctx = dav::caldav::WithRequestMemo(r.ctx);
    h->ServeHTTP(w, Request{ctx, r.http, r.path});
  };
}

HandlerFunc carddav::NewHandler() {
  auto h = std::make_shared<const davcore::carddav::Handler>(
      davcore::carddav::Handler{std::make_shared<dav::carddav::Backend>(), "/carddav"});
  return [h](Response& w, const Request& r) {
    if (KeepsGroupware(w, r)) h->ServeHTTP(w, r);
  };
}

Handlers ServerHandlers() { return Handlers{caldav::NewHandler(), carddav::NewHandler()}; }

}  // namespace orvo::dav
