// The global incoming kind: the domain's list in its mail storage, the incoming engine's compile check, the incoming options.
#include "ctl_ng/actions/rules/global_rules/global_rules.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ctl_ng/tools/folders.h"
#include "mailengine/rules/incoming.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "rules/rules_options/inputs.h"
#include "rules/rules_options/options.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::rules::global_rules {

namespace ms = plugins::actions::mailstorage;

// A redirect leaves the domain as mail of its recipient, past the outgoing
// rules: one to an outside address that the domain's outgoing rules would
// block (for mail of a user of the domain) is refused.
Result<std::string> CheckRedirects(const Context& ctx, const std::string& domain, const orvotypes::RuleStruct& rule) {
  if (!rule.Action) return std::string();
  std::vector<std::string> locals;
  bool read = false;
  for (const auto& row : rule.Action->Actions) {
    if (row.size() < 2 || row[0] != "redirect_to") continue;
    if (!read) {
      locals = ORVO_TRY(ms::GetLocalDomains(ctx));
      read = true;
    }
    const auto parts = util::SplitEmail(row[1]);
    if (std::find(locals.begin(), locals.end(), parts.Domain) != locals.end()) continue;
    const std::string blocker = ORVO_TRY(
        mailengine::rules::outgoing_rules::BlockingRule(ctx, domain, "postmaster@" + domain, parts.Email));
    if (!blocker.empty())
      return fmt::format("Пересылка на адрес {} запрещена правилом исходящих писем {}", row[1], blocker);
  }
  return std::string();
}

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
    k.check = CheckRedirects;
    k.templateCondition = {"from", "=", ::orvo::rules::rules_options::kExampleAddress};
    k.templateAction = {"to_folder", "INBOX"};
    return k;
  }();
  return k;
}

}  // namespace orvo::ctl_ng::actions::rules::global_rules
