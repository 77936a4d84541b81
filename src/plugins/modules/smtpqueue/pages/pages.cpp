// The queue stores' console pages over a store's back end.
#include "plugins/modules/smtpqueue/pages/pages.h"

#include <charconv>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/pagenumber.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::plugins::modules::smtpqueue::pages {

// The cause goes only to the journal, in the form commerr::Trace gives it. Handlers return this as
// an ordinary page, so a failed back end call still leaves Web with a successful result.
pagekit::tk::Result TracedServerError(const Context& ctx, const Error& err) {
  journal::Debug(ctx, commerr::Trace(err));
  return pagekit::tk::ServerError();
}

// Formatting uses the reentrant localtime_r, so concurrent requests do not share a tm buffer.
// tm_mon counts from 0 and tm_year from 1900, hence the additions: t = 0 in a UTC zone gives
// "01.01.1970 00:00:00".
std::string DateTime(int64_t t) {
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

namespace {

namespace el = orvo::pagekit::elements;
namespace tk = orvo::pagekit::tk;
using PageResult = tk::Result;
using Form = orvotypes::FormParams;

// Every link, button and back action of these pages goes out under this one command name; the
// "sub_action" value is what tells them apart and selects the entry in WebActions.
constexpr const char* kCtl = "smtp_queue_ctl";
const tk::Menu kMenu = tk::NewMenu("/ctl");

// A missing key and an empty value look the same to the caller. That suits "search", where both
// mean no filter; ParsePage does its own lookup because it must report a missing page.
std::string Value(const Form& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// The two routing keys are written last, so they replace entries of the same name in values.
// PluginName has to travel with each item because the next handler reads it back from the form to
// build its own links.
el::Params With(const std::string& plugin, const std::string& sub, el::Params values) {
  values["sub_action"] = sub;
  values["PluginName"] = plugin;
  return values;
}

el::El MenuItem(const std::string& plugin, const std::string& sub, const std::string& text, el::Params values,
                const std::string& cls) {
  return kMenu.Item(kCtl, text, cls, With(plugin, sub, std::move(values)));
}

el::El MenuConfirmItem(const std::string& plugin, const std::string& sub, const std::string& text, el::Params values,
                       const std::string& warn, const std::string& cls) {
  return kMenu.ConfirmedMenuItem(kCtl, text, cls, warn, With(plugin, sub, std::move(values)));
}

el::El MenuInputItem(const std::string& plugin, const std::string& sub, const std::string& placeholder,
                     el::Params values, const std::string& submit, const std::string& field,
                     const std::string& fieldValue, const std::string& cls) {
  return kMenu.SmallInputValueItem(kCtl, placeholder, field, submit, fieldValue, cls,
                                   With(plugin, sub, std::move(values)));
}

// The whole value must be one decimal number that fits int64_t: "12" is accepted, while "12a"
// fails because parsing stops before the end, and " 12" or an overflowing number fails in
// from_chars. Callers get the number only after ClampPageNumber, so it can differ from the posted
// text.
Result<int64_t> ParsePage(const Form& f) {
  auto it = f.find("page");
  if (it == f.end()) return commerr::Fail("no such key: page");
  int64_t v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return commerr::Fail(commerr::Errorf("invalid page number {:?}", s));
  return helpers::ClampPageNumber(v);
}

// The page of a page-wise command: below 1 there is no such page, and the
// command is refused before anything changes.
Result<int64_t> ParseCommandPage(const Form& f) {
  int64_t v = ORVO_TRY(ParsePage(f));
  // The test runs on the clamped number, and the page-wise handlers call this before they touch
  // the back end.
  if (v < 1) return commerr::Fail(commerr::Errorf("invalid page number {}", v));
  return v;
}

std::shared_ptr<tk::BackAction> BackToMain(const std::string& plugin) {
  return std::make_shared<tk::BackAction>(tk::BackAction{kCtl, {{"sub_action", "main"}, {"PluginName", plugin}}});
}

// The back end is not used here, so the start page opens even when the store cannot answer. The
// list link must carry page 1, since PageQueueMessages answers a form without "page" with the
// error page.
PageResult PageMain(const Context&, Backend&, const Form& f) {
  std::string plugin = Value(f, "PluginName");
  auto li = [](el::El b) { return el::Li({{"class", "list-group-item list-group-item-action"}}, {std::move(b)}); };
  PageResult r;
  r.Title = "Панель управления очередью SMTP";
  r.Block = el::Ul({{"class", "list-group"}},
                   {li(MenuItem(plugin, "status_control", "Состояние очереди и управление ею", {}, "btn btn-link")),
                    li(MenuItem(plugin, "queue_messages", "Список писем в очереди", {{"page", "1"}}, "btn btn-link"))});
  return r;
}

PageResult PageStatusControl(const Context& ctx, Backend& b, const Form& f) {
  std::string plugin = Value(f, "PluginName");
  // The counts are read anew on each call. StatusAfter relies on this to show the state left by
  // the command that has just run.
  auto counts = b.QueueStatus(ctx);
  if (!counts) return TracedServerError(ctx, counts.error());
  auto th = [](const char* t) { return el::Th({{"scope", "col"}}, {el::Text(t)}); };
  auto td = [](int64_t n) { return el::Td({el::Text(fmt::format("{}", n))}); };
  PageResult r;
  r.Title = "Состояние очереди и управление ею";
  // The buttons only post a sub_action after confirmation; the work is done by the matching
  // handlers in WebActions, which then render this page again.
  r.Block = el::Group(
      {el::Table({{"class", "table"}},
                 {el::Thead({el::Tr({th("Всего"), th("Новые"), th("Ожидающие повторную отправку")})}),
                  el::Tbody({el::Tr({td(counts->All), td(counts->New), td(counts->Waiting)})})}),
       el::Div({{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
               {MenuConfirmItem(plugin, "delete_all_from_queue", "Очистить всю очередь", {},
                                "Удалить все письма из очереди?", "btn btn-outline-danger"),
                MenuConfirmItem(plugin, "delete_failed_from_queue", "Удалить ожидающие повтора", {},
                                "Удалить письма, ожидающие повторной отправки/доставки?", "btn btn-outline-danger"),
                MenuConfirmItem(plugin, "force_process_queue", "Обработать ожидающие повтора", {},
                                "Письма, ожидающие повторной отправки/доставки, будут обработаны немедленно.",
                                "btn btn-outline-success")})});
  r.BackAction = BackToMain(plugin);
  return r;
}

// The next-attempt cell of an item.
el::El NextAttempt(const orvotypes::QueueItem& it, const std::vector<int64_t>& strategy) {
  // With no delays at all the worker bounces a retried item at its next pass.
  if (it.RetryCount <= 0 || it.LastTryTimestamp == 0 || strategy.empty()) return el::Text("Немедленно");
  // RetryCount 1 uses the first delay, and counts past the end keep using the last one. With
  // delays {300, 900} and RetryCount 5, n is 2 and the result is LastTryTimestamp + 900 seconds.
  // The check above guarantees n is at least 1, so n - 1 cannot wrap around.
  size_t n = std::min<size_t>(size_t(it.RetryCount), strategy.size());
  return el::Text(DateTime(it.LastTryTimestamp + strategy[n - 1]));
}

PageResult PageQueueMessages(const Context& ctx, Backend& b, const Form& f) {
  std::string plugin = Value(f, "PluginName");
  auto page = ParsePage(f);
  if (!page) return TracedServerError(ctx, page.error());
  std::string search = Value(f, "search");
  // The count and the chunk read below must choose between filtered and unfiltered in the same
  // way, otherwise the number of pages would not match the rows shown.
  auto count = search.empty() ? b.ItemsCount(ctx) : b.SearchItemsCount(ctx, search);
  if (!count) return TracedServerError(ctx, count.error());
  // Division rounded up: 100 items give 2 pages, 101 give 3, and 0 give 0, in which case neither
  // items nor settings are read and the table stays empty.
  int64_t pages = *count / kPageSize + (*count % kPageSize ? 1 : 0);

  el::Els rows;
  if (pages > 0) {
    // Pages are numbered from 1 and offsets from 0, so page 3 starts at 150 - 50 = 100.
    int64_t offset = *page * kPageSize - kPageSize;
    auto items = search.empty() ? b.GetItemsChunk(ctx, offset, kPageSize)
                                : b.GetSearchItemsChunk(ctx, search, offset, kPageSize);
    if (!items) return TracedServerError(ctx, items.error());
    auto params = ctx_funcs::GetCtxParams(ctx);
    if (!params) return TracedServerError(ctx, commerr::New("no settings"));
    // The retry delays are read once for all rows. They are needed for the next-attempt column, so
    // a failure here replaces the whole list with the error page.
    auto strategy = params->Queue->RetryStrategy->Get(ctx);
    if (!strategy) return TracedServerError(ctx, strategy.error());
    for (const auto& it : *items) {
      el::Els buttons;
      // Processing applies only to items that have been retried at least once, so a new item gets
      // just the delete button.
      if (it->RetryCount > 0)
        buttons.push_back(MenuConfirmItem(plugin, "process_item", "Обработать", {{"qid", it->QId}},
                                          "Письмо будет обработано немедленно", "btn btn-outline-success"));
      buttons.push_back(MenuConfirmItem(plugin, "delete_item", "Удалить", {{"qid", it->QId}},
                                        "Удалить письмо из очереди?", "btn btn-outline-danger"));
      rows.push_back(el::Tr(
          {el::Td({el::Text(it->SenderEmail)}), el::Td({el::Text(it->RcptEmail)}),
           el::Td({el::Text(DateTime(it->RecvTimestamp))}), el::Td({NextAttempt(*it, *strategy)}),
           el::Td({el::Div({{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}}, std::move(buttons))})}));
    }
  }

  el::El pager;
  if (pages > 1) {
    // Each page link repeats the filter; without it, moving to page 2 of a search would show page
    // 2 of the whole queue.
    pager = tk::Paginator(pages, *page, [&](int64_t p, const std::string& cls) {
      el::Params v{{"page", fmt::format("{}", p)}};
      if (!search.empty()) v["search"] = search;
      return MenuItem(plugin, "queue_messages", fmt::format("{}", p), std::move(v), cls);
    });
  }
  std::string line = search.empty() ? fmt::format("Всего писем в очереди: {}", *count)
                                    : fmt::format("Найдено писем: {}", *count);
  auto th = [](const char* t) { return el::Th({{"scope", "col"}}, {el::Text(t)}); };
  PageResult r;
  r.Title = "Список писем в очереди SMTP";
  r.Block = el::Group({el::P({}, {el::Text(line)}),
                       el::Table({{"class", "table"}},
                                 {el::Thead({el::Tr({th("Отправитель"), th("Получатель"), th("Добавлено в очередь"),
                                                     th("Будет обработано"), th("Действие")})}),
                                  el::Tbody(std::move(rows))}),
                       pager});
  auto li = [](el::El b) { return el::Li({{"class", "mb-1"}}, {std::move(b)}); };
  // A new filter starts from page 1, because the current page number may not exist in the new
  // result.
  r.Controls.push_back(li(MenuInputItem(plugin, "queue_messages", "Фильтр", {{"page", "1"}}, "Искать", "search", search,
                                        "btn btn-outline-primary btn-sm btn-block")));
  // The bulk commands work on the search result, so they are offered only while a filter is set
  // and matches something. Dropping the filter also returns to page 1.
  if (!search.empty()) {
    r.Controls.push_back(li(MenuItem(plugin, "queue_messages", "Сбросить фильтр", {{"page", "1"}},
                                     "btn btn-outline-secondary btn-sm btn-block")));
    if (*count > 0) {
      // The page is passed on as it was posted, not as the clamped number; the page-wise handlers
      // parse it again, with the same clamping.
      const std::string posted = Value(f, "page");
      const char* ok = "btn btn-outline-success btn-sm btn-block";
      const char* danger = "btn btn-outline-danger btn-sm btn-block";
      r.Controls.push_back(li(MenuItem(plugin, "process_all_search_items", "Обработать все",
                                       {{"search", search}, {"page", posted}}, ok)));
      r.Controls.push_back(li(MenuItem(plugin, "process_page_search_items", "Обработать на странице",
                                       {{"search", search}, {"page", posted}}, ok)));
      // No page is sent here, since after the deletion the list opens at page 1 anyway.
      r.Controls.push_back(li(MenuItem(plugin, "delete_all_search_items", "Удалить все", {{"search", search}}, danger)));
      r.Controls.push_back(li(MenuItem(plugin, "delete_page_search_items", "Удалить на странице",
                                       {{"search", search}, {"page", posted}}, danger)));
    }
  }
  r.BackAction = BackToMain(plugin);
  return r;
}

// Follow-up pages: fresh form values with only what the page needs.
PageResult StatusAfter(const Context& ctx, Backend& b, const Form& f, const Status& st) {
  // The command has already run by the time this function is entered, as its Status is an
  // argument. A failure therefore shows the error page instead of the counts.
  if (!st) return TracedServerError(ctx, st.error());
  return PageStatusControl(ctx, b, {{"PluginName", Value(f, "PluginName")}});
}

// Renders the list after a command. Processing by search keeps the posted page, because the items
// stay in the queue. Deletion goes to page 1, because the posted page may be gone: with 120
// matches, deleting the 20 on page 3 leaves only two pages. The single-item buttons post just a
// qid, so there is no page or filter to restore.
PageResult ListAfter(const Context& ctx, Backend& b, const Form& f, const Status& st, bool postedPage,
                     bool withSearch) {
  if (!st) return TracedServerError(ctx, st.error());
  Form next{{"PluginName", Value(f, "PluginName")}, {"page", postedPage ? Value(f, "page") : "1"}};
  if (withSearch) next["search"] = Value(f, "search");
  return PageQueueMessages(ctx, b, next);
}

using Handler = PageResult (*)(const Context&, Backend&, const Form&);

// The table is built once, on the first call. Its lambdas capture nothing, which is what lets them
// convert to the plain Handler pointer; per-request data must come through the arguments.
const std::map<std::string, Handler>& WebActions() {
  static const std::map<std::string, Handler> table = {
      {"main", PageMain},
      {"status_control", PageStatusControl},
      {"force_process_queue",
       [](const Context& ctx, Backend& b, const Form& f) {
         return StatusAfter(ctx, b, f, b.RetryAll(ctx));
       }},
      {"delete_all_from_queue",
       [](const Context& ctx, Backend& b, const Form& f) {
         return StatusAfter(ctx, b, f, b.ClearQueue(ctx, true));
       }},
      {"delete_failed_from_queue",
       [](const Context& ctx, Backend& b, const Form& f) {
         return StatusAfter(ctx, b, f, b.ClearQueue(ctx, false));
       }},
      {"queue_messages", PageQueueMessages},
      {"process_item",
       [](const Context& ctx, Backend& b, const Form& f) {
         // A missing qid reaches the back end as an empty string; by the Backend contract an
         // unknown id is no failure, so the list is shown again.
         return ListAfter(ctx, b, f, b.RetryItem(ctx, Value(f, "qid")), false, false);
       }},
      {"delete_item",
       [](const Context& ctx, Backend& b, const Form& f) {
         return ListAfter(ctx, b, f, b.ClearItem(ctx, Value(f, "qid")), false, false);
       }},
      {"process_all_search_items",
       [](const Context& ctx, Backend& b, const Form& f) {
         std::string search = Value(f, "search");
         auto n = b.SearchItemsCount(ctx, search);
         // If counting fails, the command is not started. The count taken here is handed to the
         // back end together with the same search text.
         if (!n) return TracedServerError(ctx, n.error());
         return ListAfter(ctx, b, f, b.RetryAllSearchItems(ctx, search, *n), true, true);
       }},
      {"process_page_search_items",
       [](const Context& ctx, Backend& b, const Form& f) {
         auto page = ParseCommandPage(f);
         if (!page) return TracedServerError(ctx, page.error());
         // The filter and the page are both kept, so the user sees the same part of the list after
         // processing.
         return ListAfter(ctx, b, f, b.RetryPageSearchItems(ctx, Value(f, "search"), *page), true, true);
       }},
      {"delete_all_search_items",
       [](const Context& ctx, Backend& b, const Form& f) {
         std::string search = Value(f, "search");
         auto n = b.SearchItemsCount(ctx, search);
         if (!n) return TracedServerError(ctx, n.error());
         return ListAfter(ctx, b, f, b.ClearAllSearchItems(ctx, search, *n), false, true);
       }},
      {"delete_page_search_items",
       [](const Context& ctx, Backend& b, const Form& f) {
         auto page = ParseCommandPage(f);
         if (!page) return TracedServerError(ctx, page.error());
         // The page number selects what to delete, but the list that follows starts at page 1 with
         // the filter still set.
         return ListAfter(ctx, b, f, b.ClearPageSearchItems(ctx, Value(f, "search"), *page), false, true);
       }},
  };
  return table;
}

}  // namespace

Result<std::any> Web(const Context& ctx, Backend& backend, const std::string& subAction,
                     const orvotypes::FormParams& params) {
  const auto& table = WebActions();
  auto it = table.find(subAction);
  if (it == table.end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  // Back end failures have already become error pages here, so the failed lookup above is the only
  // error this function returns itself. The any holds a PageResult, and callers must cast to
  // exactly that type.
  return std::any(it->second(ctx, backend, params));
}

}  // namespace orvo::plugins::modules::smtpqueue::pages
