#include "mailengine/smtp/session/envelope.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

std::string NormalIP(std::string_view ip) {
  std::string host(ip);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf)) return buf;
  }
  return host;
}

bool IsPostmaster(std::string_view address) {
  return text::Lower(address.substr(0, address.find('@'))) == "postmaster";
}

}  // namespace orvo::mailengine::smtp::session
