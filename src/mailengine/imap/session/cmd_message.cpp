// The message commands: APPEND, CHECK, CLOSE, EXPUNGE, SEARCH, FETCH, STORE,
// COPY and their UID forms.
#include <fmt/format.h>

#include "mailengine/imap/session/session.h"

namespace orvo::mailengine::imap::session {

void Session::initMessageCmds() {}

}  // namespace orvo::mailengine::imap::session
