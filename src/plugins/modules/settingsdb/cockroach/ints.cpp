// The integer lists of the CockroachDB settings store.
#include "plugins/modules/settingsdb/cockroach/funcs.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using tables::Settings;
using util::pg::Param;

// Overwrites the previous list instead of merging with it.
Status setIntValues(const Context& ctx, Pool& pool, const std::string& name, const structs::Int64Array& v) {
  ORVO_TRY(column::Set(ctx, pool, name, Settings.IntValue, v.Value()));
  return Ok();
}

// Checks the row count before touching cell (0, 0), since a key never written has no row; it then
// reads as an empty list.
Result<std::vector<int64_t>> getIntValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = ORVO_TRY(column::Get(ctx, pool, name, Settings.IntValue));
  if (rows.Count() == 0) return std::vector<int64_t>{};
  return ORVO_TRY(rows.IntArray(0, 0));
}

// For a new key the array {v} is inserted; for an existing one the bare v is appended, so adding 7
// to {3} gives {3,7}.
Status appendIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t v) {
  ORVO_TRY(column::Append(ctx, pool, name, Settings.IntValue, structs::Int64Array({v}).Value(), Param(v)));
  return Ok();
}

// Removes all copies of v, and succeeds when there were none.
Status excludeIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t v) {
  ORVO_TRY(column::Exclude(ctx, pool, name, Settings.IntValue, Param(v)));
  return Ok();
}

// A failure is logged and then reads as false, so false does not prove that the value is absent.
bool intListContains(const Context& ctx, Pool& pool, const std::string& name, int64_t v) {
  return column::ContainsLogged(ctx, pool, name, Settings.IntValue, Param(v));
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach
