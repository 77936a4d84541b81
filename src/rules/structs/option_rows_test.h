// Test helper: every condition and action row that an option set lets the rule form write, for the
// tests that put them through a rule engine.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rules/structs/structs.h"

namespace orvo::rules::structs::testrows {

struct Named {
  std::string what;  // for the failure message
  Row row;
};

// One row per selectable condition and operator of its keyword: the
// selection's new row with that operator at OpIdx (the row as it stands for
// a keyword without operators).
inline std::vector<Named> ConditionRows(const Options& o) {
  std::vector<Named> out;
  for (const auto& sel : o.Selections.Conditions) {
    auto it = sel.Args.empty() ? o.Schema.Conditions.end() : o.Schema.Conditions.find(sel.Args[0]);
    if (it == o.Schema.Conditions.end() || it->second.OpIdx < 0 || size_t(it->second.OpIdx) >= sel.Args.size()) {
      out.push_back({"condition " + sel.Label, sel.Args});
      continue;
    }
    for (const auto& op : it->second.OpList) {
      Row row = sel.Args;
      row[size_t(it->second.OpIdx)] = op.Val;
      out.push_back({"condition " + sel.Label + " " + op.Val, row});
    }
  }
  return out;
}

// One row [keyword, value] per selectable action, as the form writes it: the
// value is the action's DefaultValue, else the first of its SelectOptions,
// else examples[keyword]; empty for an action that takes no value. An action
// that needs a value and has none of these gets the value "(no example)",
// so that the engine's refusal names it.
inline std::vector<Named> ActionRows(const Options& o, const std::map<std::string, std::string>& examples) {
  std::vector<Named> out;
  for (const auto& sel : o.Selections.Actions) {
    auto it = o.Schema.Actions.find(sel.Value);
    if (it == o.Schema.Actions.end()) {
      out.push_back({"action " + sel.Label, {sel.Value, ""}});
      continue;
    }
    const SchemaAction& a = it->second;
    std::string value = a.DefaultValue;
    if (value.empty() && !a.SelectOptions.empty() && a.SelectOptions[0].size() > 1) value = a.SelectOptions[0][1];
    if (value.empty() && examples.contains(a.KW)) value = examples.at(a.KW);
    if (value.empty() && TakesValue(a.ValueType)) value = "(no example)";
    out.push_back({"action " + sel.Label + " [" + value + "]", {a.KW, value}});
  }
  return out;
}

}  // namespace orvo::rules::structs::testrows
