// Mail-storage facade: finds the storage plug-in that serves a mail domain,
// keeps the list of configured domains, and turns the storage's answers into
// typed results. Stateless: every call reads the settings and the registry anew.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "pagekit/elements/elements.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::actions::mailstorage {

using NamesDesc = std::vector<std::pair<std::string, std::string>>;
using StoragePtr = std::shared_ptr<orvotypes::MailstoragePlugin>;
using MailStoragePtr = std::shared_ptr<orvotypes::MailStorage>;

// Text of a storage answer whose type is not the one its action states.
inline constexpr const char* kUnknownResultType = "unknown result type";

// Plug-in choice. A domain is looked up by one rule for typed calls and Do
// actions: the first configured record whose domain equals it byte for byte,
// else the first that equals it in any letter case.
// The plug-in of that record; used by every Do action bound to a domain.
Result<std::shared_ptr<orvotypes::MailstoragePlugin>> getPluginByMailDomain(const Context& ctx, const std::string& mailDomain);
Result<std::shared_ptr<orvotypes::MailstoragePlugin>> getPlugin(const Context& ctx, const std::string& name);

// Calls Do and checks the answer's type: T gives the typed value; an answer of
// another type (or none) gives "unknown result type". Errors get one trace
// entry, for the caller. Integer answers are int64_t.
template <typename T>
Result<T> DoTyped(const std::shared_ptr<orvotypes::MailstoragePlugin>& plugin, const Context& ctx,
                  const std::string& action, const orvotypes::DoArgs& args,
                  const std::source_location& loc = std::source_location::current()) {
  auto r = plugin->Do(ctx, action, args);
  if (!r) return std::unexpected(commerr::Trace(std::move(r.error()), loc));
  if (auto* v = std::any_cast<T>(&*r)) return std::move(*v);
  return std::unexpected(commerr::Trace(commerr::New(kUnknownResultType), loc));
}

// Do on the plug-in of mailDomain (getPluginByMailDomain); the answer untyped.
Result<std::any> DoByDomain(const Context& ctx, const std::string& mailDomain, const std::string& action,
                            const orvotypes::DoArgs& args);
// Do on the plug-in of mailDomain for an action that answers nothing; the answer is ignored.
Status DoByDomainVoid(const Context& ctx, const std::string& mailDomain, const std::string& action,
                      const orvotypes::DoArgs& args);
// Do on the plug-in of mailDomain with the answer's type checked as in DoTyped.
template <typename T>
Result<T> DoByDomainTyped(const Context& ctx, const std::string& mailDomain, const std::string& action,
                          const orvotypes::DoArgs& args,
                          const std::source_location& loc = std::source_location::current()) {
  auto p = getPluginByMailDomain(ctx, mailDomain);
  if (!p) return std::unexpected(commerr::Trace(std::move(p.error()), loc));
  return DoTyped<T>(*p, ctx, action, args, loc);
}

// Look-ups of configured domains.
Result<std::shared_ptr<orvotypes::MailStorage>> GetStorageByDomain(const Context& ctx, const std::string& domain);
Result<std::shared_ptr<orvotypes::MailStorage>> GetStorageByEmail(const Context& ctx, const std::string& email);
Result<std::shared_ptr<orvotypes::MailStorage>> GetStorageByIdx(const Context& ctx, int64_t idx);
Result<std::vector<std::shared_ptr<orvotypes::MailStorage>>> GetStorageList(const Context& ctx);
Result<std::vector<std::string>> GetLocalDomains(const Context& ctx);
Result<bool> MailStorageDomainExists(const Context& ctx, const std::string& mailDomain);
Result<bool> MboxIsLocal(const Context& ctx, const std::string& email);
Result<NamesDesc> GetProviderPluginNamesDesc(const Context& ctx);
Result<std::string> GetStorageDesc(const Context& ctx, const std::string& pluginName);
bool StorageWebExists(const Context& ctx, const std::string& pluginName);
Result<std::any> Web(const Context& ctx, const std::string& pluginName, const std::string& mailDomain,
                     const std::string& action, const orvotypes::FormParams& params);

// Configured domains and settings forms.
Status CreateStorage(const Context& ctx, const std::string& mailDomain, const std::string& pluginName,
                     const orvotypes::FormParams& options);
Status RemoveStorage(const Context& ctx, const std::string& pluginName, const std::string& mailDomain);
Result<orvotypes::ParamRows> GetEmptyStorageSettings(const Context& ctx, const std::string& pluginName);
Result<orvotypes::ParamRows> LoadStorageSettings(const Context& ctx, const std::string& pluginName,
                                                 const std::string& mailDomain);
Status SaveStorageSettings(const Context& ctx, const std::string& mailDomain, const std::string& pluginName,
                           const orvotypes::FormParams& options);
Status DeleteStorageSettings(const Context& ctx, const std::string& pluginName, const std::string& mailDomain);
// Stores the form under a fresh temporary id and runs the plug-in's check on
// it. The form is changed in place: "orig_mail_domain" = the edited domain,
// "mail_domain" = the temporary id (whose settings the caller deletes).
Status CheckSettings(const Context& ctx, const std::string& pluginName, orvotypes::FormParams& form);
Result<pagekit::elements::Els> GetCheckSettingsBlock(const Context& ctx, const std::string& pluginName,
                                                     const std::string& mailDomain);
// "temp_" and 32 lower-case hex digits of a fresh v4 UUID.
std::string NewTempID();

// Typed calls and per-domain answers.
Result<std::shared_ptr<orvotypes::ImapFolder>> GetInbox(const Context& ctx, const std::string& lp,
                                                        const std::string& domain);
// Megabytes (callers that show a number use value_or(-1)).
Result<int64_t> GetDefaultQuota(const Context& ctx, const std::string& email);
Result<int64_t> GetTrashAdditionalQuota(const Context& ctx, const std::string& email);
// Percent.
Result<int64_t> GetQuotaThreshold(const Context& ctx, const std::string& email);
// The domain's smart host; null when the storage names none.
Result<std::shared_ptr<orvotypes::SmartHost>> GetSmartHost(const Context& ctx, const std::string& domain);
Result<std::vector<std::string>> GetSystemFolders(const Context& ctx, const std::string& mailDomain);
std::string NormalizeSystemFolderName(const Context& ctx, const std::string& name);
Result<std::any> GetConfig(const Context& ctx, const std::string& mailDomain);
Result<std::string> GetHost(const Context& ctx, const std::string& mailDomain);
// Whether the user's recovery folder is hidden; an error when the storage cannot tell (one without
// a recovery folder does not know the action).
Result<bool> GetRecoveryHide(const Context& ctx, const std::string& mailDomain, const std::string& user);
Status SetRecoveryHide(const Context& ctx, const std::string& mailDomain, const std::string& user, bool hide);
bool IsRecoveryEnabled(const Context& ctx, const std::string& mailDomain);
Result<std::string> GetRecoveryName(const Context& ctx, const std::string& mailDomain);
Status ResetDailySentMsgCount(const Context& ctx, const std::string& mailDomain);
// Opens the connections of every local domain whose storage keeps them
// (the others have nothing to open), so that the first session does not
// wait for them; a domain that fails is a debug line and is opened by its
// first session instead.
void OpenStoragePools(const Context& ctx);
Status IncDailySentMsgCount(const Context& ctx, const std::string& mailDomain, const std::string& email,
                            int64_t internalCount, int64_t externalCount);
// type "internal_count" or "external_count"; the store's error is returned
// (the outgoing rules' count limits must not read a failure as 0).
Result<int64_t> ReadDailySentMsgCount(const Context& ctx, const std::string& mailDomain, const std::string& email,
                                      const std::string& type);
// 0 on failure.
int64_t GetInternalDailySentMsgCount(const Context& ctx, const std::string& mailDomain, const std::string& email);
int64_t GetExternalDailySentMsgCount(const Context& ctx, const std::string& mailDomain, const std::string& email);

}  // namespace orvo::plugins::actions::mailstorage
