// Storage information and check actions: system folders, the domain's
// settings record and host, quota threshold, deleted-message count, shared
// root, the feature answer, the connection check with its form row, and the
// opening of the domain's pool.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "pagekit/elements/elements.h"
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/structs/structs.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::actions {

namespace {

using orvotypes::DoArgs;

Result<std::any> getSystemFolders(const Context& ctx, const DoArgs& args) {
  auto rd = ORVO_TRY(Where(args));
  std::vector<std::string> out{"INBOX"};
  for (const auto& [role, name] : ORVO_TRY(tools::GetDefDirs(ctx, rd.root, rd.domain)))
    out.push_back(helpers::ToImap4Utf7(name));
  return std::any(std::move(out));
}

// The domain's settings record without its passwords: the record leaves the
// storage for the configuration dump, which has no use for them.
Result<std::any> getConfig(const Context& ctx, const DoArgs& args) {
  auto rd = ORVO_TRY(Where(args));
  auto p = std::make_shared<structs::StorageParams>(ORVO_TRY(settings::GetParams(ctx, rd.root, rd.domain)));
  p->Pass.clear();
  if (p->SmartHost) {
    p->SmartHost = std::make_shared<orvotypes::SmartHost>(*p->SmartHost);
    p->SmartHost->Pass.clear();
  }
  return std::any(std::move(p));
}

Result<std::any> getHost(const Context& ctx, const DoArgs& args) {
  auto rd = ORVO_TRY(Where(args));
  return std::any(ORVO_TRY(settings::GetParams(ctx, rd.root, rd.domain)).Host);
}

Result<std::any> getQuotaThreshold(const Context& ctx, const DoArgs& args) {
  auto rd = ORVO_TRY(Where(args));
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  int64_t v = ORVO_TRY(cv->Settings->GetInt(ctx, fmt::format("{}|{}|QuotaNotifyThreshold", rd.root, rd.domain)));
  return std::any(v == 0 ? int64_t(90) : v);
}

Result<std::any> getSharedFolderRoot(const Context& ctx, const DoArgs& args) {
  auto rd = ORVO_TRY(Where(args));
  return std::any(ORVO_TRY(tools::GetSharedRoot(ctx, rd.root, rd.domain)));
}

// The mailbox is named by its lower-cased address, as it was opened.
Result<std::any> deletedMsgCount(const Context& ctx, const DoArgs& args) {
  auto* db = ORVO_TRY(Pools(args));
  std::string domain = ORVO_TRY(Text(args, "mail_domain"));
  std::string lp = ORVO_TRY(Text(args, "local_part"));
  std::string path = ORVO_TRY(Text(args, "path"));
  std::string prefix = tools::GetPrefix(boxes::MailboxAddress(lp + "@" + domain));
  return std::any(ORVO_TRY(sql::GetDeletedCount(ctx, *db, domain, prefix, path)));
}

Result<std::any> getCheckBlock(const Context&, const DoArgs&) {
  return std::any(pagekit::elements::CheckButtonRow("Проверить подключение", "mailstor_check"));
}

// Connects (making the domain's pool and migrating its database on first
// use) and creates and drops a scratch table in one transaction.
Result<std::any> check(const Context& ctx, const DoArgs& args) {
  auto* db = ORVO_TRY(Pools(args));
  std::string domain = ORVO_TRY(Text(args, "mail_domain"));
  ORVO_TRY(sql::CheckAccess(ctx, *db, domain));
  return std::any();
}

// The domain's pool made ready (connected, the general schema checked)
// before the first session needs it, leaving as many connections open as the
// pool keeps when idle: a first FETCH that reads side by side finds them.
Result<std::any> openPool(const Context& ctx, const DoArgs& args) {
  auto* db = ORVO_TRY(Pools(args));
  std::string domain = ORVO_TRY(Text(args, "mail_domain"));
  auto pool = ORVO_TRY(db->Get(ctx, domain));
  std::vector<util::pg::PooledConn> conns;
  for (int i = 0; i < pool->Config().min_conns; ++i) {
    auto c = pool->Acquire(ctx);
    if (!c) break;  // the sessions make them when they need them
    conns.push_back(std::move(*c));
  }
  return std::any();
}

}  // namespace

void AddInfoActions(ActionTable& t) {
  t["get_system_folders"] = getSystemFolders;
  t["get_config"] = getConfig;
  t["get_host"] = getHost;
  t["get_quota_threshold_percents"] = getQuotaThreshold;
  t["get_deleted_msg_count"] = deletedMsgCount;
  t["get_shared_folder_root"] = getSharedFolderRoot;
  t["have_shared_folders"] = [](const Context&, const DoArgs&) -> Result<std::any> { return std::any(true); };
  t["get_check_block"] = getCheckBlock;
  t["check"] = check;
  t["open_pool"] = openPool;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions
