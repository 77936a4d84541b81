#include "mailengine/smtp/session/session.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::mailengine::smtp::session {

Error Session::cmdMail(const Context& ctx, const std::string& params) {
  const std::string first = params.substr(0, params.find(' '));
  if (!heloEhloGot) {
    Reply("503 You need HELO/EHLO first.");
    return ErrContinue();
  }
  Error res = validator_.Mail(ctx, first, *this);
  if (commerr::Is(res, ErrValidateAddressSyntax())) {
    Reply("501 Syntax: MAIL FROM:<address>");
    return ErrContinue();
  }
  if (!commerr::Is(res, ErrValidateOK())) {
    journal::Debug(ctx, commerr::Trace(res));
    Reply("421 Temporary error. Try again later");
    return ErrQuit();
  }
  Reply("250 OK");
  senderGot = true;
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
