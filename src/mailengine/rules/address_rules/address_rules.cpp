/*
 * Runs the stored rules over working copies of the sender and recipients, and writes these back
 * only after the loop. A failed list read, condition or action returns early and leaves the
 * caller's values as they were.
 */
#include "mailengine/rules/address_rules/address_rules.h"

#include <fmt/format.h>

#include "qaxlibs/journal/sink.h"
#include "rules/stored/stored.h"

namespace orvo::mailengine::rules::address_rules {

namespace {

void Skipped(const orvotypes::RuleStruct& rule, const Error& err) {
  journal::Write(4, fmt::format("[Address rules] Rule \"{}\" skipped: {}", rule.Name, commerr::UnTrace(err).Text()));
}

}  // namespace

Status GlobalRulesProcess(const Context& ctx, std::string& sender, helpers::StringSet& recipients) {
  auto rules = ORVO_TRY(orvo::rules::stored::GetParsedAddressGlobalRules(ctx));
  if (std::string cut = BoundList(rules); !cut.empty()) journal::Write(4, "[Address rules] " + cut);
  actionResult res{sender, recipients.Get()};
  for (const auto& rule : rules) {
    if (rule.Disabled) continue;
    auto pred = rulesProcessConditions(ctx, rule.Condition.get());
    if (!pred) {
      Skipped(rule, pred.error());
      continue;
    }
    // Checked before any action runs, so a bad second row cannot leave the first one applied.
    if (auto ok = CheckActions(rule.Action.get()); !ok) {
      Skipped(rule, ok.error());
      continue;
    }
    if (!ORVO_TRY((*pred)(ctx, sender, res.modifiedRecepients))) continue;
    ORVO_TRY(rulesProcessActions(ctx, res, rule.Action.get()));
  }
  // Empties the set first, or old addresses would stay beside their rewritten forms.
  recipients.Exclude(recipients.Get());
  recipients.Extend(res.modifiedRecepients);
  sender = std::move(res.modifiedSender);
  return Ok();
}

}  // namespace orvo::mailengine::rules::address_rules
