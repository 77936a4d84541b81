// The shared-folder pages over the operations of shared_folders/tools.
#include "ctl_ng/actions/shared_folders/sf_acts/sf_acts.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl_ng/actions/listpage/listpage.h"
#include "ctl_ng/actions/shared_folders/tools/tools.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::ctl_ng::actions::shared_folders::sf_acts {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace sf = shared_folders::tools;
using ctl_ng::tools::Param;
using ctl_ng::tools::TracedServerError;

constexpr char kCtlDanger[] = "btn btn-outline-danger btn-sm btn-block";
constexpr char kCtlSecondary[] = "btn btn-outline-secondary btn-sm btn-block";

// Picks the console whose address the links and forms of these pages use, judging by the user name
// in the session.
std::string uri(const structs::Session& rec) { return rec.User == "admin" ? "/ctl" : "/user_ctl"; }

// Wraps a control for the side menu. The style attribute is left out when empty.
el::El li(el::El item, const std::string& style = "") {
  el::Params attrs{{"class", "mb-1"}};
  if (!style.empty()) attrs["style"] = style;
  return el::Li(std::move(attrs), {std::move(item)});
}

// Returns null for an empty message. Callers put the result into their content unchecked, so a
// null element stands for nothing to show.
el::El alert(const std::string& msg) {
  if (msg.empty()) return nullptr;
  return tk::Alert("danger", msg);
}

el::El countLine(const std::string& text) { return el::P({{"style", "text-align: center;"}}, {el::Text(text)}); }

// The session's domain replaces a posted mail_domain, so links built from these parameters stay in
// the domain the page was made for. The map is taken by value and the caller's copy is unchanged.
Params dom2args(const structs::Session& rec, Params p) {
  p["mail_domain"] = rec.Domain;
  return p;
}

// Works on its own copy. A key that is not in the map is simply skipped.
Params paramsWithoutKey(Params p, std::initializer_list<const char*> keys) {
  for (const char* k : keys) p.erase(k);
  return p;
}

el::El headRow(const std::vector<std::string>& heads) {
  el::Els cells;
  for (const auto& h : heads) cells.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));
  return el::Thead({el::Tr(std::move(cells))});
}

el::El pager(const tk::Menu& menu, int64_t total, int64_t page, const std::string& action, const Params& carry) {
  // Rounds up: a total of kPageSize gives 1 page, kPageSize + 1 gives 2, and 0 gives 0.
  const int64_t pages = (total + kPageSize - 1) / kPageSize;
  // The links are dropped only when page 1 is the current one. Someone on page 3 of a list that
  // has shrunk to one page still gets a way back.
  if (pages <= 1 && page == 1) return nullptr;
  return tk::Paginator(pages, page, [&](int64_t n, const std::string& cls) {
    // Each link gets its own copy of the carried parameters, with the page number set last so that
    // it replaces a carried one.
    Params p = carry;
    p["page"] = std::to_string(n);
    return menu.Item(action, std::to_string(n), cls, p);
  });
}

// The removal a delete action posted (entry field: "dir", "email" or "group").
Result<listpage::Removal> removal(const Params& params, const std::string& field) {
  // The field name tells ReadRemoval which parameter holds a single entry. The page-wide and
  // complete removals are posted through "delete" and "rows" by the list pages below.
  listpage::Layout l;
  l.field = field;
  return listpage::ReadRemoval(l, params);
}

// The keys of the rows a page shows, posted by its page-wide delete.
std::string rowsJson(const std::vector<std::string>& keys) { return nlohmann::json(keys).dump(); }

// The twin access lists differ only in these.
struct AccessKind {
  // Selects group handling where the two lists differ in code: which argument of AddFolderAccess
  // is filled, and whether the add control is a text input or a drop list.
  bool groups;
  // Action names, which must match the ones in Register, followed by the parameter that holds one
  // entry.
  const char *list, *add, *del, *field;
  // countFound, countAll, rowQuestion and title are format strings with one placeholder each. They
  // are passed through fmt::runtime, so a wrong placeholder shows up only when the page is built.
  // The page and all questions are used as they stand.
  const char *countFound, *countAll, *column, *rowQuestion, *pageQuestion, *allQuestion, *title, *filterClass;
};
// Filled by position: a new member of AccessKind needs its value at the same place in both tables,
// and swapped strings would still compile.
const AccessKind kEmails{false,
                         "sf_email_access",
                         "sf_add_email_access",
                         "sf_delete_email_access",
                         "email",
                         "Найдено адресов email: {}",
                         "Адресов email в списке: {}",
                         "email",
                         "Удалить доступ для email \"{}\"?",
                         "Удалить все адреса email на странице?",
                         "Удалить все адреса email?",
                         "Список доступа для адресов email на папку: {}",
                         "btn btn-outline-primary btn-sm btn-block"};
const AccessKind kGroups{true,
                         "sf_group_access",
                         "sf_add_group_access",
                         "sf_delete_group_access",
                         "group",
                         "Найдено групп: {}",
                         "Групп в списке: {}",
                         "Группа",
                         "Удалить доступ для группы \"{}\"?",
                         "Удалить все группы на странице?",
                         "Удалить все группы?",
                         "Список доступа для групп на папку: {}",
                         "btn btn-outline-primary btn-sm"};

// Shows one page of a folder's access list, for email addresses or groups depending on k. The add
// and delete handlers also end here, so the list is read again after each change.
tk::Result accessList(const Context& ctx, structs::Session& rec, Params params, const AccessKind& k) {
  const std::string search = Param(params, "search");
  // Stored back into the map because the delete buttons below carry params["page"] along.
  if (Param(params, "page").empty()) params["page"] = "1";
  auto page = listpage::PageNumber(params, 1);
  if (!page) return TracedServerError(ctx, page.error());
  params = dom2args(rec, std::move(params));
  const std::string errMsg = Param(params, "err_msg");
  // The message is read before it is erased. What remains in params is reused for the buttons, and
  // a leftover entry, row list or delete scope would be sent again with them.
  for (const char* key : {"err_msg", "delete", "rows", k.field}) params.erase(key);
  const std::string baseDir = Param(params, "base_dir"), dir = Param(params, "dir");
  // The folder is carried as base_dir and dir in the links and joined only for the access
  // functions and the title.
  const std::string path = sf::U7join(baseDir, dir);
  const auto grants = sf::ListFolderAccess(ctx, rec, path, k.groups, search, *page, kPageSize);
  const auto menu = tk::NewMenu(uri(rec));

  el::Els content{alert(errMsg)};
  // The total covers more than the entries on this page: the pager below derives its page count
  // from it. An active search changes the wording from "in the list" to "found".
  content.push_back(countLine(fmt::format(fmt::runtime(search.empty() ? k.countAll : k.countFound), grants.total)));
  if (!grants.entries.empty()) {
    el::Els rows;
    // Each button posts a single entry without a "delete" scope. The search text and page go along
    // so that the user returns to the same view after the removal.
    for (const auto& e : grants.entries)
      rows.push_back(
          el::Tr({el::Td({el::Text(e)}), el::Td({menu.ConfirmedMenuItem(k.del, "Удалить", "btn btn-outline-danger",
                                                                        fmt::format(fmt::runtime(k.rowQuestion), e),
                                                                        {{"mail_domain", rec.Domain},
                                                                         {"base_dir", baseDir},
                                                                         {"dir", dir},
                                                                         {k.field, e},
                                                                         {"search", search},
                                                                         {"page", params["page"]}})})}));
    content.push_back(el::Table({{"class", "table"}}, {headRow({k.column, "Действие"}), el::Tbody(std::move(rows))}));
  }
  content.push_back(pager(menu, grants.total, *page, k.list,
                          {{"mail_domain", rec.Domain}, {"base_dir", baseDir}, {"dir", dir}, {"search", search}}));

  tk::Result res;
  res.Title = fmt::format(fmt::runtime(k.title), sf::U7Dir2Path(path));
  // Used where the view should start over: a new filter begins at page 1, and the button that
  // resets the filter drops the search.
  const Params unfiltered = paramsWithoutKey(params, {"search", "page"});
  if (!k.groups) {
    res.Controls.push_back(li(menu.SmallInputItem(k.add, "email", "email", "Новый email",
                                                  "btn btn-outline-primary btn-sm btn-block", params)));
  } else {
    // Groups among the entries shown are left out. The first group that remains is preselected,
    // and with none remaining the whole control is omitted.
    tk::Rows offer;
    for (const auto& g : sf::GetGroups(ctx, rec))
      if (std::find(grants.entries.begin(), grants.entries.end(), g) == grants.entries.end())
        offer.push_back({g, g, offer.empty() ? "selected" : ""});
    if (!offer.empty())
      res.Controls.push_back(
          li(menu.SmallDropListItem(k.add, "Группа", "group", "Добавить", "btn btn-outline-primary", params, offer)));
  }
  res.Controls.push_back(
      li(menu.SmallInputValueItem(k.list, "Фильтр", "search", "Искать", search, k.filterClass, unfiltered),
         "max-width: 230px;"));
  if (!search.empty()) res.Controls.push_back(li(menu.Item(k.list, "Сбросить фильтр", kCtlSecondary, unfiltered)));
  if (!grants.entries.empty()) {
    // The keys of the rows on display are posted themselves, so the removal names what the user
    // saw and not whatever fills the page by then.
    Params shown = params;
    shown["delete"] = "page";
    shown["rows"] = rowsJson(grants.entries);
    res.Controls.push_back(li(menu.ConfirmedMenuItem(k.del, "Удалить на странице", kCtlDanger, k.pageQuestion, shown)));
    // Built without the search text, since an active filter does not narrow this removal:
    // accessDelete calls DelAllFolderAccess for the whole folder.
    Params all = unfiltered;
    all["delete"] = "all";
    res.Controls.push_back(li(menu.ConfirmedMenuItem(k.del, "Удалить все", kCtlDanger, k.allQuestion, all)));
  }
  res.BackAction = std::make_shared<tk::BackAction>(
      tk::BackAction{"sf_edit_folder", {{"mail_domain", rec.Domain}, {"base_dir", baseDir}, {"dir", dir}}});
  return macros::Block(uri(rec), std::move(res), el::Div({}, std::move(content)));
}

// Adds one entry and shows the list from page 1 without a filter, because neither search nor page
// is passed on.
tk::Result accessAdd(const Context& ctx, structs::Session& rec, Params params, const AccessKind& k) {
  const std::string baseDir = Param(params, "base_dir"), dir = Param(params, "dir");
  const std::string value = Param(params, k.field);
  const std::string path = sf::U7join(baseDir, dir);
  if (!k.groups) {
    // The last two arguments are the email address and the group. One of them is filled and the
    // other left empty.
    sf::AddFolderAccess(ctx, rec, path, value, "");
  } else {
    // Only a group the domain's user databases know, as the select offers.
    const auto groups = sf::GetGroups(ctx, rec);
    // A group that is not found adds nothing, and the list is simply shown again.
    if (std::find(groups.begin(), groups.end(), value) != groups.end()) sf::AddFolderAccess(ctx, rec, path, "", value);
  }
  return accessList(ctx, rec, {{"base_dir", baseDir}, {"dir", dir}, {"mail_domain", rec.Domain}}, k);
}

tk::Result accessDelete(const Context& ctx, structs::Session& rec, Params params, const AccessKind& k) {
  // Parsed before anything is removed, so a malformed request ends on the error page with the list
  // untouched.
  auto r = removal(params, k.field);
  if (!r) return TracedServerError(ctx, r.error());
  const std::string baseDir = Param(params, "base_dir"), dir = Param(params, "dir");
  const std::string path = sf::U7join(baseDir, dir);
  if (r->all)
    sf::DelAllFolderAccess(ctx, rec, path, k.groups);
  else
    sf::DelFolderAccess(ctx, rec, path, k.groups, r->entries);
  // Keeps the filter and page of a row or page removal. The button that removes everything sends
  // neither, and accessList then falls back to page 1.
  return accessList(ctx, rec,
                    {{"base_dir", baseDir},
                     {"dir", dir},
                     {"search", Param(params, "search")},
                     {"page", Param(params, "page")},
                     {"mail_domain", rec.Domain}},
                    k);
}

}  // namespace

tk::Result Domains(const Context& ctx, structs::Session& rec, Params) {
  auto domains = plugins::actions::mailstorage::GetDomainsHaveSharedFolders(ctx);
  if (!domains) return TracedServerError(ctx, domains.error());
  tk::Result res;
  res.Title = "Общие папки для домена";
  el::El content;
  // With no domains the content stays null and the page consists of its title alone.
  if (!domains->empty()) {
    tk::Rows rows;
    // rows is still empty for the first domain, which makes that one the preselected choice.
    for (const auto& d : *domains) rows.push_back({d, d, rows.empty() ? "selected" : ""});
    const auto menu = tk::NewMenu(uri(rec));
    // The choice posts an empty base_dir, so the folder list opens at the root of the chosen
    // domain.
    content = el::Table(
        tk::CentredTable(),
        {el::Tbody(
            {el::Tr({el::Tag("td", {{"class", "col-2"}}, {el::Text("Почтовый домен")}),
                     el::Tag("td", {{"class", "col-3"}},
                             {menu.DropListItem("sf_folder_list", "", "mail_domain", "Далее",
                                                "btn btn-outline-primary btn-block", {{"base_dir", ""}}, rows)})})})});
  }
  return macros::Block(uri(rec), std::move(res), content);
}

// Shows one page of the folders directly under base_dir. Opening a folder calls the same action
// with the joined path as the new base_dir, and that is how the user walks down the tree.
tk::Result FolderList(const Context& ctx, structs::Session& rec, Params params) {
  const std::string search = Param(params, "search");
  if (Param(params, "page").empty()) params["page"] = "1";
  auto page = listpage::PageNumber(params, 1);
  if (!page) return TracedServerError(ctx, page.error());
  // The page's buttons carry its own values only: a posted entry or scope
  // would turn its page-wide deletes into other ones.
  params = dom2args(rec, paramsWithoutKey(std::move(params), {"dir", "delete", "rows"}));
  // An empty base_dir stands for the root folder.
  const std::string baseDir = Param(params, "base_dir");
  const auto level = sf::ListFolder(ctx, rec, baseDir, search, *page, kPageSize);
  const auto menu = tk::NewMenu(uri(rec));
  namespace ms = plugins::actions::mailstorage;

  el::Els content{countLine(
      fmt::format(fmt::runtime(search.empty() ? "Папок в списке: {}" : "Найдено папок: {}"), level.total))};
  // Collects the encoded names in display order for the button that deletes the page's folders.
  std::vector<std::string> shown;
  if (!level.rows.empty()) {
    std::vector<std::string> heads{"Папка"};
    // The owner column exists only for administrators. The same condition guards the cell in the
    // loop below, and the two must agree or the columns shift.
    if (rec.IsAdmin) heads.push_back("Владелец");
    heads.push_back("Действие");
    el::Els rows;
    for (const auto& row : level.rows) {
      shown.push_back(row.Name);
      // Paths and posted values keep the encoded IMAP name. The decoded form is for labels and the
      // confirmation question only, and must not be sent back as a folder name.
      const std::string path = sf::U7join(baseDir, row.Name);
      const std::string name = helpers::FromImap4Utf7(row.Name);
      // Search and page are left out, so a subfolder opens on its first page without a filter.
      el::Els cells{el::Td({menu.Item("sf_folder_list", name, "btn btn-outline-dark",
                                      {{"base_dir", path}, {"mail_domain", rec.Domain}})})};
      if (rec.IsAdmin) cells.push_back(el::Td({el::Text(row.Creator)}));
      // An administrator may act on each row, and short-circuiting spares the two lookups. Other
      // users get the buttons when no shared folder is recorded for the path or when they own it.
      // Otherwise the row says that someone else created the folder.
      const bool mayAct = rec.IsAdmin || !ms::SharedFolderExists(ctx, rec.Domain, path) ||
                          ms::IsSharedFolderOwner(ctx, rec.Domain, path, rec.User);
      if (mayAct)
        cells.push_back(el::Td({el::Div(
            {{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
            {menu.Item("sf_edit_folder", "Редактировать доступ", "btn btn-outline-primary",
                       {{"base_dir", baseDir}, {"dir", row.Name}, {"mail_domain", rec.Domain}}),
             menu.ConfirmedMenuItem("sf_delete_folder", "Удалить", "btn btn-outline-danger",
                                    fmt::format("Удалить папку \"{}\"?", name),
                                    {{"base_dir", baseDir},
                                     {"dir", row.Name},
                                     {"search", search},
                                     {"page", params["page"]},
                                     {"mail_domain", rec.Domain}})})}));
      else
        cells.push_back(el::Td({el::Text("Создана другим пользователем")}));
      rows.push_back(el::Tr(std::move(cells)));
    }
    content.push_back(el::Table({{"class", "table"}}, {headRow(heads), el::Tbody(std::move(rows))}));
  }
  content.push_back(
      pager(menu, level.total, *page, "sf_folder_list", {{"mail_domain", rec.Domain}, {"base_dir", baseDir}, {"search", search}}));

  tk::Result res;
  const std::string shownPath = sf::U7Dir2Path(baseDir);
  // An empty display path means the root, which gets its own wording instead of a path.
  res.Title = fmt::format("Содержимое {}", shownPath.empty() ? std::string("корневой папки") : "папки: " + shownPath);
  const Params unfiltered = paramsWithoutKey(params, {"search", "page"});
  res.Controls.push_back(li(menu.Item("sf_add_folder_page", "Добавить папку", "btn btn-outline-primary btn-sm  btn-block",
                                      {{"base_dir", baseDir}, {"mail_domain", rec.Domain}})));
  res.Controls.push_back(li(menu.SmallInputValueItem("sf_folder_list", "Фильтр", "search", "Искать", search,
                                                     "btn btn-outline-primary btn-sm", unfiltered),
                            "max-width: 230px;"));
  if (!search.empty())
    res.Controls.push_back(li(menu.Item("sf_folder_list", "Сбросить фильтр", kCtlSecondary, unfiltered)));
  if (!level.rows.empty()) {
    // A copy of the page's parameters, so search and page return with the request and the user
    // lands on the same view. The rows are the encoded names collected above.
    Params page1 = params;
    page1["delete"] = "page";
    page1["rows"] = rowsJson(shown);
    res.Controls.push_back(li(
        menu.ConfirmedMenuItem("sf_delete_folder", "Удалить на странице", kCtlDanger, "Удалить все папки на странице?", page1)));
    // Covers the whole of base_dir whether or not a filter is active: the handler calls
    // DeleteAllFolders with no search text.
    Params all = unfiltered;
    all["delete"] = "all";
    res.Controls.push_back(li(menu.ConfirmedMenuItem("sf_delete_folder", "Удалить все", kCtlDanger, "Удалить все папки?", all)));
  }
  // The root has no parent, so it gets no back button.
  if (!baseDir.empty())
    res.BackAction = std::make_shared<tk::BackAction>(
        tk::BackAction{"sf_folder_list", {{"base_dir", sf::BaseDirParent(baseDir)}, {"mail_domain", rec.Domain}}});
  return macros::Block(uri(rec), std::move(res), el::Div({}, std::move(content)));
}

// Also shown again by HandleAddFolder when a folder could not be created, with the reason in
// err_msg. The form then starts with an empty name, since cname is not filled in.
tk::Result AddFolderPage(const Context&, structs::Session& rec, Params params) {
  const std::string baseDir = Param(params, "base_dir");
  el::El form = tk::PostForm(
      uri(rec),
      {tk::Hidden("action", "sf_add_folder"), tk::Hidden("mail_domain", rec.Domain), tk::Hidden("base_dir", baseDir),
       el::Table(
           tk::CentredTable(),
           {el::Tbody({el::Tr(
               {el::Td({el::Input(
                    {{"class", "form-control"}, {"type", "text"}, {"name", "cname"}, {"placeholder", "Имя папки"}})}),
                el::Td({tk::Submit("Добавить", "btn btn-outline-primary")})})})})});
  tk::Result res;
  res.Title = "Новая общая папка";
  res.BackAction = std::make_shared<tk::BackAction>(
      tk::BackAction{"sf_folder_list", {{"base_dir", baseDir}, {"mail_domain", rec.Domain}}});
  return macros::Block(uri(rec), std::move(res), el::Group({alert(Param(params, "err_msg")), form}));
}

tk::Result HandleAddFolder(const Context& ctx, structs::Session& rec, Params params) {
  const std::string baseDir = Param(params, "base_dir");
  std::string name = Param(params, "cname");
  // Both characters are replaced in the typed text: "a.b/c" becomes "a_b_c". In UTF-8 these byte
  // values occur only as the characters themselves, so the replacement leaves Cyrillic letters
  // intact.
  std::replace(name.begin(), name.end(), '.', '_');
  std::replace(name.begin(), name.end(), '/', '_');
  // From here on the encoded name is used, the same form in which the list pages pass dir.
  const std::string dir = helpers::ToImap4Utf7(name);
  // AddFolder reports failure by its message, and an empty string means success.
  const std::string msg = sf::AddFolder(ctx, rec, baseDir, dir);
  if (!msg.empty())
    return AddFolderPage(ctx, rec, {{"base_dir", baseDir}, {"err_msg", msg}, {"mail_domain", rec.Domain}});
  // Leads straight to the access settings of the new folder, with the parameters a click in the
  // list would have sent.
  return EditFolder(ctx, rec, {{"base_dir", baseDir}, {"dir", dir}, {"mail_domain", rec.Domain}});
}

// A menu of the two access lists for one folder. It reads nothing from the storage, so a folder
// that does not exist is not noticed here.
tk::Result EditFolder(const Context&, structs::Session& rec, Params params) {
  // The links below carry this whole map, so the domain is fixed first.
  params = dom2args(rec, std::move(params));
  const std::string baseDir = Param(params, "base_dir");
  const std::string path = sf::U7join(baseDir, Param(params, "dir"));
  const auto menu = tk::NewMenu(uri(rec));
  // Captures by reference, which holds because it is called only inside this function while menu
  // and params are alive.
  auto entry = [&](const char* action, const char* label) {
    return el::Li({{"class", "list-group-item list-group-item-action"}},
                  {menu.Item(action, label, "btn btn-link", params)});
  };
  tk::Result res;
  res.Title = "Редактирование папки: " + sf::U7Dir2Path(path);
  res.BackAction = std::make_shared<tk::BackAction>(
      tk::BackAction{"sf_folder_list", {{"base_dir", baseDir}, {"mail_domain", rec.Domain}}});
  return macros::Block(uri(rec), std::move(res),
                       el::Tag("ul", {{"class", "list-group"}},
                               {entry("sf_email_access", "Доступ для пользователей"),
                                entry("sf_group_access", "Доступ для групп")}));
}

// Serves the row, page and complete removals of FolderList and then shows that list again at the
// same filter and page, so far as they were posted.
tk::Result HandleDeleteFolder(const Context& ctx, structs::Session& rec, Params params) {
  // Done first, so a request that cannot be read deletes nothing.
  auto r = removal(params, "dir");
  if (!r) return TracedServerError(ctx, r.error());
  const std::string baseDir = Param(params, "base_dir");
  // The complete removal takes base_dir alone, while the other two pass the encoded names of
  // folders inside it.
  if (r->all)
    sf::DeleteAllFolders(ctx, rec, baseDir);
  else
    sf::DeleteFolders(ctx, rec, baseDir, r->entries);
  return FolderList(ctx, rec,
                    {{"base_dir", baseDir},
                     {"search", Param(params, "search")},
                     {"page", Param(params, "page")},
                     {"mail_domain", rec.Domain}});
}

// This and the handlers below bind an action to one of the two AccessKind tables. The behaviour
// itself belongs in accessList, accessAdd and accessDelete, where a change affects both lists.
tk::Result EmailAccess(const Context& ctx, structs::Session& rec, Params params) {
  return accessList(ctx, rec, std::move(params), kEmails);
}
tk::Result GroupAccess(const Context& ctx, structs::Session& rec, Params params) {
  return accessList(ctx, rec, std::move(params), kGroups);
}
tk::Result HandleAddEmailAccess(const Context& ctx, structs::Session& rec, Params params) {
  return accessAdd(ctx, rec, std::move(params), kEmails);
}
tk::Result HandleAddGroupAccess(const Context& ctx, structs::Session& rec, Params params) {
  return accessAdd(ctx, rec, std::move(params), kGroups);
}
tk::Result HandleDeleteEmailAccess(const Context& ctx, structs::Session& rec, Params params) {
  return accessDelete(ctx, rec, std::move(params), kEmails);
}
tk::Result HandleDeleteGroupAccess(const Context& ctx, structs::Session& rec, Params params) {
  return accessDelete(ctx, rec, std::move(params), kGroups);
}

// Adds the pages to a console's registry, replacing handlers already stored under the same names.
// The names are repeated as plain strings in the links, forms and back actions above and in the
// AccessKind tables, so a renamed action must be changed there too.
void Register(Registry& r, bool admin) {
  // Choosing among domains is offered in the administrator's registry only. The other pages take
  // their domain from the session.
  if (admin) r["shared_folder_domains"] = Domains;
  r["sf_folder_list"] = FolderList;
  r["sf_add_folder_page"] = AddFolderPage;
  r["sf_add_folder"] = HandleAddFolder;
  r["sf_edit_folder"] = EditFolder;
  r["sf_delete_folder"] = HandleDeleteFolder;
  r["sf_email_access"] = EmailAccess;
  r["sf_add_email_access"] = HandleAddEmailAccess;
  r["sf_delete_email_access"] = HandleDeleteEmailAccess;
  r["sf_group_access"] = GroupAccess;
  r["sf_add_group_access"] = HandleAddGroupAccess;
  r["sf_delete_group_access"] = HandleDeleteGroupAccess;
}

}  // namespace orvo::ctl_ng::actions::shared_folders::sf_acts
