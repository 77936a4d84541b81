// Request steps of the DAV listeners: HTTP Basic login and the user-path check.
#pragma once

#include <functional>
#include <string>

#include "davcore/internal/http.h"

namespace orvo::web::middlewares {

using Request = davcore::internal::Request;
using Response = davcore::internal::Response;
// The rest of the chain after a step.
using Next = std::function<void(Response& w, const Request& r)>;

// Context keys that Auth sets (values are std::string).
inline constexpr const char* kCtxUser = "user";
inline constexpr const char* kCtxMasterUser = "master_user";
inline constexpr const char* kCtxDomain = "domain";

// The std::string under key in ctx; empty when absent or of another type.
std::string CtxString(const Context& ctx, const char* key);

// The challenge sent with every 401.
inline constexpr const char* kAuthChallenge = "Basic realm=OrvoWebServices";

// HTTP Basic login against the user databases. The peer address (the
// request context's web::kRemoteAddr) is looked up in the ban list first: a
// banned address gets 403 whatever it sends. No usable Basic credentials:
// 401 with the challenge, nothing counted. Refused credentials count one
// failed login of the address: 403 when that failure bans it, else 401 with
// the challenge. A user database that cannot answer in time gets 503 and
// counts nothing. On success next runs with "user" (the mailbox address),
// "master_user" (the master login or empty) and "domain" (the address's
// text after "@") added to the context.
void Auth(Response& w, const Request& r, const Next& next);

// A user may address only his own URL space: when the path segment after the
// prefix ("/caldav/<segment>/...") is not empty and is not exactly the
// context's "user", the request gets 403. A path with an empty, "." or ".."
// segment inside it gets 403 when it would name another user's space once
// those steps are taken, else 404.
void DAVUserPathCheck(Response& w, const Request& r, const Next& next);

}  // namespace orvo::web::middlewares
