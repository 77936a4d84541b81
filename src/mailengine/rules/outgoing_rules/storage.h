// Changes of a domain's stored outgoing rule list that refuse a rule which
// does not compile (ValidateRule) before anything is written.
#pragma once

#include <cstdint>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::rules::outgoing_rules {

// Appends rule to mailDomain's outgoing rules.
Status AddOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, const orvotypes::RuleStruct& rule);
// Replaces the rule at position (from 0); "no rule with this index" outside the list.
Status UpdateOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, const orvotypes::RuleStruct& rule,
                                int64_t position);

}  // namespace orvo::mailengine::rules::outgoing_rules
