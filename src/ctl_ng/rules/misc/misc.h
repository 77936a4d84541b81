// Edits of the server-wide address rules (rules/stored/stored.h): one rule
// added, replaced or removed, the whole list written back. Positions count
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

Status AddAddressGlobalRule(const Context& ctx, const orvotypes::RuleStruct& rule);
Status UpdateAddressGlobalRule(const Context& ctx, const orvotypes::RuleStruct& rule, int64_t pos);
Status RemoveAddressGlobalRule(const Context& ctx, int64_t pos);

}  // namespace orvo::ctl_ng::rules::misc
