// The actions of the PostgreSQL storage that delivery, SMTP and IMAP need of
// a domain: global rules, quota threshold, daily sent-message counters,
// default and shared-folder names, the recovery folder's name and state, and
// the deleted-message count. Every action finds "pools" (the Dialect) and
// "sdb_plugin_root" among its arguments.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {

using Action = std::function<Result<std::any>(const Context&, const orvotypes::DoArgs&)>;
const std::map<std::string, Action>& ActionMap();

}  // namespace orvo::plugins::modules::mailstorage::pgsql2
