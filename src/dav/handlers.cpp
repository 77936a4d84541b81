// The handler pair of the running server.
#include "dav/handlers.h"

#include <memory>

#include "dav/caldav/backend.h"
#include "dav/carddav/backend.h"
#include "davcore/caldav/caldav.h"
#include "davcore/carddav/carddav.h"

namespace orvo::dav {

// The books and calendars announce as max-resource-size what the listeners take.
static_assert(dav::caldav::kMaxObjectBytes == kMaxBodyBytes && dav::carddav::kMaxCardBytes == kMaxBodyBytes);

HandlerFunc caldav::NewHandler() {
  auto h = std::make_shared<const davcore::caldav::Handler>(
      davcore::caldav::Handler{std::make_shared<dav::caldav::Backend>(), "/caldav"});
  return [h](Response& w, const Request& r) {
    const Context ctx = dav::caldav::WithRequestMemo(r.ctx);
    h->ServeHTTP(w, Request{ctx, r.http, r.path});
  };
}

HandlerFunc carddav::NewHandler() {
  auto h = std::make_shared<const davcore::carddav::Handler>(
      davcore::carddav::Handler{std::make_shared<dav::carddav::Backend>(), "/carddav"});
  return [h](Response& w, const Request& r) { h->ServeHTTP(w, r); };
}

Handlers ServerHandlers() { return Handlers{caldav::NewHandler(), carddav::NewHandler()}; }

}  // namespace orvo::dav
