/*
 * Each edit reads the whole stored list, changes the copy in memory and saves the whole list
 * again. ORVO_TRY leaves at the first error, so the save is reached only after the earlier steps
 * have succeeded.
 */
#include "ctl_ng/rules/misc/misc.h"

#include "mailengine/rules/address_rules/rules.h"
#include "rules/stored/stored.h"

namespace orvo::ctl_ng::rules::misc {

namespace {

using orvo::rules::stored::GetParsedAddressGlobalRules;
using orvo::rules::stored::SaveAddressGlobalRules;
using orvotypes::RuleStruct;
using Rules = std::vector<RuleStruct>;

Status Validate(const Context& ctx, const RuleStruct& rule) {
  ORVO_TRY(mailengine::rules::address_rules::ValidateRule(ctx, rule));
  return Ok();
}

Status CheckPos(const Rules& rules, int64_t pos) {
  // With three rules, 0 to 2 pass while -1 and 3 are refused. The size is cast to signed so that a
  // negative pos compares correctly.
  if (pos < 0 || pos >= static_cast<int64_t>(rules.size())) return commerr::Fail(ErrNoRuleWithIndex());
  return Ok();
}

}  // namespace

const Error& ErrNoRuleWithIndex() {
  static const Error e = commerr::New("no rule with this index");
  return e;
}

Status AddAddressGlobalRule(const Context& ctx, const RuleStruct& rule) {
  ORVO_TRY(Validate(ctx, rule));
  auto rules = ORVO_TRY(GetParsedAddressGlobalRules(ctx));
  rules.push_back(rule);
  ORVO_TRY(SaveAddressGlobalRules(ctx, rules));
  return Ok();
}

Status UpdateAddressGlobalRule(const Context& ctx, const RuleStruct& rule, int64_t pos) {
  // Validation comes first, so an invalid rule reports its own error even when pos is outside the
  // list.
  ORVO_TRY(Validate(ctx, rule));
  auto rules = ORVO_TRY(GetParsedAddressGlobalRules(ctx));
  ORVO_TRY(CheckPos(rules, pos));
  rules[static_cast<size_t>(pos)] = rule;
  ORVO_TRY(SaveAddressGlobalRules(ctx, rules));
  return Ok();
}

Status RemoveAddressGlobalRule(const Context& ctx, int64_t pos) {
  auto rules = ORVO_TRY(GetParsedAddressGlobalRules(ctx));
  ORVO_TRY(CheckPos(rules, pos));
  rules.erase(rules.begin() + pos);
  ORVO_TRY(SaveAddressGlobalRules(ctx, rules));
  return Ok();
}

}  // namespace orvo::ctl_ng::rules::misc
