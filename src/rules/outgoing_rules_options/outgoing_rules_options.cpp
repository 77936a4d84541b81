// The tables of the outgoing rule options.
#include "rules/outgoing_rules_options/outgoing_rules_options.h"

#include "qaxlibs/helpers/slices/slices.h"
#include "rules/rules_options/inputs.h"

namespace orvo::rules::outgoing_rules_options {

namespace ro = rules_options;
namespace el = pagekit::elements;
using structs::ChoiceRows;
using structs::SchemaAction;
using structs::SchemaCondition;
using structs::SelAction;
using structs::SelCondition;

namespace {

// The notice an action "send_response" starts with.
const char* kDefaultNotice = "Ваше сообщение было изменено или заблокировано почтовым сервисом.";

// Examples are shown as placeholders, never as values: an untouched new row
// posts an empty value, which the form refuses, so no example is ever stored
// as a rule (a smart host "[user:pass@]host[:port]" would route mail nowhere).
structs::ValInput Example(const std::string& example) { return ro::InputOf("text", {{"placeholder", example}}); }

// The notice text area: the text both as value and as content.
structs::ValInput NoticeArea() {
  // The options argument is ignored, as the notice does not depend on them. A browser shows and
  // posts the content of a text area, so the last argument is what the user edits.
  return [](const Context&, const std::string& field, const std::string& value, const structs::Options*) {
    return el::TextArea(
        {{"class", "form-control"}, {"overflow-x", "scroll"}, {"wrap", "on"}, {"name", field}, {"value", value}},
        value);
  };
}

// Each item becomes a row of two equal words, such as {"staff", "staff"}, because the shown text
// and the posted value are the same here. An empty list gives no rows.
ChoiceRows Choices(const std::vector<std::string>& items) {
  return helpers::slices::Map(items, [](size_t, const std::string& x) { return std::vector<std::string>{x, x}; });
}

}  // namespace

// The numbers after a keyword are positions in the condition's row, the last two being the
// operator and the value. In {"header", "Subject", "=", "some subject"} they are 2 and 3, one
// further than in "to", because the header's name takes position 1. Changing a position here means
// changing the start row in GetSelectionsConditions too.
std::map<std::string, SchemaCondition> GetSchemaConditions(const ChoiceRows& groupNames) {
  const auto text = ro::InputOf("text");
  const auto group = ro::ChoiceSelect(groupNames);
  return ro::ByKeyword<SchemaCondition>({
      {"to", 0, 1, 2, ro::TextOperators(), "text", text},
      {"from", 0, 1, 2, ro::TextOperators(), "text", text},
      {"header", 1, 2, 3, ro::TextOperators(), "text", text},
      {"body", 0, 1, 2, ro::BodyOperators(), "text", text},
      {"all", 0, -1, -1, {}, "none", nullptr},
      {"from_group", 0, 1, 2, ro::GroupOperators(), "list", group},
      {"to_group", 0, 1, 2, ro::GroupOperators(), "list", group},
  });
}

// The columns are keyword, value type, default, choices, allowed next actions and input. Choice
// lists are given twice, once as data and once inside the input, and both must come from the same
// list.
std::map<std::string, SchemaAction> GetSchemaActions(const ChoiceRows& groupNames, const ChoiceRows& groupAddresses) {
  // Taken from the menu, so an action added there becomes a permitted successor of every action
  // that uses this list, with no second list to maintain.
  const std::vector<std::string> all =
      helpers::slices::Map(GetSelectionsActions(), [](size_t, const SelAction& s) { return s.Value; });
  // After an allowing action only allowing actions may follow: "copy_to" lists "allow_groups" as a
  // successor, but not the other way round. Neither list is empty, so no outgoing action is final.
  const std::vector<std::string> allow = {"allow_external", "allow_groups", "allow_in_group", "allow_any"};
  const auto rewrite = Example(ro::kExampleRewrite);
  const auto none = ro::Nothing();
  // The actions ending in "in_group" store a group's name, while "reject_groups" and
  // "allow_groups" store a group's address. Swapping the two inputs would put the wrong kind of
  // text in the rule.
  const auto groupName = ro::ChoiceSelect(groupNames);
  const auto groupAddress = ro::ChoiceSelect(groupAddresses);
  // The default decides how an untouched new row behaves. The counts start at "10" and
  // "send_response" at its notice, so they can be saved as they are; a typed text without a
  // default stays empty and is refused.
  return ro::ByKeyword<SchemaAction>({
      {"transform_from_address", "text", "", {}, all, rewrite},
      {"transform_to_address", "text", "", {}, all, rewrite},
      {"copy_to", "text", "", {}, all, Example(ro::kExampleAddress)},
      {"premoderation", "text", "", {}, all, Example("moderator@example.com")},
      {"send_via_smart-host", "text", "", {}, all, Example("[user:pass@]host[:port]")},
      {"reject_external", "none", "", {}, all, none},
      {"reject_external_count", "number", "10", {}, all, ro::InputOf("number")},
      {"reject_internal_count", "number", "10", {}, all, ro::InputOf("number")},
      {"reject_groups", "text", "", groupAddresses, all, groupAddress},
      {"reject_in_group", "text", "", groupNames, all, groupName},
      {"reject_any", "none", "", {}, all, none},
      {"allow_external", "none", "", {}, allow, none},
      {"allow_groups", "text", "", groupAddresses, allow, groupAddress},
      {"allow_in_group", "text", "", groupNames, allow, groupName},
      {"allow_any", "none", "", {}, allow, none},
      {"send_response", "text", kDefaultNotice, {}, all, NoticeArea()},
  });
}

// Each entry holds a label, a value unique in the menu and the full row a newly chosen condition
// starts with. The value may differ from the keyword, as "Subject" does for "header", so the
// keyword is read from the row. The operator must be one the schema offers for that keyword: group
// conditions start with "==", the others with "=".
std::vector<SelCondition> GetSelectionsConditions() {
  return {
      {"Кому", "to", {"to", "=", ro::kExampleAddress}},
      {"От кого", "from", {"from", "=", ro::kExampleAddress}},
      {"Тема", "Subject", {"header", "Subject", "=", "some subject"}},
      {"Тело письма", "body", {"body", "=", "hello"}},
      {"Группа отправителя", "from_group", {"from_group", "==", "group"}},
      {"Группа получателя", "to_group", {"to_group", "==", "group"}},
      {"Все письма", "all", {"all"}},
  };
}

// The order matters: adding an action to a rule that has none appends the first entry. Each value
// must also be a keyword in GetSchemaActions, or looking it up there finds nothing.
std::vector<SelAction> GetSelectionsActions() {
  return {
      {"Преобразовать адрес отправителя", "transform_from_address"},
      {"Преобразовать адрес получателя", "transform_to_address"},
      {"Добавить копию сообщения", "copy_to"},
      {"Отправить на премодерацию", "premoderation"},
      {"Отправить через смарт-хост", "send_via_smart-host"},
      {"Запретить доставку внешним пользователям", "reject_external"},
      {"Запретить доставку больше N писем внешним пользователям в день", "reject_external_count"},
      {"Запретить доставку больше N писем внутренним пользователям в день", "reject_internal_count"},
      {"Запретить доставку группе", "reject_groups"},
      {"Запретить доставку участникам группы", "reject_in_group"},
      {"Запретить доставку", "reject_any"},
      {"Разрешить доставку внешним пользователям", "allow_external"},
      {"Разрешить доставку группе", "allow_groups"},
      {"Разрешить доставку участникам группы", "allow_in_group"},
      {"Разрешить доставку", "allow_any"},
      {"Уведомить отправителя сообщением при срабатывании правила", "send_response"},
  };
}

// Names and addresses are independent lists and are not matched by position, so their lengths may
// differ. Names serve the group conditions and the "in_group" actions, addresses the two "groups"
// actions.
structs::Options GetOptions(const std::vector<std::string>& groupNames, const std::vector<std::string>& groupAddresses) {
  const ChoiceRows names = Choices(groupNames);
  const ChoiceRows addresses = Choices(groupAddresses);
  structs::Options o;
  o.Schema.Conditions = GetSchemaConditions(names);
  o.Schema.Actions = GetSchemaActions(names, addresses);
  o.Selections.Conditions = GetSelectionsConditions();
  o.Selections.Actions = GetSelectionsActions();
  return o;
}

}  // namespace orvo::rules::outgoing_rules_options
