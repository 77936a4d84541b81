// The sender policy and the content scan of DATA.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailengine/smtp/session/session.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::mailengine::smtp::session {

// Validates the session's sender: ErrValidateOK, one of the ErrValidate*
// refusals, or a settings/service error. Lower-cases Sender, may replace an
// empty one with the placeholder sender and fills DnsBlacklisted.
Error validateSender(const Context& ctx, Session& s);

// validateSender, traced unless it passes.
Error DataSender(const Context& ctx, Session& s);

struct DataScan {
  // ErrValidateOK, ErrValidateMilterScanDiscard or another error.
  Error res;
  // The scanner's rebuilt message, or null when the received one stays.
  std::shared_ptr<orvotypes::MessageReaderWriter> message;
  // The scanner's recipients, or none.
  std::optional<helpers::StringSet> rcpts;
  // With ErrValidateMilterScanDiscard: the reply lines of the refusal, or
  // discarded set when the scanner discarded the message (it is answered as
  // queued and dropped).
  std::vector<std::string> reply;
  bool discarded = false;
};

// The milter scan of the received message.
DataScan Data(const Context& ctx, const std::shared_ptr<orvotypes::MessageReaderWriter>& msg, Session& s);

}  // namespace orvo::mailengine::smtp::session
