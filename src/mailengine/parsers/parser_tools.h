// Lexical tools of the protocol engines: the IMAP token splitter, a general
// token scanner, a case-insensitive prefix remover and the quoting of IMAP
// mailbox names. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::mailengine::parsers {

// Splits an IMAP command line at blanks, tabs and LFs outside double quotes
// and brackets; quotes and brackets stay in the tokens, a backslash inside
// quotes escapes the next character and disappears. Once n tokens are
// complete the next separator ends the scan with an extra empty token (n <= 0:
// no limit). Nothing for a blank line, an unbalanced bracket or an
// unterminated quote.
std::optional<std::vector<std::string>> ImapTokenSplitter(std::string_view line, int n);

// The tokens of line under the lexical rules of a programming language:
// identifiers, numbers, quoted literals (quotes kept) and single characters;
// white space and comments dropped. Malformed literals are kept as scanned
// and reported nowhere.
std::vector<std::string> ByteTokens(std::string_view line);

// line without prefix when it starts with it, letter case ignored (Unicode
// simple lower-casing per character); otherwise line unchanged.
std::string TrimPrefixCI(std::string_view line, std::string_view prefix);

// The UTF-8 bytes of one character; nothing for a negative value, a
// surrogate or a value above U+10FFFF.
std::optional<std::string> rune2bytes(int32_t r);

// name without an enclosing pair of double quotes (a lone leading quote is
// removed too); escapes are left as they are.
std::string UnquoteMboxName(std::string_view name);

// name in double quotes when it holds a blank or a double quote, with a
// backslash put before every double quote that has none.
std::string QuoteMboxNameIfNeeded(std::string_view name);

}  // namespace orvo::mailengine::parsers
