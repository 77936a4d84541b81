// The handler pair of the running server: CalDAV and CardDAV over the mail storage.
#pragma once

#include "dav/dav.h"

namespace orvo::dav {

namespace caldav {
// The CalDAV handler under "/caldav" over the server's calendar back end.
HandlerFunc NewHandler();
}  // namespace caldav

namespace carddav {
// The CardDAV handler under "/carddav" over the server's address-book back end.
HandlerFunc NewHandler();
}  // namespace carddav

// Both, for the routers of Start.
Handlers ServerHandlers();

}  // namespace orvo::dav
