// The recovery-folder actions over the domain's settings and the mailbox's
// folder table.
#include "plugins/modules/mailstorage/pgsql2/recovery/recovery.h"

#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::recovery {

namespace {

using orvotypes::DoArgs;

}  // namespace

// The answer is a bool held in the any, so a caller has to cast to exactly that type.
Result<std::any> IsEnabled(const Context& ctx, const DoArgs& args) {
  auto w = ORVO_TRY(actions::Where(args));
  return std::any(ORVO_TRY(tools::IsRecoveryEnabled(ctx, w.root, w.domain)));
}

Result<std::any> GetRecoveryName(const Context& ctx, const DoArgs& args) {
  auto w = ORVO_TRY(actions::Where(args));
  return std::any(ORVO_TRY(tools::GetRecoveryName(ctx, w.root, w.domain)));
}

Result<std::any> GetHide(const Context& ctx, const DoArgs& args) {
  auto w = ORVO_TRY(actions::Where(args));
  auto* db = ORVO_TRY(actions::Pools(args));
  std::string user = ORVO_TRY(actions::Text(args, "user"));
  // The folder is looked up by the name set now: after the domain's setting changes from one name
  // to another, a mailbox that still has only the old folder gives a no-rows error.
  std::string name = ORVO_TRY(tools::GetRecoveryName(ctx, w.root, w.domain));
  return std::any(ORVO_TRY(sql::RecoveryGetHide(ctx, *db, w.domain, user, name)));
}

Result<std::any> SetHide(const Context& ctx, const DoArgs& args) {
  auto w = ORVO_TRY(actions::Where(args));
  auto* db = ORVO_TRY(actions::Pools(args));
  std::string user = ORVO_TRY(actions::Text(args, "user"));
  bool hide = ORVO_TRY(actions::Bool(args, "hide"));
  // Resolved after the arguments are read, because this call can store the default name; a missing
  // "hide" thus fails before any setting is written.
  std::string name = ORVO_TRY(tools::GetRecoveryName(ctx, w.root, w.domain));
  // A known mailbox without a folder of this name still succeeds with nothing changed, whereas an
  // unknown user is an error.
  ORVO_TRY(sql::RecoverySetHide(ctx, *db, w.domain, user, name, hide));
  return std::any();
}

void AddActions(actions::ActionTable& t) {
  t["recovery_is_enabled"] = IsEnabled;
  t["recovery_get_name"] = GetRecoveryName;
  t["recovery_get_hide"] = GetHide;
  t["recovery_set_hide"] = SetHide;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::recovery
