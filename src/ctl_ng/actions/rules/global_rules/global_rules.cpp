// The global incoming kind: the domain's list in its mail storage, the incoming engine's compile check, the incoming options.
#include "ctl_ng/actions/rules/global_rules/global_rules.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ctl_ng/tools/folders.h"
#include "mailengine/rules/incoming.h"
#include "plugins/actions/mailstorage/resources.h"
#include "rules/rules_options/inputs.h"
#include "rules/rules_options/options.h"

namespace orvo::ctl_ng::actions::rules::global_rules {

namespace ms = plugins::actions::mailstorage;

namespace {

// A copy or redirect to an outside address that the domain's outgoing rules
// would block for mail of a user of the domain is refused.
Result<std::string> CheckRelays(const Context& ctx, const std::string& domain, const orvotypes::RuleStruct& rule) {
  auto blocked = ORVO_TRY(common::FindBlockedRelay(ctx, domain, "postmaster@" + domain, rule));
  if (!blocked) return std::string();
  return fmt::format("Пересылка на адрес {} запрещена правилом исходящих писем {}", blocked->address, blocked->blocker);
}

}  // namespace

const common::Kind& GetKind() {
  static const common::Kind k = [] {
    common::Kind k = common::AdminKind("rules_global", "входящих");
    k.listTitle = "Глобальные правила для входящих писем домена: {}";
    k.newTitle = "Новое глобальное правило для входящих писем";
    k.editTitle = "Редактирование глобального правила для входящих писем";
    k.load = [](const Context& ctx, const std::string& domain) { return ms::GetParsedGlobalRules(ctx, domain); };
    k.save = [](const Context& ctx, const std::string& domain, const common::Rules& rules) {
      return ms::SaveGlobalRules(ctx, domain, rules);
    };
    k.validate = [](const Context& ctx, const orvotypes::RuleStruct& rule) {
      return mailengine::rules::ValidateRule(ctx, rule);
    };
    k.options = [](const Context& ctx, const std::string& domain,
                   bool forEdit) -> Result<::orvo::rules::structs::Options> {
      ::orvo::rules::structs::ChoiceRows folders;
      if (forEdit) {
        auto choices = ORVO_TRY(tools::UserFolders(ctx, domain, true));
        for (auto& [label, name] : choices) folders.push_back({label, name});
      }
      return ::orvo::rules::rules_options::GetOptions(folders);
    };
    k.check = CheckRelays;
    k.templateCondition = {"from", "=", ::orvo::rules::rules_options::kExampleAddress};
    k.templateAction = {"to_folder", "INBOX"};
    return k;
  }();
  return k;
}

}  // namespace orvo::ctl_ng::actions::rules::global_rules
