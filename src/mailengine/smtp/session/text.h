// Small text helpers of the session's handlers.
#pragma once

#include <string>
#include <string_view>

namespace orvo::mailengine::smtp::session::text {

inline constexpr std::string_view kSpace = " \t\r\n\v\f";

// s without the characters of cutset at both ends.
inline std::string Trim(std::string_view s, std::string_view cutset) {
  const auto b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(cutset) - b + 1));
}

inline std::string TrimSpace(std::string_view s) { return Trim(s, kSpace); }

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace orvo::mailengine::smtp::session::text
