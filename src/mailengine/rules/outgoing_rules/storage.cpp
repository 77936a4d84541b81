/*
 * Puts a rule check in front of the mailstorage actions that change a domain's outgoing rules.
 * ValidateRule has to stay first in both functions: its error returns at once, so a refused rule
 * never reaches the write and the stored list stays as it was.
 */
#include "mailengine/rules/outgoing_rules/storage.h"

#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "plugins/actions/mailstorage/resources.h"

namespace orvo::mailengine::rules::outgoing_rules {

namespace ms = plugins::actions::mailstorage;

Status AddOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, const orvotypes::RuleStruct& rule) {
  ORVO_TRY(ValidateRule(ctx, rule));
  ORVO_TRY(ms::AddOutgoingGlobalRule(ctx, mailDomain, rule));
  return Ok();
}

Status UpdateOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, const orvotypes::RuleStruct& rule,
                                int64_t position) {
  ORVO_TRY(ValidateRule(ctx, rule));
  ORVO_TRY(ms::UpdateOutgoingGlobalRule(ctx, mailDomain, rule, position));
  return Ok();
}

}  // namespace orvo::mailengine::rules::outgoing_rules
