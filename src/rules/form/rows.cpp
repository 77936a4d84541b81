// Row helpers shared by the rule form's builder and parser.
#include "rules/form/rows.h"

#include "rules/form/form.h"

namespace orvo::rules::form {

// The result is a reference, so the fallback is a static that outlives the call. Otherwise it
// points into the row and lasts only as long as that row does.
const std::string& WordAt(const structs::Row& row, int i) {
  static const std::string kEmpty;
  return i >= 0 && std::size_t(i) < row.size() ? row[std::size_t(i)] : kEmpty;
}

// Points into the options' own map, so the options must outlive the result.
const structs::SchemaCondition* SchemaCond(const structs::Row& row, const structs::Options& opts) {
  if (row.empty()) return nullptr;
  auto it = opts.Schema.Conditions.find(row[0]);
  return it == opts.Schema.Conditions.end() ? nullptr : &it->second;
}

const structs::SchemaAction* SchemaAct(const structs::Row& row, const structs::Options& opts) {
  if (row.empty()) return nullptr;
  auto it = opts.Schema.Actions.find(row[0]);
  return it == opts.Schema.Actions.end() ? nullptr : &it->second;
}

// Order and duplicates are kept.
std::vector<std::string> Keywords(const std::vector<structs::Row>& actions) {
  std::vector<std::string> out;
  for (const auto& row : actions)
    if (!row.empty()) out.push_back(row[0]);
  return out;
}

// Rows without words count as no action, and AllowedActions is not asked about an empty list.
bool MayAddAction(const std::vector<structs::Row>& actions, const structs::Options& opts) {
  const std::vector<std::string> kws = Keywords(actions);
  return kws.empty() || !AllowedActions(kws, opts).empty();
}

}  // namespace orvo::rules::form
