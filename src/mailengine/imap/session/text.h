// Small text helpers shared by the session's command files.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvo::mailengine::imap::session::text {

inline bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

inline std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

inline std::string Lower(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

// The refusal of a blank mailbox name.
inline std::string BlankNameReply(const std::string& tag) {
  return fmt::format("{} NO [CANNOT] Invalid mailbox name. Name is empty", tag);
}

}  // namespace orvo::mailengine::imap::session::text
