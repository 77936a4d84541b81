// The administrator's pages of a mail domain's global incoming rules, on the shared rule-list pages.
//
// The pages and their checks are those of rules/common (rulepages.h): a rule
// is named by "rule_num" and "rule_digest", changes run under the list's lock
// and a rule is stored only after its engine compiled it.
#pragma once

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/rules/common/rulepages.h"

namespace orvo::ctl_ng::actions::rules::global_rules {

// The kind these pages serve.
const common::Kind& GetKind();

// "rules_global_list", "rules_global_rule_edit", "rules_global_rule_edit_process",
// "rules_global_rule_delete", "rules_global_rule_move", "rules_global_rule_enable":
// ListPage, Edit, EditProcess, Delete, Move and Enable.
using Pages = common::Pages<GetKind>;

}  // namespace orvo::ctl_ng::actions::rules::global_rules
