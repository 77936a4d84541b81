// The store's settings record, as the configuration dump shows it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::structs {

struct QueueParams {
  std::string SMTPQueueDir;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(QueueParams, SMTPQueueDir)

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::structs
