// The server-wide address rules as stored under the setting "AddressRules":
// one compact JSON array of rules, read and written whole. The engine reads
// them, the console's pages edit them.
#pragma once

#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::rules::stored {

// The stored list; an absent or empty value is the empty list.
Result<std::vector<orvotypes::RuleStruct>> GetParsedAddressGlobalRules(const Context& ctx);
// Writes rules as the whole list; nothing is written when they cannot be encoded.
Status SaveAddressGlobalRules(const Context& ctx, const std::vector<orvotypes::RuleStruct>& rules);

}  // namespace orvo::rules::stored
