// The value functions of the CockroachDB settings store: the statements
// behind its typed operations, built from the table descriptors. Writes are
// retried writes (ExecQuery); reads are one query on the pool.
#pragma once

#include <string>
#include <vector>

#include "plugins/modules/settingsdb/cockroach/q.h"
#include "plugins/modules/settingsdb/cockroach/structs/structs.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using util::pg::Pool;

Status setStringValues(const Context& ctx, Pool& pool, const std::string& name, const structs::TextArray& v);
Status setIntValues(const Context& ctx, Pool& pool, const std::string& name, const structs::Int64Array& v);
Status setFloatValues(const Context& ctx, Pool& pool, const std::string& name, const structs::FloatArray& v);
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

// The statements shared by the value types, on one column of `settings`.
namespace column {
Status Set(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col, util::pg::Param list);
Result<util::pg::Rows> Get(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col);
// `one` is the one-element list a new key gets, `element` the value appended.
Status Append(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col,
              util::pg::Param one, util::pg::Param element);
Status Exclude(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col,
               util::pg::Param element);
Result<bool> Contains(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col,
                      util::pg::Param element);
// Contains with a failure written as a debug line and read as false.
bool ContainsLogged(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col,
                    util::pg::Param element);
// The count of a SELECT count(1) ... above 0.
Result<bool> CountAbove0(const Context& ctx, Pool& pool, const sqlhelpers::Expr& query);
}  // namespace column

}  // namespace orvo::plugins::modules::settingsdb::cockroach
