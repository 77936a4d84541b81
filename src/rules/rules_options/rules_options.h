// Upgrade of stored rules written by older rule editors.
#pragma once

#include <vector>

#include "qaxlibs/orvotypes/records.h"

namespace orvo::rules::rules_options {

// Rewrites header conditions on "From"/"To" (["header", "From", op, value])
// into the dedicated "from"/"to" conditions (["from", op, value]) in place.
// Returns whether any row changed; callers store the list back when it did.
bool MigrateRules(std::vector<orvotypes::RuleStruct>& rules);

}  // namespace orvo::rules::rules_options
