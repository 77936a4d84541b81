/*
 * Describes the PostgreSQL store to the shared StoreCore, which gets all that is specific to this
 * server through kMember. That record holds the migration call and points to the table of value
 * functions and list makers.
 */
#include "plugins/modules/settingsdb/pgsql/pgsql.h"

#include "plugins/modules/settingsdb/pgsql/banned.h"
#include "plugins/modules/settingsdb/pgsql/failed_auth.h"
#include "plugins/modules/settingsdb/pgsql/migrate/migrate.h"
#include "plugins/modules/settingsdb/pgsql/values.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

namespace {

// Filled by position, so the entries must stay in the field order of ValueFuncs.
const ValueFuncs kValues = {
    setStringValues,
    setIntValues,
    setFloatValues,
    setBoolValue,
    getStringValues,
    getIntValues,
    getFloatValues,
    getBoolValues,
    appendStringValue,
    appendIntValue,
    appendFloatValue,
    excludeStringValue,
    excludeIntValue,
    excludeFloatValue,
    stringListContains,
    intListContains,
    floatListContains,
    del,
    hasValue,
    [](std::shared_ptr<Pool> p) -> std::shared_ptr<orvotypes::BanList> {
      // The list takes its own share of the pool, so a holder of the list keeps that pool object
      // alive.
      return std::make_shared<banList>(std::move(p));
    },
    [](std::shared_ptr<Pool> p) -> std::shared_ptr<orvotypes::FailedAuthList> {
      return std::make_shared<failedAuthList>(std::move(p));
    },
};

const Member kMember = {
    "pgsqlSettingsDB",
    "PostgreSQL settings database",
    "vx-1.1.0",
    5432,
    [](const Context& ctx, const Pool& pool) { return migrate::Migrate(ctx, pool); },
    &kValues,
};

}  // namespace

pgsqlSetingsDb::pgsqlSetingsDb() : StoreCore(kMember) {}

std::shared_ptr<pgsqlSetingsDb> New() { return std::make_shared<pgsqlSetingsDb>(); }

}  // namespace orvo::plugins::modules::settingsdb::pgsql
