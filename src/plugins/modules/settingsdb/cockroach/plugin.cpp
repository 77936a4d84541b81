/*
 * Plugs the CockroachDB functions into the shared StoreCore. kValues lists the value operations
 * and the factories for the ban and failed-login lists, kMember adds the store's identity and its
 * migration step, and the constructor hands kMember to the base class. The class itself adds no
 * behaviour.
 */
#include "plugins/modules/settingsdb/cockroach/plugin.h"

#include "plugins/modules/settingsdb/cockroach/banned.h"
#include "plugins/modules/settingsdb/cockroach/failed_auth.h"
#include "plugins/modules/settingsdb/cockroach/funcs.h"
#include "plugins/modules/settingsdb/pgsql/migrate/migrate.h"

// Declared outside the namespace because the function lives in the global one; Migrations()
// forwards to it.
const std::map<std::string, std::string_view>& cockroachSettingsMigrations();

namespace orvo::plugins::modules::settingsdb::cockroach {

namespace {

using S = const std::string&;

// Entries are matched to the fields of pgsql::ValueFuncs by position. Swapping two with the same
// signature, such as appendStringValue and excludeStringValue, would still compile and run the
// wrong statement. The first three are lambdas because the setters take structs array types, not
// vectors.
const pgsql::ValueFuncs kValues = {
    [](const Context& c, Pool& p, S n, const std::vector<std::string>& v) { return setStringValues(c, p, n, v); },
    [](const Context& c, Pool& p, S n, const std::vector<int64_t>& v) { return setIntValues(c, p, n, v); },
    [](const Context& c, Pool& p, S n, const std::vector<double>& v) { return setFloatValues(c, p, n, v); },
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
      return std::make_shared<banList>(std::move(p));
    },
    [](std::shared_ptr<Pool> p) -> std::shared_ptr<orvotypes::FailedAuthList> {
      return std::make_shared<failedAuthList>(std::move(p));
    },
};

// Keeps a pointer to kValues, which therefore has to be a static object that outlives it.
const pgsql::Member kMember = {
    "cockroachSettingsDB",
    "CockroachDB settings database",
    "vx-1.1.0",
    26257,
    // No advisory locks on CockroachDB: concurrent runs meet on a lock row.
    [](const Context& ctx, const Pool& pool) {
      return pgsql::migrate::Migrate(ctx, pool, Migrations(), util::pg::LockMode::kTable);
    },
    &kValues,
};

}  // namespace

const std::map<std::string, std::string_view>& Migrations() { return cockroachSettingsMigrations(); }

cockroachSetingsDb::cockroachSetingsDb() : StoreCore(kMember) {}

std::shared_ptr<cockroachSetingsDb> New() { return std::make_shared<cockroachSetingsDb>(); }

}  // namespace orvo::plugins::modules::settingsdb::cockroach
