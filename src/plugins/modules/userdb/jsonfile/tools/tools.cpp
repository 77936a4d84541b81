/*
 * Reads the parameters of one source from the settings store, where a key is the plug-in root, the
 * source id and the field name joined by "|".
 */
#include "plugins/modules/userdb/jsonfile/tools/tools.h"

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::modules::userdb::jsonfile::tools {

Result<structs::JsonFileParams> GetSettings(const Context& ctx, const std::string& sdbPluginRoot,
                                            const std::string& sourceID) {
  auto sdb = ctx_funcs::GetCtxValues(ctx)->Settings;
  // The SourceIDs list decides whether a source exists, not the presence of its keys.
  if (!sdb->StrListContains(ctx, fmt::format("{}|SourceIDs", sdbPluginRoot), sourceID))
    return std::unexpected(commerr::New("no settings for this source id"));
  structs::JsonFileParams p;
  // For source s this is the key <root>|s|Dir; a failed read ends the function with its error.
  p.Dir = ORVO_TRY(sdb->GetString(ctx, fmt::format("{}|{}|Dir", sdbPluginRoot, sourceID)));
  p.MasterUsersGroup = ORVO_TRY(sdb->GetString(ctx, fmt::format("{}|{}|MasterUsersGroup", sdbPluginRoot, sourceID)));
  return p;
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::tools
