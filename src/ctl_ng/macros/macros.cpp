// The console's page frame and menus.
#include "ctl_ng/macros/macros.h"

#include <utility>

#include "cfg/cfg.h"

namespace orvo::ctl_ng::macros {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

// Shared by the plain entries of both menus and by the sub-menu forms in Document, so a change
// restyles them all; the tests compare the class text exactly.
constexpr char kEntryClass[] = "btn btn-link btn-sm btn-block";

// Wraps children in the list item used for menu entries, the back button and logout. The sub-menu
// forms made in Document enter the list without it, which is how the tests tell them apart.
el::El Item(el::Els children) { return el::Li({{"class", "mb-1"}}, std::move(children)); }
// An empty list item drawn as a rule.
el::El Separator() { return el::Li({{"class", "border-top my-3"}}, {el::Text("")}); }

el::El Logo() {
  return el::Img({{"src", "/static/icons/logo-200x200.png"},
                  {"alt", "Orvo logo"},
                  {"width", "150"},
                  {"height", "150"},
                  {"style",
                   "margin-left: auto; margin-right: auto; display: flex; justify-content: center; "
                   "margin-top: 5%;  margin-bottom: 10%"}});
}

// Each of the four lists is a form of its own from m.Item, so picking one posts its action to the
// same base URI as the ordinary entries. Opening and closing is left to Bootstrap through
// data-toggle.
el::El SmtpListsDropDown(const tk::Menu& m) {
  constexpr char kCls[] = "text-left btn btn-link btn-sm btn-block";
  // The pairs hold the label first, while m.Item takes the action first; keep that in mind when
  // adding a list.
  const std::pair<const char*, const char*> entries[] = {
      {"Белый. IP серверов отправителей", "ips_whitelist"},
      {"Белый. email отправителей", "senders_whitelist"},
      {"Чёрный. IP серверов отправителей", "ips_blacklist"},
      {"Чёрный. email отправителей", "senders_blacklist"},
  };
  el::Els spans;
  for (const auto& [label, action] : entries)
    spans.push_back(el::Span({{"class", "dropdown-item"}}, {m.Item(action, label, kCls, {})}));
  return el::Div({{"class", "dropdown"}},
                 {el::TextButton({{"class", "btn btn-link btn-sm btn-block dropdown-toggle"},
                                  {"data-toggle", "dropdown"},
                                  {"aria-expanded", "false"}},
                                 "Белый и чёрный списки SMTP"),
                  el::Div({{"class", "dropdown-menu border border-danger"}}, std::move(spans))});
}

// One row of a menu table. The value of shown is worked out from the session while the table is
// built; a row with false is skipped when the menu is filled.
struct Entry {
  const char* label;
  const char* action;
  bool shown;
};

// Joins the frame for both consoles: the sub-menu is turned into forms on m, Sidebar merges it
// with the menu and the controls, and the result's block fills the column beside it. Because m
// also built the menu, sub-menu entries post to the same console.
std::string Document(const tk::Menu& m, el::Els menu, const structs::Session& rec, const tk::Result& res) {
  el::Els subMenu;
  for (const auto& sub : res.SubMenu) {
    if (!sub) continue;
    // A copy, so that adding "sub_action" leaves the result's own parameters as they were. A
    // "sub_action" already among them is replaced by SubAction.
    el::Params params = sub->SubParams;
    params["sub_action"] = sub->SubAction;
    subMenu.push_back(m.Item(sub->Action, sub->Title, kEntryClass, params));
  }
  // The result is const, so its controls are copied here, while the two local lists can be moved.
  el::El sidebar = Sidebar(std::move(menu), std::move(subMenu), res.Controls);
  // Block is null for a result that never went through Block(); the column is then rendered empty.
  el::El content = el::Div({{"class", "col py-3"}}, {res.Block});
  el::El html = el::Html({{"lang", "ru"}}, {Head(res.Title, res.Script, res.CSS, rec.CsrfToken),
                                            Body({std::move(sidebar), std::move(content)})});
  // The doctype is no element of the tree, so it is put in front as text.
  return "<!DOCTYPE html>\n" + html->Html(0);
}

}  // namespace

el::El Head(const std::string& title, el::El script, el::El css, const std::string& csrfToken) {
  // Script order matters: jQuery and Bootstrap are loaded before orvo.js, and the page's own
  // script is added after all three, so it can use them.
  el::Els kids{
      el::Meta({{"charset", "utf-8"}}),
      el::Meta({{"http-equiv", "content-type"}, {"content", "text/html; charset=utf-8"}}),
      el::Title("Панель управления Orvo | " + title),
      el::Link({{"rel", "stylesheet"}, {"href", "/static/css/bootstrap.min.css"}}),
      el::Link({{"rel", "icon"}, {"href", "/static/icons/favicon-32x32.png"}, {"sizes", "32x32"}}),
      el::Link({{"rel", "icon"}, {"href", "/static/icons/favicon-192x192.png"}, {"sizes", "192x192"}}),
      el::Link({{"rel", "apple-touch-icon"}, {"href", "/static/icons/favicon-180x180.png"}, {"sizes", "180x180"}}),
      el::Meta({{"name", "msapplication-TileImage"}, {"content", "/static/icons/favicon-270x270.png"}}),
      el::ScriptRemote({{"src", "/static/js/jquery-3.6.1.min.js"}}),
      el::ScriptRemote({{"src", "/static/js/bootstrap.bundle.min.js"}}),
      el::ScriptRemote({{"src", "/static/js/orvo.js"}}),
  };
  if (!csrfToken.empty()) kids.push_back(el::Meta({{"name", "csrf-token"}, {"content", csrfToken}}));
  // Both script and css may be null; a null child leaves nothing in the markup.
  kids.push_back(std::move(script));
  kids.push_back(std::move(css));
  return el::Head(std::move(kids));
}

el::El Body(el::Els elements) {
  // The footer is fixed to the window's bottom and takes no room in the page. The body's 70px
  // bottom padding keeps it from covering the last lines of the content.
  el::El footer = el::Tag(
      "footer", {{"class", "text-center text-lg-start text-muted text-white"}},
      {el::Div({{"class", "fixed-bottom opacity-100 text-center p-2"}, {"style", "background-color: rgba(0, 0, 0, 1);"}},
               {el::Text("Почтовый сервер Orvo " + std::string(cfg::VERSION))})});
  // The row stands in no container: without its gutter margins it is as wide as the window, and a page wider than
  // the window scrolls rather than losing its right edge.
  return el::Tag("body", {{"style", "padding-bottom: 70px;"}},
                 {el::Div({{"class", "row flex-nowrap mx-0"}}, std::move(elements)), std::move(footer)});
}

el::El Sidebar(el::Els menu, el::Els subMenu, el::Els controls) {
  el::Els items = std::move(menu);
  // The separator is added only together with entries; otherwise an empty sub-menu would leave two
  // rules in a row before logout.
  if (!subMenu.empty()) {
    items.push_back(Separator());
    items.insert(items.end(), subMenu.begin(), subMenu.end());
  }
  // No separator is added here, because Block() has already put one in front of the controls.
  items.insert(items.end(), controls.begin(), controls.end());
  items.push_back(Separator());
  // Logout posts to "/logout" and not to the console's base URI, so it needs a menu object of its
  // own.
  items.push_back(Item({tk::NewMenu("/logout").Item("logout", "Выход", "btn btn-outline-danger btn-sm btn-block", {})}));
  // The flex-start alignment keeps the sidebar at its own height. Stretched to the height of the
  // row, it would have no room to move and sticky-top would have no effect.
  return el::Div({{"class", "flex-shrink-0 p-3 bg-white border-right sticky-top"},
                  {"style", "width: auto; align-self: flex-start;"}},
                 {el::Ul({{"id", "menu"}, {"class", "list-unstyled ps-0"}}, std::move(items))});
}

// The order of the calls is the order on screen. With no flags set the list has 11 items (the
// logo, 3 and 7 entries); with all of them set it has 16 (the logo, 4 entries, the drop-down, 10
// entries).
el::Els Menu(const tk::Menu& m, const structs::Session& rec) {
  el::Els out{Item({Logo()})};
  auto add = [&](const Entry& e) {
    if (e.shown) out.push_back(Item({m.Item(e.action, e.label, kEntryClass, {})}));
  };
  for (const Entry& e : {Entry{"Информационная панель", "main", true}, Entry{"Основные настройки", "settings", true},
                         Entry{"DKIM", "dkim", true}, Entry{"Мигрируемые домены", "migration", rec.MigrationMode}})
    add(e);
  // The drop-down is no Entry, so it stands between two tables to keep its place after the
  // migration entry.
  if (rec.SmtpACL) out.push_back(Item({SmtpListsDropDown(m)}));
  for (const Entry& e : {Entry{"Заблокированные IP", "banned_ips", true},
                         Entry{"Провайдеры БД пользователей", "userdb_providers", true},
                         Entry{"Хранилища почты", "mail_storages", true},
                         Entry{"Маршрутизация", "rules_rules_types", true},
                         Entry{"Общие папки", "shared_folder_domains", rec.HaveSharedFolders},
                         Entry{"Календари", "calendars", rec.HaveCalsFeatures},
                         Entry{"Адресные книги", "books", rec.HaveCalsFeatures},
                         Entry{"Очередь SMTP", "smtp_queue", true}, Entry{"БД параметров", "settingsdb", true},
                         Entry{"Инструменты", "misc", true}})
    add(e);
  return out;
}

el::Els UserMenu(const tk::Menu& m, const structs::Session& rec) {
  el::Els out{Item({Logo()})};
  // One set of parameters serves all entries, so the user's address goes along with each choice
  // made in this menu.
  const el::Params params{{"user_email", rec.User}};
  for (const Entry& e : {Entry{"Профиль пользователя", "main", true},
                         Entry{"Правила обработки входящих писем", "rules", true},
                         Entry{"Папка восстановления", "recovery_settings", rec.RecoveryEnabled},
                         Entry{"Общие папки", "sf_folder_list", rec.HaveSharedFolders},
                         Entry{"Календари", "calendars", rec.HaveCalsFeatures},
                         Entry{"Адресные книги", "books", rec.HaveCalsFeatures}})
    if (e.shown) out.push_back(Item({m.Item(e.action, e.label, kEntryClass, params)}));
  return out;
}

// Call it once per result: a second call would find the controls filled and put another separator
// in front of them.
tk::Result Block(const std::string& baseUri, tk::Result res, el::El content) {
  // With an empty title the paragraph is null and the group shows the content alone.
  el::El title =
      res.Title.empty() ? nullptr : el::P({{"class", "text-center font-weight-bold"}}, {el::Text(res.Title)});
  res.Block = el::Group({std::move(title), std::move(content)});
  // This must run before the back button is added. Two controls and a back action give 5 items:
  // separator, two controls, separator, button. A back action alone gives 2, since its own
  // separator is enough.
  if (!res.Controls.empty()) res.Controls.insert(res.Controls.begin(), Separator());
  if (res.BackAction) {
    res.Controls.push_back(Separator());
    res.Controls.push_back(Item({tk::NewMenu(baseUri).Item(res.BackAction->Action, "Назад",
                                                           "btn btn-outline-secondary btn-sm btn-block",
                                                           res.BackAction->Args)}));
  }
  return res;
}

std::string Page(const structs::Session& rec, const tk::Result& res) {
  // The same menu object goes to Menu and to Document, which keeps menu and sub-menu forms on one
  // URI.
  const tk::Menu m = tk::NewMenu("/ctl");
  return Document(m, Menu(m, rec), rec, res);
}

std::string UserPage(const structs::Session& rec, const tk::Result& res) {
  const tk::Menu m = tk::NewMenu("/user_ctl");
  return Document(m, UserMenu(m, rec), rec, res);
}

}  // namespace orvo::ctl_ng::macros
