// The queue's console pages: sub_action handlers that answer a page result
// (pagekit::tk::Result) and never an error of their own.
#pragma once

#include <any>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

// Runs the handler of sub_action with the form values (a pagekit::tk::Result
// in the std::any); an unknown sub_action fails with "action not found".
Result<std::any> Web(const Context& ctx, const std::string& root, const std::string& subAction,
                     const orvotypes::FormParams& params);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
