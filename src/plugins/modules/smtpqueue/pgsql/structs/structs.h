// The connection settings of the SQL queue stores (PostgreSQL, CockroachDB).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace orvo::plugins::modules::smtpqueue::pgsql::structs {

// As stored under the settings root; JSON keys equal the field names.
struct ConnParams {
  std::string Host;
  int64_t Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;  // secret: never logged, never sent back to a form
  int64_t MaxConn = 0;
  int64_t MaxQueueItems = 0;
  bool operator==(const ConnParams&) const = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ConnParams, Host, Port, Db, User, Pass, MaxConn, MaxQueueItems)

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::structs
