// Matching a search key's text in a message's text, case ignored as the
// search keys compare: every code point lower-cased (SearchLower).
#pragma once

#include <string>
#include <string_view>

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Lower case of every code point: the ASCII bytes up to the first other
// byte mapped as ASCII, the rest by the Unicode simple case mapping; bytes
// that are no valid UTF-8 are kept as they are.
std::string SearchLower(std::string_view s);

// Whether SearchLower(text) holds lowerNeedle (a text already lower-cased),
// without a lower-cased copy of text while it is ASCII: text is lowered in
// blocks on the stack and searched block by block, the block's last bytes
// carried into the next so that a match across two blocks is found. From a
// byte of text above 0x7f on, the rest goes through SearchLower.
bool ContainsLower(std::string_view text, std::string_view lowerNeedle);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
