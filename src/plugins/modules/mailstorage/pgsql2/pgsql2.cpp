/*
 * Serves a mail storage plugin by forwarding its calls to settings, SQL, mailbox, action and web
 * helpers. A Flavour value supplies the name, settings root and pool factory, so SqlStorage itself
 * names no particular backend and PgStorage merely picks one. Calls that reach the database take
 * their pool from Pools(), while the settings calls need only the flavour's root. The pool and the
 * exporter are shared state guarded by mu_, and Init may replace both while earlier callers still
 * hold the old ones.
 */
#include "plugins/modules/mailstorage/pgsql2/pgsql2.h"

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/web/web.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {

namespace {

// Checks that the domain is listed before reading, so an unlisted one gives "unknown domain"
// whatever the store holds under that key.
Result<int64_t> domainInt(const Context& ctx, const std::string& root, const std::string& domain, const char* key) {
  if (!settings::DomainListed(ctx, root, domain)) return commerr::Fail("unknown domain");
  auto* db = ORVO_TRY(settings::Store(ctx));
  return ORVO_TRY(db->GetInt(ctx, settings::Key(root, domain, key)));
}

Flavour PgFlavour() {
  return {.name = std::string(settings::kPluginName),
          .desc = "PostgreSQL mail storage v2",
          .version = "1.0.0",
          .root = settings::SettingsRoot(),
          .makePools = [] { return std::make_shared<pool::Pool>(settings::SettingsRoot()); },
          .emptyParams = settings::EmptyParams};
}

}  // namespace

SqlStorage::SqlStorage(Flavour flavour) : flavour_(std::move(flavour)) {}
PgStorage::PgStorage() : SqlStorage(PgFlavour()) {}

Result<std::string> SqlStorage::GetDesc(const Context&) { return flavour_.desc; }
Result<std::string> SqlStorage::GetName(const Context&) { return flavour_.name; }
Result<int64_t> SqlStorage::GetPType(const Context&) { return int64_t(orvotypes::kMailstorage); }
Result<std::string> SqlStorage::GetVersion(const Context&) { return flavour_.version; }
bool SqlStorage::IsShared(const Context&) { return true; }
bool SqlStorage::WebExists(const Context&) { return true; }

// A new run's Init replaces the exporter; the old one goes once no page holds it.
bool SqlStorage::Init(const Context& ctx) {
  // Both objects are built before the lock is taken, so callers waiting on mu_ are not held up by
  // their construction.
  auto fresh = flavour_.makePools();
  auto exp = maildirexport::NewExporter(ctx);
  std::lock_guard lk(mu_);
  pools_ = std::move(fresh);
  // After the swap exp holds the old exporter. Since exp is declared before lk, it is released
  // after the mutex is unlocked.
  exporter_.swap(exp);
  return true;
}

std::shared_ptr<ifaces::Dialect> SqlStorage::Pools() {
  std::lock_guard lk(mu_);
  // Covers calls that arrive before Init. The check and the assignment share one lock, so two
  // simultaneous first callers get the same pool.
  if (!pools_) pools_ = flavour_.makePools();
  // Returns a counted copy, so a caller's pool stays alive even if Init installs another
  // meanwhile.
  return pools_;
}

Result<orvotypes::ParamRows> SqlStorage::GetEmptySettings(const Context&) {
  return settings::FromParams(flavour_.emptyParams());
}

Result<orvotypes::ParamRows> SqlStorage::GetSettings(const Context& ctx, const std::string& id) {
  auto p = ORVO_TRY(settings::GetParams(ctx, flavour_.root, id));
  return settings::FromParams(p);
}

Status SqlStorage::SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) {
  ORVO_TRY(settings::Set(ctx, flavour_.root, id, options));
  return Ok();
}

Status SqlStorage::DelSettings(const Context& ctx, const std::string& id) {
  ORVO_TRY(settings::Del(ctx, flavour_.root, id));
  return Ok();
}

Result<std::any> SqlStorage::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  const auto& table = actions::ActionMap();
  auto it = table.find(cmd);
  if (it == table.end()) return std::unexpected(orvoerrors::ErrDoActionNotFound());
  // Works on a copy because args is const. The two entries below are written last and therefore
  // replace caller values under the same keys.
  orvotypes::DoArgs a = args;
  a["sdb_plugin_root"] = flavour_.root;
  a["pools"] = Pools();
  return ORVO_TRY(it->second(ctx, a));
}

Result<std::any> SqlStorage::Web(const Context& ctx, const std::string& id, const std::string& action,
                                 const orvotypes::FormParams& params) {
  std::shared_ptr<maildirexport::Exporter> exp;
  {
    // This scope must end before Pools() is called below, because Pools() locks mu_ itself. Unlike
    // the pool, the exporter is not created on demand here.
    std::lock_guard lk(mu_);
    exp = exporter_;
  }
  return web::Web(ctx, Pools(), flavour_.root, id, action, params, exp);
}

Result<int64_t> SqlStorage::GetDefaultQuota(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(domainInt(ctx, flavour_.root, mailDomain, "DefaultUserQuota"));
}

Result<int64_t> SqlStorage::GetTrashAdditionalQuota(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(domainInt(ctx, flavour_.root, mailDomain, "TrashAdditionalQuota"));
}

Result<std::shared_ptr<orvotypes::SmartHost>> SqlStorage::GetSmartHost(const Context& ctx,
                                                                      const std::string& mailDomain) {
  if (!settings::DomainListed(ctx, flavour_.root, mailDomain)) return commerr::Fail("unknown domain");
  return ORVO_TRY(settings::BuildSmartHost(ctx, flavour_.root, mailDomain));
}

Result<uint64_t> SqlStorage::GetMboxCount(const Context& ctx, const std::string& mailDomain) {
  // The temporary pointer from Pools() lives until the call finishes, which keeps the dereferenced
  // pool valid throughout.
  return ORVO_TRY(sql::MboxCount(ctx, *Pools(), mailDomain));
}

Result<std::shared_ptr<orvotypes::ImapFolder>> SqlStorage::GetInbox(const Context& ctx, const std::string& mailDomain,
                                                                   const std::string& lp) {
  auto f = ORVO_TRY(boxes::GetInbox(ctx, Pools(), mailDomain, lp));
  return std::shared_ptr<orvotypes::ImapFolder>(std::move(f));
}

std::shared_ptr<orvotypes::MailstoragePlugin> New() { return std::make_shared<PgStorage>(); }

}  // namespace orvo::plugins::modules::mailstorage::pgsql2
