// Errors of the JSON-file user database.
#pragma once

#include "qaxlibs/commerr/commerr.h"

namespace orvo::plugins::modules::userdb::jsonfile::plugin_errors {

const Error& ErrNoSuchID();         // "no db with this ID"
const Error& ErrNoSuchUserEmail();  // "no user with this email"

}  // namespace orvo::plugins::modules::userdb::jsonfile::plugin_errors
