// The pieces of the console's settings-form pages.
#include "ctl_ng/tools/settingsform.h"

#include "ctl_ng/tools/tools.h"
#include "pagekit/tk/tk.h"

namespace orvo::ctl_ng::tools {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

namespace {

}  // namespace

// The row is built cell by cell because its length varies: the edit cell is there in every case,
// the panel cell only with webExists. desc is shown on the edit button alone, while name is not
// shown but travels as the posted "PluginName".
el::El PluginOverview(const std::string& baseUri, const std::string& editAction, const std::string& ctlAction,
                      const std::string& desc, const std::string& name, bool webExists) {
  auto menu = tk::NewMenu(baseUri);
  el::Els cells{
      el::Tag("td", {{"class", "col-6"}},
              {menu.Button(editAction,
                           {el::Text("Изменить параметры  "), el::CompactTag("sub", {}, {el::Text("(" + desc + ")")})},
                           "btn btn-outline-secondary btn-block", {})})};
  if (webExists)
    cells.push_back(el::Tag("td", {{"class", "col-3"}},
                           {menu.Item(ctlAction, "Панель управления", "btn btn-outline-success btn-block",
                                      {{"sub_action", "main"}, {"PluginName", name}})}));
  return el::Div({}, {el::Table(tk::CentredTable(), {el::Tbody({el::Tr(cells)})})});
}

el::El TypeChoice(const std::string& baseUri, const std::string& label, const std::string& action,
                  const std::string& field, const std::vector<std::pair<std::string, std::string>>& plugins) {
  std::vector<std::vector<std::string>> rows;
  // rows.empty() is read before the push, so only the first plug-in gets the mark. Each entry puts
  // the description before the name, the reverse of the pair: {a, A}, {b, B} become {A, a,
  // selected}, {B, b, ""}.
  for (const auto& [name, desc] : plugins) rows.push_back({desc, name, rows.empty() ? "selected" : ""});
  auto menu = tk::NewMenu(baseUri);
  return el::Div({}, {el::Table(tk::CentredTable(),
                                {el::Tbody({el::Tr({el::Tag("td", {{"class", "col-2"}}, {el::Text(label)}),
                                                    el::Tag("td", {{"class", "col-3"}},
                                                            {menu.DropListItem(action, "", field, "Далее",
                                                                               "btn btn-outline-primary btn-block",
                                                                               {{"new", "true"}}, rows)})})})})});
}

// Param gives the empty text for a missing key, so a message set to "" counts as no message. When
// both are set, the success text is dropped. The caller must be ready for a null element.
el::El FormMessage(const el::Params& p) {
  const std::string ok = Param(p, "ok_msg"), err = Param(p, "err_msg");
  if (!err.empty()) return tk::Alert("danger", err);
  if (!ok.empty()) return tk::Alert("success", ok);
  return nullptr;
}

// rows is taken by value, so its elements can be moved into the table, between the type row and
// the save row.
el::El SettingsForm(const std::string& baseUri, const std::string& typeLabel, const std::string& desc, el::Els rows,
                    const std::vector<std::pair<std::string, std::string>>& hidden) {
  el::Els trs{el::Tr({el::Td({el::Text(typeLabel)}), el::Td({el::Text(desc)})})};
  for (auto& r : rows) trs.push_back(std::move(r));
  trs.push_back(el::Tr({el::Td({el::Text("")}),
                        el::Td({tk::ConfirmedSubmit("Сохранить параметры", "btn btn-outline-success btn-block",
                                                    "Сервер будет перезапущен")})}));
  // The hidden fields stand outside the table but inside the form, so they are posted with it. As
  // a list of pairs, hidden keeps its order and may repeat a name, of which Form2map later takes
  // one value.
  el::Els children;
  for (const auto& [name, value] : hidden) children.push_back(tk::Hidden(name, value));
  children.push_back(el::Table(tk::CentredTable(), {el::Tbody(trs)}));
  return tk::PostForm(baseUri, std::move(children), {{"id", "form"}});
}

}  // namespace orvo::ctl_ng::tools
