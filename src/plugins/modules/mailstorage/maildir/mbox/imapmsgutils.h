// ENVELOPE and BODYSTRUCTURE texts of a stored message, in IMAP syntax.
//
// Header values are taken as the header reader gives them (unfolded, first
// field of a name), bodies as stored (transfer encoding not undone); no
// charset conversion. Nothing here fails: a value that does not parse is
// written to the debug journal and becomes NIL (or the named fallback).
// Strings are quoted; one holding CR, LF, NUL or an 8-bit byte is sent as a
// literal instead (a quoted string is 7-bit text), so no header value can end
// a response line; a literal sends NUL as 0x80. Sizes and line counts are those
// of the bodies as stored: the octets FETCH sends for the part.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// "(date subject from sender reply-to to cc bcc in-reply-to message-id)".
std::string envelopeFileds(const Context& ctx, const rawmessage::Header& h);

// The body structure of an entity from one traversal: {the text of FETCH
// BODY, that of BODYSTRUCTURE}. Consumes the entity's body.
std::pair<std::string, std::string> toolBodyStructs(const Context& ctx, rawmessage::RawEntity& e);

// The Content-Type parameters with non-empty values, or NIL.
std::string toolBparams(const Context& ctx, const rawmessage::Header& h);
// ("type" params) of Content-Disposition, or NIL.
std::string toolBdisp(const Context& ctx, const rawmessage::Header& h);
// The pieces of every *-Language field, or NIL.
std::string toolBlang(const rawmessage::Header& h);

// Whether a Content-Type value names an encapsulated message: type and
// subtype (cut at ";" and at a second "/", as BODYSTRUCTURE writes them)
// are message and rfc822, case and surrounding space ignored, whatever
// parameters follow.
bool IsMessageRfc822(std::string_view contentType);

// Whole messages. From bytes (never fails: an unreadable header counts as an
// empty message) and from a message file (an open or read failure is returned
// traced; a file that is gone gives an error for which msg::IsGone holds).
std::string Envelope(const Context& ctx, std::string_view message);
orvotypes::ImapBodystructure Bodystructure(const Context& ctx, std::string_view message);
Result<std::string> EnvelopeOfFile(const Context& ctx, const std::string& path, const std::string& root = "");
// Reads the file twice, once per text.
Result<orvotypes::ImapBodystructure> BodystructureOfFile(const Context& ctx, const std::string& path,
                                                         const std::string& root = "");

// The header block of a message: the bytes up to and with the first empty
// line (LF or CRLF), where the header reader stops; the whole message when
// it has none.
std::string_view HeaderBlock(std::string_view message);

struct MsgTexts {
  std::string envelope;
  orvotypes::ImapBodystructure bodystructure;
};
// Both texts of a message file, the file opened and read once; the same
// texts as EnvelopeOfFile and BodystructureOfFile.
Result<MsgTexts> TextsOfFile(const Context& ctx, const std::string& path, const std::string& root = "");
// The same texts of a message's stored bytes; fails where the header reader does.
Result<MsgTexts> TextsOfBytes(const Context& ctx, const std::string& data);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
