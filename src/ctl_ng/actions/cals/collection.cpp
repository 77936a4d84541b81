// The shared pages of calendars and address books: rights checks, the owner's list and deletes, access lists, shared list.
#include "ctl_ng/actions/cals/collection.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl_ng/actions/listpage/listpage.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/userdb/groups.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::cals::collection {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

// The login that gets the /ctl pages, the administrator title and the narrower controls. Authorize
// never looks at it, so this login reaches a collection only by owning it or through a grant, like
// other users.
constexpr char kAdmin[] = "admin";
constexpr char kCentered[] = "margin-left: auto; margin-right: auto;";
constexpr char kPrimary[] = "btn btn-outline-primary btn-sm btn-block";
constexpr char kSearch[] = "btn btn-outline-primary btn-sm";
constexpr char kReset[] = "btn btn-outline-secondary btn-sm btn-block";
constexpr char kDanger[] = "btn btn-outline-danger btn-sm btn-block";

// An empty style adds no attribute at all, so controls without a width keep just the class.
el::El Li(el::El item, const std::string& style = "") {
  el::Params attrs{{"class", "mb-1"}};
  if (!style.empty()) attrs["style"] = style;
  return el::Li(std::move(attrs), {std::move(item)});
}

std::string Width(const structs::Session& rec) { return rec.User == kAdmin ? "width: 223px;" : "width: 256px;"; }

// Works on its own copy, so the caller's parameters stay whole unless they are moved in. Erasing a
// key that is absent changes nothing.
Params Without(Params p, std::initializer_list<const char*> keys) {
  for (const char* k : keys) p.erase(k);
  return p;
}

// The template is picked at run time: the one for found items when a filter is set, otherwise the
// one for the whole list. fmt checks literal formats at compile time, hence fmt::runtime; a
// malformed template would throw while the page is being built.
el::El Count(const std::string& search, const std::string& all, const std::string& found, int64_t total) {
  return el::P({}, {el::Text(fmt::format(fmt::runtime(search.empty() ? all : found), total))});
}

// Rounds up: a total of 0 gives 0 pages, exactly kPageSize rows give 1, and one row more gives 2.
int64_t Pages(int64_t total) { return (total + kPageSize - 1) / kPageSize; }

// The storages count the matches on the rows of the page they return: a page
// past the end reads the total from the first page.
template <typename T, typename F>
Result<Page<T>> WithTotal(Result<Page<T>> page, int64_t number, F first) {
  // An error, a page with rows and an empty first page go back as they are, so the second read
  // happens only for an empty page past the first. For example, page 3 of a list that has shrunk
  // to one page comes back empty and needs the total of page 1.
  if (!page || !page->list.empty() || number <= 1) return page;
  auto one = first();
  if (!one) return std::unexpected(one.error());
  // Only the total is taken over. The list stays empty, so the caller shows the right count but
  // neither a table nor delete controls.
  page->total = one->total;
  return page;
}

std::string Action(const Kind& k, const char* suffix) { return k.prefix + suffix; }

// "Удалить на странице", posting the keys of the rows shown with the list's
// parameters, and "Удалить все", posting only the bare ones.
void DeleteControls(tk::Result& res, const tk::Menu& menu, const std::string& action, Params listParams,
                    Params bare, const nlohmann::json& rows, const std::string& pageQuestion,
                    const std::string& allQuestion) {
  // Both maps are copies, so the removal fields set here do not leak into the caller's other
  // links. The row keys travel as JSON text because parameters are strings; the delete handler
  // parses them back.
  listParams["delete"] = "page";
  listParams["rows"] = rows.dump();
  // The callers strip search and page from this map, so after deleting everything the list opens
  // unfiltered on its first page. The filter does not narrow this delete either.
  bare["delete"] = "all";
  res.Controls.push_back(Li(menu.ConfirmedMenuItem(action, "Удалить на странице", kDanger, pageQuestion, listParams)));
  res.Controls.push_back(Li(menu.ConfirmedMenuItem(action, "Удалить все", kDanger, allQuestion, bare)));
}

// The groups of the session's user; the administrator's login has none.
Result<std::vector<std::string>> UserGroups(const Context& ctx, const structs::Session& rec) {
  // Any login without an @ gets an empty list with no database call, which leaves only direct
  // grants for the lookups that follow.
  if (rec.User.find('@') == std::string::npos) return std::vector<std::string>{};
  return plugins::actions::userdb::GetUserGroups(ctx, rec.User);
}

}  // namespace

bool AdminLogin(const structs::Session& rec) { return rec.User == kAdmin; }

// Menus, links and forms of these pages are built on this address, so both kinds of login share
// the same page code.
std::string BaseUri(const structs::Session& rec) { return AdminLogin(rec) ? "/ctl" : "/user_ctl"; }

// The first value is what is stored and posted, the second is the label; selects list them in this
// order. The static is built once on first use, so the reference stays valid between calls.
// Authorize compares with the literals "all" and "read", so a value added only here would open
// nothing.
const std::vector<std::pair<std::string, std::string>>& Permissions() {
  static const std::vector<std::pair<std::string, std::string>> p{{"all", "Полный"}, {"read", "Только чтение"}};
  return p;
}

// Guards what a form posts before it reaches the store, as a posted value need not come from the
// select. The match is exact: an empty string or "ALL" is unknown.
bool KnownPermission(const std::string& p) {
  const auto& all = Permissions();
  return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.first == p; });
}

// Decides access in two steps. The owner passes for whatever need; anyone else must be reached by
// a grant. kOwn refuses grantees outright, kChange wants "all", and kView takes "all" or "read".
// So a grantee with "read" can open EditAccess and AccessList but is refused by AddAccessMenu and
// the handlers that change grants. The entry returned carries the owner and the permissions that
// GrantTarget and the callers rely on.
Result<Entry> Authorize(const Context& ctx, const structs::Session& rec, const Kind& k, const std::string& idText,
                        Need need) {
  auto id = orvosettings::text::ParseInt64(idText);
  // Zero must not pass: Delete hands the store 0 to remove everything, and SharedList hands it 0
  // to read the whole list, so a real id is strictly positive.
  if (!id || *id <= 0) return commerr::Fail(fmt::format("bad {}: {}", k.idField, idText));
  auto own = ORVO_TRY(k.store.ownedOne(ctx, rec.Domain, rec.User, *id));
  if (own) {
    // The owner and the full permission are filled in here, because GrantTarget later compares the
    // grantee with the entry's owner.
    own->owner = rec.User;
    own->permissions = "all";
    return *own;
  }
  // The same refusal serves an id that does not exist and one that belongs to someone else, so the
  // answer does not tell the two apart.
  const Error refused = commerr::New(fmt::format("{} {} of {} is not open to {}", k.idField, *id, rec.Domain, rec.User));
  if (need == Need::kOwn) return std::unexpected(refused);
  // Groups are read only after ownership has failed and the need allows a grant, so owners cost no
  // group lookup.
  const auto groups = ORVO_TRY(UserGroups(ctx, rec));
  // Same store call as in SharedList, but with the id set, no search text and page 0.
  const auto reached = ORVO_TRY(k.store.shared(ctx, rec.Domain, rec.User, groups, *id, "", 0));
  // Takes the first row that meets the need, not simply the first row. If the id came back once
  // with "read" and once with "all", kChange would skip the former and accept the latter.
  for (const auto& e : reached.list)
    if (e.id == *id && (e.permissions == "all" || (need == Need::kView && e.permissions == "read"))) return e;
  return std::unexpected(refused);
}

// Builds one link for each pair of action and label, all carrying the same parameters, so the page
// behind each link knows which collection was meant.
el::El EntryItems(const structs::Session& rec, const std::vector<std::pair<std::string, std::string>>& items,
                  const Params& params) {
  const auto menu = tk::NewMenu(BaseUri(rec));
  el::Els lis;
  for (const auto& [action, label] : items)
    lis.push_back(el::Li({{"class", "list-group-item list-group-item-action"}},
                         {menu.Item(action, label, "btn btn-link", params)}));
  return el::Ul({{"class", "list-group"}}, std::move(lis));
}

// Shows the collections the user owns. Delete also ends here, so the parameters may come from a
// link, a filter form or a finished removal; they are brought to one shape first, then the page is
// read, then the table and the controls are built from the same result.
tk::Result MyList(const Context& ctx, structs::Session& rec, const Kind& k, Params params) {
  const std::string search = tools::Param(params, "search");
  // A missing page becomes "1" before its text is copied, so the row delete links always carry a
  // page to return to.
  if (tools::Param(params, "page").empty()) params["page"] = "1";
  const std::string pageText = params["page"];
  auto page = listpage::PageNumber(params, 1);
  if (!page) return tools::TracedServerError(ctx, page.error());
  // The session's domain replaces whatever was posted; the store calls use the session's value as
  // well.
  params["mail_domain"] = rec.Domain;
  // The id and name belong to a single row and must not stay in the list's parameters. Delete
  // looks at the id first, so an id left here would turn "delete on page" into the removal of that
  // one collection.
  params.erase(k.idField);
  params.erase(k.nameField);
  auto shown = WithTotal(k.store.owned(ctx, rec.Domain, rec.User, search, *page), *page,
                         [&] { return k.store.owned(ctx, rec.Domain, rec.User, search, 1); });
  if (!shown) return tools::TracedServerError(ctx, shown.error());

  const std::string base = BaseUri(rec);
  const auto menu = tk::NewMenu(base);
  el::Els content{Count(search, k.countAll, k.countFound, shown->total)};
  if (!shown->list.empty()) {
    el::Els rows;
    for (const auto& e : shown->list) {
      // These three fields identify the collection for the properties and access links. The delete
      // link adds the search and page, so Delete can show the same part of the list again.
      const Params row{{k.idField, std::to_string(e.id)}, {k.nameField, e.name}, {"mail_domain", rec.Domain}};
      Params del = row;
      del["search"] = search;
      del["page"] = pageText;
      rows.push_back(el::Tr(
          {el::Tag("td", {{"class", "col-6"}}, {el::Text(e.name)}),
           el::Tag("td", {{"class", "col-6"}},
                   {el::Div({{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
                            {menu.Item(k.propertiesAction, "Свойства", kPrimary, row),
                             menu.Item(Action(k, "_edit_access"), "Редактировать доступ", kPrimary, row),
                             menu.ConfirmedMenuItem(k.deleteAction, "Удалить", kDanger,
                                                    fmt::format(fmt::runtime(k.rowQuestion), e.name), del)})})}));
    }
    content.push_back(el::Table({{"class", "table"}},
                                {el::Thead({el::Tr({el::Th({{"scope", "col"}}, {el::Text("Название")}),
                                                    el::Th({{"scope", "col"}}, {el::Text("Действия")})})}),
                                 el::Tbody(std::move(rows))}));
  }
  // The paginator is also drawn when fewer than two pages remain but the user is not on the first.
  // After the last row of page 2 is deleted, Pages gives 1 while the current page is still 2, and
  // without the links there would be no page to pick.
  if (Pages(shown->total) >= 2 || *page != 1)
    content.push_back(tk::Paginator(Pages(shown->total), *page, [&](int64_t n, const std::string& cls) {
      return menu.Item(Action(k, "_my_list"), std::to_string(n), cls,
                       {{"mail_domain", rec.Domain}, {"page", std::to_string(n)}, {"search", search}});
    }));

  tk::Result res;
  res.Title = AdminLogin(rec) ? k.adminTitle : k.userTitle;
  // Dropping the page along with the search makes a new or cleared filter start at page 1, since
  // the old number may lie beyond the new result.
  const Params bare = Without(params, {"search", "page"});
  // The kind decides whether its create action receives the whole list state or just the domain.
  const Params create = k.createCarriesList ? params : Params{{"mail_domain", rec.Domain}};
  res.Controls.push_back(Li(menu.SmallInputItem(k.createAction, k.createPlaceholder, k.nameField, "Создать", kPrimary,
                                                create),
                            Width(rec)));
  res.Controls.push_back(
      Li(menu.SmallInputValueItem(Action(k, "_my_list"), "Фильтр", "search", "Искать", search, kSearch, bare),
         Width(rec)));
  // The reset link makes sense only while a filter is active; it sends the parameters without
  // search and page.
  if (!search.empty()) res.Controls.push_back(Li(menu.Item(Action(k, "_my_list"), "Сбросить фильтр", kReset, bare)));
  if (!shown->list.empty()) {
    // Only the ids of the rows on screen go into the page delete. An empty page gets no delete
    // controls at all.
    auto ids = nlohmann::json::array();
    for (const auto& e : shown->list) ids.push_back(e.id);
    DeleteControls(res, menu, k.deleteAction, params, bare, ids, k.pageQuestion, k.allQuestion);
  }
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{k.entryAction, {}});
  return macros::Block(base, std::move(res), el::Div({}, std::move(content)));
}

// Handles three requests in a fixed order: one id, then the rows of a page, then everything. If
// none of them is present, nothing is removed and the list is simply shown. The removal finishes
// before MyList reads the store, so the page reflects the result.
tk::Result Delete(const Context& ctx, structs::Session& rec, const Kind& k, Params params) {
  // The page is checked before anything is removed. Otherwise MyList would report a bad number
  // only after the rows were gone.
  auto page = listpage::PageNumber(params, 0);
  if (!page) return tools::TracedServerError(ctx, page.error());
  const std::string idText = tools::Param(params, k.idField);
  const std::string scope = tools::Param(params, "delete");
  std::vector<int64_t> ids;
  bool all = false;
  if (!idText.empty()) {
    // kOwn is needed here: a grantee with "all" may change the access list but not delete the
    // collection.
    auto e = Authorize(ctx, rec, k, idText, Need::kOwn);
    if (!e) return tools::TracedServerError(ctx, e.error());
    ids.push_back(e->id);
  } else if (scope == "page") {
    auto rows = listpage::PageIds(tools::Param(params, "rows"));
    if (!rows) return tools::TracedServerError(ctx, rows.error());
    // Every row is checked before any is deleted: a forged id in the list
    // refuses the whole post.
    for (int64_t id : *rows) {
      auto e = Authorize(ctx, rec, k, std::to_string(id), Need::kOwn);
      if (!e) return tools::TracedServerError(ctx, e.error());
    }
    ids = std::move(*rows);
  } else if (scope == "all") {
    all = true;
  }
  // Id 0 stands for all of the user's collections in this domain. The id list is empty in that
  // case, so the loop below does nothing; in the other cases the status starts as success.
  Status done = all ? k.store.remove(ctx, rec.Domain, rec.User, 0) : Ok();
  for (int64_t id : ids) {
    // Stops at the first failure and does not undo earlier removals. With ids 4, 7 and 9 and a
    // failure on 7, collection 4 is already gone and 9 is not tried.
    if (!done) break;
    done = k.store.remove(ctx, rec.Domain, rec.User, id);
  }
  if (!done) return tools::TracedServerError(ctx, done.error());
  // Without this, MyList would carry the removal fields on into its filter and reset links.
  params = Without(std::move(params), {"delete", "rows"});
  params.erase(k.idField);
  return MyList(ctx, rec, k, std::move(params));
}

// Offers the domains that support these features and sends the chosen one to the owner's list.
// With no such domain the page keeps its title and back link but has no table.
tk::Result Domains(const Context& ctx, structs::Session& rec, const Kind& k, const std::string& title) {
  auto domains = plugins::actions::mailstorage::GetDomainsSupportsCalsFeatures(ctx);
  if (!domains) return tools::TracedServerError(ctx, domains.error());
  const std::string base = BaseUri(rec);
  tk::Result res;
  res.Title = title;
  el::El content;
  if (!domains->empty()) {
    tk::Rows rows;
    // The row list is still empty only for the first domain, so exactly that one is preselected.
    for (const auto& d : *domains) rows.push_back({d, d, rows.empty() ? "selected" : ""});
    content = el::Table(
        tk::CentredTable(),
        {el::Tbody(
            {el::Tr({el::Tag("td", {{"class", "col-2"}}, {el::Text("Почтовый домен")}),
                     el::Tag("td", {{"class", "col-3"}},
                             {tk::NewMenu(base).DropListItem(Action(k, "_my_list"), "", "mail_domain", "Далее",
                                                             "btn btn-outline-primary btn-block", {}, rows)})})})});
  }
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{k.entryAction, {}});
  return macros::Block(base, std::move(res), content);
}

// Lists what others have opened to the user, directly or through groups. It follows the same steps
// as MyList but offers no deletes or links for a row, as these collections belong to someone else.
tk::Result SharedList(const Context& ctx, structs::Session& rec, const Kind& k, Params params) {
  const std::string search = tools::Param(params, "search");
  if (tools::Param(params, "page").empty()) params["page"] = "1";
  auto page = listpage::PageNumber(params, 1);
  if (!page) return tools::TracedServerError(ctx, page.error());
  // Groups are read once and used for both the page and the possible second read for the total, so
  // the two see the same membership.
  auto groups = UserGroups(ctx, rec);
  if (!groups) return tools::TracedServerError(ctx, groups.error());
  auto shown = WithTotal(k.store.shared(ctx, rec.Domain, rec.User, *groups, 0, search, *page), *page,
                         [&] { return k.store.shared(ctx, rec.Domain, rec.User, *groups, 0, search, 1); });
  if (!shown) return tools::TracedServerError(ctx, shown.error());

  const std::string base = BaseUri(rec);
  const auto menu = tk::NewMenu(base);
  const std::string self = Action(k, "_shared_list");
  el::Els content{Count(search, k.countAll, k.countFound, shown->total)};
  if (!shown->list.empty()) {
    el::Els rows;
    auto cell = [](el::El e) { return el::Tag("td", {{"class", "col-3"}}, {std::move(e)}); };
    for (const auto& e : shown->list) {
      // A stored permission missing from Permissions leaves the label empty; the row is still
      // shown.
      std::string label;
      for (const auto& [value, text] : Permissions())
        if (value == e.permissions) label = text;
      rows.push_back(el::Tr({cell(el::Text(e.name)), cell(el::Text(e.owner)), cell(el::Text(label))}));
    }
    el::Els head;
    for (const char* h : {"Название", "Владелец", "Доступ"}) head.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));
    content.push_back(el::Table({{"class", "table "}, {"style", kCentered}},
                                {el::Thead({el::Tr(std::move(head))}), el::Tbody(std::move(rows))}));
  }
  const Params bare = Without(params, {"search", "page"});
  if (Pages(shown->total) >= 2 || *page != 1)
    content.push_back(tk::Paginator(Pages(shown->total), *page, [&](int64_t n, const std::string& cls) {
      // Each link gets its own copy, so the page number of one does not end up in another, and the
      // remaining request parameters are kept.
      Params p = bare;
      p["page"] = std::to_string(n);
      p["search"] = search;
      return menu.Item(self, std::to_string(n), cls, p);
    }));
  tk::Result res;
  res.Title = "Доступные мне";
  res.Controls.push_back(Li(menu.SmallInputValueItem(self, "Фильтр", "search", "Искать", search, kSearch, bare),
                            Width(rec)));
  if (!search.empty()) res.Controls.push_back(Li(menu.Item(self, "Сбросить фильтр", kReset, bare)));
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{k.entryAction, {}});
  return macros::Block(base, std::move(res), el::Div({}, std::move(content)));
}

// ---- access lists

namespace {

// The result must equal the name RegisterAccess composes from "_access", for instance the prefix
// followed by "_email_access"; otherwise the links would lead to an action that is not registered.
std::string ListAction(const Kind& k, bool groups) { return k.prefix + (groups ? "_group_access" : "_email_access"); }

// The permission select of a grant's row, posting the change at once.
el::El PermissionForm(const std::string& base, const Kind& k, bool groups, const Grant& g, const Params& carried) {
  tk::Rows options;
  // The option equal to the grant's permission is preselected. For a value outside Permissions
  // none is marked.
  for (const auto& [value, label] : Permissions())
    options.push_back({label, value, value == g.permissions ? "selected" : ""});
  el::Els fields{tk::Hidden("action", k.prefix + (groups ? "_update_group_access_perm" : "_update_email_access_perm"))};
  // The list position and the collection travel as hidden fields, so after the change UpdateAccess
  // can authorize the collection again and show the same page of grants.
  for (const char* f : {"mail_domain", "search", "page"}) fields.push_back(tk::Hidden(f, tools::Param(carried, f)));
  fields.push_back(tk::Hidden(k.idField, tools::Param(carried, k.idField)));
  fields.push_back(tk::Hidden(k.nameField, tools::Param(carried, k.nameField)));
  fields.push_back(tk::Hidden("access_to", g.accessTo));
  fields.push_back(tk::BsSelectOnChange("permissions", options, "this.form.submit()"));
  // The grantee is part of the id, which keeps the forms of different rows apart on one page.
  el::Params extra{{"id", "form_" + g.accessTo}};
  if (groups) extra["style"] = "min-width: 400px;";
  return tk::PostForm(base, std::move(fields), std::move(extra));
}

}  // namespace

// The step between the owner's list and the two access lists. The title uses the name from the
// store, not the posted one, and the back link may carry the id since MyList drops it.
tk::Result EditAccess(const Context& ctx, structs::Session& rec, const Kind& k, Params params) {
  auto e = Authorize(ctx, rec, k, tools::Param(params, k.idField), Need::kView);
  if (!e) return tools::TracedServerError(ctx, e.error());
  tk::Result res;
  res.Title = fmt::format(fmt::runtime(k.accessTitle), e->name);
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{Action(k, "_my_list"), params});
  return macros::Block(BaseUri(rec), std::move(res),
                       EntryItems(rec, {{ListAction(k, false), "Доступ для пользователей"}, {ListAction(k, true), "Доступ для групп"}},
                                  params));
}

// Shows the grants of one collection, to groups or to email addresses depending on the flag.
// AddAccess, UpdateAccess and DeleteAccess finish by calling it with their cleaned parameters, so
// it authorizes again and rereads the store rather than trusting earlier results.
tk::Result AccessList(const Context& ctx, structs::Session& rec, const Kind& k, bool groups, Params params) {
  const std::string search = tools::Param(params, "search");
  if (tools::Param(params, "page").empty()) params["page"] = "1";
  const std::string pageText = params["page"];
  auto page = listpage::PageNumber(params, 1);
  if (!page) return tools::TracedServerError(ctx, page.error());
  // AddAccess leaves this message when the address is empty. It is taken out of the parameters at
  // once, so it appears once and does not follow the user through later links.
  const std::string err = groups ? "" : tools::Param(params, "err_msg");
  params.erase("err_msg");
  auto e = Authorize(ctx, rec, k, tools::Param(params, k.idField), Need::kView);
  if (!e) return tools::TracedServerError(ctx, e.error());
  params["mail_domain"] = rec.Domain;
  // Id and name are rewritten from the authorized entry, so the links and forms below carry the
  // stored name even if the request brought another or none.
  params[k.idField] = std::to_string(e->id);
  params[k.nameField] = e->name;
  auto shown = WithTotal(k.store.grants(ctx, rec.Domain, e->id, groups, search, *page), *page,
                         [&] { return k.store.grants(ctx, rec.Domain, e->id, groups, search, 1); });
  if (!shown) return tools::TracedServerError(ctx, shown.error());
  std::vector<std::string> offered;
  if (groups) {
    auto all = plugins::actions::userdb::GetGroups(ctx, rec.Domain);
    if (!all) return tools::TracedServerError(ctx, all.error());
    // std::unique removes only neighbouring duplicates, so the sort has to come first; it also
    // puts the offered groups in order.
    std::sort(all->begin(), all->end());
    all->erase(std::unique(all->begin(), all->end()), all->end());
    for (const auto& g : *all)
      if (std::none_of(shown->list.begin(), shown->list.end(), [&](const Grant& s) { return s.accessTo == g; }))
        offered.push_back(g);
  }

  const std::string base = BaseUri(rec);
  const auto menu = tk::NewMenu(base);
  const std::string self = ListAction(k, groups);
  const std::string del = k.prefix + (groups ? "_delete_group_access" : "_delete_email_access");
  // A grantee left over from an earlier step must not stay in the shared parameters. They feed the
  // page and full delete controls, and DeleteAccess reads this same field to learn what to remove.
  params.erase("access_to");
  el::Els content;
  if (!err.empty()) content.push_back(tk::Alert("danger", err));
  content.push_back(Count(search, groups ? "Групп в списке: {}" : "Адресов email в списке: {}",
                          groups ? "Найдено групп: {}" : "Найдено адресов email: {}", shown->total));
  if (!shown->list.empty()) {
    el::Els rows;
    for (const auto& g : shown->list) {
      // Each row names its own grantee and keeps the search and page, so the list reopens where it
      // was after the removal.
      Params rowDel{{"mail_domain", rec.Domain}, {k.idField, params[k.idField]}, {k.nameField, e->name},
                    {"search", search}, {"page", pageText}, {"access_to", g.accessTo}};
      rows.push_back(
          el::Tr({el::Td({el::Text(g.accessTo)}), el::Td({PermissionForm(base, k, groups, g, params)}),
                  el::Td({menu.ConfirmedMenuItem(del, "Удалить", "btn btn-outline-danger",
                                                 fmt::format(fmt::runtime(groups ? "Удалить доступ для группы \"{}\"?"
                                                                                 : "Удалить доступ для email \"{}\"?"),
                                                             g.accessTo),
                                                 rowDel)})}));
    }
    el::Els head;
    for (const char* h : {"email", "Доступ", "Действие"}) head.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));
    el::Params attrs{{"class", "table"}};
    if (!groups) attrs["id"] = "my_table";
    content.push_back(el::Table(std::move(attrs), {el::Thead({el::Tr(std::move(head))}), el::Tbody(std::move(rows))}));
  }
  // Same rule as in MyList: a page other than the first keeps its paginator even when the grants
  // now fit on one page.
  if (Pages(shown->total) >= 2 || *page != 1)
    content.push_back(tk::Paginator(Pages(shown->total), *page, [&](int64_t n, const std::string& cls) {
      return menu.Item(self, std::to_string(n), cls,
                       {{"mail_domain", rec.Domain},
                        {k.idField, params[k.idField]},
                        {k.nameField, e->name},
                        {"page", std::to_string(n)},
                        {"search", search}});
    }));

  tk::Result res;
  res.Title = fmt::format(fmt::runtime(groups ? k.groupTitle : k.emailTitle), e->name);
  const Params bare = Without(params, {"search", "page"});
  const std::string addMenu = k.prefix + (groups ? "_add_group_access_menu" : "_add_email_access_menu");
  if (!groups) {
    // Typing an address here does not grant anything yet; it opens AddAccessMenu, where the
    // permission is chosen.
    res.Controls.push_back(
        Li(menu.SmallInputItem(addMenu, "email", "access_to", "Добавить", kPrimary, params), Width(rec)));
  } else if (!offered.empty()) {
    // With nothing left to offer, the control is left out instead of showing an empty drop-down.
    // The first group is preselected.
    tk::Rows rows;
    for (const auto& g : offered) rows.push_back({g, g, rows.empty() ? "selected" : ""});
    res.Controls.push_back(Li(menu.SmallDropListItem(addMenu, "", "access_to", "Добавить", "btn btn-outline-primary",
                                                     params, rows),
                              Width(rec)));
  }
  res.Controls.push_back(Li(menu.SmallInputValueItem(self, "Фильтр", "search", "Искать", search, kSearch, bare),
                            Width(rec)));
  if (!search.empty()) res.Controls.push_back(Li(menu.Item(self, "Сбросить фильтр", kReset, bare)));
  if (!shown->list.empty()) {
    // Grants are keyed by the grantee's text, so the page delete posts strings here, unlike the
    // numeric ids in MyList.
    auto shownRows = nlohmann::json::array();
    for (const auto& g : shown->list) shownRows.push_back(g.accessTo);
    DeleteControls(res, menu, del, params, bare, shownRows,
                   groups ? "Удалить все группы на странице?" : "Удалить все адреса email на странице?",
                   groups ? "Удалить все группы?" : "Удалить все адреса email?");
  }
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{Action(k, "_edit_access"), params});
  return macros::Block(base, std::move(res), el::Div({}, std::move(content)));
}

// The form between picking a grantee and storing the grant. It writes nothing, but already asks
// for kChange, so a user with "read" is refused before filling it in. The grantee and the
// permission are checked in AddAccess, after the post.
tk::Result AddAccessMenu(const Context& ctx, structs::Session& rec, const Kind& k, bool groups, Params params) {
  auto e = Authorize(ctx, rec, k, tools::Param(params, k.idField), Need::kChange);
  if (!e) return tools::TracedServerError(ctx, e.error());
  const std::string base = BaseUri(rec);
  tk::Rows options;
  for (const auto& [value, label] : Permissions()) options.push_back({label, value, ""});
  // The parameters are not changed while this reference is in use; the back link below only copies
  // them.
  const std::string& to = tools::Param(params, "access_to");
  el::El table = el::Table(
      tk::CentredTable("min-width: 400px;"),
      {el::Tbody({el::Tr({el::Td({el::Text(groups ? "Группа" : "Email")}), el::Td({el::Text(to)})}),
                  el::Tr({el::Td({el::Text("Доступ")}), el::Td({tk::BsSelect("permissions", options)})}),
                  el::Tr({el::Td({el::Text("")}),
                          el::Td({tk::Hidden(k.idField, std::to_string(e->id)), tk::Hidden("mail_domain", rec.Domain),
                                  tk::Hidden(k.nameField, e->name), tk::Hidden("access_to", to),
                                  tk::Submit("Добавить", "btn btn-outline-success btn-block")})})})});
  // The action name must match the one RegisterAccess builds from "_add_access", so the post
  // arrives at AddAccess.
  el::El form = tk::PostForm(
      base, {tk::Hidden("action", k.prefix + (groups ? "_add_group_access" : "_add_email_access")), std::move(table)});
  tk::Result res;
  res.Title = groups ? "Добавить группу" : "Добавить email";
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{ListAction(k, groups), params});
  return macros::Block(base, std::move(res), form);
}

namespace {

// The checks of a grant change: the collection open to the user for change,
// a grantee, and never the owner's own address.
Result<Entry> GrantTarget(const Context& ctx, const structs::Session& rec, const Kind& k, bool groups,
                          const Params& params) {
  auto e = ORVO_TRY(Authorize(ctx, rec, k, tools::Param(params, k.idField), Need::kChange));
  const std::string& to = tools::Param(params, "access_to");
  // Only email grants are compared, as a group name is not an owner's address. An empty grantee
  // passes: AddAccess answers it with its own message, and DeleteAccess may be asked for a page or
  // for everything, with no single grantee.
  if (!groups && !to.empty() && to == e.owner)
    return commerr::Fail(fmt::format("the owner's grant of {} {} stays as it is", k.idField, e.id));
  return e;
}

}  // namespace

// Rights come first, then the grantee, the permission and, for groups, their existence; the store
// is written only when all of these hold.
tk::Result AddAccess(const Context& ctx, structs::Session& rec, const Kind& k, bool groups, Params params) {
  auto e = GrantTarget(ctx, rec, k, groups, params);
  if (!e) return tools::TracedServerError(ctx, e.error());
  // Copies are required here, because the next lines erase the entries they come from. Those must
  // go so that AccessList does not carry them into its own links and forms.
  const std::string to = tools::Param(params, "access_to");
  const std::string perm = tools::Param(params, "permissions");
  params.erase("access_to");
  params.erase("permissions");
  if (to.empty()) {
    // An empty address is answered on the list page itself, not with an error page. For groups the
    // list is shown again without a message.
    if (!groups) params["err_msg"] = "Адрес email не может быть пустым";
    return AccessList(ctx, rec, k, groups, std::move(params));
  }
  if (!KnownPermission(perm))
    return tools::TracedServerError(ctx, commerr::New(fmt::format("unknown permission: {}", perm)));
  if (groups) {
    // The posted group name is matched against the domain's groups, so a grant cannot name a group
    // that is absent there.
    auto all = plugins::actions::userdb::GetGroups(ctx, rec.Domain);
    if (!all) return tools::TracedServerError(ctx, all.error());
    if (std::find(all->begin(), all->end(), to) == all->end())
      return tools::TracedServerError(ctx, commerr::New(fmt::format("no group {} in {}", to, rec.Domain)));
  }
  if (Status st = k.store.addGrant(ctx, rec.Domain, e->id, to, perm, groups); !st)
    return tools::TracedServerError(ctx, st.error());
  return AccessList(ctx, rec, k, groups, std::move(params));
}

// Changes the permission of an existing row, posted by PermissionForm. GrantTarget and
// KnownPermission both run before the store is touched, as the hidden fields and the select value
// come from the request.
tk::Result UpdateAccess(const Context& ctx, structs::Session& rec, const Kind& k, bool groups, Params params) {
  auto e = GrantTarget(ctx, rec, k, groups, params);
  if (!e) return tools::TracedServerError(ctx, e.error());
  const std::string perm = tools::Param(params, "permissions");
  if (!KnownPermission(perm))
    return tools::TracedServerError(ctx, commerr::New(fmt::format("unknown permission: {}", perm)));
  // The grantee is read straight from the parameters, so this call has to stay ahead of the erases
  // below.
  if (Status st = k.store.updateGrant(ctx, rec.Domain, e->id, tools::Param(params, "access_to"), groups, perm); !st)
    return tools::TracedServerError(ctx, st.error());
  params.erase("access_to");
  params.erase("permissions");
  return AccessList(ctx, rec, k, groups, std::move(params));
}

// Removes one grant, those of a page, or all of one sort. Page number, rights, the removal request
// and the owner's address are all checked before the first grant goes.
tk::Result DeleteAccess(const Context& ctx, structs::Session& rec, const Kind& k, bool groups, Params params) {
  auto page = listpage::PageNumber(params, 0);
  if (!page) return tools::TracedServerError(ctx, page.error());
  auto e = GrantTarget(ctx, rec, k, groups, params);
  if (!e) return tools::TracedServerError(ctx, e.error());
  listpage::Layout layout;
  // Tells the listpage helpers which parameter names a single row; reading the request and
  // cleaning it up afterwards use the same layout.
  layout.field = "access_to";
  auto removal = listpage::ReadRemoval(layout, params);
  if (!removal) return tools::TracedServerError(ctx, removal.error());
  // GrantTarget has seen only the single grantee field. The entries of a page delete arrive in a
  // list, so each is compared with the owner here, and one match refuses the whole request.
  if (!groups)
    for (const auto& to : removal->entries)
      if (to == e->owner)
        return tools::TracedServerError(ctx, commerr::New(fmt::format("the owner's grant of {} stays", e->id)));
  // The two callbacks differ in the grantee they pass: the first names one, the second passes an
  // empty string for the whole list. The groups flag keeps the removal to one sort of grant.
  Status st = listpage::Remove(
      *removal, [&](const std::string& to) { return k.store.removeGrant(ctx, rec.Domain, e->id, to, groups, 0); },
      [&] { return k.store.removeGrant(ctx, rec.Domain, e->id, "", groups, 0); });
  if (!st) return tools::TracedServerError(ctx, st.error());
  params = listpage::WithoutRemoval(layout, std::move(params));
  // After a full removal the old filter and page mean nothing. With page "3" dropped, AccessList
  // falls back to "1".
  if (removal->all) params = Without(std::move(params), {"search", "page"});
  return AccessList(ctx, rec, k, groups, std::move(params));
}

// Registers eleven actions for a kind: the access menu, and five handlers for emails and again for
// groups.
void RegisterAccess(Registry& reg, const Kind& k) {
  // The handlers keep this pointer, not a copy, so the kind must live as long as the registry can
  // call them.
  const Kind* kind = &k;
  reg[k.prefix + "_edit_access"] = [kind](const Context& ctx, structs::Session& rec, Params p) {
    return EditAccess(ctx, rec, *kind, std::move(p));
  };
  using Page = tk::Result (*)(const Context&, structs::Session&, const Kind&, bool, Params);
  // The five handlers share one signature, which lets a table pair them with their suffixes. Each
  // suffix must contain "access": without it the find below yields npos and the second substr
  // throws.
  const std::vector<std::pair<const char*, Page>> pages{
      {"_access", AccessList},           {"_add_access_menu", AddAccessMenu}, {"_add_access", AddAccess},
      {"_update_access_perm", UpdateAccess}, {"_delete_access", DeleteAccess}};
  for (bool groups : {false, true})
    for (const auto& [suffix, fn] : pages) {
      const std::string s = suffix;
      // "_add_access_menu" -> "_add_email_access_menu": the kind goes before "access".
      const auto at = s.find("access");
      // For "_delete_access" the position is 8, so the parts are "_delete_", "email_" and
      // "access". The links and forms above spell these names out by hand, so a changed suffix has
      // to be changed there too.
      const std::string name = k.prefix + s.substr(0, at) + (groups ? "group_" : "email_") + s.substr(at);
      // Everything is captured by value, since the flag and the table are gone by the time a
      // request calls the handler.
      reg[name] = [kind, groups, fn = fn](const Context& ctx, structs::Session& rec, Params p) {
        return fn(ctx, rec, *kind, groups, std::move(p));
      };
    }
}

}  // namespace orvo::ctl_ng::actions::cals::collection
