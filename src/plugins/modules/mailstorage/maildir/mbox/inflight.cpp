/*
 * Holds the registry in a function-local static, so it is built thread-safely on first use.
 */
#include "plugins/modules/mailstorage/maildir/mbox/inflight.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

StoresInFlight& InFlight() {
  static StoresInFlight s;
  return s;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
