// The global outgoing kind: the domain's list in its mail storage, the outgoing engine's compile check, the
// outgoing options over the domain's groups, and the smart-host password that no page shows.
#include "ctl_ng/actions/rules/outgoing_global_rules/outgoing_global_rules.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/actions/userdb/groups.h"
#include "rules/outgoing_rules_options/outgoing_rules_options.h"
#include "rules/rules_options/inputs.h"

namespace orvo::ctl_ng::actions::rules::outgoing_global_rules {

namespace ms = plugins::actions::mailstorage;
using orvotypes::RuleStruct;

namespace {

// Supplies the shared rule pages with what is particular to outgoing rules, as a table of texts
// and callbacks built once. A relay string is cut into user, password and host by one helper,
// which both password hooks use. Masking blanks the password in a copy of the rule, and restoring
// puts the stored relay text back when a posted relay names the same user and host with no
// password. Because both hooks cut the text the same way, what masking writes is what restoring
// recognises.
constexpr char kSmartHost[] = "send_via_smart-host";

// "[user:pass@]host[:port]" cut as the engine cuts it: the credentials are
// the text before the one "@", user and password the two parts of them
// around the one ":".
struct Relay {
  bool creds = false;  // user and password stand apart
  std::string user, pass, host;
};
Relay CutRelay(const std::string& v) {
  Relay r;
  auto at = v.find('@');
  if (at == std::string::npos || v.find('@', at + 1) != std::string::npos) return r;
  const std::string creds = v.substr(0, at);
  auto colon = creds.find(':');
  if (colon == std::string::npos || creds.find(':', colon + 1) != std::string::npos) return r;
  r.creds = true;
  r.user = creds.substr(0, colon);
  r.pass = creds.substr(colon + 1);
  r.host = v.substr(at + 1);
  return r;
}

// The size test comes first because callers go on to read row[1].
bool IsRelayRow(const std::vector<std::string>& row) { return row.size() >= 2 && row[0] == kSmartHost; }

}  // namespace

RuleStruct MaskRelayPasswords(const RuleStruct& rule) {
  RuleStruct out = rule;
  if (!rule.Action) return out;
  // Copying the rule copies only the pointer to its action, so the action is cloned before its
  // rows change; otherwise the caller's rule would lose its password too.
  out.Action = std::make_shared<orvotypes::RuleActionStruct>(*rule.Action);
  for (auto& row : out.Action->Actions) {
    if (!IsRelayRow(row)) continue;
    Relay r = CutRelay(row[1]);
    if (r.creds && !r.pass.empty()) row[1] = r.user + ":@" + r.host;
  }
  return out;
}

void RestoreRelayPasswords(RuleStruct& parsed, const RuleStruct* stored) {
  if (!parsed.Action || !stored || !stored->Action) return;
  // The rows are changed in a fresh copy, so another holder of the old action does not see the
  // password appear in it.
  parsed.Action = std::make_shared<orvotypes::RuleActionStruct>(*parsed.Action);
  for (auto& row : parsed.Action->Actions) {
    if (!IsRelayRow(row)) continue;
    Relay typed = CutRelay(row[1]);
    if (!typed.creds || !typed.pass.empty()) continue;
    // Only the stored relay of the same user, host and port lends its password.
    for (const auto& old : stored->Action->Actions) {
      if (!IsRelayRow(old)) continue;
      Relay r = CutRelay(old[1]);
      // The comparison is exact, letter case and port included: "relay.test" does not match
      // "relay.test:2525". Stored relays without a password are passed over, and the first match
      // wins.
      if (r.creds && !r.pass.empty() && r.user == typed.user && r.host == typed.host) {
        row[1] = old[1];
        break;
      }
    }
  }
}

const common::Kind& GetKind() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const common::Kind k = [] {
    common::Kind k = common::AdminKind("rules_outgoing_global", "исходящих");
    k.listTitle = "Глобальные правила для исходящих писем домена: {}";
    k.newTitle = "Новое глобальное правило для исходящих писем";
    k.editTitle = "Редактирование глобального правила для исходящих писем";
    k.load = [](const Context& ctx, const std::string& domain) { return ms::GetParsedOutgoingGlobalRules(ctx, domain); };
    k.save = [](const Context& ctx, const std::string& domain, const common::Rules& rules) {
      return ms::SaveOutgoingGlobalRules(ctx, domain, rules);
    };
    k.validate = [](const Context& ctx, const RuleStruct& rule) {
      return mailengine::rules::outgoing_rules::ValidateRule(ctx, rule);
    };
    k.options = [](const Context& ctx, const std::string& domain, bool) -> Result<::orvo::rules::structs::Options> {
      auto groups = ORVO_TRY(plugins::actions::userdb::GetGroups(ctx, domain));
      auto emails = ORVO_TRY(plugins::actions::userdb::GetGroupEmails(ctx, domain));
      return ::orvo::rules::outgoing_rules_options::GetOptions(groups, emails);
    };
    // The group conditions choose among the domain's groups.
    k.check = [](const Context& ctx, const std::string& domain, const RuleStruct& rule) -> Result<std::string> {
      // An empty string means the rule is accepted; other text is the message refusing it.
      if (!rule.Condition) return std::string();
      std::optional<std::vector<std::string>> groups;
      for (const auto& row : rule.Condition->Conditions) {
        // Rows such as {"all"} are too short to hold a group name at index 2.
        if (row.size() < 3 || (row[0] != "from_group" && row[0] != "to_group")) continue;
        // The groups are fetched at the first group condition and reused for later ones, so a rule
        // without such conditions costs no lookup.
        if (!groups) groups = ORVO_TRY(plugins::actions::userdb::GetGroups(ctx, domain));
        if (std::find(groups->begin(), groups->end(), row[2]) == groups->end())
          return fmt::format(fmt::runtime(common::kNotOffered), row[2]);
      }
      return std::string();
    };
    // These two hooks belong together: with masking alone, saving an untouched form would store
    // the relay with an empty password.
    k.shown = MaskRelayPasswords;
    k.restore = RestoreRelayPasswords;
    k.templateCondition = {"to", "=", ::orvo::rules::rules_options::kExampleAddress};
    k.templateAction = {"transform_from_address", ""};
    return k;
  }();
  return k;
}

}  // namespace orvo::ctl_ng::actions::rules::outgoing_global_rules
