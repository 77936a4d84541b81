// The rule editors' entry pages over the mail-storage facade's local domains.
#include "ctl_ng/actions/rules/rules.h"

#include <fmt/format.h>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace orvo::ctl_ng::actions::rules {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

namespace {
// Renders the two choices that lead to a rule list: first the kind of rule, then the mail domain.
// The buttons for incoming and outgoing rules post a list action and a word for the title to the
// domain page, which checks the action and makes it the target of its own form. Address rules are
// not tied to a domain, so their button goes straight to the list. Nothing is kept between the
// steps; the choice travels in the posted fields.
constexpr char kBase[] = "/ctl";
}  // namespace

tk::Result RulesTypes(const Context&, structs::Session&, Params) {
  const auto menu = tk::NewMenu(kBase);
  auto li = [](el::El b) { return el::Li({{"class", "list-group-item list-group-item-action"}}, {std::move(b)}); };
  el::El content = el::Ul(
      {{"class", "list-group"}},
      {li(menu.Item("rules_domains", "Входящих писем", "btn btn-link",
                    {{"rule_type_action", "rules_global_list"}, {"rule_type_name", "входящих"}})),
       li(menu.Item("rules_domains", "Исходящих писем", "btn btn-link",
                    {{"rule_type_action", "rules_outgoing_global_list"}, {"rule_type_name", "исходящих"}})),
       li(menu.Item("rules_address_global_list", "Изменения адресов", "btn btn-link", {}))});
  tk::Result res;
  res.Title = "Глобальные правила для";
  return macros::Block(kBase, std::move(res), content);
}

tk::Result Domains(const Context& ctx, structs::Session&, Params params) {
  const std::string action = tools::Param(params, "rule_type_action");
  const std::string kindName = tools::Param(params, "rule_type_name");
  // These names must match the ones the buttons in RulesTypes post; a further kind kept per domain
  // has to be added in both places.
  if (action != "rules_global_list" && action != "rules_outgoing_global_list")
    return tools::TracedServerError(ctx, commerr::New(fmt::format("unknown rule list: {}", action)));
  auto domains = plugins::actions::mailstorage::GetLocalDomains(ctx);
  if (!domains) return tools::TracedServerError(ctx, domains.error());
  tk::Rows rows;
  // The row is built before it is appended, so rows is empty only for the first domain and that
  // one alone is marked "selected".
  for (const auto& d : *domains) rows.push_back({d, d, rows.empty() ? "selected" : ""});
  const auto menu = tk::NewMenu(kBase);
  el::El content =
      el::Table(tk::CentredTable(),
                {el::Tbody({el::Tr({el::Tag("td", {{"class", "col-2"}}, {el::Text("Почтовый домен")}),
                                    el::Tag("td", {{"class", "col-3"}},
                                            {menu.DropListItem(action, "", "mail_domain", "Далее",
                                                               "btn btn-outline-primary btn-block", {}, rows)})})})});
  tk::Result res;
  // The word fits into the middle of the sentence, so "исходящих" gives "Настройки глобальных
  // исходящих правил для следующего домена".
  res.Title = fmt::format("Настройки глобальных {} правил для следующего домена", kindName);
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"rules_rules_types", {}});
  return macros::Block(kBase, std::move(res), content);
}

}  // namespace orvo::ctl_ng::actions::rules
