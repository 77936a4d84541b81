#include "mailengine/smtp/session/session.h"

namespace orvo::mailengine::smtp::session {

// The transaction is checked; receiving messages is not served yet, so the
// client gets a temporary refusal before any 354 and the session goes on.
Error Session::cmdData(const Context&, const std::string&) {
  if (HeloHost.empty() || !senderGot || Recipients.Len() == 0) {
    Reply("503 Bad command sequence");
    return ErrContinue();
  }
  Reply("451 Service is currently unavailable. Please try again later");
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
