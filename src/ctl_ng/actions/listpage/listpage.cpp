// The shared list page of the console: rendering of a page of rows, its pager and controls, and reading a removal.
#include "ctl_ng/actions/listpage/listpage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "qaxlibs/helpers/pagenumber.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::listpage {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

constexpr char kBase[] = "/ctl";
constexpr char kCentered[] = "margin-left: auto; margin-right: auto;";
constexpr char kSearchButton[] = "btn btn-outline-primary btn-sm";
constexpr char kDangerButton[] = "btn btn-outline-danger btn-sm btn-block";

el::El Cell(el::El content) { return el::Tag("td", {{"class", "col-3"}}, {std::move(content)}); }

// Each row's button sends its entry under the layout's field name, which is where ReadRemoval
// looks first for a single removal.
el::El RowsTable(const Layout& l, const tk::Menu& menu, const std::vector<std::string>& rows) {
  el::Els body;
  for (const auto& entry : rows)
    body.push_back(el::Tr(
        {Cell(el::Text(entry)),
         Cell(menu.Item(l.removeAction, l.rowButton, "btn btn-secondary btn-sm btn-block", {{l.field, entry}}))}));
  return el::Table({{"class", l.tableClass}, {"style", kCentered}},
                   {el::Thead({el::Tr({el::Th({{"scope", "col"}}, {el::Text(l.column)}),
                                       el::Th({{"scope", "col"}}, {el::Text("Действие")})})}),
                    el::Tbody(std::move(body))});
}

el::El Controls(el::El item, bool narrow) {
  el::Params attrs{{"class", "mb-1"}};
  if (narrow) attrs["style"] = "max-width: 230px;";
  return el::Li(std::move(attrs), {std::move(item)});
}

}  // namespace

// The fallback applies only to an empty page field: Show passes 1, ReadRemoval passes 0. Text that
// is not a number and numbers below 0 are errors; any other number goes through the clamp.
Result<int64_t> PageNumber(const Params& params, int64_t whenEmpty) {
  const std::string& text = tools::Param(params, "page");
  if (text.empty()) return whenEmpty;
  const int64_t n = ORVO_TRY(orvosettings::text::ParseInt64(text));
  if (n < 0) return commerr::Fail(fmt::format("page number {} below 0", n));
  return helpers::ClampPageNumber(n);
}

// Parsing runs with exceptions off, so malformed JSON gives a discarded value that is not an array
// and ends in the same error as a wrong type. One bad element refuses the whole list: [3, 7] gives
// both ids, [3, 0] gives an error. An empty array gives an empty list.
Result<std::vector<int64_t>> PageIds(const std::string& text) {
  auto rows = nlohmann::json::parse(text, nullptr, false);
  if (!rows.is_array()) return commerr::Fail("rows of the page: not a JSON array");
  std::vector<int64_t> ids;
  for (const auto& row : rows) {
    if (!row.is_number_integer() || row.get<int64_t>() <= 0) return commerr::Fail("rows of the page: not a list of ids");
    ids.push_back(row.get<int64_t>());
  }
  return ids;
}

// Builds the page from one call of the lister, which supplies the total and the rows. A non-empty
// refusal adds an alert and keeps the typed entry in the add field, so it can be corrected.
tk::Result Show(const Context& ctx, const Layout& l, Params params, const Lister& list, const std::string& refusal) {
  const std::string search = tools::Param(params, "search");
  // An absent page becomes "1" in params itself, so the page text sent with the page removal below
  // is not empty.
  if (tools::Param(params, "page").empty()) params["page"] = "1";
  const std::string pageText = params["page"];
  auto page = PageNumber(params, 1);
  if (!page) return tools::TracedServerError(ctx, page.error());
  auto shown = list(search, *page);
  if (!shown) return tools::TracedServerError(ctx, shown.error());

  const auto menu = tk::NewMenu(kBase);
  // Rounds up: a total of 0 gives 0 pages, and one entry more than kPageSize gives 2.
  const int64_t pages = (shown->total + kPageSize - 1) / kPageSize;
  el::Els content;
  if (!refusal.empty()) content.push_back(tk::Alert("danger", refusal));
  // The format text comes from the layout at run time, so it needs fmt::runtime and is not checked
  // at compile time.
  content.push_back(el::P({{"style", std::string("text-align: center; ") + kCentered}},
                          {el::Text(fmt::format(fmt::runtime(search.empty() ? l.countAll : l.countFound),
                                                shown->total))}));
  if (!shown->rows.empty()) content.push_back(RowsTable(l, menu, shown->rows));
  // The pager also appears for a single page or none when the current page is not the first, so
  // there is a way back from a page that has run empty.
  if (pages >= 2 || *page != 1)
    content.push_back(tk::Paginator(pages, *page, [&](int64_t n, const std::string& cls) {
      Params p{{"page", std::to_string(n)}};
      // The filter goes along with each page link; without it the next page would come from the
      // unfiltered list.
      if (!search.empty()) p["search"] = search;
      return menu.Item(l.listAction, std::to_string(n), cls, p);
    }));

  tk::Result res;
  res.Title = l.title;
  if (!l.addAction.empty())
    res.Controls.push_back(Controls(
        refusal.empty() ? menu.SmallInputItem(l.addAction, l.addPlaceholder, l.field, "Добавить", kSearchButton, {})
                        : menu.SmallInputValueItem(l.addAction, l.addPlaceholder, l.field, "Добавить",
                                                   tools::Param(params, l.field), kSearchButton, {}),
        true));
  res.Controls.push_back(
      Controls(menu.SmallInputValueItem(l.listAction, "Фильтр", "search", "Искать", search, kSearchButton, {}), true));
  if (!search.empty())
    res.Controls.push_back(Controls(
        menu.Item(l.listAction, "Сбросить фильтр", "btn btn-outline-secondary btn-sm btn-block", {{"search", ""}}),
        false));
  if (!shown->rows.empty()) {
    // The entries shown are sent with the button, so the removal works on the rows that were on
    // screen, even if the list has changed since.
    const std::string rows = nlohmann::json(shown->rows).dump();
    res.Controls.push_back(Controls(menu.ConfirmedMenuItem(l.removeAction, "Удалить на странице", kDangerButton,
                                                           l.confirmPage,
                                                           {{"search", search},
                                                            {"page", pageText},
                                                            {"delete", "page"},
                                                            {"rows", rows}}),
                                    false));
    // Sends only the scope, without the search or the page.
    res.Controls.push_back(Controls(
        menu.ConfirmedMenuItem(l.removeAction, "Удалить все", kDangerButton, l.confirmAll, {{"delete", "all"}}),
        false));
  }
  return macros::Block(kBase, std::move(res), el::Div({}, std::move(content)));
}

// A single entry wins over the delete scope, so a row button works whatever else is posted. With
// neither an entry nor a known scope the result is empty, and Remove then does nothing.
Result<Removal> ReadRemoval(const Layout& l, const Params& params) {
  // The number is not used here; the check refuses a bad page before anything is removed.
  ORVO_TRY(PageNumber(params, 0));
  Removal r;
  const std::string& entry = tools::Param(params, l.field);
  const std::string& scope = tools::Param(params, "delete");
  if (!entry.empty()) {
    r.entries.push_back(entry);
  } else if (scope == "page") {
    auto rows = nlohmann::json::parse(tools::Param(params, "rows"), nullptr, false);
    if (!rows.is_array()) return commerr::Fail("rows of the page: not a JSON array");
    for (const auto& row : rows) {
      if (!row.is_string()) return commerr::Fail("rows of the page: not a list of texts");
      // Empty texts are skipped: ["a","","b"] gives a and b. An element that is not text refuses
      // the whole list.
      if (!row.get_ref<const std::string&>().empty()) r.entries.push_back(row.get<std::string>());
    }
  } else if (scope == "all") {
    r.all = true;
  }
  return r;
}

// Entries are removed one by one in order. The first failure ends the loop and is returned;
// entries before it stay removed.
Status Remove(const Removal& r, const RemoveOne& one, const RemoveAll& all) {
  if (r.all) return all();
  for (const auto& entry : r.entries) ORVO_TRY(one(entry));
  return Ok();
}

// Drops the fields that described the removal and keeps the others, such as search and page, so
// the list can be shown again at the same place without the removed entry in its parameters.
Params WithoutRemoval(const Layout& l, Params params) {
  for (const auto& key : {l.field, std::string("rows"), std::string("delete")}) params.erase(key);
  return params;
}

}  // namespace orvo::ctl_ng::actions::listpage
