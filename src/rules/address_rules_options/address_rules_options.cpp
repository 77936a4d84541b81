// The tables of the address rule options.
#include "rules/address_rules_options/address_rules_options.h"

#include <vector>

#include "qaxlibs/helpers/slices/slices.h"
#include "rules/rules_options/inputs.h"

namespace orvo::rules::address_rules_options {

namespace ro = rules_options;
using structs::SchemaAction;
using structs::SchemaCondition;
using structs::SelAction;

namespace {

// Feeds both the selector and the schema: GetSchemaActions derives its keywords from these values,
// so an entry added here also gets a schema entry.
std::vector<SelAction> SelectionsActions() {
  return {{"Преобразовать адрес отправителя", "transform_from_address"},
          {"Преобразовать адрес получателя", "transform_to_address"}};
}

}  // namespace

std::map<std::string, SchemaCondition> GetSchemaConditions() {
  const auto text = ro::InputOf("text");
  return ro::ByKeyword<SchemaCondition>({
      {"to", 0, 1, 2, ro::TextOperators(), "text", text},
      {"from", 0, 1, 2, ro::TextOperators(), "text", text},
      {"all", 0, -1, -1, {}, "none", nullptr},
      {"from_group", 0, 1, 2, ro::GroupOperators(), "text", text},
      {"to_group", 0, 1, 2, ro::GroupOperators(), "text", text},
  });
}

std::map<std::string, SchemaAction> GetSchemaActions() {
  const std::vector<std::string> next =
      helpers::slices::Map(SelectionsActions(), [](size_t, const SelAction& s) { return s.Value; });
  // The example rewrite is a placeholder: an untouched row posts no value.
  const auto rewrite = ro::InputOf("text", {{"placeholder", ro::kExampleRewrite}});
  std::map<std::string, SchemaAction> m;
  // Every action shares the full list, itself included, so after "transform_to_address" the form's
  // AllowedActions still returns both keywords.
  for (const auto& kw : next) m.emplace(kw, SchemaAction{kw, "text", "", {}, next, rewrite});
  return m;
}

structs::Options GetOptions() {
  structs::Options o;
  o.Schema.Conditions = GetSchemaConditions();
  o.Schema.Actions = GetSchemaActions();
  // The form lists the conditions in this order. Each value must be a schema key, and the row's
  // words must sit at that entry's positions, hence the single word for "all".
  o.Selections.Conditions = {
      {"Кому", "to", {"to", "=", ro::kExampleAddress}},
      {"От кого", "from", {"from", "=", ro::kExampleAddress}},
      {"Группа отправителя", "from_group", {"from_group", "==", "group"}},
      {"Группа получателя", "to_group", {"to_group", "==", "group"}},
      {"Все письма", "all", {"all"}},
  };
  o.Selections.Actions = SelectionsActions();
  return o;
}

}  // namespace orvo::rules::address_rules_options
