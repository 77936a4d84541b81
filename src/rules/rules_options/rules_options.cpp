/*
 * Upgrades condition rows in place by dropping one word, and passes over rules without a condition
 * and rows that do not match exactly.
 */
#include "rules/rules_options/rules_options.h"

#include <string>

namespace orvo::rules::rules_options {

bool MigrateRules(std::vector<orvotypes::RuleStruct>& rules) {
  bool changed = false;
  for (auto& rule : rules) {
    if (!rule.Condition) continue;
    for (auto& row : rule.Condition->Conditions) {
      // The size is tested first, so row[0] and row[1] exist below.
      if (row.size() <= 2 || row[0] != "header") continue;
      std::string cond;
      if (row[1] == "From") {
        cond = "from";
      } else if (row[1] == "To") {
        cond = "to";
      } else {
        continue;
      }
      // ["header", "From", "=", "x"] shrinks to ["From", "=", "x"], and then its first word is
      // overwritten.
      row.erase(row.begin());
      row[0] = cond;
      changed = true;
    }
  }
  return changed;
}

}  // namespace orvo::rules::rules_options
