// Facade of the miscellaneous plug-ins (kind 99); none is built in.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::actions::misc {

Result<std::vector<std::shared_ptr<orvotypes::MiscPlugin>>> GetMiscList(const Context& ctx);
Result<std::any> Web(const Context& ctx, const std::string& pluginName, const std::string& action,
                     const orvotypes::FormParams& params);

}  // namespace orvo::plugins::actions::misc
