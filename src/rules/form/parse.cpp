// The rule form parser: rebuilds the rule from the posted row descriptions, applies a service edit or checks a save.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/text.h"
#include "rules/form/form.h"
#include "rules/form/rows.h"
#include "rules/structs/limits.h"
#include "util/address.h"
#include "util/util.h"

namespace orvo::rules::form {

namespace {

constexpr const char* kFormError = "Ошибка формы";
constexpr const char* kNoName = "Введите название правила";
constexpr const char* kBadName = "Название правила не может содержать управляющие символы";
constexpr const char* kEmptyField = "Все поля должны быть заполнены";
constexpr const char* kInternal = "Внутренняя ошибка сервиса";
constexpr const char* kBadAddress = "Неверный формат почтового адреса";
constexpr const char* kNoAddress = "Почтовый адрес не существует";
constexpr const char* kTooManyConds = "Правило может содержать не более {} условий";
constexpr const char* kListFull = "Список может содержать не более {} правил: новое правило не сохранено";

struct svcItem {
  int64_t num = 0;
  std::string val;  // the chosen value of a change; empty for a deletion
};

// The service edit of one submission (at most one is set).
struct svcActions {
  std::optional<svcItem> deleteCond;
  std::optional<svcItem> changeCond;
  bool addCond = false;
  std::optional<svcItem> deleteAct;
  std::optional<svcItem> changeAct;
  bool addAct = false;
};

// Collects the service edit into svc; true when any service field was
// posted. The fields read are taken out; a position that does not read stays
// (and the edit set stays empty).
bool checkSvc(const Context& ctx, Params& fields, svcActions& svc) {
  struct Positional {
    std::string_view prefix;
    std::optional<svcItem> svcActions::*item;
    bool takesValue;
  };
  static const Positional kPositional[] = {
      {"change_cond_", &svcActions::changeCond, true},
      {"delete_cond_", &svcActions::deleteCond, false},
      {"change_act_", &svcActions::changeAct, true},
      {"delete_act_", &svcActions::deleteAct, false},
  };
  bool any = false;
  for (auto it = fields.begin(); it != fields.end();) {
    const std::string& name = it->first;
    if (name == "add_condition" || name == "add_action") {
      svc = {};
      (name == "add_condition" ? svc.addCond : svc.addAct) = true;
      any = true;
      it = fields.erase(it);
      continue;
    }
    const Positional* p = nullptr;
    for (const auto& cand : kPositional)
      if (name.starts_with(cand.prefix)) p = &cand;
    if (!p) {
      ++it;
      continue;
    }
    svc = {};
    any = true;
    // The third "_"-separated piece of the name is the position.
    const std::string rest = name.substr(p->prefix.size());
    auto num = orvosettings::text::ParseInt64(rest.substr(0, rest.find('_')));
    if (!num) {
      journal::Debug(ctx, commerr::Trace(num.error()));
      ++it;
      continue;
    }
    svc.*(p->item) = svcItem{*num, p->takesValue ? it->second : std::string()};
    it = fields.erase(it);
  }
  return any;
}

// A shown row read back, with its position in the rule the form was built from.
struct Placed {
  int idx;
  Row row;
};

std::string PostedAt(const std::map<int, std::string>& posted, int idx) {
  auto it = posted.find(idx);
  return it == posted.end() ? std::string() : it->second;
}

// The rows of the list as the form was built: the shown rows at their
// positions, and in the gaps between them, in order, the rows of stored for
// which known is false (those the form never shows). What is left of either
// goes to the end.
template <typename Known>
std::vector<Row> WithHiddenRows(std::vector<Placed> shown, const std::vector<Row>* stored, Known known) {
  std::vector<const Row*> hidden;
  if (stored)
    for (const auto& row : *stored)
      if (!known(row)) hidden.push_back(&row);
  std::vector<Row> out;
  std::size_t s = 0, h = 0;
  while (s < shown.size() || h < hidden.size()) {
    if (s < shown.size() && (h == hidden.size() || std::size_t(shown[s].idx) <= out.size()))
      out.push_back(std::move(shown[s++].row));
    else
      out.push_back(*hidden[h++]);
  }
  return out;
}

// Rebuilds the rows from the row inputs, then puts back the hidden rows of
// the rule under edit.
void args2rule(const Context& ctx, const Params& fields, const Options& opts, const orvotypes::RuleStruct* underEdit,
               orvotypes::RuleStruct& rule) {
  std::vector<InputDesc> conds, acts;
  std::map<int, std::string> ops, condVals, actVals;
  for (const auto& [name, value] : fields) {
    auto d = decodeName(ctx, name);
    if (!d) continue;  // not a row input
    switch (d->Type) {
      case structs::kCondKeyword: conds.push_back(std::move(*d)); break;
      case structs::kCondOperator: ops[d->Idx] = value; break;
      case structs::kCondValue: condVals[d->Idx] = value; break;
      case structs::kActKeyword: acts.push_back(std::move(*d)); break;
      case structs::kActValue: actVals[d->Idx] = value; break;
      default: break;
    }
  }
  auto byIdx = [](const InputDesc& a, const InputDesc& b) { return a.Idx < b.Idx; };
  std::stable_sort(conds.begin(), conds.end(), byIdx);
  std::stable_sort(acts.begin(), acts.end(), byIdx);

  std::vector<Placed> condRows;
  for (auto& d : conds) {
    const structs::SchemaCondition* c = SchemaCond(d.KwParams, opts);
    if (!c) continue;
    Row row = std::move(d.KwParams);
    // A row shorter than its entry's positions gets them, so that what was
    // typed into the shown inputs lands in the row.
    const int need = std::max({c->KeyIdx, c->OpIdx, c->ValIdx}) + 1;
    if (int(row.size()) < need) row.resize(std::size_t(need));
    if (c->OpIdx >= 0) row[std::size_t(c->OpIdx)] = PostedAt(ops, d.Idx);
    if (c->ValIdx >= 0) row[std::size_t(c->ValIdx)] = PostedAt(condVals, d.Idx);
    condRows.push_back({d.Idx, std::move(row)});
  }
  std::vector<Placed> actRows;
  for (auto& d : acts) {
    if (!SchemaAct(d.KwParams, opts)) continue;  // no form shows such a row
    Row row = std::move(d.KwParams);
    if (row.size() >= 2) row[1] = PostedAt(actVals, d.Idx);
    actRows.push_back({d.Idx, std::move(row)});
  }
  const bool stored = underEdit && underEdit->Condition && underEdit->Action;
  rule.Condition->Conditions =
      WithHiddenRows(std::move(condRows), stored ? &underEdit->Condition->Conditions : nullptr,
                     [&](const Row& r) { return SchemaCond(r, opts) != nullptr; });
  rule.Action->Actions = WithHiddenRows(std::move(actRows), stored ? &underEdit->Action->Actions : nullptr,
                                        [&](const Row& r) { return SchemaAct(r, opts) != nullptr; });
}

// The row of an added action: its keyword, and its default value when that
// is not empty or the action takes a value.
Row AddedAction(const structs::SchemaAction& act) {
  Row row{act.KW};
  if (!act.DefaultValue.empty() || structs::TakesValue(act.ValueType)) row.push_back(act.DefaultValue);
  return row;
}

bool InRange(int64_t num, const std::vector<Row>& rows) { return num >= 0 && uint64_t(num) < rows.size(); }

void svcApply(orvotypes::RuleStruct& rule, const svcActions& svc, const Options& opts) {
  auto& conds = rule.Condition->Conditions;
  auto& acts = rule.Action->Actions;
  if (svc.addCond && !opts.Selections.Conditions.empty()) conds.push_back(opts.Selections.Conditions.front().Args);
  if (svc.addAct && MayAddAction(acts, opts)) {
    const std::vector<std::string> kws = Keywords(acts);
    // In front of the first action every selectable action may stand: the
    // first one is added.
    std::string next;
    if (kws.empty()) {
      if (!opts.Selections.Actions.empty()) next = opts.Selections.Actions.front().Value;
    } else {
      next = AllowedActions(kws, opts).front();
    }
    auto it = opts.Schema.Actions.find(next);
    if (it != opts.Schema.Actions.end()) acts.push_back(AddedAction(it->second));
  }
  if (svc.deleteCond && InRange(svc.deleteCond->num, conds)) conds.erase(conds.begin() + svc.deleteCond->num);
  if (svc.deleteAct && InRange(svc.deleteAct->num, acts)) acts.erase(acts.begin() + svc.deleteAct->num);
  if (svc.changeCond && InRange(svc.changeCond->num, conds)) {
    const auto& sels = opts.Selections.Conditions;
    auto sel = std::find_if(sels.begin(), sels.end(), [&](const auto& s) { return s.Value == svc.changeCond->val; });
    if (sel != sels.end()) conds[std::size_t(svc.changeCond->num)] = sel->Args;
  }
  if (svc.changeAct && InRange(svc.changeAct->num, acts)) {
    auto it = opts.Schema.Actions.find(svc.changeAct->val);
    if (it != opts.Schema.Actions.end()) acts[std::size_t(svc.changeAct->num)] = {it->second.KW, it->second.DefaultValue};
  }
}

bool ChecksAddress(const std::string& kw) { return kw == "redirect_to" || kw == "copy_to" || kw == "premoderation"; }

// The message of an address of "redirect_to", "copy_to" or "premoderation";
// empty when it is usable. domains is read on the first call.
std::string AddressMessage(const Context& ctx, const std::string& value, const AddressBook& addresses,
                           std::optional<std::vector<std::string>>& domains) {
  if (!domains) {
    if (!addresses.LocalDomains) return kInternal;
    auto got = addresses.LocalDomains(ctx);
    if (!got) {
      journal::Debug(ctx, commerr::Trace(got.error()));
      return kInternal;
    }
    domains = std::move(*got);
  }
  const util::EmailParts parts = util::SplitEmail(value);
  if (!util::IsSingleAddress(value)) return kBadAddress;  // also a list of addresses
  if (std::find(domains->begin(), domains->end(), parts.Domain) == domains->end()) return {};
  if (!addresses.ExpandAlias || !addresses.NormalEmail) return kInternal;
  auto expanded = addresses.ExpandAlias(ctx, parts.Email);
  if (!expanded) {
    journal::Debug(ctx, commerr::Trace(expanded.error()));
    return kInternal;
  }
  if (!expanded->empty()) return {};
  if (!addresses.NormalEmail(ctx, parts.Email)) return kNoAddress;
  return {};
}

// The first reason why the rule cannot be saved, or the empty text.
std::string ruleValidate(const Context& ctx, const orvotypes::RuleStruct& rule, const Options& opts,
                         const AddressBook& addresses) {
  if (rule.Name.empty()) return kNoName;
  // A name is one line of the list, the journal and an SMTP reply.
  if (std::any_of(rule.Name.begin(), rule.Name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return kBadName;
  if (rule.Condition->Conditions.size() > structs::kMaxConditionsPerRule)
    return fmt::format(kTooManyConds, structs::kMaxConditionsPerRule);
  for (const auto& row : rule.Condition->Conditions) {
    const structs::SchemaCondition* c = SchemaCond(row, opts);
    if (c && c->ValIdx >= 0 && WordAt(row, c->ValIdx).empty()) return kEmptyField;
  }
  std::optional<std::vector<std::string>> domains;
  for (const auto& row : rule.Action->Actions) {
    const structs::SchemaAction* a = SchemaAct(row, opts);
    if (!a) continue;
    const std::string& value = WordAt(row, 1);
    if (structs::TakesValue(a->ValueType) && value.empty()) return kEmptyField;
    // A number input posts an unreadable number as nothing; a forged one
    // gets the same answer.
    if (a->ValueType == "number" && !orvosettings::text::ParseInt64(value)) return kEmptyField;
    if (ChecksAddress(a->KW)) {
      std::string msg = AddressMessage(ctx, value, addresses, domains);
      if (!msg.empty()) return msg;
    }
  }
  return {};
}

}  // namespace

std::string ListRoomMessage(std::size_t stored) {
  if (stored < structs::kMaxRulesPerList) return {};
  return fmt::format(kListFull, structs::kMaxRulesPerList);
}

ParseResult Parse(const Context& ctx, Params& fields, const Options& opts, const orvotypes::RuleStruct* underEdit,
                  const AddressBook& addresses) {
  orvotypes::RuleStruct rule;
  rule.Condition = std::make_shared<orvotypes::RuleConditionStruct>();
  rule.Action = std::make_shared<orvotypes::RuleActionStruct>();
  auto it = fields.find("rule_disabled");
  rule.Disabled = it != fields.end() && it->second == "true";
  if (it = fields.find("rule_name"); it != fields.end()) {
    rule.Name = it->second;  // as typed
    fields.erase(it);
  }
  it = fields.find("cond_op");
  if (it == fields.end()) {
    journal::Debug(ctx, commerr::Trace(commerr::New("invalid condition operator: ")));
    return {std::nullopt, false, kFormError};
  }
  rule.Condition->Op = it->second;

  svcActions svc;
  const bool service = checkSvc(ctx, fields, svc);
  args2rule(ctx, fields, opts, underEdit, rule);
  if (service) {
    svcApply(rule, svc, opts);
    return {std::move(rule), false, {}};
  }
  std::string msg = ruleValidate(ctx, rule, opts, addresses);
  const bool final = msg.empty();
  return {std::move(rule), final, std::move(msg)};
}

}  // namespace orvo::rules::form
