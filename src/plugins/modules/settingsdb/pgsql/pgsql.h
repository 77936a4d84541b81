// The PostgreSQL settings store "pgsqlSettingsDB" (plug-in kind 4): typed
// named values, the ban and failed-login lists, schema migrations,
// reconnection with a back-off, and a keep-alive record per node.
#pragma once

#include <memory>

#include "plugins/modules/settingsdb/pgsql/storecore.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

class pgsqlSetingsDb : public StoreCore {
 public:
  pgsqlSetingsDb();
};

// The process's instance as the registry makes it.
std::shared_ptr<pgsqlSetingsDb> New();

}  // namespace orvo::plugins::modules::settingsdb::pgsql
