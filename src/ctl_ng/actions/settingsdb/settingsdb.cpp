// The settings-database pages of the administrator's console.
#include "ctl_ng/actions/settingsdb/settingsdb.h"

#include <any>
#include <utility>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/settingsform.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/settingsdb/settingsdb.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::settingsdb {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace facade = plugins::actions::settingsdb;

// The console address that the result blocks, menus and forms of these pages are built with.
constexpr char kBase[] = "/ctl";

// Puts a title on an otherwise empty result and hands it to macros::Block with the content. Pages
// that also set a style, controls or a back action fill their own tk::Result instead.
tk::Result Framed(std::string title, el::El content) {
  tk::Result res;
  res.Title = std::move(title);
  return macros::Block(kBase, std::move(res), std::move(content));
}

}  // namespace

// Needs neither the session nor the parameters, so Page can fall back to it directly. The chosen
// name is posted to edit_settingsdb as settingsdb_type, which Edit reads for a new database.
tk::Result SelectType(const Context& ctx, structs::Session&, Params) {
  auto pairs = facade::GetSettingsDbPluginNamesDesc(ctx);
  if (!pairs) return tools::TracedServerError(ctx, pairs.error());
  return Framed("Выбор типа БД параметров",
                tools::TypeChoice(kBase, "Тип БД параметров", "edit_settingsdb", "settingsdb_type", *pairs));
}

tk::Result Page(const Context& ctx, structs::Session& rec, Params params) {
  auto settings = ctx_funcs::GetCtxValues(ctx)->Settings;
  if (!settings) return SelectType(ctx, rec, std::move(params));
  auto desc = settings->GetDesc(ctx);
  if (!desc) return tools::TracedServerError(ctx, desc.error());
  auto name = settings->GetName(ctx);
  if (!name) return tools::TracedServerError(ctx, name.error());
  return Framed("БД параметров", tools::PluginOverview(kBase, "edit_settingsdb", "settingsdb_ctl", *desc, *name,
                                                      settings->WebExists(ctx)));
}

tk::Result Edit(const Context& ctx, structs::Session&, Params params) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  // Without an open database the form counts as new even if "new" was not posted, so the else
  // branch below can use cv->Settings without a null test.
  const bool isNew = !tools::Param(params, "new").empty() || !cv->Settings;
  std::string plugin, desc, title;
  orvotypes::ParamRows rows;
  if (isNew) {
    // An empty or unknown type makes the description lookup fail, and the error page is shown
    // instead of a form.
    plugin = tools::Param(params, "settingsdb_type");
    auto d = facade::GetSettingsDbDesc(ctx, plugin);
    if (!d) return tools::TracedServerError(ctx, d.error());
    auto r = facade::GetEmptySettingsDbSettings(ctx, plugin);
    if (!r) return tools::TracedServerError(ctx, r.error());
    desc = std::move(*d);
    rows = std::move(*r);
    title = "Настройка новой БД параметров";
  } else {
    auto n = cv->Settings->GetName(ctx);
    if (!n) return tools::TracedServerError(ctx, n.error());
    auto d = cv->Settings->GetDesc(ctx);
    if (!d) return tools::TracedServerError(ctx, d.error());
    auto r = facade::LoadSettingsDbSettings(ctx, *n);
    if (!r) return tools::TracedServerError(ctx, r.error());
    plugin = std::move(*n);
    desc = std::move(*d);
    rows = std::move(*r);
    title = "Настройка текущей БД параметров";
  }

  // A posted value replaces the one in the row, even when it is empty: a posted Host="" stays
  // empty and does not return to the plug-in's default. This keeps what the user typed after a
  // failed check.
  el::Els trs = tools::ConstructParamsWithArgs(rows, params);
  // The extra check rows are optional. If the plug-in lookup fails here, the form is shown without
  // them.
  if (auto check = facade::GetCheckSettingsBlock(ctx, plugin))
    for (auto& r : *check) trs.push_back(std::move(r));
  // plugin_name tells CheckSettings and Save which plug-in to try. "new" and settingsdb_type are
  // sent along so that a repeated Edit takes the same branch and builds the same form.
  el::El form = tools::SettingsForm(kBase, "Тип БД параметров", desc, std::move(trs),
                                    {{"new", tools::Param(params, "new")},
                                     {"plugin_name", plugin},
                                     {"settingsdb_type", tools::Param(params, "settingsdb_type")},
                                     {"action", "save_settingsdb"}});

  tk::Result res;
  res.Title = std::move(title);
  res.CSS = tools::SettingsFormStyle();
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"settingsdb", {}});
  // Changing the type makes sense only for the database in use and with a second plug-in to change
  // to.
  if (!isNew && cv->Plugins && cv->Plugins->SettingsDbPluginCount(ctx) > 1) {
    auto menu = tk::NewMenu(kBase);
    res.Controls.push_back(el::Li({{"class", "mb-1"}}, {menu.Item("settingsdb_type", "Сменить тип БД параметров",
                                                                  "btn btn-outline-primary btn-sm btn-block", {})}));
  }
  return macros::Block(kBase, std::move(res), el::Group({tools::FormMessage(params), form}));
}

tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params) {
  const std::string plugin = tools::Param(params, "plugin_name");
  if (Status st = facade::CheckSettings(ctx, plugin, params); !st) {
    // The journal gets the error with its trace, while the page gets the plain text.
    journal::Debug(ctx, commerr::Trace(st.error()));
    params["err_msg"] = commerr::UnTrace(st.error()).Text();
  } else {
    params["ok_msg"] = "Проверка пройдена";
  }
  return Edit(ctx, rec, std::move(params));
}

tk::Result Save(const Context& ctx, structs::Session& rec, Params params) {
  // Taken out of the map so that the plug-in name is not stored among its own parameters.
  auto plugin = tools::PopFromMap("plugin_name", params);
  if (!plugin) return tools::TracedServerError(ctx, plugin.error());
  // A choice that cannot be opened would stop the next run: it is tried first.
  if (Status st = facade::CheckSettings(ctx, *plugin, params); !st) {
    // Without a known plug-in there is no form to correct, so this case ends on the error page.
    // Other check failures lead back to the form.
    if (commerr::Is(st.error(), orvoerrors::ErrPluginsNoSuchPlugin()))
      return tools::TracedServerError(ctx, st.error());
    journal::Debug(ctx, commerr::Trace(st.error()));
    params["plugin_name"] = *plugin;
    params["err_msg"] = commerr::UnTrace(st.error()).Text();
    // A success message from an earlier check must not accompany the new error.
    params.erase("ok_msg");
    return Edit(ctx, rec, std::move(params));
  }
  if (Status st = facade::SaveSettingsDb(ctx, *plugin, params); !st) return tools::TracedServerError(ctx, st.error());
  // Reached only after the choice has been stored, since a failed save returns above.
  util::Restart(ctx);
  tk::Result res;
  return macros::Block(kBase, std::move(res), tk::Alert("success", "БД параметров настроена"));
}

tk::Result Ctl(const Context& ctx, structs::Session&, Params params) {
  auto sub = tools::PopFromMap("sub_action", params);
  if (!sub) return tools::TracedServerError(ctx, sub.error());
  // The key must be present, but its value is not used: the open database answers, whatever name
  // was posted. Both keys are removed so that the plug-in receives just its own parameters.
  auto name = tools::PopFromMap("PluginName", params);
  if (!name) return tools::TracedServerError(ctx, name.error());
  auto settings = ctx_funcs::GetCtxValues(ctx)->Settings;
  if (!settings) return tools::TracedServerError(ctx, commerr::New("no settings database is open"));
  auto page = settings->Web(ctx, "", *sub, params);
  if (!page) return tools::TracedServerError(ctx, page.error());
  // The pointer form of any_cast gives null for another type instead of throwing, so a plug-in
  // that returns, say, a string ends on the error page.
  auto* res = std::any_cast<tk::Result>(&*page);
  if (!res) return tools::TracedServerError(ctx, commerr::New("settingsdb_ctl returns invalid result"));
  // Copied before the call, because the order in which arguments are initialised is unspecified
  // and moving *res could empty Block first.
  el::El content = res->Block;
  return macros::Block(kBase, std::move(*res), std::move(content));
}

}  // namespace orvo::ctl_ng::actions::settingsdb
