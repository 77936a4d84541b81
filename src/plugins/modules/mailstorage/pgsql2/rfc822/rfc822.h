// The storage's ImapMessage over a stored message's bytes, and what is read
// from it when a message is stored: the header fields of every MIME part.
#pragma once

#include <memory>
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
// GetDecodedText takes the last non-empty Content-Transfer-Encoding field and
// fails with "not a text" or "read body text failed: %s".
// A header that cannot be parsed is the reader's error.
Result<std::shared_ptr<orvotypes::ImapMessage>> GetRawImapMessage(const Context& ctx, std::string bytes);

// The message and its MIME parts depth-first (the message itself has the
// empty path, parts numbered from 1 in their parent), each with its header
// fields as {name, raw value, decoded value}, in header order.
struct PartsHeaders {
  std::vector<std::vector<int>> roots;
  std::vector<std::vector<std::vector<std::string>>> items;
};
Result<PartsHeaders> GetPartsHeaders(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::rfc822
