/*
 * Answers RSET by resetting the session before the 250 goes out, then returns ErrContinue.
 */
#include "mailengine/smtp/session/session.h"

namespace orvo::mailengine::smtp::session {

Error Session::cmdRset(const Context&, const std::string&) {
  resetSession();
  Reply("250 OK");
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
