/*
 * Answers STARTTLS with 554 when TLS is on, a syntax error without sslAvailable, else 220 and
 * ErrStartTLS.
 */
#include "mailengine/smtp/session/session.h"

namespace orvo::mailengine::smtp::session {

Error Session::cmdStarttls(const Context&, const std::string&) {
  if (TLS) {
    Reply("554 TLS already active");
    return ErrContinue();
  }
  if (!sslAvailable) return syntaxError();
  Reply("220 Ready to start TLS");
  return ErrStartTLS();
}

}  // namespace orvo::mailengine::smtp::session
