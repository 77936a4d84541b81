// The test PostgreSQL of the unit tests for end-to-end tests and benchmarks
// in Python: makes one database, prints one JSON line with its connection
// parameters, then runs until its standard input closes (the server goes
// with the process). A line "stop" on standard input stops the server (fast
// shutdown), "start" starts it again on the same port: each is answered with
// one line, "ok" or the error, for tests of a database outage.
// ORVO_PGTEST_DURABLE=1 keeps fsync on.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/pgtest/pgtest.h"

int main() {
  using orvo::testing::pgtest::Server;
  auto s = Server::Shared();
  if (!s) {
    std::fprintf(stderr, "PostgreSQL could not be started: %s\n", s.error().Text().c_str());
    return 2;
  }
  auto db = (*s)->CreateDatabase("e2e");
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().Text().c_str());
    return 2;
  }
  nlohmann::json j{{"host", (*s)->Host()}, {"port", (*s)->Port()},         {"db", *db},
                   {"user", Server::kUser}, {"password", Server::kPassword}, {"dir", (*s)->Dir()}};
  std::cout << j.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "stop" && line != "start") continue;
    auto st = line == "stop" ? (*s)->Stop() : (*s)->Start();
    std::string answer = st ? "ok" : st.error().Text();
    std::replace(answer.begin(), answer.end(), '\n', ' ');
    std::cout << answer << std::endl;
  }
  return 0;
}
