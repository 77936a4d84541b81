// Errors of the LDAP user database.
#pragma once

#include "qaxlibs/commerr/commerr.h"

namespace orvo::plugins::modules::userdb::ldap::plugin_errors {

const Error& ErrNoSuchID();          // "no connection with this ID"
const Error& ErrNoSuchUserEmail();   // "no user with this email"
const Error& ErrInvalidEmail();      // "invalid email"
const Error& ErrNotConnected();      // "not connected"; wraps ErrUnavailable()
const Error& ErrCheckEmailEmpty();   // "check_email is empty"
const Error& ErrNotImplemented();    // "not implemented"
const Error& ErrNoSuchSourceID();    // "no such sourceID"
// "only one of bind DN and bind password set": a configuration error, never
// an anonymous bind; wraps ErrUnavailable() so that no mail is refused for it.
const Error& ErrHalfBindCredentials();

}  // namespace orvo::plugins::modules::userdb::ldap::plugin_errors
