// The SASL mechanisms of AUTH and the common login step behind them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "mailengine/smtp/session/session.h"
#include "util/auth.h"

namespace orvo::mailengine::smtp::session {

// Checks a login and its password; the session passes the user-database
// facade's Auth.
using authHelper = util::AuthFunc;
// The mailbox user of an address; the session passes the facade's UserByEmail.
using findUserHelper = util::UserLookupFunc;
// A mechanism: ErrSmtpAuthOK, ErrSmtpAuthFailed, ErrSMTPBanned or another
// error. initial is the initial response, empty when none came.
using authMech = Error (*)(const Context& ctx, Session& s, const authHelper& auth, const findUserHelper& find,
                           const std::string& initial);

// "PLAIN" and "LOGIN".
const std::map<std::string, authMech>& authMechs();

Error authPLAIN(const Context& ctx, Session& s, const authHelper& auth, const findUserHelper& find,
                const std::string& initial);
// The initial response is ignored: the user name is always asked for.
Error authLOGIN(const Context& ctx, Session& s, const authHelper& auth, const findUserHelper& find,
                const std::string& initial);

// Verifies user and password (a master login included) and marks the session
// authenticated. Sends "235 Authentication successful" and the banned reply
// itself; a failed login is counted against the client's IP.
Error doAuth(const Context& ctx, const std::string& user, const std::string& password, const authHelper& auth,
             const findUserHelper& find, Session& s);

// Padded base64; the URL-safe alphabet when the text holds "-" or "_", else
// the standard one.
Result<std::string> DecodeSaslBase64(std::string_view in);

}  // namespace orvo::mailengine::smtp::session
