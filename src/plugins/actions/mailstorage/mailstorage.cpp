/*
 * Routes mail storage requests to the plug-in that serves a domain. A request starts from a
 * domain, an address or a plug-in name; the first two are matched against the configured records,
 * and the matching record names the plug-in fetched from the pool in the context. The request then
 * goes out as a typed method call or as a named Do action with an argument map. Typed plug-in
 * methods receive the domain as spelled in the record, Do actions the domain as the caller spelled
 * it. No state is kept here between calls: records and plug-ins are fetched anew through the
 * context.
 */
#include "plugins/actions/mailstorage/mailstorage.h"

#include "plugins/actions/forms.h"

#include <fmt/format.h>

#include "errobjs/errobjs.h"
#include "migration/migration.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::plugins::actions::mailstorage {

using orvotypes::DoArgs;
using orvotypes::FormParams;
using orvotypes::MailStorage;

namespace {

std::string lower(const std::string& s) { return helpers::StringSliceToLower({s}).front(); }

// Strips the listed whitespace from both ends and leaves inner whitespace alone; a blank or empty
// string gives "". The early return matters, because with no other character present there is no
// start position to cut from.
std::string trimSpace(const std::string& s) {
  constexpr const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The domain part of an address: the text after the first "@" up to the next
// "@" or the end; none without "@" or when that text is empty.
std::optional<std::string> domainPart(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos) return std::nullopt;
  auto rest = email.substr(at + 1);
  // Without a second "@" the find gives npos, and substr then takes the whole rest: "a@b" gives
  // "b", and "a@b@c" gives "b" too.
  auto dom = rest.substr(0, rest.find('@'));
  if (dom.empty()) return std::nullopt;
  return dom;
}

// The one look-up rule for a domain, shared by the typed calls and the Do
// actions: the first record whose domain equals the asked one byte for byte,
// else the first that equals it in any letter case. New records are written
// lower-cased and never twice in any case (CreateStorage), so only lists left
// by older versions can hold several candidates.
MailStoragePtr findStorage(const std::vector<MailStoragePtr>& list, const std::string& domain) {
  for (const auto& ms : list)
    if (ms->MailDomain == domain) return ms;
  // Reached only when no record matched exactly. With records "Example.com" and "example.com",
  // asking for "example.com" gives the second one, while "EXAMPLE.COM" falls through to this pass
  // and gives the first.
  auto want = lower(domain);
  for (const auto& ms : list)
    if (lower(ms->MailDomain) == want) return ms;
  return nullptr;
}

}  // namespace

// Plug-in choice

Result<StoragePtr> getPlugin(const Context& ctx, const std::string& name) {
  // The pool is asked by both name and kind. The cast then checks that the object really
  // implements the mail storage interface; a null result becomes an error, so callers can use the
  // returned pointer without a check of their own.
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto p = ORVO_TRY(cv->Plugins->Get(ctx, name, orvotypes::kMailstorage));
  auto s = std::dynamic_pointer_cast<orvotypes::MailstoragePlugin>(p);
  if (!s) return commerr::Fail("unsupported plugin interface");
  return s;
}

Result<StoragePtr> getPluginByMailDomain(const Context& ctx, const std::string& mailDomain) {
  auto list = ORVO_TRY(orvofuncs::GetMailStorages(ctx));
  auto ms = findStorage(list, mailDomain);
  // A record without a plug-in name is treated like a missing record, so the pool is never asked
  // for an empty name.
  if (!ms || ms->PluginName.empty()) return commerr::Fail("plugin for domain not found");
  return ORVO_TRY(getPlugin(ctx, ms->PluginName));
}

// The domain only selects the plug-in here and is not added to the arguments. An action that needs
// it must get it in args as well, which is why callers in this file repeat it under "mail_domain".
Result<std::any> DoByDomain(const Context& ctx, const std::string& mailDomain, const std::string& action,
                            const DoArgs& args) {
  auto p = ORVO_TRY(getPluginByMailDomain(ctx, mailDomain));
  return ORVO_TRY(p->Do(ctx, action, args));
}

Status DoByDomainVoid(const Context& ctx, const std::string& mailDomain, const std::string& action,
                      const DoArgs& args) {
  ORVO_TRY(DoByDomain(ctx, mailDomain, action, args));
  return Ok();
}

// Look-ups of configured domains

Result<MailStoragePtr> GetStorageByDomain(const Context& ctx, const std::string& domain) {
  auto list = ORVO_TRY(orvofuncs::GetMailStorages(ctx));
  if (auto ms = findStorage(list, domain)) return ms;
  // The shared value itself, so that callers can tell "not configured".
  return std::unexpected(orvoerrors::ErrMailStorageNoSuchStorage());
}

Result<MailStoragePtr> GetStorageByEmail(const Context& ctx, const std::string& email) {
  auto dom = domainPart(trimSpace(email));
  if (!dom) return commerr::Fail("invalid email");
  return GetStorageByDomain(ctx, *dom);
}

Result<MailStoragePtr> GetStorageByIdx(const Context& ctx, int64_t idx) {
  auto list = orvofuncs::GetMailStorages(ctx);
  // The order of the tests matters: the list may be read only once it is known to be present, and
  // a negative index is refused before it could be used as a position. A failed read and an index
  // out of range give the caller the same error.
  if (!list || idx < 0 || idx >= static_cast<int64_t>(list->size()))
    return commerr::Fail("no mailstorage with this index");
  return (*list)[idx];
}

Result<std::vector<MailStoragePtr>> GetStorageList(const Context& ctx) {
  return ORVO_TRY(orvofuncs::GetMailStorages(ctx));
}

// Keeps the order and the spelling of the records, so an entry's position here matches its
// position in the list that was read.
Result<std::vector<std::string>> GetLocalDomains(const Context& ctx) {
  auto list = ORVO_TRY(orvofuncs::GetMailStorages(ctx));
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& ms : list) out.push_back(ms->MailDomain);
  return out;
}

Result<bool> MailStorageDomainExists(const Context& ctx, const std::string& mailDomain) {
  auto domains = ORVO_TRY(GetLocalDomains(ctx));
  return helpers::StringSliceContains(domains, mailDomain);
}

// The whole address is lower-cased first, so the domain is compared in lower case. Nothing is
// trimmed, and "user@" is no error here: its empty domain is looked up like any other.
Result<bool> MboxIsLocal(const Context& ctx, const std::string& email) {
  auto e = lower(email);
  auto at = e.find('@');
  if (at == std::string::npos) return commerr::Fail("invalid email");
  auto rest = e.substr(at + 1);
  auto dom = rest.substr(0, rest.find('@'));
  auto domains = ORVO_TRY(GetLocalDomains(ctx));
  return helpers::StringSliceContains(domains, dom);
}

Result<NamesDesc> GetProviderPluginNamesDesc(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  return ORVO_TRY(cv->Plugins->GetPluginNamesDesc(ctx, orvotypes::kMailstorage));
}

Result<std::string> GetStorageDesc(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return ORVO_TRY(p->GetDesc(ctx));
}

// A plug-in that can't be fetched counts as having no web part; the reason goes only to the debug
// journal, since a bool can't carry it.
bool StorageWebExists(const Context& ctx, const std::string& pluginName) {
  auto p = getPlugin(ctx, pluginName);
  if (!p) {
    journal::Debug(ctx, commerr::Trace(p.error()));
    return false;
  }
  return (*p)->WebExists(ctx);
}

Result<std::any> Web(const Context& ctx, const std::string& pluginName, const std::string& mailDomain,
                     const std::string& action, const FormParams& params) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->Web(ctx, mailDomain, action, params);
}

// Configured domains and settings forms

Status CreateStorage(const Context& ctx, const std::string& mailDomain, const std::string& pluginName,
                     const FormParams& options) {
  // Domains are stored lower-cased, and one already configured in any letter
  // case is refused, so that every look-up finds at most one record.
  auto domain = lower(mailDomain);
  auto list = ORVO_TRY(orvofuncs::GetMailStorages(ctx));
  for (const auto& ms : list)
    if (lower(ms->MailDomain) == domain) return std::unexpected(errobjs::ErrPluginsMailStorageDomainExists());
  // Settings are saved before the record is written, so a domain becomes configured only after its
  // plug-in has accepted the options and supplied a description. A failure in any of these steps
  // returns before SetMailStorage.
  ORVO_TRY(SaveStorageSettings(ctx, domain, pluginName, options));
  auto desc = ORVO_TRY(GetStorageDesc(ctx, pluginName));
  ORVO_TRY(orvofuncs::SetMailStorage(ctx, MailStorage{.MailDomain = domain, .PluginName = pluginName,
                                                      .PluginDesc = desc}));
  return Ok();
}

Status RemoveStorage(const Context& ctx, const std::string& pluginName, const std::string& mailDomain) {
  // The record is checked before anything is deleted: a wrong plug-in name or
  // an unknown domain must not cost the domain its storage settings.
  auto ms = ORVO_TRY(orvofuncs::GetMailStorage(ctx, mailDomain));
  if (ms->PluginName != pluginName) return commerr::Fail("no such maildomain");
  ORVO_TRY(DeleteStorageSettings(ctx, pluginName, mailDomain));
  // The record goes last: if deleting the settings fails, the domain is still listed with its
  // plug-in name, and the removal can be called again.
  return orvofuncs::DelMailStorage(ctx, mailDomain);
}

Result<orvotypes::ParamRows> GetEmptyStorageSettings(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->GetEmptySettings(ctx);
}

Result<orvotypes::ParamRows> LoadStorageSettings(const Context& ctx, const std::string& pluginName,
                                                 const std::string& mailDomain) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->GetSettings(ctx, mailDomain);
}

// The domain comes before the plug-in name here, while LoadStorageSettings and
// DeleteStorageSettings take them the other way round. Both are strings, so the compiler does not
// notice a swap.
Status SaveStorageSettings(const Context& ctx, const std::string& mailDomain, const std::string& pluginName,
                           const FormParams& options) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->SetSettings(ctx, mailDomain, options);
}

Status DeleteStorageSettings(const Context& ctx, const std::string& pluginName, const std::string& mailDomain) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->DelSettings(ctx, mailDomain);
}

std::string NewTempID() { return "temp_" + NewUUIDHex(); }

// Tries settings out under a temporary domain name, so the entries of the real domain are not
// overwritten. The caller's form is changed in place: "mail_domain" set to "example.com" moves to
// "orig_mail_domain", and "mail_domain" then holds the "temp_" name, also when a later step fails.
Status CheckSettings(const Context& ctx, const std::string& pluginName, FormParams& form) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  auto it = form.find("mail_domain");
  // The original name must be kept before the next line replaces it. The right side is evaluated
  // before the new key is inserted, so the iterator is still valid when it is read.
  form["orig_mail_domain"] = it == form.end() ? std::string() : it->second;
  form["mail_domain"] = NewTempID();
  // Settings must be stored before "check" runs, as both use the same temporary name from the
  // form.
  ORVO_TRY(p->SetSettings(ctx, form["mail_domain"], form));
  ORVO_TRY(p->Do(ctx, "check", FormArgs(form)));
  return Ok();
}

// The plug-in is chosen by name and no record is consulted, so this also works for a domain that
// is not configured yet.
Result<pagekit::elements::Els> GetCheckSettingsBlock(const Context& ctx, const std::string& pluginName,
                                                     const std::string& mailDomain) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return DoTyped<pagekit::elements::Els>(p, ctx, "get_check_block", {{"mail_domain", mailDomain}});
}

// Typed calls

Result<std::shared_ptr<orvotypes::ImapFolder>> GetInbox(const Context& ctx, const std::string& lp,
                                                        const std::string& domain) {
  auto ms = ORVO_TRY(GetStorageByDomain(ctx, domain));
  auto p = ORVO_TRY(getPlugin(ctx, ms->PluginName));
  // Passes the record's spelling, not the caller's: a request for "EXAMPLE.COM" reaches the
  // plug-in as "example.com" if that is how the record has it.
  return ORVO_TRY(p->GetInbox(ctx, ms->MailDomain, lp));
}

Result<int64_t> GetDefaultQuota(const Context& ctx, const std::string& email) {
  auto ms = ORVO_TRY(GetStorageByEmail(ctx, email));
  auto p = ORVO_TRY(getPlugin(ctx, ms->PluginName));
  return ORVO_TRY(p->GetDefaultQuota(ctx, ms->MailDomain));
}

Result<int64_t> GetTrashAdditionalQuota(const Context& ctx, const std::string& email) {
  auto ms = ORVO_TRY(GetStorageByEmail(ctx, email));
  auto p = ORVO_TRY(getPlugin(ctx, ms->PluginName));
  return p->GetTrashAdditionalQuota(ctx, ms->MailDomain);
}

Result<int64_t> GetQuotaThreshold(const Context& ctx, const std::string& email) {
  auto dom = domainPart(trimSpace(email));
  if (!dom) return commerr::Fail("invalid email");
  auto ms = ORVO_TRY(GetStorageByDomain(ctx, *dom));
  auto p = ORVO_TRY(getPlugin(ctx, ms->PluginName));
  return DoTyped<int64_t>(p, ctx, "get_quota_threshold_percents", {{"mail_domain", *dom}});
}

Result<std::shared_ptr<orvotypes::SmartHost>> GetSmartHost(const Context& ctx, const std::string& domain) {
  auto locals = ORVO_TRY(GetLocalDomains(ctx));
  std::string dom = domain;
  // Only a domain absent from the local list is mapped, and only with migration enabled. With
  // migration off, an unknown domain goes on unchanged and fails in GetStorageByDomain with the
  // "no such storage" error.
  if (!helpers::StringSliceContains(locals, domain) && migration::Enabled(ctx)) {
    auto real = migration::DomByVirtual(ctx, domain);
    if (!real) return commerr::Fail(fmt::format("unknown domain: {}", domain));
    dom = *real;
  }
  auto ms = ORVO_TRY(GetStorageByDomain(ctx, dom));
  auto p = ORVO_TRY(getPlugin(ctx, ms->PluginName));
  return p->GetSmartHost(ctx, ms->MailDomain);
}

Result<std::vector<std::string>> GetSystemFolders(const Context& ctx, const std::string& mailDomain) {
  return DoByDomainTyped<std::vector<std::string>>(ctx, mailDomain, "get_system_folders",
                                                   {{"mail_domain", mailDomain}});
}

// Strips quotes and separators from both ends and writes a leading inbox level in capitals. With
// separator "/", the name "/Inbox/Sub/" becomes "Inbox/Sub" and then "INBOX/Sub", while
// "Sent/Inbox" stays as it is, because only the first level is compared. A separator that can't be
// read gives "", the same as a name with nothing left after stripping.
std::string NormalizeSystemFolderName(const Context& ctx, const std::string& name) {
  auto sepR = ctx_funcs::GetCtxParams(ctx)->IMAP->PathSep->Get(ctx);
  if (!sepR) {
    journal::Debug(ctx, commerr::Trace(sepR.error()));
    return "";
  }
  const std::string& sep = *sepR;
  // Used as a set of characters, not as a sequence, so quotes and separators are removed in
  // whatever order they occur.
  std::string cut = "\"" + sep;
  auto b = name.find_first_not_of(cut);
  if (b == std::string::npos) return "";
  std::string s = name.substr(b, name.find_last_not_of(cut) - b + 1);
  // An empty separator means there are no levels to split, so the name is returned with only its
  // quotes stripped, and "inbox" keeps its letter case.
  if (sep.empty()) return s;
  auto end = s.find(sep);
  // For a name with a single level, end is npos and the whole name is taken as the first level.
  std::string first = s.substr(0, end);
  if (lower(first) != "inbox") return s;
  return end == std::string::npos ? std::string("INBOX") : "INBOX" + s.substr(end);
}

Result<std::any> GetConfig(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(DoByDomain(ctx, mailDomain, "get_config", {{"mail_domain", mailDomain}}));
}

Result<std::string> GetHost(const Context& ctx, const std::string& mailDomain) {
  return DoByDomainTyped<std::string>(ctx, mailDomain, "get_host", {{"mail_domain", mailDomain}});
}

Result<bool> GetRecoveryHide(const Context& ctx, const std::string& mailDomain, const std::string& user) {
  return DoByDomainTyped<bool>(ctx, mailDomain, "recovery_get_hide", {{"mail_domain", mailDomain}, {"user", user}});
}

Status SetRecoveryHide(const Context& ctx, const std::string& mailDomain, const std::string& user, bool hide) {
  ORVO_TRY(DoByDomainVoid(ctx, mailDomain, "recovery_set_hide",
                                 {{"mail_domain", mailDomain}, {"user", user}, {"hide", hide}}));
  return Ok();
}

// A failed call reads as "not enabled", so callers can't tell an error from a plain no.
bool IsRecoveryEnabled(const Context& ctx, const std::string& mailDomain) {
  return DoByDomainTyped<bool>(ctx, mailDomain, "recovery_is_enabled", {{"mail_domain", mailDomain}}).value_or(false);
}

Result<std::string> GetRecoveryName(const Context& ctx, const std::string& mailDomain) {
  return DoByDomainTyped<std::string>(ctx, mailDomain, "recovery_get_name", {{"mail_domain", mailDomain}});
}

Status ResetDailySentMsgCount(const Context& ctx, const std::string& mailDomain) {
  ORVO_TRY(DoByDomainVoid(ctx, mailDomain, "reset_daily_sent_msg_count", {{"mail_domain", mailDomain}}));
  return Ok();
}

void OpenStoragePools(const Context& ctx) {
  auto domains = GetLocalDomains(ctx);
  if (!domains) {
    journal::Debug(ctx, commerr::Trace(domains.error()));
    return;
  }
  for (const auto& d : *domains) {
    // Checked before each domain, so a cancelled context stops the loop between two domains
    // instead of trying the rest.
    if (ctx.Done()) return;
    auto st = DoByDomainVoid(ctx, d, "open_pool", {{"mail_domain", d}});
    // One domain's failure does not keep the others from being opened. A plug-in that doesn't know
    // "open_pool" is an expected case and is not journaled.
    if (!st && !commerr::Is(st.error(), orvoerrors::ErrDoActionNotFound())) journal::Debug(ctx, commerr::Trace(st.error()));
  }
}

Status IncDailySentMsgCount(const Context& ctx, const std::string& mailDomain, const std::string& email,
                            int64_t internalCount, int64_t externalCount) {
  // With nothing to add, the call succeeds without looking up the domain, so even an unknown
  // domain gives no error here. If just one count is zero, both are still sent.
  if (internalCount == 0 && externalCount == 0) return Ok();
  ORVO_TRY(DoByDomainVoid(ctx, mailDomain, "inc_daily_sent_msg_count",
                                 {{"mail_domain", mailDomain},
                                  {"email", email},
                                  {"internal_count", internalCount},
                                  {"external_count", externalCount}}));
  return Ok();
}

Result<int64_t> ReadDailySentMsgCount(const Context& ctx, const std::string& mailDomain, const std::string& email,
                                      const std::string& type) {
  return DoByDomainTyped<int64_t>(ctx, mailDomain, "get_daily_sent_msg_count",
                                  {{"mail_domain", mailDomain}, {"email", email}, {"type", type}});
}

namespace {
// A failed read counts as 0, the same as no messages sent; a caller that must tell the two apart
// has to use ReadDailySentMsgCount. The type becomes a std::string in that call, so the argument
// map holds a string and not a char pointer.
int64_t dailyCount(const Context& ctx, const std::string& mailDomain, const std::string& email, const char* type) {
  return ReadDailySentMsgCount(ctx, mailDomain, email, type).value_or(0);
}
}  // namespace

// The type names used here and in the external variant are the same words that
// IncDailySentMsgCount uses as argument keys, so a rename has to cover both places.
int64_t GetInternalDailySentMsgCount(const Context& ctx, const std::string& mailDomain, const std::string& email) {
  return dailyCount(ctx, mailDomain, email, "internal_count");
}

int64_t GetExternalDailySentMsgCount(const Context& ctx, const std::string& mailDomain, const std::string& email) {
  return dailyCount(ctx, mailDomain, email, "external_count");
}

}  // namespace orvo::plugins::actions::mailstorage
