#include "plugins/modules/mailstorage/pgsql2/pgsql2.h"

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"
#include "plugins/modules/mailstorage/pgsql2/road.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {

using settings::SettingsRoot;

namespace {

Result<int64_t> domainInt(const Context& ctx, const std::string& domain, const char* key) {
  if (!settings::DomainListed(ctx, SettingsRoot(), domain)) return commerr::Fail("unknown domain");
  auto* db = ORVO_TRY(settings::Store(ctx));
  return ORVO_TRY(db->GetInt(ctx, settings::Key(SettingsRoot(), domain, key)));
}

}  // namespace

Result<std::string> PgStorage::GetDesc(const Context&) { return std::string("PostgreSQL mail storage v2"); }
Result<std::string> PgStorage::GetName(const Context&) { return std::string(settings::kPluginName); }
Result<int64_t> PgStorage::GetPType(const Context&) { return int64_t(orvotypes::kMailstorage); }
Result<std::string> PgStorage::GetVersion(const Context&) { return std::string("1.0.0"); }
bool PgStorage::IsShared(const Context&) { return true; }
bool PgStorage::WebExists(const Context&) { return true; }

bool PgStorage::Init(const Context&) {
  auto fresh = std::make_shared<pool::Pool>(SettingsRoot());
  std::lock_guard lk(mu_);
  pools_ = std::move(fresh);
  return true;
}

std::shared_ptr<ifaces::Dialect> PgStorage::Pools() {
  std::lock_guard lk(mu_);
  if (!pools_) pools_ = std::make_shared<pool::Pool>(SettingsRoot());
  return pools_;
}

Result<orvotypes::ParamRows> PgStorage::GetEmptySettings(const Context&) {
  return settings::FromParams(settings::EmptyParams());
}

Result<orvotypes::ParamRows> PgStorage::GetSettings(const Context& ctx, const std::string& id) {
  auto p = ORVO_TRY(settings::GetParams(ctx, SettingsRoot(), id));
  return settings::FromParams(p);
}

Status PgStorage::SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) {
  ORVO_TRY(settings::Set(ctx, SettingsRoot(), id, options));
  return Ok();
}

Status PgStorage::DelSettings(const Context& ctx, const std::string& id) {
  ORVO_TRY(settings::Del(ctx, SettingsRoot(), id));
  return Ok();
}

Result<std::any> PgStorage::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  const auto& table = ActionMap();
  auto it = table.find(cmd);
  if (it == table.end()) return std::unexpected(orvoerrors::ErrDoActionNotFound());
  orvotypes::DoArgs a = args;
  a["sdb_plugin_root"] = SettingsRoot();
  a["pools"] = Pools();
  return ORVO_TRY(it->second(ctx, a));
}

Result<std::any> PgStorage::Web(const Context&, const std::string&, const std::string&, const orvotypes::FormParams&) {
  return commerr::Fail("action not found");
}

Result<int64_t> PgStorage::GetDefaultQuota(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(domainInt(ctx, mailDomain, "DefaultUserQuota"));
}

Result<int64_t> PgStorage::GetTrashAdditionalQuota(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(domainInt(ctx, mailDomain, "TrashAdditionalQuota"));
}

Result<std::shared_ptr<orvotypes::SmartHost>> PgStorage::GetSmartHost(const Context& ctx,
                                                                      const std::string& mailDomain) {
  if (!settings::DomainListed(ctx, SettingsRoot(), mailDomain)) return commerr::Fail("unknown domain");
  return ORVO_TRY(settings::BuildSmartHost(ctx, SettingsRoot(), mailDomain));
}

Result<uint64_t> PgStorage::GetMboxCount(const Context& ctx, const std::string& mailDomain) {
  return ORVO_TRY(sql::MboxCount(ctx, *Pools(), mailDomain));
}

Result<std::shared_ptr<orvotypes::ImapFolder>> PgStorage::GetInbox(const Context& ctx, const std::string& mailDomain,
                                                                   const std::string& lp) {
  auto f = ORVO_TRY(boxes::GetInbox(ctx, Pools(), mailDomain, lp));
  return std::shared_ptr<orvotypes::ImapFolder>(std::move(f));
}

std::shared_ptr<orvotypes::MailstoragePlugin> New() { return std::make_shared<PgStorage>(); }

}  // namespace orvo::plugins::modules::mailstorage::pgsql2
