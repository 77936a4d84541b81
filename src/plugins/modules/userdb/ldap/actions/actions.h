// The actions of the LDAP user database, reached through Do.
#pragma once

#include <any>
#include <map>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::userdb::ldap::actions {

// Every action reads "source_id", "sdb_plugin_root", "cache_ttl" (int64_t
// seconds) and "cache" (std::shared_ptr<cache::Holder>) from its arguments.
using Action = Result<std::any> (*)(const Context&, const orvotypes::DoArgs&);
const std::map<std::string, Action>& DoActions();

}  // namespace orvo::plugins::modules::userdb::ldap::actions
