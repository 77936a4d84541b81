// The rule form builder: the name, the combinator, one table row per shown condition and action, the service buttons and the hidden fields.
#include <fmt/format.h>

#include "pagekit/tk/tk.h"
#include "qaxlibs/journal/journal.h"
#include "rules/form/form.h"
#include "rules/form/rows.h"

namespace orvo::rules::form {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

namespace {

constexpr const char* kTableClass = "table w-auto";
constexpr const char* kTableStyle = "margin-left: auto; margin-right: auto;";
constexpr const char* kAddClass = "btn btn-outline-primary btn-sm btn-block";
constexpr const char* kDeleteClass = "btn btn-outline-danger btn-sm btn-block";

El RuleTable(el::Els head, el::Els rows) {
  el::Els parts;
  if (!head.empty()) parts.push_back(el::Thead({el::Tr(std::move(head))}));
  parts.push_back(el::Tbody(std::move(rows)));
  return el::Table({{"class", kTableClass}, {"style", kTableStyle}}, std::move(parts));
}

// A cell of a rule row; an empty one still renders its closing tag. Its content is at most 20rem wide, however
// long the choices of a select: the three cells of a condition and its delete button fit beside the menu in a
// window of 1280 pixels.
El RowCell(El content) {
  return el::Tag("td", {{"style", "min-width: 240px"}},
                 {el::Div({{"style", "max-width: 20rem"}}, {content ? content : el::Text("")})});
}

El EmptyCell() { return el::Td({el::Text("")}); }

El HeadCell(const std::string& text) { return el::Th({}, {el::Text(text)}); }

// The script of a keyword selector: posts the whole form with the chosen
// value in a new hidden field named field.
std::string ChangeScript(const std::string& field) {
  return fmt::format(
      "var f = document.getElementById('rule_form'); var i = document.createElement('input'); "
      "i.type = 'hidden'; i.name = '{}'; i.value = this.value; f.appendChild(i); f.submit();",
      field);
}

tk::Rows Marked(std::vector<std::vector<std::string>> rows, const std::string& marked) {
  for (auto& r : rows) r.push_back(r[1] == marked ? "selected" : "");
  return rows;
}

El condSelector(const std::string& name, int idx, const std::string& marked, const Options& opts) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& sel : opts.Selections.Conditions) rows.push_back({sel.Label, sel.Value});
  return tk::BsSelectOnChange(name, Marked(std::move(rows), marked), ChangeScript(fmt::format("change_cond_{}", idx)));
}

El condOpSelector(const std::string& name, const structs::SchemaCondition& cond, const std::string& marked) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& op : cond.OpList) rows.push_back({op.Cname, op.Val});
  return tk::BsSelect(name, Marked(std::move(rows), marked));
}

El actSelector(const std::string& name, int idx, const std::vector<std::string>& prev, const std::string& marked,
               const Options& opts) {
  const std::vector<std::string> allowed = AllowedActions(prev, opts);
  std::vector<std::vector<std::string>> rows;
  for (const auto& sel : opts.Selections.Actions)
    if (prev.empty() || std::find(allowed.begin(), allowed.end(), sel.Value) != allowed.end())
      rows.push_back({sel.Label, sel.Value});
  const bool offered = !rows.empty();
  El select =
      tk::BsSelectOnChange(name, Marked(std::move(rows), marked), ChangeScript(fmt::format("change_act_{}", idx)));
  if (offered) return select;
  // A select without options posts nothing, and the row would be gone after
  // the next submission: its name goes along in a hidden input.
  return el::Group({select, tk::Hidden(name, marked)});
}

// As wide as its button: the first row, which cannot be deleted, leaves it empty.
El DeleteCell(const char* prefix, int idx) {
  if (idx == 0) return EmptyCell();
  return el::Td({tk::NamedSubmit(fmt::format("{}{}", prefix, idx), "Удалить", kDeleteClass)});
}

// One condition row, or null for a row the schema does not know.
El buildCondRow(const Context& ctx, int idx, const Row& row, const Options& opts) {
  const structs::SchemaCondition* cond = SchemaCond(row, opts);
  if (!cond) return nullptr;
  El kw = condSelector(encodeName(ctx, idx, structs::kCondKeyword, row), idx, WordAt(row, cond->KeyIdx), opts);
  El op;
  if (cond->OpIdx >= 0)
    op = condOpSelector(encodeName(ctx, idx, structs::kCondOperator, row), *cond, WordAt(row, cond->OpIdx));
  El val;
  if (cond->ValIdx >= 0 && cond->ValFunc)
    val = cond->ValFunc(ctx, encodeName(ctx, idx, structs::kCondValue, row), WordAt(row, cond->ValIdx), nullptr);
  return el::Tr({RowCell(kw), RowCell(op), RowCell(val), DeleteCell("delete_cond_", idx)});
}

// One action row, or null for a row the schema does not know.
El buildActRow(const Context& ctx, int idx, Row row, const std::vector<std::string>& prev, const Options& opts) {
  if (row.size() == 1) row.push_back("");
  const structs::SchemaAction* act = SchemaAct(row, opts);
  if (!act) return nullptr;
  El kw = actSelector(encodeName(ctx, idx, structs::kActKeyword, row), idx, prev, row[0], opts);
  El val;
  if (act->ValFunc) val = act->ValFunc(ctx, encodeName(ctx, idx, structs::kActValue, row), row[1], &opts);
  return el::Tr({RowCell(kw), RowCell(val), DeleteCell("delete_act_", idx)});
}

El Radio(const std::string& value, const std::string& id, const std::string& label, bool checked) {
  el::Params attrs{{"class", "form-check-input"}, {"type", "radio"}, {"name", "cond_op"}, {"value", value}, {"id", id}};
  if (checked) attrs["checked"] = "checked";
  return el::Div({{"class", "form-check form-check-inline"}},
                 {el::Input(std::move(attrs)),
                  el::CompactTag("label", {{"class", "form-check-label"}, {"for", id}}, {el::Text(label)})});
}

El NameTable(const std::string& name) {
  El input = el::Input({{"class", "form-control"}, {"type", "text"}, {"name", "rule_name"}, {"value", name}});
  return RuleTable({}, {el::Tr({el::Td({el::Text("Название правила")}), el::Td({input})})});
}

El ConditionsTable(const Context& ctx, const orvotypes::RuleConditionStruct& cond, const Options& opts) {
  el::Els rows;
  const bool all = cond.Op == "and";
  rows.push_back(el::Tr({el::Td({Radio("and", "condOpAnd", "Все", all), Radio("or", "condOpOr", "Любые", !all)}),
                         EmptyCell(), EmptyCell(), EmptyCell()}));
  for (std::size_t i = 0; i < cond.Conditions.size(); ++i)
    if (El row = buildCondRow(ctx, int(i), cond.Conditions[i], opts)) rows.push_back(row);
  rows.push_back(el::Tr({el::Td({tk::NamedSubmit("add_condition", "Добавить условие", kAddClass)}), EmptyCell(),
                         EmptyCell(), EmptyCell()}));
  return RuleTable({HeadCell("Условия"), HeadCell(""), HeadCell(""), HeadCell("")}, std::move(rows));
}

El ActionsTable(const Context& ctx, const orvotypes::RuleActionStruct& acts, const Options& opts) {
  el::Els rows;
  std::vector<std::string> prev;  // the keywords of the rows before, shown or not
  for (std::size_t i = 0; i < acts.Actions.size(); ++i) {
    const Row& row = acts.Actions[i];
    if (El shown = buildActRow(ctx, int(i), row, prev, opts)) rows.push_back(shown);
    if (!row.empty()) prev.push_back(row[0]);
  }
  if (MayAddAction(acts.Actions, opts))
    rows.push_back(el::Tr({el::Td({tk::NamedSubmit("add_action", "Добавить действие", kAddClass)}), EmptyCell(),
                           EmptyCell()}));
  rows.push_back(el::Tr({EmptyCell(), EmptyCell(), el::Td({tk::Submit("Сохранить", "btn btn-outline-success btn-block")})}));
  return RuleTable({HeadCell("Действия"), HeadCell(""), HeadCell("")}, std::move(rows));
}

}  // namespace

El Builder(const Context& ctx, const std::string& ctlURI, const std::string& processAction,
           const std::string& idName, const std::string& idVal, int64_t ruleNum, const orvotypes::RuleStruct& rule,
           const Options& opts) {
  if (!rule.Condition || !rule.Action) {
    journal::Debug(ctx, commerr::Trace(commerr::New("invalid rule")));
    return tk::Alert("danger", "ошибка сервера");
  }
  // The attribute writer escapes every value, the rule name and idVal included.
  return tk::PostForm(
      ctlURI,
      {NameTable(rule.Name), ConditionsTable(ctx, *rule.Condition, opts), ActionsTable(ctx, *rule.Action, opts),
       tk::Hidden("action", processAction), tk::Hidden("rule_num", fmt::format("{}", ruleNum)),
       tk::Hidden("rule_disabled", rule.Disabled ? "true" : "false"), tk::Hidden(idName, idVal)},
      {{"id", "rule_form"}});
}

}  // namespace orvo::rules::form
