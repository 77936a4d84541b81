// The Do actions of the SQLite settings store besides "get_config".
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::settingsdb::sqlite::actions {

using Action = std::function<Result<std::any>(const Context& ctx, const orvotypes::DoArgs& args)>;

// "get_check_block": one table row with the check button, as
// std::vector<pagekit::elements::El>.
// "check" (args "DatabaseDir", text): creates DatabaseDir/temp.sqlite3 when
// missing and creates and drops a table in it; no value.
const std::map<std::string, Action>& DoActions();

}  // namespace orvo::plugins::modules::settingsdb::sqlite::actions
