// The named actions of the maildir storage's Do: domain rule files, system
// folders, the settings record, the quota-notice threshold, the deleted
// count of a folder, the settings check and the daily sent-message counters.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::mailstorage::maildir::actions {

using Action = std::function<Result<std::any>(const Context&, const orvotypes::DoArgs&)>;
using ActionTable = std::map<std::string, Action, std::less<>>;

// The fifteen actions by name; built once, read-only afterwards. Every action
// takes its settings root from the argument "sdb_plugin_root".
const ActionTable& ActionMap();

inline constexpr const char* kIncomingRulesFile = "orvo_rules.json";
inline constexpr const char* kOutgoingRulesFile = "orvo_outgoing_rules.json";

// The path of a domain rule file in the domain directory (created, mode 0750,
// when missing); a missing file is created holding "[]" (mode 0640). Anything
// there that is not a regular file (a link, a directory) is refused.
Result<std::string> GetGlobalRulesPath(const Context& ctx, const std::string& root, const std::string& domain,
                                       const std::string& fileName);

}  // namespace orvo::plugins::modules::mailstorage::maildir::actions
