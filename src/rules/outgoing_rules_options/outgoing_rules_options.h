// The option set of outgoing rules: the keywords, operators, selectable rows and value inputs that the
// rule form offers for a domain's global outgoing rules.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rules/structs/structs.h"

namespace orvo::rules::outgoing_rules_options {

// The whole option set over the domain's group names and group addresses;
// each item x becomes the choice [x, x], in the order given.
structs::Options GetOptions(const std::vector<std::string>& groupNames, const std::vector<std::string>& groupAddresses);
// "to", "from", "header", "body", "all", "from_group", "to_group"; the two
// group conditions choose among the group-name rows.
std::map<std::string, structs::SchemaCondition> GetSchemaConditions(const structs::ChoiceRows& groupNames);
// The sixteen actions. Those of the allow kinds ("allow_external",
// "allow_groups", "allow_in_group", "allow_any") may be followed only by
// those four, every other action by every action.
std::map<std::string, structs::SchemaAction> GetSchemaActions(const structs::ChoiceRows& groupNames,
                                                              const structs::ChoiceRows& groupAddresses);
// The seven selectable conditions.
std::vector<structs::SelCondition> GetSelectionsConditions();
// The sixteen selectable actions; their order is the successor list of the
// actions outside the allow kinds.
std::vector<structs::SelAction> GetSelectionsActions();

}  // namespace orvo::rules::outgoing_rules_options
