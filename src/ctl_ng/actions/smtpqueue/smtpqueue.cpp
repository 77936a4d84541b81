// The SMTP-queue store pages of the administrator's console.
#include "ctl_ng/actions/smtpqueue/smtpqueue.h"

#include <any>
#include <utility>

#include <fmt/format.h>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/settingsform.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::smtpqueue {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace facade = plugins::actions::smtpqueue;

// Shows, selects, edits, checks and saves the store that holds the SMTP queue. Page displays the
// configured store, SelectType offers the plug-ins, and Edit draws the settings form for a new or
// an existing one. CheckSettings and Save leave their outcome in the posted parameters as ok_msg
// or err_msg and redraw through Edit, so those parameters carry the state from one request to the
// next. A successful Save restarts and returns to Page, while Ctl passes a sub-action to the
// plug-in's own page.
constexpr char kBase[] = "/ctl";
constexpr char kSmallButton[] = "btn btn-outline-primary btn-sm btn-block";
constexpr int kPasswordRow = 2;

el::El ControlItem(const std::string& action, const std::string& label) {
  return el::Li({{"class", "mb-1"}}, {tk::NewMenu(kBase).Item(action, label, kSmallButton, {})});
}

// The posted values without those of password rows: a secret never goes back into a page.
Params WithoutPasswords(const orvotypes::ParamRows& rows, Params params) {
  // The tests run left to right and guard one another: array, then length, then the types of the
  // first two elements, so no get() meets a wrong type. A row beginning 2, "Pass" removes the
  // posted "Pass"; rows of another shape leave the parameters alone. Working on a by-value copy
  // leaves the caller's map whole.
  for (const auto& r : rows)
    if (r.is_array() && r.size() > 1 && r[0].is_number_integer() && r[0].get<int>() == kPasswordRow &&
        r[1].is_string())
      params.erase(r[1].get<std::string>());
  return params;
}

// Whether the run's open queue store is the plug-in named name.
bool OpenedByThisRun(const Context& ctx, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv->Queue) return false;
  auto open = cv->Queue->GetName(ctx);
  // A store that is open but cannot tell its name counts as a match, so in doubt Save refuses the
  // change instead of leaving mail behind.
  return !open || *open == name;
}

}  // namespace

tk::Result Page(const Context& ctx, structs::Session&, Params) {
  auto q = facade::GetQueueNoOpen(ctx);
  if (!q) return tools::TracedServerError(ctx, q.error());
  tk::Result res;
  res.Title = "Очередь SMTP";
  // Two different outcomes are told apart: an error was handled above, while a null queue means
  // that none is configured yet and the page offers to create one.
  if (!*q) {
    res.Controls.push_back(ControlItem("smtp_queue_type", "Новая очередь"));
    return macros::Block(kBase, std::move(res), tk::Alert("secondary", "Очередь SMTP ещё не настроена"));
  }
  auto desc = (*q)->GetDesc(ctx);
  if (!desc) return tools::TracedServerError(ctx, desc.error());
  auto name = (*q)->GetName(ctx);
  if (!name) return tools::TracedServerError(ctx, name.error());
  return macros::Block(kBase, std::move(res),
                       tools::PluginOverview(kBase, "edit_smtp_queue", "smtp_queue_ctl", *desc, *name,
                                             (*q)->WebExists(ctx)));
}

tk::Result SelectType(const Context& ctx, structs::Session&, Params) {
  auto pairs = facade::GetSmtpQueuePluginNamesDesc(ctx);
  if (!pairs) return tools::TracedServerError(ctx, pairs.error());
  tk::Result res;
  res.Title = "Выбор типа очереди SMTP";
  // "queue_type" is the parameter in which Edit looks for the plug-in of a new queue.
  return macros::Block(kBase, std::move(res),
                       tools::TypeChoice(kBase, "Тип обработчика очереди SMTP", "edit_smtp_queue", "queue_type", *pairs));
}

tk::Result Edit(const Context& ctx, structs::Session&, Params params) {
  auto q = facade::GetQueueNoOpen(ctx);
  if (!q) return tools::TracedServerError(ctx, q.error());
  // With no queue configured the form is for a new one even if "new" was not posted, which also
  // keeps the other branch from dereferencing a null queue.
  const bool isNew = !tools::Param(params, "new").empty() || !*q;
  std::string plugin, desc, title;
  orvotypes::ParamRows rows;
  if (isNew) {
    plugin = tools::Param(params, "queue_type");
    auto d = facade::GetQueueDesc(ctx, plugin);
    if (!d) return tools::TracedServerError(ctx, d.error());
    auto r = facade::GetEmptyQueueSettings(ctx, plugin);
    if (!r) return tools::TracedServerError(ctx, r.error());
    desc = std::move(*d);
    rows = std::move(*r);
    title = "Параметры новой очереди SMTP";
  } else {
    auto n = (*q)->GetName(ctx);
    if (!n) return tools::TracedServerError(ctx, n.error());
    auto d = (*q)->GetDesc(ctx);
    if (!d) return tools::TracedServerError(ctx, d.error());
    // The settings come from the configured store under its own name; a posted queue_type has no
    // effect in this branch.
    auto r = facade::LoadQueueSettings(ctx, *n);
    if (!r) return tools::TracedServerError(ctx, r.error());
    plugin = std::move(*n);
    desc = std::move(*d);
    rows = std::move(*r);
    title = "Редактирование параметров очереди SMTP";
  }

  // Password values are dropped from the copy given to the rows, while params itself is still
  // needed whole for the fields and the message below.
  el::Els trs = tools::ConstructParamsWithArgs(rows, WithoutPasswords(rows, params));
  // The check block is optional: if the plug-in gives an error here, the form is drawn without it.
  if (auto check = facade::GetCheckSettingsBlock(ctx, plugin))
    for (auto& r : *check) trs.push_back(std::move(r));
  // "new" and "queue_type" travel with the form so that a redraw after CheckSettings or Save takes
  // the same branch of Edit. "plugin_name" is what those two methods read to know which store is
  // meant.
  el::El form = tools::SettingsForm(kBase, "Тип очереди", desc, std::move(trs),
                                    {{"new", tools::Param(params, "new")},
                                     {"queue_type", tools::Param(params, "queue_type")},
                                     {"plugin_name", plugin},
                                     {"action", "save_smtp_queue"}});

  tk::Result res;
  res.Title = std::move(title);
  res.CSS = tools::SettingsFormStyle();
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"smtp_queue", {}});
  auto cv = ctx_funcs::GetCtxValues(ctx);
  // Changing the type is offered for an existing queue when there is more than one plug-in to
  // choose from. Plugins is tested for null before it is asked for the count.
  if (!isNew && cv->Plugins && cv->Plugins->SmtpQueuePluginCount(ctx) > 1)
    res.Controls.push_back(ControlItem("smtp_queue_type", "Сменить тип обработчика"));
  return macros::Block(kBase, std::move(res), el::Group({tools::FormMessage(params), form}));
}

tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params) {
  const std::string plugin = tools::Param(params, "plugin_name");
  // Messages of an earlier attempt are removed before the check, so they neither reach the plug-in
  // among the settings nor appear beside the new result.
  params.erase("ok_msg");
  params.erase("err_msg");
  if (Status st = facade::CheckSettings(ctx, plugin, params); !st) {
    // The journal gets the error with its trace, the form just its text.
    journal::Debug(ctx, commerr::Trace(st.error()));
    params["err_msg"] = commerr::UnTrace(st.error()).Text();
  } else {
    params["ok_msg"] = "Проверка пройдена";
  }
  return Edit(ctx, rec, std::move(params));
}

tk::Result Save(const Context& ctx, structs::Session& rec, Params params) {
  // Taken out of the map so that it is not handed to SaveQueue among the settings; the paths that
  // return to the form put it back.
  auto plugin = tools::PopFromMap("plugin_name", params);
  if (!plugin) return tools::TracedServerError(ctx, plugin.error());
  params.erase("ok_msg");
  params.erase("err_msg");
  // Mail accepted into the current store is delivered only from it: a change
  // of store waits until that queue is empty. A store this run could not open
  // took nothing in (SMTP stays off without it), so leaving it is never refused.
  auto current = facade::GetQueueNoOpen(ctx);
  if (!current) return tools::TracedServerError(ctx, current.error());
  if (*current) {
    auto name = (*current)->GetName(ctx);
    if (!name) return tools::TracedServerError(ctx, name.error());
    // Saving new settings for the same store skips the count, so they can be changed while mail is
    // waiting.
    if (*name != *plugin) {
      auto count = facade::QueueItemsCount(ctx);
      std::string refusal;
      if (!count) {
        journal::Debug(ctx, commerr::Trace(count.error()));
        // A failed count blocks the change just when this run has the store open; otherwise the
        // refusal stays empty and saving goes on. A count of 3 refuses with the number shown, and
        // a count of 0 lets the change through.
        if (OpenedByThisRun(ctx, *name))
          refusal = "Не удалось проверить, пуста ли текущая очередь: " + commerr::UnTrace(count.error()).Text();
      } else if (*count != 0) {
        refusal = fmt::format("{} (писем в очереди: {})", kQueueNotEmpty, *count);
      }
      if (!refusal.empty()) {
        params["plugin_name"] = *plugin;
        params["err_msg"] = refusal;
        return Edit(ctx, rec, std::move(params));
      }
    }
  }
  // A value the store refuses comes back on the form with the store's reason.
  if (Status st = facade::SaveQueue(ctx, *plugin, params); !st) {
    // An unknown plug-in is not a value the user can correct on the form, so it ends in the server
    // error page.
    if (commerr::Is(st.error(), orvoerrors::ErrPluginsNoSuchPlugin())) return tools::TracedServerError(ctx, st.error());
    journal::Debug(ctx, commerr::Trace(st.error()));
    params["plugin_name"] = *plugin;
    params["err_msg"] = commerr::UnTrace(st.error()).Text();
    return Edit(ctx, rec, std::move(params));
  }
  // Reached after a successful save alone, since each failure above has already returned.
  util::Restart(ctx);
  return Page(ctx, rec, {});
}

tk::Result Ctl(const Context& ctx, structs::Session&, Params params) {
  // A missing sub_action stops here with an error. It is removed from the map, whereas PluginName
  // is just read and still reaches the plug-in.
  auto sub = tools::PopFromMap("sub_action", params);
  if (!sub) return tools::TracedServerError(ctx, sub.error());
  const std::string name = tools::Param(params, "PluginName");
  auto page = facade::Web(ctx, name, *sub, params);
  if (!page) return tools::TracedServerError(ctx, page.error());
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
  // result from the plug-in becomes an ordinary server error.
  auto* res = std::any_cast<tk::Result>(&*page);
  if (!res) return tools::TracedServerError(ctx, commerr::New("smtp_queue_ctl returns invalid result"));
  // Copied before *res is moved from, because the order in which the arguments below are evaluated
  // is not fixed.
  el::El content = res->Block;
  return macros::Block(kBase, std::move(*res), std::move(content));
}

}  // namespace orvo::ctl_ng::actions::smtpqueue
