// Router: the web console's one HTTP handler, with its routes, access wrappers, static files and recovery.
#pragma once

#include <string>

#include "qaxlibs/ctx_funcs/context.h"
#include "web/server.h"

namespace orvo::ctl_ng {

// A fresh console handler. Every method reaches every route; paths match
// exactly, "{file}" being one path segment:
//   /static/icons/{file}, /static/css/{file}, /static/js/{file}: no login;
//   /login (logged out), /logout and / (logged in), /ctl (the user "admin"),
//   /user_ctl (logged in).
// A path with doubled slashes, "." or ".." answers 301 to its clean form,
// the query kept; an unmatched path 404 "404 page not found"; a target that
// is no path 400. An exception escaping any handler answers 500 with an
// empty body and writes its text and the stack as debug lines of runCtx.
// Every answer but those of the static files says "Cache-Control: no-store".
web::Handler Router(const Context& runCtx);

// The largest body a browser that is not logged in may send (the login
// form has three short fields); 413 beyond it.
inline constexpr uint64_t kLoggedOutBodyBytes = 16 * 1024;

// The console listeners' admission of a request whose head is in: a
// request without a logged-in session may send at most kLoggedOutBodyBytes.
web::Admission Admit(const Context& reqCtx, const web::Request& head);

// next behind the recovery layer: an exception escaping it answers 500 with
// an empty body and "Cache-Control: no-store", and its text and the stack go
// to runCtx's debug journal.
web::Handler Recovery(const Context& runCtx, web::Handler next);

// Access wrappers over the session's user: authRequired lets a logged-in
// user through, else 303 to "/login"; unauthRequired lets only a logged-out
// browser through, else 303 to "/"; userRequired lets user through, sends a
// logged-out browser to "/login" and any other user to "/".
web::Handler authRequired(web::Handler next);
web::Handler unauthRequired(web::Handler next);
web::Handler userRequired(std::string user, web::Handler next);

// The compiled-in files of a folder, by exact name: 200 with the whole file
// and its "Content-Type" (".css" files "text/css", ".js" files
// "application/javascript; charset=utf-8", in any letter case; else the type
// seen in the bytes), 404 "Not found" for any other name.
web::Response iconsHandler(const web::Request& req, const std::string& file);
web::Response cssHandler(const web::Request& req, const std::string& file);
web::Response jsHandler(const web::Request& req, const std::string& file);

// The media type of bytes by their signature: PNG, JPEG, GIF and ICO
// images; "text/plain; charset=utf-8" for text; else
// "application/octet-stream".
std::string DetectContentType(std::string_view bytes);

}  // namespace orvo::ctl_ng
