// Settings-store facade: opens the settings database that the system
// configuration names, and serves the console's choice, form and check of it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pagekit/elements/elements.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::actions::settingsdb {

using NamesDesc = std::vector<std::pair<std::string, std::string>>;

// Opens the configured settings database; none (null) without an error when
// the system configuration names none (first-run mode).
Result<std::shared_ptr<orvotypes::SettingsDbPlugin>> GetSettingsDb(const Context& ctx);
Result<NamesDesc> GetSettingsDbPluginNamesDesc(const Context& ctx);
Result<std::string> GetSettingsDbDesc(const Context& ctx, const std::string& pluginName);
Result<orvotypes::ParamRows> GetEmptySettingsDbSettings(const Context& ctx, const std::string& pluginName);
Result<orvotypes::ParamRows> LoadSettingsDbSettings(const Context& ctx, const std::string& pluginName);
// Replaces the choice in the system configuration and writes the file. An
// empty password field (a form row of type 2) keeps the stored password of
// the same plug-in, since forms never carry stored passwords.
Status SaveSettingsDb(const Context& ctx, const std::string& pluginName, const orvotypes::FormParams& options);
Status CheckSettings(const Context& ctx, const std::string& pluginName, const orvotypes::FormParams& form);
Result<pagekit::elements::Els> GetCheckSettingsBlock(const Context& ctx, const std::string& pluginName);
// The open database's connection parameters (passwords blank); none when no
// database is open.
Result<std::any> GetConfig(const Context& ctx);

}  // namespace orvo::plugins::actions::settingsdb
