// The action table of the SQL mail storages: every name that Do answers, for
// the PostgreSQL and the CockroachDB storage alike. Built once, on first use,
// and only read afterwards. Each group adds its own actions; the groups of
// this package are storage information and checks, global rules, shared-folder
// administration and daily sent-message counters.
#pragma once

#include "plugins/modules/mailstorage/pgsql2/actions/args.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::actions {

const ActionTable& ActionMap();

// The groups of this package.
// get_system_folders, get_config, get_host, get_quota_threshold_percents,
// get_deleted_msg_count, get_shared_folder_root, have_shared_folders,
// get_check_block, check.
void AddInfoActions(ActionTable& table);
// get_parsed_global_rules, save_global_rules and their outgoing twins.
void AddRuleActions(ActionTable& table);
// create_shared_folder ... is_shared_folder_owner.
void AddSharedFolderActions(ActionTable& table);
// inc_, get_ and reset_daily_sent_msg_count.
void AddCounterActions(ActionTable& table);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions
