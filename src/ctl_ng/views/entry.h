// The two console entries: "/ctl" for the administrator, "/user_ctl" for mail users.
#pragma once

#include "ctl_ng/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "web/server.h"

namespace orvo::ctl_ng::views {

// reqCtx is the request's context (derived from the run context); the router
// has checked that a user is logged in (and, for "/ctl", that it is "admin").
// A POST must carry the session's anti-forgery token in "csrf_token".
// A failure of the entry itself answers an error page, never a redirect that
// could lead back to the same failure.
web::Response MainCtl(const Context& reqCtx, const web::Request& req);
web::Response UserCtl(const Context& reqCtx, const web::Request& req);

// The admin console's menu flags; nothing without a settings database.
Status SetCtlSession(const Context& ctx, structs::Session& rec);
// The user console's flags for rec.Domain; nothing without a settings database.
Status setUserCtlSession(const Context& ctx, structs::Session& rec);

}  // namespace orvo::ctl_ng::views
