#include "ctl_ng/rules/misc/misc.h"

#include <nlohmann/json.hpp>

#include "mailengine/rules/address_rules/rules.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::ctl_ng::rules::misc {

namespace {

using orvotypes::RuleStruct;
using Rules = std::vector<RuleStruct>;

const orvosettings::base::String& Setting(const Context& ctx) {
  return *ctx_funcs::GetCtxParams(ctx)->AddressRules->Rules;
}

Status Validate(const Context& ctx, const RuleStruct& rule) {
  ORVO_TRY(mailengine::rules::address_rules::ValidateRule(ctx, rule));
  return Ok();
}

Status CheckPos(const Rules& rules, int64_t pos) {
  if (pos < 0 || pos >= static_cast<int64_t>(rules.size())) return commerr::Fail(ErrNoRuleWithIndex());
  return Ok();
}

}  // namespace

const Error& ErrNoRuleWithIndex() {
  static const Error e = commerr::New("no rule with this index");
  return e;
}

Result<Rules> GetParsedAddressGlobalRules(const Context& ctx) {
  std::string value = ORVO_TRY(Setting(ctx).Get(ctx));
  if (value.empty()) return Rules{};
  try {
    auto j = nlohmann::json::parse(value);
    if (j.is_null()) return Rules{};
    if (!j.is_array()) return commerr::Fail("address rules: the stored value is not a JSON array");
    Rules out;
    out.reserve(j.size());
    for (const auto& item : j) {
      if (!item.is_object() && !item.is_null()) return commerr::Fail("address rules: a list entry is not an object");
      out.push_back(item.get<RuleStruct>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(commerr::Errorf("address rules: {}", e.what()));
  }
}

Status SaveAddressGlobalRules(const Context& ctx, const Rules& rules) {
  std::string value;
  try {
    value = nlohmann::json(rules).dump();
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(commerr::Errorf("address rules: {}", e.what()));
  }
  ORVO_TRY(Setting(ctx).Set(ctx, value));
  return Ok();
}

Status AddAddressGlobalRule(const Context& ctx, const RuleStruct& rule) {
  ORVO_TRY(Validate(ctx, rule));
  auto rules = ORVO_TRY(GetParsedAddressGlobalRules(ctx));
  rules.push_back(rule);
  ORVO_TRY(SaveAddressGlobalRules(ctx, rules));
  return Ok();
}

Status UpdateAddressGlobalRule(const Context& ctx, const RuleStruct& rule, int64_t pos) {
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
