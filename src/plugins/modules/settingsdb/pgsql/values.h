// The SQL behind the typed operations of the PostgreSQL settings store.
// Each key is one row of `settings` with a column per value type; a scalar
// is a one-element list. Writes run in a transaction of their own, reads are
// one statement; values are always bound parameters.
#pragma once

#include <string>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

using util::pg::Pool;

Status setStringValues(const Context& ctx, Pool& pool, const std::string& name, const std::vector<std::string>& v);
Status setIntValues(const Context& ctx, Pool& pool, const std::string& name, const std::vector<int64_t>& v);
Status setFloatValues(const Context& ctx, Pool& pool, const std::string& name, const std::vector<double>& v);
Status setBoolValue(const Context& ctx, Pool& pool, const std::string& name, bool v);

Result<std::vector<std::string>> getStringValues(const Context& ctx, Pool& pool, const std::string& name);
Result<std::vector<int64_t>> getIntValues(const Context& ctx, Pool& pool, const std::string& name);
Result<std::vector<double>> getFloatValues(const Context& ctx, Pool& pool, const std::string& name);
// False when the key has no row or its boolean was never written.
Result<bool> getBoolValues(const Context& ctx, Pool& pool, const std::string& name);

Status appendStringValue(const Context& ctx, Pool& pool, const std::string& name, const std::string& v);
Status appendIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t v);
Status appendFloatValue(const Context& ctx, Pool& pool, const std::string& name, double v);

Status excludeStringValue(const Context& ctx, Pool& pool, const std::string& name, const std::string& v);
Status excludeIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t v);
Status excludeFloatValue(const Context& ctx, Pool& pool, const std::string& name, double v);

// False on any failure (written as a debug line, except for floats).
bool stringListContains(const Context& ctx, Pool& pool, const std::string& name, const std::string& v);
bool intListContains(const Context& ctx, Pool& pool, const std::string& name, int64_t v);
bool floatListContains(const Context& ctx, Pool& pool, const std::string& name, double v);

Status del(const Context& ctx, Pool& pool, const std::string& name);
// Whether the key has a row with any value in it.
Result<bool> hasValue(const Context& ctx, Pool& pool, const std::string& name);

// One statement in a transaction of its own; a failing rollback is written
// as a debug line.
Status execInTx(const Context& ctx, Pool& pool, std::string_view sql, const util::pg::Params& params);
// Writes a debug line when the context carries a run record with Debug set.
void debugLog(const Context& ctx, const Error& err);

}  // namespace orvo::plugins::modules::settingsdb::pgsql
