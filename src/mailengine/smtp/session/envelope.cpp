/*
 * Small stateless helpers that split a mail address at its first at sign and search or join lists
 * of strings.
 */
#include "mailengine/smtp/session/envelope.h"

#include <algorithm>

#include <fmt/format.h>

#include "mailengine/smtp/session/text.h"

namespace orvo::mailengine::smtp::session {

std::string DomainOf(std::string_view address) {
  const auto at = address.find('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

bool InList(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string JoinComma(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ", ")); }

bool IsPostmaster(std::string_view address) {
  // Without an at sign, find gives npos and substr keeps the whole text, so a bare "PostMaster"
  // matches too.
  return text::Lower(address.substr(0, address.find('@'))) == "postmaster";
}

}  // namespace orvo::mailengine::smtp::session
