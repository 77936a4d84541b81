// The server-wide address rules as stored under the setting "AddressRules":
// one compact JSON array of rules, read and written whole. Positions count
// from 0. Add and Update refuse a rule that does not validate.
#pragma once

#include <cstdint>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::ctl_ng::rules::misc {

// "no rule with this index": a position outside the list.
const Error& ErrNoRuleWithIndex();

// The stored list; an absent or empty value is the empty list.
Result<std::vector<orvotypes::RuleStruct>> GetParsedAddressGlobalRules(const Context& ctx);
Status SaveAddressGlobalRules(const Context& ctx, const std::vector<orvotypes::RuleStruct>& rules);
Status AddAddressGlobalRule(const Context& ctx, const orvotypes::RuleStruct& rule);
Status UpdateAddressGlobalRule(const Context& ctx, const orvotypes::RuleStruct& rule, int64_t pos);
Status RemoveAddressGlobalRule(const Context& ctx, int64_t pos);

}  // namespace orvo::ctl_ng::rules::misc
