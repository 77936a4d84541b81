// The text lists of the CockroachDB settings store.
#include "plugins/modules/settingsdb/cockroach/funcs.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using tables::Settings;
using util::pg::Param;

// Binds the whole list as one array literal, so an empty list goes out as "{}" and stays distinct
// from an absent one, which is bound as NULL.
Status setStringValues(const Context& ctx, Pool& pool, const std::string& name, const structs::TextArray& v) {
  ORVO_TRY(column::Set(ctx, pool, name, Settings.StrValue, v.Value()));
  return Ok();
}

Result<std::vector<std::string>> getStringValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = ORVO_TRY(column::Get(ctx, pool, name, Settings.StrValue));
  // Without a row there is no cell (0, 0) to read, so the result is an empty list and not an
  // error.
  if (rows.Count() == 0) return std::vector<std::string>{};
  return ORVO_TRY(rows.TextArray(0, 0));
}

Status appendStringValue(const Context& ctx, Pool& pool, const std::string& name, const std::string& v) {
  // The value goes in twice, as a one-element array literal and bare. TextArray quotes it inside
  // the literal, so a,b becomes {"a,b"} and stays one element.
  ORVO_TRY(column::Append(ctx, pool, name, Settings.StrValue, structs::TextArray({v}).Value(), Param(v)));
  return Ok();
}

Status excludeStringValue(const Context& ctx, Pool& pool, const std::string& name, const std::string& v) {
  ORVO_TRY(column::Exclude(ctx, pool, name, Settings.StrValue, Param(v)));
  return Ok();
}

bool stringListContains(const Context& ctx, Pool& pool, const std::string& name, const std::string& v) {
  return column::ContainsLogged(ctx, pool, name, Settings.StrValue, Param(v));
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach
