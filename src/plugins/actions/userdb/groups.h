// Group lists of the user-database facade. Any failing provider fails the
// whole list; lists are joined in provider order, duplicates dropped.
#pragma once

#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::actions::userdb {

// The group names of a domain's providers.
Result<std::vector<std::string>> GetGroups(const Context& ctx, const std::string& mailDomain);
// The group addresses of a domain's providers.
Result<std::vector<std::string>> GetGroupEmails(const Context& ctx, const std::string& mailDomain);
// The groups the user of the address belongs to.
Result<std::vector<std::string>> GetUserGroups(const Context& ctx, const std::string& email);

}  // namespace orvo::plugins::actions::userdb
