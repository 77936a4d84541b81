// The option set of the server-wide address rules, which rewrite envelope senders and recipients.
#pragma once

#include <map>
#include <string>

#include "rules/structs/structs.h"

namespace orvo::rules::address_rules_options {

// The whole option set: five conditions (group names typed as text) and the
// two rewrites, which may follow each other in any number.
structs::Options GetOptions();
// "to", "from", "all", "from_group", "to_group".
std::map<std::string, structs::SchemaCondition> GetSchemaConditions();
// "transform_from_address", "transform_to_address".
std::map<std::string, structs::SchemaAction> GetSchemaActions();

}  // namespace orvo::rules::address_rules_options
