// The bookable-resource pages over the mail-storage facade and the domain's user-database groups.
#include "ctl_ng/actions/manage_resources/manage_resources.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl_ng/actions/listpage/listpage.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/actions/userdb/groups.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::manage_resources {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace ms = plugins::actions::mailstorage;
using orvotypes::Resource;

// Serves the listing, creating, editing and deleting of a domain's bookable resources, with every
// request ending in a page, be it a list, a form or an error. Apart from the domain choice, the
// handlers work on the session's rec.Domain; the mail_domain they put into links and forms is not
// read back here. Nothing is remembered between requests, so search text, page and row ids travel
// in the posted parameters. Add and Update share Save, which returns to the form with a message
// when a field is refused and otherwise goes on to List, where a successful Delete ends too.
constexpr char kBase[] = "/ctl";
constexpr char kAdmin[] = "admin";
constexpr char kOutlinePrimary[] = "btn btn-outline-primary btn-sm btn-block";
constexpr char kOutlineDanger[] = "btn btn-outline-danger btn-sm btn-block";
// Both the storage query and the page count in List use this size; if they differed, the paginator
// would offer wrong pages.
constexpr int64_t kPageSize = listpage::kPageSize;

constexpr char kEmptyName[] = "Название не может быть пустым";
constexpr char kEmptyGroup[] = "Группа менеджеров не может быть пустой";
constexpr char kUnknownGroup[] = "Группа менеджеров не найдена в базах пользователей домена";

el::El Li(el::El item, const std::string& style = "") {
  el::Params attrs{{"class", "mb-1"}};
  if (!style.empty()) attrs["style"] = style;
  return el::Li(std::move(attrs), {std::move(item)});
}

// A posted id: absent or empty gives nothing; anything but a whole decimal
// number above 0 is an error.
Result<std::optional<int64_t>> PostedId(const std::string& text) {
  // Empty must stay distinct from an error: Delete then goes on to the posted scope, while a
  // malformed id such as "7x" or "-3" stops it before anything is removed.
  if (text.empty()) return std::nullopt;
  auto id = orvosettings::text::ParseInt64(text);
  if (!id || *id <= 0) return commerr::Fail(fmt::format("bad resource id: {}", text));
  return *id;
}

// The id of a form page or an update: not a number counts as 0 (a new resource).
int64_t IdOrZero(const Params& params) {
  auto id = orvosettings::text::ParseInt64(tools::Param(params, "res_id"));
  // The zero sends AddUpdatePage to a blank form, but makes Save refuse an update.
  return id && *id > 0 ? *id : 0;
}

// The domain's groups of every user database, once each, in byte order.
Result<std::vector<std::string>> Groups(const Context& ctx, const std::string& domain) {
  auto groups = ORVO_TRY(plugins::actions::userdb::GetGroups(ctx, domain));
  // std::unique drops only neighbouring duplicates, so the sort has to come first. With b, a, b
  // the sort gives a, b, b and the erase leaves a, b.
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

el::El DataCell(const std::string& s) { return el::Td({el::Text(s)}); }

// The delete item carries search and page so that Delete can come back to the same view. For
// editing, res_id is what counts, since AddUpdatePage reloads the name from the storage.
el::El RowActions(const tk::Menu& menu, const Resource& r, const std::string& domain, const std::string& search,
                  const std::string& page) {
  const std::string id = std::to_string(r.Id);
  return tk::ActionsDropDown(
      {menu.Item("man_res_add_update_resource_page", "Редактировать", "btn btn-outline-primary btn-sm btn-block",
                 {{"res_id", id}, {"res_name", r.Name}, {"mail_domain", domain}}),
       menu.ConfirmedMenuItem(
           "man_res_delete_resource", "Удалить", "btn btn-outline-danger btn-sm btn-block",
           fmt::format("Удалить ресурс \"{}\"?", r.Name),
           {{"res_id", id}, {"res_name", r.Name}, {"mail_domain", domain}, {"search", search}, {"page", page}})});
}

el::El ResourcesTable(const tk::Menu& menu, const std::vector<Resource>& list, const std::string& domain,
                      const std::string& search, const std::string& page) {
  // The order of the headings must match the cells of the rows below; the last one is blank
  // because it stands over the action menu.
  el::Els head;
  for (const char* h : {"Название", "Описание", "Группа менеджеров", ""})
    head.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));
  el::Els rows;
  for (const auto& r : list)
    rows.push_back(el::Tr({DataCell(r.Name), DataCell(r.Description), DataCell(r.ManagersGroup),
                           el::Td({RowActions(menu, r, domain, search, page)})}));
  return el::Table({{"class", "table"}}, {el::Thead({el::Tr(std::move(head))}), el::Tbody(std::move(rows))});
}

// The form page of r: the three fields, its id and the submit button.
Result<el::El> ResourceForm(const Resource& r, const std::vector<std::string>& groups, const std::string& domain,
                            const std::string& action, const std::string& submit) {
  // Declared outside the lambda so that the finished tree outlives it. A fault while the rows are
  // built comes back as an Error, and the form is then not returned.
  el::El form;
  const Error fault = noerrors::PanicToError([&] {
    auto options = nlohmann::json::array();
    const bool stored = std::find(groups.begin(), groups.end(), r.ManagersGroup) != groups.end();
    // Without a stored group among the options the select starts empty, so a
    // save never takes the first group unseen.
    if (!stored) options.push_back(nlohmann::json::array({"", "", "selected"}));
    // For groups a and b with b stored, the options are a unselected and b selected. A new
    // resource has an empty group, so it normally gets the blank option first, which CheckFields
    // refuses if it is posted unchanged.
    for (const auto& g : groups) options.push_back(nlohmann::json::array({g, g, g == r.ManagersGroup ? "selected" : ""}));
    const orvotypes::ParamRows rows{nlohmann::json::array({1, "res_name", "Название", r.Name}),
                                    nlohmann::json::array({1, "res_desc", "Описание", r.Description}),
                                    nlohmann::json::array({97, "res_managers_group", "Группа менеджеров", options})};
    el::Els trs = tools::ConstructParamsWithArgs(rows, {});
    trs.push_back(el::Tr({el::Td({el::Text("")}),
                          el::Td({tk::Submit(submit, "btn btn-outline-success btn-block"),
                                  tk::Hidden("res_id", std::to_string(r.Id))})}));
    // The hidden action decides whether the post reaches Add or Update, and res_id above tells
    // Update which row to write.
    form = tk::PostForm(kBase, {tk::Hidden("action", action), tk::Hidden("mail_domain", domain),
                                el::Table(tk::CentredTable("min-width: 400px;"), {el::Tbody(std::move(trs))})});
  });
  if (fault) return std::unexpected(fault);
  return form;
}

// Everything that can refuse the save runs before the single write: the id, the stored row, the
// group list, then the fields. params is taken by value because a refusal adds its message to it.
tk::Result Save(const Context& ctx, structs::Session& rec, Params params, bool update) {
  const std::string& domain = rec.Domain;
  // When adding, a posted res_id is ignored and the id stays 0.
  Resource r{update ? IdOrZero(params) : 0, tools::Param(params, "res_name"), tools::Param(params, "res_desc"),
             tools::Param(params, "res_managers_group")};
  if (update) {
    // An update needs a stored resource: nothing else would be written.
    if (r.Id == 0) return tools::TracedServerError(ctx, commerr::New("no resource id to update"));
    auto stored = ms::GetResource(ctx, domain, r.Id);
    // Two separate outcomes: stored itself fails when the lookup failed, while an empty *stored
    // means that the domain has no such resource.
    if (!stored) return tools::TracedServerError(ctx, stored.error());
    if (!*stored) return tools::TracedServerError(ctx, commerr::New(fmt::format("no resource {}", r.Id)));
  }
  auto groups = Groups(ctx, domain);
  if (!groups) return tools::TracedServerError(ctx, groups.error());
  // The groups are read afresh for this check, so a group that vanished after the form was opened
  // is refused.
  if (std::string msg = CheckFields(r.Name, r.ManagersGroup, *groups); !msg.empty()) {
    params["err_msg"] = msg;
    return AddUpdatePage(ctx, rec, std::move(params));
  }
  if (Status st = update ? ms::UpdateResource(ctx, domain, r) : ms::AddResource(ctx, domain, r); !st)
    return tools::TracedServerError(ctx, st.error());
  // Fresh parameters drop any search and page, so the list opens unfiltered on its first page.
  return List(ctx, rec, {{"mail_domain", domain}});
}

}  // namespace

// The first failing test decides the message. The empty group is tested before the lookup so that
// it gets its own text instead of being reported as unknown.
std::string CheckFields(const std::string& name, const std::string& group, const std::vector<std::string>& groups) {
  if (name.empty()) return kEmptyName;
  if (group.empty()) return kEmptyGroup;
  if (std::find(groups.begin(), groups.end(), group) == groups.end()) return kUnknownGroup;
  return "";
}

tk::Result Domains(const Context& ctx, structs::Session&, Params) {
  auto domains = ms::GetDomainsSupportsCalsFeatures(ctx);
  if (!domains) return tools::TracedServerError(ctx, domains.error());
  tk::Result res;
  res.Title = "Управление ресурсами для домена";
  el::El content;
  if (!domains->empty()) {
    tk::Rows rows;
    // The domain serves as both label and posted value, and the first one is preselected because
    // rows is still empty when its entry is built.
    for (const auto& d : *domains) rows.push_back({d, d, rows.empty() ? "selected" : ""});
    const auto menu = tk::NewMenu(kBase);
    content =
        el::Table(tk::CentredTable(),
                  {el::Tbody({el::Tr({el::Tag("td", {{"class", "col-2"}}, {el::Text("Почтовый домен")}),
                                      el::Tag("td", {{"class", "col-3"}},
                                              {menu.DropListItem("man_res_list", "", "mail_domain", "Далее",
                                                                 "btn btn-outline-primary btn-block", {}, rows)})})})});
  }
  return macros::Block(kBase, std::move(res), content);
}

tk::Result List(const Context& ctx, structs::Session& rec, Params params) {
  const std::string& domain = rec.Domain;
  const std::string search = tools::Param(params, "search");
  // This default must be set before the next two steps, since pageText and PageNumber both read
  // params.
  if (tools::Param(params, "page").empty()) params["page"] = "1";
  const std::string pageText = params["page"];
  auto page = listpage::PageNumber(params, 1);
  if (!page) return tools::TracedServerError(ctx, page.error());
  auto shown = ms::GetResources(ctx, domain, search, *page, kPageSize);
  if (!shown) return tools::TracedServerError(ctx, shown.error());
  // The storage counts the matches on the rows of the page: a page past the
  // end reads the total from the first page.
  if (shown->List.empty() && *page > 1) {
    // One row is enough because only Total is taken from it. The shown list stays empty, so
    // neither the table nor the delete controls appear.
    auto first = ms::GetResources(ctx, domain, search, 1, 1);
    if (!first) return tools::TracedServerError(ctx, first.error());
    shown->Total = first->Total;
  }

  const auto menu = tk::NewMenu(kBase);
  // Rounds up: with 20 to a page, 41 matches give 60 / 20 = 3 pages, 40 give 2 and none gives 0.
  const int64_t pages = (shown->Total + kPageSize - 1) / kPageSize;
  // fmt::runtime is needed because the format string is picked while running and cannot be checked
  // at compile time.
  el::Els content{el::P({}, {el::Text(fmt::format(fmt::runtime(search.empty() ? "Ресурсов в списке: {}" : "Найдено ресурсов: {}"),
                                                  shown->Total))})};
  if (!shown->List.empty()) content.push_back(ResourcesTable(menu, shown->List, domain, search, pageText));
  // The second test keeps a way back from a page past the end: with 3 matches left and page 5
  // posted, pages is 1 but the paginator still shows.
  if (pages > 1 || *page != 1)
    content.push_back(tk::Paginator(pages, *page, [&](int64_t n, const std::string& cls) {
      return menu.Item("man_res_list", std::to_string(n), cls,
                       {{"mail_domain", domain}, {"page", std::to_string(n)}, {"search", search}});
    }));

  tk::Result res;
  res.Title = "Ресурсы домена " + domain;
  const std::string width = rec.User == kAdmin ? "width: 223px;" : "width: 256px;";
  res.Controls.push_back(Li(menu.SmallInputItem("man_res_add_update_resource_page", "Название ресурса", "res_name",
                                                "Создать", kOutlinePrimary,
                                                {{"mail_domain", domain}, {"page", pageText}, {"search", search}}),
                            width));
  res.Controls.push_back(Li(menu.SmallInputValueItem("man_res_list", "Поиск по названию", "search", "Искать", search,
                                                     "btn btn-outline-primary btn-sm", {{"mail_domain", domain}}),
                            width));
  if (!search.empty())
    res.Controls.push_back(Li(menu.Item("man_res_list", "Сбросить фильтр", "btn btn-outline-secondary btn-sm btn-block",
                                        {{"mail_domain", domain}})));
  if (!shown->List.empty()) {
    // The ids are fixed while the page is rendered, for example "[4,7,9]", so a later delete hits
    // the rows the administrator saw even if the list has shifted since.
    auto ids = nlohmann::json::array();
    for (const auto& r : shown->List) ids.push_back(r.Id);
    res.Controls.push_back(Li(menu.ConfirmedMenuItem(
        "man_res_delete_resource", "Удалить на странице", kOutlineDanger, "Удалить все ресурсы на странице?",
        {{"mail_domain", domain}, {"page", pageText}, {"search", search}, {"delete", "page"}, {"rows", ids.dump()}})));
    // No search is posted here: the deletion covers the whole domain even while a filter is
    // active, and the list shown afterwards is unfiltered.
    res.Controls.push_back(Li(menu.ConfirmedMenuItem("man_res_delete_resource", "Удалить все", kOutlineDanger,
                                                     "Удалить все ресурсы?",
                                                     {{"mail_domain", domain}, {"delete", "all"}})));
  }
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"man_res_domains", {}});
  return macros::Block(kBase, std::move(res), el::Div({}, std::move(content)));
}

// A nonzero id takes all fields from the storage and a zero id takes only the posted name. Save
// also calls this after a refused field, with the message in err_msg.
tk::Result AddUpdatePage(const Context& ctx, structs::Session& rec, Params params) {
  const std::string& domain = rec.Domain;
  Resource r{IdOrZero(params), "", "", ""};
  if (r.Id != 0) {
    auto stored = ms::GetResource(ctx, domain, r.Id);
    if (!stored) return tools::TracedServerError(ctx, stored.error());
    if (!*stored) return tools::TracedServerError(ctx, commerr::New(fmt::format("no resource {}", r.Id)));
    r = std::move(**stored);
  } else {
    r.Name = tools::Param(params, "res_name");
  }
  auto groups = Groups(ctx, domain);
  if (!groups) return tools::TracedServerError(ctx, groups.error());
  // The same flag picks the posted action, the button text and the title, so they cannot disagree.
  const bool update = r.Id != 0;
  auto form = ResourceForm(r, *groups, domain, update ? "man_res_update_resource" : "man_res_add_resource",
                           update ? "Сохранить" : "Добавить");
  if (!form) return tools::TracedServerError(ctx, form.error());

  const std::string& err = tools::Param(params, "err_msg");
  tk::Result res;
  res.Title = update ? "Редактировать ресурс" : "Добавить ресурс";
  res.CSS = tools::SettingsFormStyle();
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"man_res_list", {{"mail_domain", domain}}});
  el::El alert = err.empty() ? nullptr : tk::Alert("danger", err);
  return macros::Block(kBase, std::move(res), el::Group({alert, *form}));
}

tk::Result Add(const Context& ctx, structs::Session& rec, Params params) {
  return Save(ctx, rec, std::move(params), false);
}

tk::Result Update(const Context& ctx, structs::Session& rec, Params params) {
  return Save(ctx, rec, std::move(params), true);
}

// A posted res_id takes precedence over the scope, so "delete" is looked at only when no id was
// given.
tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  const std::string& domain = rec.Domain;
  // The number itself is not used here. Checking it first means a malformed page stops the request
  // with nothing deleted, rather than failing in List after the deletion.
  auto page = listpage::PageNumber(params, 0);
  if (!page) return tools::TracedServerError(ctx, page.error());
  auto one = PostedId(tools::Param(params, "res_id"));
  if (!one) return tools::TracedServerError(ctx, one.error());
  const std::string& scope = tools::Param(params, "delete");
  std::vector<int64_t> ids;
  Status done = Ok();
  if (*one) {
    ids.push_back(**one);
  } else if (scope == "page") {
    auto rows = listpage::PageIds(tools::Param(params, "rows"));
    if (!rows) return tools::TracedServerError(ctx, rows.error());
    ids = std::move(*rows);
  } else if (scope == "all") {
    // Id 0 with an empty text stands for the whole domain. That is why PostedId must refuse a
    // posted 0, which would otherwise arrive here as a single id and clear everything.
    done = ms::DeleteResource(ctx, domain, 0, "", 0, kPageSize);
  }
  // One by one, each by its own id: the rows the page showed, never those a
  // page number finds now.
  for (int64_t id : ids) {
    // Stops at the first failure without undoing earlier deletions: if 7 fails among 4, 7, 9, then
    // 4 is gone, 9 is untouched and the error page follows.
    if (!done) break;
    done = ms::DeleteResource(ctx, domain, id, "", 0, kPageSize);
  }
  if (!done) return tools::TracedServerError(ctx, done.error());
  // The posted page may now lie past the end. Deleting the only row of page 2 out of 21 resources
  // leaves it empty, and List then reads the total of 20 from the first page.
  return List(ctx, rec, {{"search", tools::Param(params, "search")}, {"page", tools::Param(params, "page")}});
}

}  // namespace orvo::ctl_ng::actions::manage_resources
