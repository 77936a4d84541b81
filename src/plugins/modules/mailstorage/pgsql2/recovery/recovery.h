// The recovery-folder actions: whether the domain keeps recovery copies, the
// folder's name, and the per-mailbox flag that hides the folder from the
// mailbox's folder list.
#pragma once

#include "plugins/modules/mailstorage/pgsql2/actions/args.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::recovery {

// "recovery_is_enabled": the domain's RecoveryEnabled setting.
Result<std::any> IsEnabled(const Context& ctx, const orvotypes::DoArgs& args);
// "recovery_get_name": the folder's name in modified UTF-7 ("__RECOVERY__"
// stored first when the setting is empty).
Result<std::any> GetRecoveryName(const Context& ctx, const orvotypes::DoArgs& args);
// "recovery_get_hide" / "recovery_set_hide": the hide flag of the recovery
// folder of the mailbox registered under "user" exactly.
Result<std::any> GetHide(const Context& ctx, const orvotypes::DoArgs& args);
Result<std::any> SetHide(const Context& ctx, const orvotypes::DoArgs& args);

// Adds the four actions to the storage's action table.
void AddActions(actions::ActionTable& table);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::recovery
