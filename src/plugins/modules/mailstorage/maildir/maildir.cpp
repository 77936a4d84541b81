/*
 * Adapts the mail storage plug-in interface to the functions of actions, web and mbox, passing on
 * the settings root that the plug-in's keys live under. Quota, smart host and inbox queries first
 * check that the domain is listed, so an unknown domain fails before a value is read or a folder
 * opened. Do picks its handler from a table by command name, while Web forwards the page request
 * together with the current exporter. That exporter is the only state the calls share: Init swaps
 * it and Web copies it, both under mu_.
 */
#include "plugins/modules/mailstorage/maildir/maildir.h"

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/actions/actions.h"
#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/maildir/mbox/folder.h"
#include "plugins/modules/mailstorage/maildir/web/web.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::maildir {

using actions::SettingsRoot;

namespace {

// Reads one integer stored under "root|domain|key", for instance the key ending in
// "|d.org|DefaultUserQuota". The domain is looked up in the spelling given, so "D.org" fails when
// "d.org" is the listed name.
Result<int64_t> DomainInt(const Context& ctx, const std::string& domain, const char* key) {
  if (!actions::DomainListed(ctx, SettingsRoot(), domain)) return commerr::Fail("unknown domain");
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  return ORVO_TRY(cv->Settings->GetInt(ctx, fmt::format("{}|{}|{}", SettingsRoot(), domain, key)));
}

}  // namespace

Result<std::string> MaildirStorage::GetDesc(const Context&) { return std::string("Maildir mail storage"); }
Result<std::string> MaildirStorage::GetName(const Context&) { return std::string(actions::kPluginName); }
Result<int64_t> MaildirStorage::GetPType(const Context&) { return int64_t(orvotypes::kMailstorage); }
Result<std::string> MaildirStorage::GetVersion(const Context&) { return std::string("1.0.0"); }
// A new run's Init replaces the exporter; the old one is dropped once no page holds it.
bool MaildirStorage::Init(const Context& ctx) {
  // Built before the lock is taken, so mu_ covers the swap alone. The lock, declared later, is
  // released before exp, which by then holds the previous exporter and lets go of it outside the
  // lock.
  auto exp = maildirexport::NewExporter(ctx);
  std::lock_guard lk(mu_);
  exporter_.swap(exp);
  return true;
}
bool MaildirStorage::IsShared(const Context&) { return false; }
bool MaildirStorage::WebExists(const Context&) { return true; }

Result<orvotypes::ParamRows> MaildirStorage::GetEmptySettings(const Context&) { return actions::EmptyFormRows(); }

Result<orvotypes::ParamRows> MaildirStorage::GetSettings(const Context& ctx, const std::string& id) {
  auto p = ORVO_TRY(actions::GetSettings(ctx, SettingsRoot(), id));
  return actions::FormRows(*p);
}

Status MaildirStorage::SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) {
  ORVO_TRY(actions::SaveSettings(ctx, SettingsRoot(), id, options));
  return Ok();
}

Status MaildirStorage::DelSettings(const Context& ctx, const std::string& id) {
  ORVO_TRY(actions::DeleteSettings(ctx, SettingsRoot(), id));
  return Ok();
}

Result<std::any> MaildirStorage::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  const auto& table = actions::ActionMap();
  auto it = table.find(cmd);
  if (it == table.end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  // The arguments are const, hence the copy. The root is written after copying, so a value the
  // caller put under "sdb_plugin_root" is overwritten.
  orvotypes::DoArgs a = args;
  a["sdb_plugin_root"] = SettingsRoot();
  return ORVO_TRY(it->second(ctx, a));
}

Result<std::any> MaildirStorage::Web(const Context& ctx, const std::string& id, const std::string& action,
                                     const orvotypes::FormParams& params) {
  std::shared_ptr<maildirexport::Exporter> exp;
  {
    // Only the pointer is copied under the lock. The page then runs without holding up Init, and
    // its own reference keeps the exporter alive if Init replaces it meanwhile. Before the first
    // Init the pointer passed on is null.
    std::lock_guard lk(mu_);
    exp = exporter_;
  }
  return web::Web(ctx, exp, SettingsRoot(), id, action, params);
}

Result<int64_t> MaildirStorage::GetDefaultQuota(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(DomainInt(ctx, mailDomain, "DefaultUserQuota"));
}

Result<int64_t> MaildirStorage::GetTrashAdditionalQuota(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(DomainInt(ctx, mailDomain, "TrashAdditionalQuota"));
}

Result<std::shared_ptr<orvotypes::SmartHost>> MaildirStorage::GetSmartHost(const Context& ctx,
                                                                           const std::string& mailDomain) {
  if (!actions::DomainListed(ctx, SettingsRoot(), mailDomain)) return commerr::Fail("unknown domain");
  return ORVO_TRY(actions::BuildSmartHost(ctx, SettingsRoot(), mailDomain));
}

Result<uint64_t> MaildirStorage::GetMboxCount(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(actions::MboxCount(ctx, SettingsRoot(), mailDomain));
}

Result<std::shared_ptr<orvotypes::ImapFolder>> MaildirStorage::GetInbox(const Context& ctx,
                                                                        const std::string& mailDomain,
                                                                        const std::string& lp) {
  if (!actions::DomainListed(ctx, SettingsRoot(), mailDomain))
    return commerr::Fail(commerr::Errorf("unknown mail domain {}", mailDomain));
  // A directory that cannot be worked out for this local part ends the call here, before the
  // folder is opened.
  std::string inbox = ORVO_TRY(actions::InboxDir(ctx, SettingsRoot(), mailDomain, lp));
  auto f = ORVO_TRY(mbox::GetInbox(ctx, SettingsRoot(), inbox, mailDomain));
  return std::shared_ptr<orvotypes::ImapFolder>(std::move(f));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir
