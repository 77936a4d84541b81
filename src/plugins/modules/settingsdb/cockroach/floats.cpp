// The float lists of the CockroachDB settings store.
#include "plugins/modules/settingsdb/cockroach/funcs.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using tables::Settings;
using util::pg::Param;

// Replaces the whole list; a key without a row gets one.
Status setFloatValues(const Context& ctx, Pool& pool, const std::string& name, const structs::FloatArray& v) {
  ORVO_TRY(column::Set(ctx, pool, name, Settings.FloatValue, v.Value()));
  return Ok();
}

// A key without a row reads as an empty list, not as an error.
Result<std::vector<double>> getFloatValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = ORVO_TRY(column::Get(ctx, pool, name, Settings.FloatValue));
  if (rows.Count() == 0) return std::vector<double>{};
  return ORVO_TRY(rows.FloatArray(0, 0));
}

// The value goes in twice: as a one-element array for a new key, and as a bare element to add to
// an existing list.
Status appendFloatValue(const Context& ctx, Pool& pool, const std::string& name, double v) {
  ORVO_TRY(column::Append(ctx, pool, name, Settings.FloatValue, structs::FloatArray({v}).Value(), Param(v)));
  return Ok();
}

Status excludeFloatValue(const Context& ctx, Pool& pool, const std::string& name, double v) {
  ORVO_TRY(column::Exclude(ctx, pool, name, Settings.FloatValue, Param(v)));
  return Ok();
}

// A failed query and an absent value both give false, so callers cannot tell them apart. Matching
// is the database's plain equality, with no tolerance for rounding.
bool floatListContains(const Context& ctx, Pool& pool, const std::string& name, double v) {
  auto r = column::Contains(ctx, pool, name, Settings.FloatValue, Param(v));
  return r && *r;
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach
