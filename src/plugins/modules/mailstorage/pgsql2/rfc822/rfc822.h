// The storage's ImapMessage over a stored message's bytes, and what is read
// from it when a message is stored: the header fields of every MIME part.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822 {

// Parses the message's bytes (the message keeps its own copy). Only the header
// is parsed here; the body is a one-pass stream, so every walk over a message
// needs a message of its own. Bodies, parts (GetPartBySectionNum, the
// multipart reader) and header fields are handed out as stored; parts share
// the message's info pointer and have nothing to seek or close.
// GetDecodedText is DecodedText of the entity's header and body. GetAsBytes
// writes the entity back (Mime-Version first): BODY[] and RFC822 answer the
// stored bytes themselves, not GetAsBytes.
// A header that cannot be parsed is the reader's error.
Result<std::shared_ptr<orvotypes::ImapMessage>> GetRawImapMessage(const Context& ctx, std::string bytes);

// The size and line count of the rest of an entity's body with every line
// end made CR LF, read without keeping the body; a read error gives 0 and 0
// (GetBody gives no bytes then) and err. None for a message that is not
// this storage's adapter.
struct BodyShape {
  size_t size = 0;
  size_t lines = 0;
  Error err;
};
std::optional<BodyShape> ReadBodyShape(orvotypes::ImapMessage& m);

// The text of a text/* entity's body: transfer encoding undone (the last
// non-empty Content-Transfer-Encoding field, else 7bit) and converted from
// its charset (us-ascii without one) to UTF-8. Fails with "not a text" or
// "read body text failed: %s".
Result<std::string> DecodedText(orvotypes::ImapMessageHeader& h, std::string body);

// The message and its MIME parts depth-first (the message itself has the
// empty path, parts numbered from 1 in their parent), each with its header
// fields as {name, raw value, decoded value}, in header order. Encapsulated
// messages are not entered. A part whose number does not fit the stored
// smallint (above 32767) is left out with what lies below it.
struct PartsHeaders {
  std::vector<std::vector<int>> roots;
  std::vector<std::vector<std::vector<std::string>>> items;
};
Result<PartsHeaders> GetPartsHeaders(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg);

// The items of the fields an iterator yields: name as written, value with
// line ends made CR LF and invalid UTF-8 replaced by U+FFFD, and that value
// with its encoded words decoded, in UTF-8. A field without colon is skipped.
std::vector<std::vector<std::string>> GetPartHeaderItems(
    const Context& ctx, const std::shared_ptr<orvotypes::ImapMessageHeaderFields>& fields);

// Everything a new message is stored with, from one parse of its bytes.
struct Prepared {
  PartsHeaders headers;
  // The decoded texts of orvofuncs::MsgDecodedTextParts; none when the
  // message's text cannot be read.
  std::vector<std::string> texts;
  std::string envelope;
  std::string body;           // FETCH BODY
  std::string bodystructure;  // FETCH BODYSTRUCTURE
};
// Fails only when the message's header cannot be parsed.
Result<Prepared> PrepareForStore(const Context& ctx, const std::string& bytes);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822
