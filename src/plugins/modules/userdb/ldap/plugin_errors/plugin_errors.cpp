// The shared error values of the LDAP user database.
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::userdb::ldap::plugin_errors {

// Each use defines an accessor whose error is a function-local static: built on the first call,
// thread-safely, then returned by reference as the same object. Building it that late also lets
// two of the errors wrap ErrUnavailable() without depending on the order in which files initialise
// their statics.
#define ORVO_LDAP_ERR(name, make) \
  const Error& name() {           \
    static const Error e = make;  \
    return e;                     \
  }

// Commas inside the parentheses of a Wrap call don't split the macro's arguments.
ORVO_LDAP_ERR(ErrNoSuchID, commerr::New("no connection with this ID"))
ORVO_LDAP_ERR(ErrNoSuchUserEmail, commerr::New("no user with this email"))
ORVO_LDAP_ERR(ErrInvalidEmail, commerr::New("invalid email"))
ORVO_LDAP_ERR(ErrNotConnected, commerr::Wrap(ErrUnavailable(), "not connected"))
ORVO_LDAP_ERR(ErrCheckEmailEmpty, commerr::New("check_email is empty"))
ORVO_LDAP_ERR(ErrNotImplemented, commerr::New("not implemented"))
ORVO_LDAP_ERR(ErrNoSuchSourceID, commerr::New("no such sourceID"))
ORVO_LDAP_ERR(ErrHalfBindCredentials,
              commerr::Wrap(ErrUnavailable(), "only one of bind DN and bind password set"))

#undef ORVO_LDAP_ERR

}  // namespace orvo::plugins::modules::userdb::ldap::plugin_errors
