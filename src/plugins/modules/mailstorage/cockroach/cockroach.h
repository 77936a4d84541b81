// The CockroachDB mail storage plug-in "cockroachDbStorage" (kind 2): the
// SQL mail storage of the PostgreSQL one, with its settings under
// "plugins|2|cockroachDbStorage", its own schema, and every write retried on
// transaction conflicts (pool::Pool).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plugins/modules/mailstorage/pgsql2/pgsql2.h"
#include "plugins/modules/mailstorage/pgsql2/structs/structs.h"

namespace orvo::plugins::modules::mailstorage::cockroach {

inline constexpr std::string_view kName = "cockroachDbStorage";

// "plugins|2|cockroachDbStorage"
const std::string& SettingsRoot();
// The PostgreSQL storage's defaults on CockroachDB's port, 26257.
pgsql2::structs::StorageParams EmptyParams();

class CockroachStorage final : public pgsql2::SqlStorage {
 public:
  CockroachStorage();
};

std::shared_ptr<orvotypes::MailstoragePlugin> New();

}  // namespace orvo::plugins::modules::mailstorage::cockroach
