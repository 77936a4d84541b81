// The ENVELOPE, BODY and BODYSTRUCTURE texts stored with every message and
// sent unchanged by FETCH.
#pragma once

#include <memory>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools {

Result<std::string> EnvelopeFields(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessageHeader>& h);
// extended false: the text of FETCH BODY; true: that of BODYSTRUCTURE.
Result<std::string> ToolBodyStruct(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg,
                                   bool extended);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools
