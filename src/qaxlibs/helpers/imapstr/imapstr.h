// IMAP strings as the server sends them: literals that carry no NUL, and
// strings that go quoted only when they are 7-bit text.
#pragma once

#include <string>
#include <string_view>

namespace orvo::helpers::imapstr {

// Appends "{n}\r\n" and the bytes, each NUL sent as 0x80: a literal of
// IMAP4rev1 carries no NUL, and clients built on C strings would end the
// text there. The count and every other byte stay as they are, so sizes
// announced elsewhere (RFC822.SIZE, BODYSTRUCTURE) still hold.
void AppendLiteral(std::string& out, std::string_view bytes);
std::string Literal(std::string_view bytes);

// Whether a quoted string can carry v: 7-bit, no CR, LF or NUL.
bool Quotable(std::string_view v);

// Appends v as a quoted string (backslash before '"' and '\') when Quotable,
// else as a literal (AppendLiteral).
void AppendString(std::string& out, std::string_view v);
std::string String(std::string_view v);

// A response text of our own making (an ENVELOPE or BODYSTRUCTURE, parens,
// atoms, quoted strings and literals) made fit for the wire: every quoted
// string that holds a byte above 0x7F becomes a literal of its unescaped
// bytes, and every NUL inside a literal becomes 0x80. Texts stored before
// these rules held are sent right this way. Anything else is copied.
std::string SevenBit(std::string_view text);

}  // namespace orvo::helpers::imapstr
