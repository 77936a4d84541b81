// The tools page of the administrator's console.
#include "ctl_ng/actions/misc/misc.h"

#include <any>
#include <utility>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/misc/misc.h"

namespace orvo::ctl_ng::actions::misc {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace facade = plugins::actions::misc;

// Shows the installed miscellaneous plug-ins as a table and passes requests on to their own pages.
// ListPage asks the facade for the plug-ins and gives each row buttons that post back under this
// base path: "edit_misc" leads to Edit, which lists again, and "misc_ctl" leads to Ctl, which
// fetches the plug-in's page. Each page is framed by macros::Block, and a failed step returns the
// server error page instead.
constexpr char kBase[] = "/ctl";

}  // namespace

tk::Result ListPage(const Context& ctx, structs::Session&, Params) {
  auto list = facade::GetMiscList(ctx);
  if (!list) return tools::TracedServerError(ctx, list.error());
  el::El content;
  // No plug-in at all is a normal state with a notice, not an error.
  if (list->empty()) {
    content = tk::Alert("secondary", "Нет установленных модулей инструментов");
  } else {
    auto menu = tk::NewMenu(kBase);
    el::Els trs;
    for (const auto& p : *list) {
      auto name = p->GetName(ctx);
      // One plug-in that cannot give its name or description replaces the whole list with the
      // error page; no partial table is shown.
      if (!name) return tools::TracedServerError(ctx, name.error());
      auto desc = p->GetDesc(ctx);
      if (!desc) return tools::TracedServerError(ctx, desc.error());
      el::Els cells{el::Tag("td", {{"class", "col-6"}},
                            {menu.Button("edit_misc", {el::CompactTag("b", {}, {el::Text(*desc)})},
                                         "btn btn-outline-secondary btn-block", {{"plugin_name", *name}})})};
      // A plug-in without pages gets a row of one cell.
      if (p->WebExists(ctx))
        cells.push_back(el::Tag("td", {{"class", "col-3"}},
                               {menu.Item("misc_ctl", "Панель управления", "btn btn-outline-success btn-block",
                                          {{"sub_action", "main"}, {"PluginName", *name}})}));
      trs.push_back(el::Tr(cells));
    }
    content = el::Table(tk::CentredTable(), {el::Tbody(trs)});
  }
  tk::Result res;
  res.Title = "Инструменты";
  return macros::Block(kBase, std::move(res), std::move(content));
}

tk::Result Edit(const Context& ctx, structs::Session& rec, Params) { return ListPage(ctx, rec, {}); }

tk::Result Ctl(const Context& ctx, structs::Session&, Params params) {
  // Takes "sub_action" out of params, so this must come before Web, which receives what is left.
  auto sub = tools::PopFromMap("sub_action", params);
  if (!sub) return tools::TracedServerError(ctx, sub.error());
  auto page = facade::Web(ctx, tools::Param(params, "PluginName"), *sub, params);
  if (!page) return tools::TracedServerError(ctx, page.error());
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
  // result is reported below.
  auto* res = std::any_cast<tk::Result>(&*page);
  if (!res) return tools::TracedServerError(ctx, commerr::New("misc_ctl returns invalid result"));
  // Fetched first because res is moved from in the next statement.
  el::El content = res->Block;
  return macros::Block(kBase, std::move(*res), std::move(content));
}

}  // namespace orvo::ctl_ng::actions::misc
