// The address-rule kind: the list in the settings database, the address engine's compile check, the address options.
#include "ctl_ng/actions/rules/address_global_rules/address_global_rules.h"

#include <memory>
#include <utility>

#include "mailengine/rules/address_rules/rules.h"
#include "rules/address_rules_options/address_rules_options.h"
#include "rules/rules_options/inputs.h"
#include "rules/stored/stored.h"

namespace orvo::ctl_ng::actions::rules::address_global_rules {


// Describes the single, unscoped list of address rules as a filled-in common::Kind, through which
// the shared pages load, save and compile-check its rules and get the options of their form.
const common::Kind& GetKind() {
  // Built on the first call and returned by reference afterwards; the language makes this
  // initialisation thread-safe, and the object is const from then on.
  static const common::Kind k = [] {
    // The empty word gives the kind no scope, so the callbacks below ignore their scope argument.
    common::Kind k = common::AdminKind("rules_address_global", "");
    k.listTitle = "Глобальные правила для изменения адресов входящих писем";
    k.newTitle = "Новое глобальное правило для изменения адресов входящих писем";
    k.editTitle = "Редактирование глобального правила для изменения адресов входящих писем";
    k.load = [](const Context& ctx, const std::string&) { return orvo::rules::stored::GetParsedAddressGlobalRules(ctx); };
    k.save = [](const Context& ctx, const std::string&, const common::Rules& rules) {
      return orvo::rules::stored::SaveAddressGlobalRules(ctx, rules);
    };
    k.validate = [](const Context& ctx, const orvotypes::RuleStruct& rule) {
      return mailengine::rules::address_rules::ValidateRule(ctx, rule);
    };
    // The edit page and the reading of a submission get the same options, so the flag is ignored.
    k.options = [](const Context&, const std::string&, bool) -> Result<::orvo::rules::structs::Options> {
      return ::orvo::rules::address_rules_options::GetOptions();
    };
    k.templateCondition = {"to", "=", ::orvo::rules::rules_options::kExampleAddress};
    k.templateAction = {"transform_from_address", ""};
    return k;
  }();
  return k;
}

}  // namespace orvo::ctl_ng::actions::rules::address_global_rules
