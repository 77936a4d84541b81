/*
 * Serves user-database requests by pairing two look-ups: the provider list, which ties a mail
 * domain to a plug-in name and source id, and the run's registry, which turns the name into a
 * plug-in. One plug-in can hold many sources, so the source id goes along with calls that concern
 * a particular one. Creating, saving and removing a provider touch both the provider record and
 * the plug-in's own settings, which are separate writes without a rollback; their order decides
 * what remains after a failure.
 */
#include "plugins/actions/userdb/userdb.h"


#include <optional>

#include <fmt/format.h>

#include "errobjs/errobjs.h"
#include "plugins/actions/forms.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"

namespace orvo::plugins::actions::userdb {

using orvotypes::UserDBPlugin;

namespace {

// The helper works on lists, so the text is wrapped in a list of one; front() relies on getting
// one entry back.
std::string lower(const std::string& s) { return helpers::StringSliceToLower({s}).front(); }

// Blank text leaves the helper's list empty, which is why front() is guarded here.
std::string trimSpace(const std::string& s) {
  auto v = helpers::StringSliceWoEmpty({s});
  return v.empty() ? std::string() : v.front();
}

// The text between the first "@" and the next "@" (or the end); none
// without "@".
std::optional<std::string> secondPiece(const std::string& s) {
  auto at = s.find('@');
  if (at == std::string::npos) return std::nullopt;
  auto next = s.find('@', at + 1);
  return s.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
}

}  // namespace

// Provider choice

Result<std::shared_ptr<UserDBPlugin>> getPlugin(const Context& ctx, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv->Plugins) return commerr::Fail("no plugin registry");
  auto p = ORVO_TRY(cv->Plugins->Get(ctx, name, orvotypes::kUserDB));
  // The registry's general plug-in pointer is narrowed to the user-database interface; a mismatch
  // becomes an error, so callers can use a successful result without a null test.
  auto u = std::dynamic_pointer_cast<UserDBPlugin>(p);
  if (!u) return commerr::Fail("unsupported plugin interface");
  return u;
}

Result<Providers> GetProvidersByMailDomain(const Context& ctx, const std::string& domain) {
  const std::string d = lower(domain);
  auto all = ORVO_TRY(orvofuncs::GetUserProviders(ctx));
  Providers out;
  // Moving out of all is fine because it is this call's own list, and the domain is compared
  // before the pointer is moved. List order is kept, and no match gives an empty list, not an
  // error.
  for (auto& p : all)
    if (lower(p->MailDomain) == d) out.push_back(std::move(p));
  return out;
}

Result<Providers> providersByEmail(const Context& ctx, const std::string& email) {
  auto domain = secondPiece(trimSpace(email));
  // An empty domain is refused here; passed on, it would match providers whose MailDomain is
  // empty.
  if (!domain || domain->empty()) return commerr::Fail("no userdb provider for this email");
  return ORVO_TRY(GetProvidersByMailDomain(ctx, *domain));
}

Result<ProviderPtr> GetProviderByIdx(const Context& ctx, int64_t idx) {
  auto all = ORVO_TRY(orvofuncs::GetUserProviders(ctx));
  // The negative test must come before the cast to size_t, where -1 would become a huge index.
  // With two providers, 0 and 1 are accepted and 2 is refused.
  if (idx < 0 || idx >= static_cast<int64_t>(all.size())) return commerr::Fail("no userdb with this index");
  return all[static_cast<size_t>(idx)];
}

// Providers and their settings

Result<NamesDesc> GetProviderPluginNamesDesc(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv->Plugins) return commerr::Fail("no plugin registry");
  return ORVO_TRY(cv->Plugins->GetPluginNamesDesc(ctx, orvotypes::kUserDB));
}

Result<std::string> GetPoviderDesc(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return ORVO_TRY(p->GetDesc(ctx));
}

bool ProviderWebExists(const Context& ctx, const std::string& pluginName) {
  auto p = getPlugin(ctx, pluginName);
  if (!p) {
    journal::Debug(ctx, commerr::Trace(p.error()));
    return false;
  }
  return (*p)->WebExists(ctx);
}

Result<bool> ProviderNameExists(const Context& ctx, const std::string& name) {
  auto all = ORVO_TRY(orvofuncs::GetUserProviders(ctx));
  for (const auto& p : all)
    if (p->Name == name) return true;
  return false;
}

std::string NewSourceID() { return NewUUIDHex(); }

Status CreateProvider(const Context& ctx, const std::string& name, const std::string& mailDomain, bool useInGal,
                      const std::string& pluginName, const orvotypes::FormParams& options) {
  if (ORVO_TRY(ProviderNameExists(ctx, name))) return std::unexpected(errobjs::ErrPluginsUserDBProviderNameExists());
  // The id is made once and used for both the plug-in settings and the record, which is what links
  // the two.
  const std::string id = NewSourceID();
  // No record has the fresh id yet, so this call changes no provider and only stores the plug-in's
  // settings. The record follows last, so a provider that appears in the list already has its
  // settings.
  ORVO_TRY(SaveProviderSettings(ctx, name, mailDomain, useInGal, pluginName, id, options));
  auto desc = ORVO_TRY(GetPoviderDesc(ctx, pluginName));
  ORVO_TRY(orvofuncs::SetUserDBProvider(ctx, orvotypes::UserDBProvider{name, mailDomain, pluginName, desc, id, useInGal}));
  return Ok();
}

Status SaveProviderSettings(const Context& ctx, const std::string& name, const std::string& /*mailDomain*/,
                            bool useInGal, const std::string& pluginName, const std::string& sourceID,
                            const orvotypes::FormParams& options) {
  auto all = ORVO_TRY(orvofuncs::GetUserProviders(ctx));
  bool taken = false;
  for (const auto& p : all)
    if (p->Name == name && p->UseInGal == useInGal) taken = true;
  if (!taken) {
    for (const auto& p : all) {
      if (p->SourceID != sourceID) continue;
      // Works on a copy, so the fields not assigned here, such as the mail domain and description,
      // carry over and the shared record is not altered in place.
      auto next = *p;
      next.Name = name;
      next.UseInGal = useInGal;
      ORVO_TRY(orvofuncs::SetUserDBProvider(ctx, next));
    }
  }
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  return plugin->SetSettings(ctx, sourceID, options);
}

Status RemoveProvider(const Context& ctx, const std::string& pluginName, const std::string& sourceID) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  // The record is checked first: a wrong plug-in name or an unknown id
  // must leave the source's settings alone.
  auto rec = ORVO_TRY(orvofuncs::GetUserDBProvider(ctx, sourceID));
  if (rec->PluginName != pluginName) return std::unexpected(commerr::New("no such source id"));
  // Settings go before the record: if this fails, the provider stays listed and the removal can be
  // tried again.
  ORVO_TRY(plugin->DelSettings(ctx, sourceID));
  return orvofuncs::DelUserDBProvider(ctx, sourceID);
}

Result<orvotypes::ParamRows> LoadProviderSettings(const Context& ctx, const std::string& pluginName,
                                                  const std::string& sourceID) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  return plugin->GetSettings(ctx, sourceID);
}

Result<orvotypes::ParamRows> GetEmptyProviderSettings(const Context& ctx, const std::string& pluginName) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  return plugin->GetEmptySettings(ctx);
}

Status DeleteSettings(const Context& ctx, const std::string& pluginName, const std::string& sourceID) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  // Leaves the provider list alone, which suits the temporary ids made by CheckSettings, since
  // those have no record.
  ORVO_TRY(plugin->DelSettings(ctx, sourceID));
  return Ok();
}

Status CheckSettings(const Context& ctx, const std::string& pluginName, orvotypes::FormParams& form) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  // The prefix keeps a trial id apart from a provider's id, which is 32 hex digits and nothing
  // else.
  const std::string tempID = "temp_" + NewSourceID();
  // Set before the form is used, so the check receives the id as its source_id argument. As the
  // form is the caller's own object, the id is also known there when a later step fails, and the
  // trial settings can still be deleted.
  form["source_id"] = tempID;
  // The check runs after the store step, so a plug-in can read the trial values back by their id.
  ORVO_TRY(plugin->SetSettings(ctx, tempID, form));
  ORVO_TRY(plugin->Do(ctx, "check", FormArgs(form)));
  return Ok();
}

Result<pagekit::elements::Els> GetCheckSettingsBlock(const Context& ctx, const std::string& pluginName,
                                                     const std::string& sourceID) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  // Unlike CheckSettings, this makes no trial id: the block is asked for the source the caller
  // names.
  return ORVO_TRY(CheckBlock(ctx, *plugin, {{"source_id", sourceID}}));
}

Result<std::any> Web(const Context& ctx, const std::string& pluginName, const std::string& sourceID,
                     const std::string& action, const orvotypes::FormParams& params) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  return plugin->Web(ctx, sourceID, action, params);
}

Result<std::any> GetConfig(const Context& ctx, const std::string& pluginName, const std::string& sourceID) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  // Do has no parameter for a source, so the id travels among the arguments; GetSettings and Web
  // take it directly.
  orvotypes::DoArgs args{{"source_id", sourceID}};
  return ORVO_TRY(plugin->Do(ctx, "get_config", args));
}

Result<std::vector<std::string>> GetLdapConnectionUris(const Context& ctx, const std::string& pluginName,
                                                       const std::string& sourceID) {
  auto plugin = ORVO_TRY(getPlugin(ctx, pluginName));
  orvotypes::DoArgs args{{"source_id", sourceID}};
  auto v = ORVO_TRY(plugin->Do(ctx, "get_ldap_connection_uris", args));
  // Null when the plug-in answered with another type, which is reported as an error instead of an
  // exception.
  auto* uris = std::any_cast<std::vector<std::string>>(&v);
  if (!uris) return commerr::Fail("unknown result type");
  // v is local to this call, so the list can be moved out of it instead of copied.
  return std::move(*uris);
}

}  // namespace orvo::plugins::actions::userdb
