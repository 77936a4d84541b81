// The rule editors' entry pages: the choice of the rule kind and the choice of the mail domain.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::rules {

// "rules_rules_types": the three buttons "Входящих писем", "Исходящих писем"
// (both to "rules_domains") and "Изменения адресов" (the address rule list).
pagekit::tk::Result RulesTypes(const Context& ctx, structs::Session& rec, Params params);

// "rules_domains": the local mail domains, the first preselected, posting the
// list action "rule_type_action" with "mail_domain"; the title names the
// kind "rule_type_name". A "rule_type_action" other than the two domain
// lists gives the error page, so the page never posts a posted action name.
pagekit::tk::Result Domains(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::rules
