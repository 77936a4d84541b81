/*
 * Builds each error of the JSON-file user database once, on first use, so that callers compare
 * against one shared object.
 */
#include "plugins/modules/userdb/jsonfile/plugin_errors/plugin_errors.h"

namespace orvo::plugins::modules::userdb::jsonfile::plugin_errors {

const Error& ErrNoSuchID() {
  static const Error e = commerr::New("no db with this ID");
  return e;
}

const Error& ErrNoSuchUserEmail() {
  static const Error e = commerr::New("no user with this email");
  return e;
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::plugin_errors
