// Line-by-line editing of a message's header block held as bytes. A header
// block is the bytes before the first empty line, lines separated by CRLF,
// without the CRLF that ends the last field.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::mimemessage {

// The header block and the offset of the first CRLF CRLF (the body starts 4
// bytes after it); an empty block and 0 when there is none or it is at 0.
std::pair<std::string_view, size_t> GetHeaderBytesAndEndPtr(std::string_view msg);
std::vector<std::string> GetKeyFromHeader(std::string_view header, std::string_view key);
std::string DelKeyFromHeader(std::string_view header, std::string_view key);
// Replaces the pos-th (from 1) field of key with "key: value".
std::string ReplaceKeyInHeader(std::string_view header, std::string_view key, int pos, std::string_view value);
std::string AddMessageIDifNotExists(std::string_view header, std::string_view id);
std::string PrependHeaderByKey(std::string_view header, std::string_view key, std::string_view value);
std::string AppendKeyToHeader(std::string_view header, std::string_view key, std::string_view value);

}  // namespace orvo::mimemessage
