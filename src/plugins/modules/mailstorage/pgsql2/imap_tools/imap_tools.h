// The ENVELOPE, BODY and BODYSTRUCTURE texts stored with every message and
// sent unchanged by FETCH.
//
// Header values are taken as the header reader gives them (first field of a
// name, unfolded, encoded words kept); sizes and line counts are those of the
// undecoded bodies with every line end made CR LF. Every value is brought to
// UTF-8 before the text is written (bytes in another charset converted, bytes
// that cannot be converted replaced by U+FFFD, NUL dropped), so the texts are
// valid UTF-8 and every literal's count is that of the bytes that follow it.
// A value holding CR, LF or an 8-bit byte (UTF-8 included) is written as a
// literal, never as a quoted string (which is 7-bit text), so that no header
// can end a response line. Nothing here fails: a problem is
// written to the debug journal and becomes NIL (or the named default).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools {

// "(date subject from sender reply-to to cc bcc in-reply-to message-id)".
Result<std::string> EnvelopeFields(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessageHeader>& h);
// extended false: the text of FETCH BODY; true: that of BODYSTRUCTURE.
// Reads the message's body to its end: it needs a message of its own.
Result<std::string> ToolBodyStruct(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg,
                                   bool extended);

// One walk over a message and its parts, gathering what `what` asks for.
// Multipart and encapsulated-message nesting is followed to kMaxDepth levels;
// deeper entities are described without their content.
inline constexpr int kMaxDepth = 100;
enum WalkWhat : unsigned { kWalkHeaders = 1, kWalkTexts = 2, kWalkStructure = 4 };
struct Walked {
  rfc822::PartsHeaders headers;    // kWalkHeaders: rfc822::GetPartsHeaders
  std::vector<std::string> texts;  // kWalkTexts: orvofuncs::MsgDecodedTextParts
  std::string body;                // kWalkStructure: ToolBodyStruct(false)
  std::string bodystructure;       // kWalkStructure: ToolBodyStruct(true)
};
Walked WalkMessage(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg, unsigned what);

// s with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools
