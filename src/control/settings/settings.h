// The steps of the configuration dump: the general settings and one entry
// per configured store, each with its plug-in's configuration record turned
// into JSON with every secret blanked.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ctlwire/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::control::settings {

using ctlwire::structs::Config;
using ctlwire::structs::GeneralSettings;

// Reads every general setting with the must-succeed getter of its type; the
// first failure ends the step with that traced error.
Result<GeneralSettings> GetGeneralSettings(const Context& ctx);
// The open settings database's entry; nothing when none is open.
Status GetSettingsDbSettings(const Context& ctx, Config& c);
// One entry per configured mail storage, in configured order; null when none.
Status GetMailStorageSettings(const Context& ctx, Config& c);
// One entry per user-database provider, in configured order; null when none.
Status GetUserDbSettings(const Context& ctx, Config& c);
// The open SMTP queue store's entry; nothing when none is open.
Status GetQueueSettings(const Context& ctx, Config& c);

// A plug-in's configuration record (what its "get_config" answers) as JSON
// with its secrets blanked: the fields of the plug-in's own secret list, and
// every member named "Pass" or "ConnectPassword" at any depth. A plug-in
// without a list also loses every member whose name contains "pass",
// "secret" or "token" in any letter case. An empty value is null; a record
// of a type this code does not know fails.
Result<nlohmann::json> ConfigJson(std::string_view pluginName, const std::any& value);

}  // namespace orvo::control::settings
