// Reading a source's parameters from the settings store.
#pragma once

#include <string>

#include "plugins/modules/userdb/jsonfile/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::userdb::jsonfile::tools {

// "no settings for this source id" (untraced) when the id is not registered.
Result<structs::JsonFileParams> GetSettings(const Context& ctx, const std::string& sdbPluginRoot,
                                            const std::string& sourceID);

}  // namespace orvo::plugins::modules::userdb::jsonfile::tools
