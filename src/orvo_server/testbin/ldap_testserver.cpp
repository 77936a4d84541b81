// The test slapd of the unit tests for end-to-end tests in Python: prints
// one JSON line with its URIs and credentials, then runs until its standard
// input closes (the directory goes with the process).
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/ldaptest/ldaptest.h"

int main() {
  using orvo::testing::ldaptest::Server;
  auto s = Server::Shared();
  if (!s) {
    std::fprintf(stderr, "slapd could not be started: %s\n", s.error().Text().c_str());
    return 2;
  }
  nlohmann::json j{{"uri", (*s)->Uri()},          {"suffix", Server::kSuffix},
                   {"admin_dn", Server::kAdminDN}, {"admin_password", Server::kAdminPassword},
                   {"service_dn", Server::kServiceDN}, {"service_password", Server::kServicePassword}};
  std::cout << j.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
