/*
 * Handles RCPT: it needs an accepted MAIL, then checks the recipient count and the queue's room
 * before the validator judges the address. The validator's result is turned into the SMTP reply.
 * Refusing an address keeps the session open, so the client can try another one.
 */
#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/smtp/session/session.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::mailengine::smtp::session {

Error Session::cmdRcpt(const Context& ctx, const std::string& params) {
  if (!senderGot) {
    Reply("503 You need MAIL FROM first.");
    return ErrContinue();
  }
  // Tested before validation, so a full list is refused whatever the address is.
  if (Recipients.Len() >= kMaxRecipients) {
    Reply("452 4.5.3 Too many recipients");
    return ErrContinue();
  }
  // A spool that cannot take the message is told before the data is sent.
  if (const auto& queue = ctx_funcs::GetCtxValues(ctx)->Queue) {
    // declaredSize comes from MAIL's SIZE parameter and is 0 when the client gave none.
    auto room = queue->HasRoom(ctx, declaredSize);
    if (!room) {
      // A failed room check is only journaled; the recipient is still validated.
      journal::Debug(ctx, commerr::Trace(room.error()));
    } else if (!*room) {
      logutils::SMTPSessionWarn(Sid, "Insufficient system storage for the queue");
      Reply("452 4.3.1 Insufficient system storage");
      return ErrContinue();
    }
  }
  Error res = validator_.Rcpt(ctx, params, *this);
  auto logRefusal = [&](std::string_view what) {
    logutils::SMTPSessionInfo(
        Sid, fmt::format("{}. IP({}) HELO({}) FROM({}) TO({})", what, SenderIP, HeloHost, Sender, params));
  };
  if (commerr::Is(res, ErrValidateOK())) {
    Reply("250 OK");
  } else if (commerr::Is(res, ErrValidateEmptyRcpt()) || commerr::Is(res, ErrValidateAddressSyntax())) {
    Reply("501 Syntax: RCPT TO:<address>");
  } else if (commerr::Is(res, ErrValidateEmailInvalid())) {
    Reply("553 Bad address");
  } else if (commerr::Is(res, ErrValidateNotOpenRelay())) {
    logRefusal("Trying to use us as an open relay");
    Reply("554 Not open relay");
  } else if (commerr::Is(res, ErrValidateRcptUnknown())) {
    logRefusal("Unknown mailbox");
    Reply("550 Unknown mailbox");
  } else if (commerr::Is(res, ErrUnavailable())) {
    // Passed to the caller without a reply from here, unlike the other failures.
    return commerr::Trace(res);
  } else {
    journal::Debug(ctx, commerr::Trace(res));
    Reply("421 Temporary error. Try again later");
    return ErrQuit();
  }
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
