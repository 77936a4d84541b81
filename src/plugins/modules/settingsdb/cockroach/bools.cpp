// The boolean of the CockroachDB settings store.
#include "plugins/modules/settingsdb/cockroach/funcs.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using tables::Settings;

Status setBoolValue(const Context& ctx, Pool& pool, const std::string& name, bool v) {
  ORVO_TRY(column::Set(ctx, pool, name, Settings.BoolValue, util::pg::Param(v)));
  return Ok();
}

Result<bool> getBoolValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = ORVO_TRY(column::Get(ctx, pool, name, Settings.BoolValue));
  // No row, or a row whose boolean was never written (it holds only lists).
  if (rows.Count() == 0 || rows.Null(0, 0)) return false;
  return ORVO_TRY(rows.Bool(0, 0));
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach
