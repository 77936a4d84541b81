// The list of the user's own bookings and its deletes of one booking, of the rows shown and of all from today on.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl_ng/actions/book_resources/common.h"
#include "ctl_ng/actions/listpage/listpage.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::book_resources {

namespace {

using namespace internal;
namespace ms = plugins::actions::mailstorage;
using orvotypes::Booking;

constexpr char kOutlineDanger[] = "btn btn-outline-danger btn-sm btn-block";

el::El Lines(const std::vector<std::string>& lines) {
  el::Els divs;
  for (const auto& l : lines) divs.push_back(el::Div({}, {el::Text(l)}));
  return el::Td(std::move(divs));
}

// keep holds the list's own parameters and must contain mail_domain, since at() throws without it;
// List sets it before it builds the rows. The delete link carries all of keep, so that Delete can
// show the same page, day and search again, while the edit link carries just the booking and the
// domain.
el::El Row(const tk::Menu& menu, const Booking& b, const Params& keep) {
  const std::string id = std::to_string(b.Id);
  Params del = keep;
  del["booking_id"] = id;
  return el::Tr(
      {el::Td({el::Text(b.Name)}), el::Td({el::Text(b.Description)}),
       Lines({SpanText(b.Start, b.Finish), DayTextRu(b.Start)}), Lines(b.ResourcesNames),
       Lines({fmt::format("Пользователей: {}", b.EmailParticipants.size()),
              fmt::format("Групп: {}", b.GroupParticipants.size())}),
       el::Td({el::Div(
           {{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
           {menu.Item("book_res_add_update_name_page", "Редактировать", "btn btn-outline-primary btn-sm btn-block",
                      {{"booking_id", id}, {"mail_domain", keep.at("mail_domain")}}),
            menu.ConfirmedMenuItem("book_res_delete", "Удалить", kOutlineDanger,
                                   fmt::format("Удалить бронирование \"{}\"?", b.Name), del)})})});
}

// Takes the parameters by value, so a caller that does not move them in keeps its own unchanged; a
// key that is absent is ignored.
Params Without(Params p, std::initializer_list<const char*> keys) {
  for (const char* k : keys) p.erase(k);
  return p;
}

// Deletes booking id when the session user made it.
Status DeleteOwn(const Context& ctx, const structs::Session& rec, int64_t id) {
  // A failed read returns here, so nothing is deleted unless the booking was found and its creator
  // is known.
  auto b = ORVO_TRY(ms::GetBooking(ctx, rec.Domain, id));
  if (orvosettings::text::ToLower(b.Creator) != orvosettings::text::ToLower(rec.User))
    return commerr::Fail(fmt::format("booking {} is not the user's", id));
  return ms::DeleteBooking(ctx, rec.Domain, rec.User, id, {}, "", 0, kPageSize);
}

}  // namespace

// Also the page shown after a delete, after a save and when a wizard step has no state to go on
// with. It settles page, date and domain in params first, and the row, paging and filter links are
// then built from that settled copy.
tk::Result List(const Context& ctx, structs::Session& rec, Params params) {
  const std::string search = tools::Param(params, "search");
  if (tools::Param(params, "page").empty()) params["page"] = "1";
  auto page = listpage::PageNumber(params, 1);
  if (!page) return tools::TracedServerError(ctx, page.error());
  auto day = ParseDay(tools::Param(params, "date"));
  // A missing or malformed day falls back to today's local midnight. The parameter is rewritten
  // too, so that the filter field and the links show the day that was really used.
  if (!day) {
    day = Bod(std::chrono::system_clock::now());
    params["date"] = DayText(*day);
  }
  // The domain comes from the session, whatever the request said. A leftover booking_id has to go,
  // because Delete looks at it before the delete scope: the link for the whole page would
  // otherwise remove that one booking.
  params["mail_domain"] = rec.Domain;
  params.erase("booking_id");
  auto shown = ms::GetBookings(ctx, rec.Domain, rec.User, *day, search, *page, kPageSize);
  if (!shown) return tools::TracedServerError(ctx, shown.error());
  // The storage counts the matches along the rows of the page: a page past
  // the end (the last rows of a page deleted) reads the total from page 1.
  if (shown->List.empty() && *page > 1) {
    // One row is enough to learn the total. With 41 bookings, deleting the only row of page 3
    // leaves that page empty; the total read here is then 40 and the paginator shows two pages.
    auto first = ms::GetBookings(ctx, rec.Domain, rec.User, *day, search, 1, 1);
    if (!first) return tools::TracedServerError(ctx, first.error());
    shown->Total = first->Total;
  }

  const auto menu = tk::NewMenu(kBase);
  // Rounds up: 41 matches give 60 / 20 = 3 pages, 40 give 59 / 20 = 2, and none gives 0.
  const int64_t pages = (shown->Total + kPageSize - 1) / kPageSize;
  el::Els content{el::P({}, {el::Text(fmt::format(
                                fmt::runtime(search.empty() ? "Бронирований в списке: {}" : "Найдено бронирований: {}"),
                                shown->Total))})};
  if (!shown->List.empty()) {
    el::Els head;
    for (const char* h : {"Название", "Описание", "Занятое время", "Ресурсы", "Количество участников", "Действия"})
      head.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));
    el::Els rows;
    for (const auto& b : shown->List) rows.push_back(Row(menu, b, params));
    content.push_back(
        el::Table({{"class", "table"}}, {el::Thead({el::Tr(std::move(head))}), el::Tbody(std::move(rows))}));
  }
  // A page other than 1 keeps the paginator even when a single page is left, so that the user can
  // get back from an empty one.
  if (pages > 1 || *page != 1)
    content.push_back(tk::Paginator(pages, *page, [&](int64_t n, const std::string& cls) {
      Params p = params;
      p["page"] = std::to_string(n);
      return menu.Item("book_res_list", std::to_string(n), cls, p);
    }));

  tk::Result res;
  res.Title = "Мои бронирования";
  const std::string width = rec.User == "admin" ? "width: 223px;" : "width: 256px;";
  res.Controls.push_back(Li(menu.Item("book_res_add_update_name_page", "Создать бронирование",
                                      "btn btn-outline-primary btn-sm  btn-block", {}),
                            width));
  // The page is dropped so that a new day starts at page 1, and the date because this control
  // sends it itself; the search stays in force. The search control below does the same with the
  // two swapped.
  res.Controls.push_back(Li(menu.DateInputValueItem("book_res_list", "date", "Фильтр от", params.at("date"),
                                                    "btn btn-outline-primary btn-sm btn-block",
                                                    Without(params, {"page", "date"})),
                            "margin-top: 12px"));
  res.Controls.push_back(Li(menu.SmallInputValueItem("book_res_list", "Поиск по названию", "search", "Искать", search,
                                                     "btn btn-outline-primary btn-sm btn-block",
                                                     Without(params, {"page", "search"})),
                            width));
  // Dropping the date as well takes the list back to today, so this clears both filters although
  // it is offered only during a search.
  if (!search.empty())
    res.Controls.push_back(Li(menu.Item("book_res_list", "Сбросить фильтр", "btn btn-outline-secondary btn-sm btn-block",
                                        Without(params, {"page", "search", "date"}))));
  if (!shown->List.empty()) {
    auto ids = nlohmann::json::array();
    // Written as a JSON array such as [12,15], the text that Delete hands to PageIds.
    for (const auto& b : shown->List) ids.push_back(b.Id);
    Params pageDel = params;
    pageDel["delete"] = "page";
    pageDel["rows"] = ids.dump();
    res.Controls.push_back(Li(menu.ConfirmedMenuItem("book_res_delete", "Удалить на странице", kOutlineDanger,
                                                     "Удалить все бронирования на странице?", pageDel)));
    // The delete of all counts from today whatever day the list shows, so the filters are not
    // carried along.
    Params allDel = Without(params, {"page", "search", "date"});
    allDel["delete"] = "all";
    res.Controls.push_back(Li(menu.ConfirmedMenuItem("book_res_delete", "Удалить все", kOutlineDanger,
                                                     "Удалить все бронирования?", allDel)));
  }
  return macros::Block(kBase, std::move(res), el::Div({}, std::move(content)));
}

// A booking_id wins over the delete scope. With neither an id nor a known scope nothing is deleted
// and the list is simply shown.
tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  // Checked before any delete, so that a page number that is refused ends the request while the
  // bookings are still untouched.
  auto page = listpage::PageNumber(params, 0);
  if (!page) return tools::TracedServerError(ctx, page.error());
  const std::string& idText = tools::Param(params, "booking_id");
  const std::string& scope = tools::Param(params, "delete");
  Status done = Ok();
  if (!idText.empty()) {
    auto id = orvosettings::text::ParseInt64(idText);
    // Zero is refused along with negative ids: it names no booking, and the delete of all below
    // passes it in place of an id.
    if (!id || *id <= 0) return tools::TracedServerError(ctx, commerr::New("bad booking id: " + idText));
    done = DeleteOwn(ctx, rec, *id);
  } else if (scope == "page") {
    // The rows the page showed, each by its id: never what a page number finds now.
    auto rows = listpage::PageIds(tools::Param(params, "rows"));
    if (!rows) return tools::TracedServerError(ctx, rows.error());
    // Stops at the first failure; rows deleted before it are not restored here.
    for (int64_t id : *rows) {
      done = DeleteOwn(ctx, rec, id);
      if (!done) break;
    }
  } else if (scope == "all") {
    done = ms::DeleteBooking(ctx, rec.Domain, rec.User, 0, Bod(std::chrono::system_clock::now()), "", 0, kPageSize);
  }
  if (!done) return tools::TracedServerError(ctx, done.error());
  // The delete keys are dropped so that the links of the new list do not carry the delete again.
  // Page, date and search stay, and List copes with a page that has become empty.
  return List(ctx, rec, Without(std::move(params), {"booking_id", "delete", "rows"}));
}

}  // namespace orvo::ctl_ng::actions::book_resources
