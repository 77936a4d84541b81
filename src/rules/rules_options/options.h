// The option set of incoming rules: the keywords, operators, selectable rows and value inputs that the
// rule form offers for a domain's global incoming rules and a user's own rules.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "rules/structs/structs.h"

namespace orvo::rules::rules_options {

// The whole option set. folders are the folder choices [label, folder name]
// of the two folder actions, used in the order given (empty when the options
// only parse a submitted form).
structs::Options GetOptions(const structs::ChoiceRows& folders);
// "date", "to", "from", "header", "size", "spam_score", "body", "all".
std::map<std::string, structs::SchemaCondition> GetSchemaConditions();
// "to_folder", "copy_to_folder", "mark_as_seen", "mark_as_flagged",
// "redirect_to", "copy_to", "reply_msg", "reject", "stop".
std::map<std::string, structs::SchemaAction> GetSchemaActions(const structs::ChoiceRows& folders);
// The eleven selectable conditions; the date row holds the local date of now
// as YYYY-MM-DD.
std::vector<structs::SelCondition> GetSelectionsConditions(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace orvo::rules::rules_options
