// The queue's console pages over this store's back ends (console.h).
#pragma once

#include <any>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

// The shared queue pages (pages::Web) on the store under the settings root.
Result<std::any> Web(const Context& ctx, const std::string& root, const std::string& subAction,
                     const orvotypes::FormParams& params);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
