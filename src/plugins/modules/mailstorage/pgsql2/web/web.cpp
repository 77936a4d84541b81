// The SQL mail storages' console pages: page table, start page, mailbox list, deletes and recovery clean-ups.
#include "plugins/modules/mailstorage/pgsql2/web/web.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "extkit/userdb/userdb.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "plugins/modules/mailstorage/pgsql2/web/export.h"
#include "qaxlibs/helpers/pagenumber.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::web {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
using tk::El;

namespace {

// Serves the console pages for a domain's mailboxes: Web looks the page name up in the Actions
// table and calls that function with the posted values. The mailbox list reads registrations and
// writes into hidden fields what a later delete or clean-up needs, so no selection is kept between
// requests. Both removal handlers turn those fields into mailboxes through Selection, handle them
// one by one, then show the list again with the request's page and filter. Errors in the list and
// the removals end in the general error page, while an unknown page name goes back to the caller
// as an error.
const tk::Menu& Menu() {
  static const tk::Menu m = tk::NewMenu("/ctl");
  return m;
}

// The three routing fields are written last, so they win over entries of the same name in values,
// as when the list passes on its own request parameters.
Params With(const std::string& plugin, const std::string& domain, const std::string& page, Params values) {
  values["sub_action"] = page;
  values["PluginName"] = plugin;
  values["MailDomain"] = domain;
  return values;
}

// The values without the list's state ("page", "search") and what a removal posts.
Params Unpaged(Params p) {
  // A leftover "email" would matter most: Selection looks at it before "delete", so a control
  // meant for every mailbox would cover just that one.
  for (const char* k : {"page", "search", "email", "delete", "rows"}) p.erase(k);
  return p;
}

// "page" as a decimal number; empty gives 1, a number below 0 or any other text an error; a number
// above helpers::kMaxPageNumber reads as that page.
Result<int64_t> PageNumber(const Params& p) {
  const std::string& text = Value(p, "page");
  if (text.empty()) return 1;
  auto n = orvosettings::text::ParseInt64(text);
  if (!n) return commerr::Fail(n.error());
  // 0 passes, and GetMboxes takes it as the whole list without paging. So an absent page gives 1,
  // "0" gives 0 and "-1" fails.
  if (*n < 0) return commerr::Fail(commerr::Errorf("page number {} below 0", *n));
  return helpers::ClampPageNumber(*n);
}

// What a delete or clean-up covers: the registered mailboxes of the domain
// the form names (see the header).
Result<std::vector<sql::Mbox>> Selection(const Context& ctx, const Pools& pools, const std::string& domain,
                                         const Params& p) {
  // The number itself is not used here. It is checked now because the list is shown only after the
  // removal: a page of "x" has to fail while the mailboxes still exist.
  ORVO_TRY(PageNumber(p));  // the list shown afterwards
  auto pool = ORVO_TRY(pools->Get(ctx, domain));
  std::vector<std::string> named;
  const std::string& email = Value(p, "email");
  const std::string& scope = Value(p, "delete");
  // An address takes precedence: with "email" filled in, a "delete" of "all" still covers one
  // mailbox.
  if (!email.empty()) {
    named.push_back(email);
  } else if (scope == "all") {
    // Page 0 with an empty filter reads every registration of the domain, so a posted "search"
    // does not narrow it. The entries already carry their prefixes and need no lookup below.
    auto all = ORVO_TRY(sql::GetMboxes(ctx, *pools, domain, 0, kPageSize, ""));
    return all.list;
  } else if (scope == "page") {
    // With the last argument false, malformed text gives a discarded value instead of an
    // exception. That value is not an array, so bad JSON and a missing field both end in the next
    // error.
    auto rows = nlohmann::json::parse(Value(p, "rows"), nullptr, false);
    if (!rows.is_array()) return commerr::Fail("rows of the page: not a JSON array");
    for (const auto& r : rows) {
      // The type is tested before get, which throws on anything but a text. One wrong entry
      // rejects the whole request, before any mailbox has been touched.
      if (!r.is_string()) return commerr::Fail("rows of the page: not a list of texts");
      if (!r.get<std::string>().empty()) named.push_back(r.get<std::string>());
    }
  } else {
    return commerr::Fail("no mailbox chosen");
  }
  std::vector<sql::Mbox> out;
  for (const auto& e : named) {
    // Table names are built from the prefix, so it comes from the registration in this domain and
    // not from the form.
    auto prefix = ORVO_TRY(RegisteredPrefix(ctx, *pool, domain, e));
    if (prefix) {
      out.push_back({e, *prefix});
    } else if (!email.empty()) {
      // An unregistered address is an error only when it was asked for by itself. From a page's
      // list it is skipped: if one of 20 posted rows has been deleted meanwhile, the other 19 are
      // still handled.
      return commerr::Fail(commerr::Errorf("no mailbox {} in domain {}", e, domain));
    }
  }
  // This can be empty, for example when "rows" is "[]"; the handlers then change nothing and show
  // the list.
  return out;
}

// The list after a delete or clean-up: the request's page and filter.
tk::Result ListAfter(const Context& ctx, const Pools& pools, const std::string& domain, const Params& p) {
  // Built afresh, so that the fields naming the removal do not reach the list. The page number is
  // not stepped back: after deleting both rows of page 2 out of 22 mailboxes, page 2 is shown
  // empty.
  Params next{{"page", Value(p, "page")},
              {"PluginName", Value(p, "PluginName")},
              {"search", Value(p, "search")},
              {"sdbPluginRoot", Value(p, "sdbPluginRoot")}};
  // Goes through the table because PageMailboxes is defined further down; at would throw if the
  // "mailboxes" entry were renamed.
  return Actions().at("mailboxes")(ctx, pools, domain, std::move(next));
}

tk::Result PageMain(const Context&, const Pools&, const std::string& domain, Params p) {
  tk::Result r;
  r.Title = "Панель управления почтовым хранилищем";
  r.Block = el::Ul({{"class", "list-group"}},
                   {el::Li({{"class", "list-group-item list-group-item-action"}},
                           {MenuItem(Value(p, "PluginName"), domain, "mailboxes", "Почтовые ящики", {{"page", "1"}},
                                     "btn btn-link")})});
  return r;
}

// The actions menu of one row.
El RowMenu(const std::string& plugin, const std::string& domain, const std::string& email, const std::string& search,
           const std::string& page) {
  // The address alone names the target. The filter and page travel along so that ListAfter can
  // return to the same view.
  const Params v{{"email", email}, {"search", search}, {"page", page}};
  const char* cls = "btn btn-outline-primary btn-sm btn-block";
  return tk::ActionsDropDown(
      {MenuItem(plugin, domain, "page_export_mailbox", "Экспорт ящика", v, cls),
       MenuConfirmItem(plugin, domain, "clear_recovery", "Очистить RECOVERY", v,
                       "Очистить папку восстановления без возможности восстановления?", cls),
       MenuConfirmItem(plugin, domain, "delete_mailbox", "Удалить", v, fmt::format("Удалить ящик {}?", email),
                       "btn btn-outline-danger btn-sm btn-block")});
}

// After the registrations are read, each row takes one call for its sizes and one for the user's
// quota, so page 0 does this for every mailbox of the domain. A failure at any row drops the rows
// built so far and gives the error page.
tk::Result PageMailboxes(const Context& ctx, const Pools& pools, const std::string& domain, Params p) {
  const std::string search = Value(p, "search");
  // The default is stored before pageText is copied, so that the row menus and page controls post
  // "1" and not an empty page.
  if (Value(p, "page").empty()) p["page"] = "1";
  const std::string pageText = p["page"];
  const std::string plugin = Value(p, "PluginName");
  auto page = PageNumber(p);
  if (!page) return TracedServerError(ctx, page.error());
  auto boxes = sql::GetMboxes(ctx, *pools, domain, *page, kPageSize, search);
  if (!boxes) return TracedServerError(ctx, boxes.error());
  auto store = settings::Store(ctx);
  if (!store) return TracedServerError(ctx, store.error());
  const std::string root = Value(p, "sdbPluginRoot");
  auto defQuota = (*store)->GetInt(ctx, settings::Key(root, domain, "DefaultUserQuota"));
  if (!defQuota) return TracedServerError(ctx, defQuota.error());
  auto recovery = tools::GetRecoveryName(ctx, root, domain);
  if (!recovery) return TracedServerError(ctx, recovery.error());

  el::Els rows;
  std::vector<std::string> shown;
  for (const auto& mb : boxes->list) {
    auto info = sql::GetMboxInfo(ctx, *pools, domain, mb, *recovery);
    if (!info) return TracedServerError(ctx, info.error());
    auto userQuota = extkit::userdb::GetUserQuotaMB(ctx, domain, mb.Email);
    if (!userQuota) return TracedServerError(ctx, userQuota.error());
    // -1 from the user database selects the domain's default. 0 is kept as an answer of its own:
    // with a default of 1, a user quota of 0 shows "0 MB".
    const int64_t quota = *userQuota == -1 ? *defQuota : *userQuota;
    // Bytes to megabytes: two messages of 300000 bytes, 600000 in all, show as 0.57 MB.
    const double usedMB = double(info->used) / 1048576, recMB = double(info->recovery) / 1048576;
    // A quota of 0 shows 0% rather than dividing by zero. The share is not capped, so 2 MB used of
    // a 1 MB quota shows 200%.
    const double share = quota == 0 ? 0 : usedMB / double(quota) * 100;
    auto td = [](El e) { return el::Td({std::move(e)}); };
    rows.push_back(el::Tr({td(el::Text(mb.Email)), td(el::Text(fmt::format("{}", info->count))),
                           td(el::Text(fmt::format("{:.2f} MB", usedMB))), td(el::Text(fmt::format("{} MB", quota))),
                           td(el::Text(fmt::format("{:.0f}%", share))), td(el::Text(fmt::format("{:.2f} MB", recMB))),
                           td(el::Text(mb.Prefix)), td(RowMenu(plugin, domain, mb.Email, search, pageText))}));
    shown.push_back(mb.Email);
  }

  // Rounds up: 23 mailboxes give (23 + 19) / 20 = 2 pages, 20 give 1 and 0 gives 0. With one page
  // or none, pager stays an empty element.
  const int64_t pages = (boxes->total + kPageSize - 1) / kPageSize;
  El pager;
  if (pages > 1)
    pager = tk::Paginator(pages, *page, [&](int64_t n, const std::string& cls) {
      // The filter goes with each page link; without it, page 2 of a search would open page 2 of
      // the full list.
      return MenuItem(plugin, domain, "mailboxes", fmt::format("{}", n), {{"page", fmt::format("{}", n)}, {"search", search}},
                      cls);
    });
  // The total counts all matches, not just the rows on this page.
  const std::string count = search.empty() ? fmt::format("Почтовых ящиков в списке: {}", boxes->total)
                                           : fmt::format("Найдено почтовых ящиков: {}", boxes->total);
  el::Els head;
  for (const char* h : {"Email ящика", "Кол-во писем", "Размер ящика", "Квота", "Использовано", "Размер RECOVERY",
                        "Префикс таблиц ящика", ""})
    head.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));

  tk::Result r;
  r.Title = fmt::format("Почтовые ящики домена {}", domain);
  r.Block = el::Group({el::P({}, {el::Text(count)}),
                       el::Table({{"class", "table"}}, {el::Thead({el::Tr(std::move(head))}), el::Tbody(std::move(rows))}),
                       pager});
  auto li = [](El e) { return el::Li({{"class", "mb-1"}}, {std::move(e)}); };
  const Params base = Unpaged(p);
  // base holds neither "page" nor "search", so a new filter starts at page 1 and the old text is
  // not posted beside the input.
  r.Controls.push_back(li(Menu().SmallInputValueItem(kConsoleAction, "Фильтр", "search", "Искать", search,
                                                     "btn btn-outline-primary btn-sm",
                                                     With(plugin, domain, "mailboxes", base))));
  if (!search.empty())
    r.Controls.push_back(li(MenuItem(plugin, domain, "mailboxes", "Сбросить фильтр", base,
                                     "btn btn-outline-secondary btn-sm btn-block")));
  // Without rows none of the bulk controls appear, not even those for all mailboxes.
  if (!shown.empty()) {
    Params onPage = base;
    onPage["page"] = pageText;
    onPage["search"] = search;
    onPage["delete"] = "page";
    // The addresses themselves are posted, so the action covers the rows that were on screen even
    // if the list has shifted since.
    onPage["rows"] = nlohmann::json(shown).dump();
    // Carries no page or filter: the action covers the whole domain, and the list afterwards opens
    // unfiltered at page 1.
    Params all = base;
    all["delete"] = "all";
    const char* cls = "btn btn-outline-primary btn-sm btn-block";
    const char* danger = "btn btn-outline-danger btn-sm btn-block";
    r.Controls.push_back(li(MenuConfirmItem(plugin, domain, "clear_recovery", "Очистить RECOVERY на странице", onPage,
                                            "Очистить все папки восстановления на странице?", cls)));
    r.Controls.push_back(li(MenuConfirmItem(plugin, domain, "clear_recovery", "Очистить все RECOVERY", all,
                                            "Очистить все папки восстановления?", cls)));
    r.Controls.push_back(li(MenuConfirmItem(plugin, domain, "delete_mailbox", "Удалить на странице", onPage,
                                            "Удалить все ящики на странице?", danger)));
    r.Controls.push_back(
        li(MenuConfirmItem(plugin, domain, "delete_mailbox", "Удалить все", all, "Удалить все ящики?", danger)));
  }
  r.BackAction = std::make_shared<tk::BackAction>(
      tk::BackAction{kConsoleAction, {{"sub_action", "main"}, {"PluginName", plugin}, {"MailDomain", domain}}});
  return r;
}

// Drops one mailbox's tables, its migration record and its registration;
// each statement by itself, as a later one cannot be undone with the tables.
Status DeleteMbox(const Context& ctx, const Pools& pools, util::pg::Pool& pool, const std::string& domain,
                  const sql::Mbox& mb) {
  ORVO_TRY(pools->MboxUnMigrate(ctx, pool, mb.Prefix));
  ORVO_TRY(pools->Retry(ctx, [&]() -> Status {
    // The table name is formatted in because SQL parameters cannot stand for names. "if exists"
    // lets the statement run again after it has already taken effect.
    ORVO_TRY(pool.Exec(ctx, fmt::format("drop table if exists {}", ifaces::Table(mb.Prefix, "schema_migrations")), {}));
    return Ok();
  }));
  // The registration goes last: if an earlier step fails, the mailbox is still listed and
  // Selection can still find it for another attempt.
  ORVO_TRY(pools->Retry(ctx, [&]() -> Status {
    ORVO_TRY(pool.Exec(ctx, "delete from mailboxes where domain = $1 and email = $2", {domain, mb.Email}));
    return Ok();
  }));
  return Ok();
}

tk::Result HandleDeleteMailbox(const Context& ctx, const Pools& pools, const std::string& domain, Params p) {
  auto chosen = Selection(ctx, pools, domain, p);
  if (!chosen) return TracedServerError(ctx, chosen.error());
  auto pool = pools->Get(ctx, domain);
  if (!pool) return TracedServerError(ctx, pool.error());
  // Stops at the first failure without restoring anything: if the fifth of 20 fails, four are
  // gone, the fifth may be partly removed and the rest are untouched.
  for (const auto& mb : *chosen)
    if (auto st = DeleteMbox(ctx, pools, **pool, domain, mb); !st) return TracedServerError(ctx, st.error());
  return ListAfter(ctx, pools, domain, p);
}

tk::Result HandleClearRecovery(const Context& ctx, const Pools& pools, const std::string& domain, Params p) {
  auto chosen = Selection(ctx, pools, domain, p);
  if (!chosen) return TracedServerError(ctx, chosen.error());
  // The folder name is a matter of the domain, so it is read once, before any folder is emptied; a
  // failure here changes nothing.
  auto recovery = tools::GetRecoveryName(ctx, Value(p, "sdbPluginRoot"), domain);
  if (!recovery) return TracedServerError(ctx, recovery.error());
  for (const auto& mb : *chosen)
    if (auto st = sql::TruncateFolder(ctx, *pools, domain, mb.Prefix, *recovery); !st)
      return TracedServerError(ctx, st.error());
  return ListAfter(ctx, pools, domain, p);
}

}  // namespace

Result<std::optional<std::string>> RegisteredPrefix(const Context& ctx, util::pg::Pool& pool, const std::string& domain,
                                                    const std::string& email) {
  // Domains can share a database, so the address alone is not enough. A failed query is returned
  // as an error, distinct from the empty result for an unregistered mailbox.
  auto rows = ORVO_TRY(pool.Query(ctx, "select prefix from mailboxes where domain = $1 and email = $2", {domain, email}));
  if (rows.Count() == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows.Text(0, 0)));
}

// The result is a reference, so a caller that needs the text after changing or moving p must copy
// it first, as PageMailboxes does with the filter.
const std::string& Value(const Params& p, const std::string& key) { return tk::Param(p, key); }

tk::Result TracedServerError(const Context& ctx, const Error& err) {
  journal::Debug(ctx, commerr::Trace(err));
  return tk::ServerError();
}

El MenuItem(const std::string& plugin, const std::string& domain, const std::string& page, const std::string& text,
            Params values, const std::string& cls) {
  return Menu().Item(kConsoleAction, text, cls, With(plugin, domain, page, std::move(values)));
}

El MenuConfirmItem(const std::string& plugin, const std::string& domain, const std::string& page,
                   const std::string& text, Params values, const std::string& warn, const std::string& cls) {
  return Menu().ConfirmedMenuItem(kConsoleAction, text, cls, warn, With(plugin, domain, page, std::move(values)));
}

// Built on the first call. A page can be reached only through its entry here, and ListAfter
// depends on the "mailboxes" key.
const std::map<std::string, Page>& Actions() {
  static const std::map<std::string, Page> table = {
      {"main", PageMain},
      {"mailboxes", PageMailboxes},
      {"delete_mailbox", HandleDeleteMailbox},
      {"clear_recovery", HandleClearRecovery},
      {"page_export_mailbox", PageExportMailbox},
      {"export_mailbox", HandleExportMailbox},
  };
  return table;
}

Result<std::any> Web(const Context& ctx, const Pools& pools, const std::string& root, const std::string& domain,
                     const std::string& page, const orvotypes::FormParams& params,
                     const std::shared_ptr<maildirexport::Exporter>& exporter) {
  const auto& table = Actions();
  auto it = table.find(page);
  if (it == table.end()) return std::unexpected(orvoerrors::ErrDoActionNotFound());
  Params values(params.begin(), params.end());
  // Set after the posted values are copied, so a posted field of this name cannot replace the root
  // under which the settings are read.
  values["sdbPluginRoot"] = root;
  const Context c = exporter ? WithValue(ctx, maildirexport::kCtxKey, exporter) : ctx;
  // The any holds a tk::Result, also for error pages, so the caller has to cast to exactly that
  // type.
  return std::any(it->second(c, pools, domain, std::move(values)));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::web
