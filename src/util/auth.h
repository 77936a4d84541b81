// The login step shared by the console, DAV, SMTP and IMAP: ordinary logins
// and logins of a master user into another user's mailbox.
#pragma once

#include <functional>
#include <string>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::util {

// Checks user and credentials; master asks for the master-user check.
using AuthFunc =
    std::function<Result<bool>(const Context& ctx, const std::string& user, const std::string& credentials, bool master)>;
// The mailbox user of a login name; empty when there is none.
using UserLookupFunc = std::function<Result<std::string>(const Context& ctx, const std::string& login)>;

struct AuthResult {
  std::string User;        // the looked-up mailbox user
  std::string MasterUser;  // the master user of a master login, else empty
};

// Authenticates login ("target<sep>master" with the MasterUserSep setting
// for a master login) and looks the mailbox user up. Texts: "invalid master
// user login format", "auth failed", "user mailbox for master-user not found".
// A master user opens mailboxes of its own mail domain only.
Result<AuthResult> AuthHelper(const Context& ctx, const std::string& login, const std::string& credentials,
                              const AuthFunc& auth, const UserLookupFunc& lookup);

}  // namespace orvo::util
