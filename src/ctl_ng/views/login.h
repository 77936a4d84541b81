// The console's login page and check, logout and the start page "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "web/server.h"

namespace orvo::ctl_ng::views {

// The whole HTML text of the login page; its form returns to returnPath.
std::string constructLoginPage(const std::string& returnPath);

// GET: the login page. POST: checks "username" and "password" (the INI
// administrator, then, with a settings database open, the user databases;
// failed logins counted toward a ban of the client address, in the database's
// lists or, in the first run, in memory with the limits and whitelist a new
// settings database starts with), sets the session
// and answers 303 to "rurl" when it is a local path, else to "/"; a refused or
// banned login answers 303 to "/login". Other methods: 400 "Bad request".
web::Response Login(const Context& reqCtx, const web::Request& req);
// A POST with the session's "csrf_token" field ends the session and answers
// 303 to "/"; anything else answers 403 and changes nothing.
web::Response Logout(const Context& reqCtx, const web::Request& req);
// What user's credentials are now, as a login keeps them: a digest of the INI
// password for the administrator, of the user database's password stamp
// for a mail user. Fails when no user database knows the user, or none can
// be asked.
Result<std::string> CredentialStamp(const Context& ctx, const std::string& user);
// The user of req's login while it stands: empty when not logged in, and
// once the user's password (the INI password for the administrator) has
// changed or the user is gone since the login was made; such a login is
// ended for good. A user database that cannot be asked now answers empty
// for this request only.
std::string LoggedInUser(const Context& ctx, const web::Request& req);
// 303 to "/ctl" for the administrator, to "/user_ctl" for everybody else.
web::Response Index(const Context& reqCtx, const web::Request& req);

// Whether rurl is a path of this site: "/" first, the second character
// neither "/" nor "\", and no control character anywhere (browsers drop
// tabs and line ends from addresses, which could make "//" of "/\t/").
bool LocalPath(std::string_view rurl);

// Answers of the console's handlers: a redirect with an empty body, and a
// plain text.
web::Response Redirect(const web::Request& req, boost::beast::http::status status, const std::string& location);
web::Response PlainText(const web::Request& req, boost::beast::http::status status, std::string text);

// The text of the answer to a form with a field past web::kMaxFieldBytes.
inline constexpr const char* kFieldTooLargeText = "Поле формы длиннее 1 МиБ: форма не принята";

// The answer to a request whose form is past the field limits: 413 "Too many
// form fields" when st failed with web::ErrTooManyFields, 413
// kFieldTooLargeText with web::ErrFieldTooLarge; none for any other st.
std::optional<web::Response> FormRefused(const web::Request& req, const Status& st);

}  // namespace orvo::ctl_ng::views
