// The administrator's pages of a mail domain's global outgoing rules, on the shared rule-list pages.
//
// The pages and their checks are those of rules/common (rulepages.h): a rule
// is named by "rule_num" and "rule_digest", changes run under the list's lock
// and a rule is stored only after its engine compiled it.
#pragma once

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/rules/common/rulepages.h"

namespace orvo::ctl_ng::actions::rules::outgoing_global_rules {

// The rule with the password of every "send_via_smart-host" relay left out
// ("user:@host:port"): how the pages show, post and digest it.
orvotypes::RuleStruct MaskRelayPasswords(const orvotypes::RuleStruct& rule);
// A relay of parsed that comes back with an empty password gets the stored
// password of the relay of stored with the same user, host and port; a relay
// that differs keeps what was typed.
void RestoreRelayPasswords(orvotypes::RuleStruct& parsed, const orvotypes::RuleStruct* stored);

// The kind these pages serve.
const common::Kind& GetKind();

// "rules_outgoing_global_list", "rules_outgoing_global_rule_edit", "rules_outgoing_global_rule_edit_process",
// "rules_outgoing_global_rule_delete", "rules_outgoing_global_rule_move", "rules_outgoing_global_rule_enable":
// ListPage, Edit, EditProcess, Delete, Move and Enable.
using Pages = common::Pages<GetKind>;

}  // namespace orvo::ctl_ng::actions::rules::outgoing_global_rules
