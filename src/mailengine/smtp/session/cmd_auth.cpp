#include "mailengine/smtp/session/session.h"

namespace orvo::mailengine::smtp::session {

// Logins are not served yet: a temporary refusal, and the session goes on.
Error Session::cmdAuth(const Context&, const std::string&) {
  Reply("454 4.7.0 Temporary authentication failure");
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
