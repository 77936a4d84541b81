// The CockroachDB settings store "cockroachSettingsDB" (plug-in kind 4): the
// PostgreSQL store's contract on a CockroachDB cluster, with statements
// built at run time, every write retried on transaction conflicts, and the
// schema kept apart from concurrent runs by a lock row.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "plugins/modules/settingsdb/pgsql/storecore.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using pgsql::connParams;

class cockroachSetingsDb : public pgsql::StoreCore {
 public:
  cockroachSetingsDb();
};

// The process's instance as the registry makes it.
std::shared_ptr<cockroachSetingsDb> New();

// The schema files: the PostgreSQL store's, with plain indexes where that
// one uses BRIN.
const std::map<std::string, std::string_view>& Migrations();

}  // namespace orvo::plugins::modules::settingsdb::cockroach
