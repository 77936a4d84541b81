// Per-user quota look-up over the user-database sources of a mail domain.
#pragma once

#include <cstdint>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::extkit::userdb {

// "no providers for this email": the mail domain has no user-database source.
const Error& ErrNoProviders();

// The user's own quota in MB from the first source of mailDomain (lower case)
// that knows email; -1 when no source knows the user. Errors: ErrNoProviders()
// (traced) when the domain has no source, else the sources or their plug-ins
// could not be had.
Result<int64_t> GetUserQuotaMB(const Context& ctx, const std::string& mailDomain, const std::string& email);

}  // namespace orvo::extkit::userdb
