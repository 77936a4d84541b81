// User-database facade: the one road from the server to the user databases.
// A provider is one configured source of a user-database plug-in, bound to a
// mail domain. Stateless: every call reads the provider list and the registry
// anew; where several providers serve a domain they are asked in list order.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pagekit/elements/elements.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::actions::userdb {

using NamesDesc = std::vector<std::pair<std::string, std::string>>;
using ProviderPtr = std::shared_ptr<orvotypes::UserDBProvider>;
using Providers = std::vector<ProviderPtr>;

// Provider choice.

// The user-database plug-in of that name from the run's registry.
Result<std::shared_ptr<orvotypes::UserDBPlugin>> getPlugin(const Context& ctx, const std::string& name);
// The providers whose mail domain equals domain case-insensitively (no trimming).
Result<Providers> GetProvidersByMailDomain(const Context& ctx, const std::string& domain);
// The providers of the address's domain: the text between the first "@" and
// the next "@" (or the end) of the trimmed address. No domain gives
// "no userdb provider for this email".
Result<Providers> providersByEmail(const Context& ctx, const std::string& email);
// The provider at a 0-based position of the list.
Result<ProviderPtr> GetProviderByIdx(const Context& ctx, int64_t idx);

// Providers and their settings, for the console.

Result<NamesDesc> GetProviderPluginNamesDesc(const Context& ctx);
Result<std::string> GetPoviderDesc(const Context& ctx, const std::string& pluginName);
// False (with a debug line) when the plug-in cannot be found.
bool ProviderWebExists(const Context& ctx, const std::string& pluginName);
// Whether some provider's name equals name byte for byte.
Result<bool> ProviderNameExists(const Context& ctx, const std::string& name);
// A name in use gives errobjs::ErrPluginsUserDBProviderNameExists() untraced
// and writes nothing. A later failure leaves the earlier writes in place.
Status CreateProvider(const Context& ctx, const std::string& name, const std::string& mailDomain, bool useInGal,
                      const std::string& pluginName, const orvotypes::FormParams& options);
// Renames the provider of sourceID and sets its GAL flag unless some provider
// already has exactly that name and flag; then stores the plug-in settings
// (their error unchanged). mailDomain is not used: a provider keeps its domain.
Status SaveProviderSettings(const Context& ctx, const std::string& name, const std::string& mailDomain,
                            bool useInGal, const std::string& pluginName, const std::string& sourceID,
                            const orvotypes::FormParams& options);
// When the provider record of sourceID exists and belongs to pluginName,
// deletes the plug-in's settings for it, then the record; otherwise deletes
// nothing: an unknown id gives the record look-up's error, another plug-in
// "no such source id" (untraced).
Status RemoveProvider(const Context& ctx, const std::string& pluginName, const std::string& sourceID);
Result<orvotypes::ParamRows> LoadProviderSettings(const Context& ctx, const std::string& pluginName,
                                                  const std::string& sourceID);
Result<orvotypes::ParamRows> GetEmptyProviderSettings(const Context& ctx, const std::string& pluginName);
Status DeleteSettings(const Context& ctx, const std::string& pluginName, const std::string& sourceID);
// Stores the form under a fresh temporary id and runs the plug-in's check on
// it. form["source_id"] is set to the temporary id, whose settings stay stored
// for the caller to read back and delete.
Status CheckSettings(const Context& ctx, const std::string& pluginName, orvotypes::FormParams& form);
Result<pagekit::elements::Els> GetCheckSettingsBlock(const Context& ctx, const std::string& pluginName,
                                                     const std::string& sourceID);
Result<std::any> Web(const Context& ctx, const std::string& pluginName, const std::string& sourceID,
                     const std::string& action, const orvotypes::FormParams& params);
// The source's parameters record, of the plug-in's own type.
Result<std::any> GetConfig(const Context& ctx, const std::string& pluginName, const std::string& sourceID);
Result<std::vector<std::string>> GetLdapConnectionUris(const Context& ctx, const std::string& pluginName,
                                                       const std::string& sourceID);

// A fresh source id: the 16 bytes of a random (v4) UUID as 32 lower-case hex digits.
std::string NewSourceID();

}  // namespace orvo::plugins::actions::userdb
