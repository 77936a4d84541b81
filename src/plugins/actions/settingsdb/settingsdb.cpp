/*
 * Finds settings database plug-ins in the context's pool and connects them with the choice kept in
 * the system configuration. Opening starts from that choice, while the form and check calls take a
 * plug-in name from the caller. Saving merges stored passwords into the new choice before writing
 * it. Lookup, cast and plug-in errors go back to the caller.
 */
#include "plugins/actions/settingsdb/settingsdb.h"

#include "cfg/cfg.h"
#include "plugins/actions/forms.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::actions::settingsdb {

using orvotypes::SettingsDbPlugin;

namespace {

Result<std::shared_ptr<SettingsDbPlugin>> getPlugin(const Context& ctx, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto p = ORVO_TRY(cv->Plugins->Get(ctx, name, orvotypes::kSettingsDb));
  auto s = std::dynamic_pointer_cast<SettingsDbPlugin>(p);
  if (!s) return commerr::Fail("unsupported plugin interface");
  return s;
}

}  // namespace

Result<std::shared_ptr<SettingsDbPlugin>> GetSettingsDb(const Context& ctx) {
  auto choice = cfg::GetSettingsDB();
  // Null stands only for no choice; a chosen plug-in that is missing or will not open is an error,
  // so callers must check both the Result and the pointer.
  if (!choice) return std::shared_ptr<SettingsDbPlugin>{};
  auto p = ORVO_TRY(getPlugin(ctx, choice->PluginName));
  ORVO_TRY(p->Open(ctx, choice->Params));
  return p;
}

Result<NamesDesc> GetSettingsDbPluginNamesDesc(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  return ORVO_TRY(cv->Plugins->GetPluginNamesDesc(ctx, orvotypes::kSettingsDb));
}

Result<std::string> GetSettingsDbDesc(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return ORVO_TRY(p->GetDesc(ctx));
}

Result<orvotypes::ParamRows> GetEmptySettingsDbSettings(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return ORVO_TRY(p->GetEmptySettings(ctx));
}

Result<orvotypes::ParamRows> LoadSettingsDbSettings(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return ORVO_TRY(p->GetSettings(ctx, ""));
}

// Gathers the field names of password rows, descending into groups. A row [99, [[2, "pw"]]]
// recurses into its inner row and adds "pw"; rows that are not arrays, or do not start with an
// integer, are skipped.
static void collectPasswordKeys(const nlohmann::json& row, std::vector<std::string>& out) {
  if (!row.is_array() || row.empty() || !row[0].is_number_integer()) return;
  int64_t code = row[0].get<int64_t>();
  if (code == 2 && row.size() > 1 && row[1].is_string()) out.push_back(row[1].get<std::string>());
  if (code == 99 && row.size() > 1 && row[1].is_array())
    for (const auto& sub : row[1]) collectPasswordKeys(sub, out);
}

Status SaveSettingsDb(const Context& ctx, const std::string& pluginName, const orvotypes::FormParams& options) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  cfg::SettingsDBCfg next{pluginName, options};
  // Read before anything changes, since it supplies the stored passwords and is also what a failed
  // write puts back.
  auto current = cfg::GetSettingsDB();
  // Passwords carry over only within the same plug-in; a switch to another one stores the options
  // just as given.
  if (current && current->PluginName == pluginName) {
    std::vector<std::string> pwKeys;
    if (auto rows = p->GetEmptySettings(ctx))
      for (const auto& r : *rows) collectPasswordKeys(r, pwKeys);
    for (const auto& k : pwKeys) {
      auto given = next.Params.find(k);
      auto stored = current->Params.find(k);
      // A key missing from the form counts like an empty one. With "pw" stored as "abc", a blank
      // or absent "pw" becomes "abc", while a typed value replaces it.
      if ((given == next.Params.end() || given->second.empty()) && stored != current->Params.end())
        next.Params[k] = stored->second;
    }
  }
  // SaveCfg takes no argument, so the new choice has to be set in the configuration before the
  // write.
  cfg::SetSettingsDB(next);
  // A file that cannot be written leaves the former choice in force.
  if (Status st = cfg::SaveCfg(); !st) {
    cfg::SetSettingsDB(current);
    return commerr::Fail(st.error());
  }
  return Ok();
}

Status CheckSettings(const Context& ctx, const std::string& pluginName, const orvotypes::FormParams& form) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  // Works on the form's values alone; the stored choice is neither read nor changed here.
  ORVO_TRY(p->Do(ctx, "check", FormArgs(form)));
  return Ok();
}

Result<pagekit::elements::Els> GetCheckSettingsBlock(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return ORVO_TRY(CheckBlock(ctx, *p, {}));
}

Result<std::any> GetConfig(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  // No open database is a normal state, answered with an empty value and not an error.
  if (!cv->Settings) return std::any{};
  return ORVO_TRY(cv->Settings->Do(ctx, "get_config", {}));
}

}  // namespace orvo::plugins::actions::settingsdb
