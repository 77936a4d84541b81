// The SMTP-queue store pages: overview, type choice, settings form, check, save and the store's own pages.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::smtpqueue {

// "smtp_queue": the chosen store with its edit button (and "Панель управления"
// when it has pages of its own), or the notice that none is chosen.
pagekit::tk::Result Page(const Context& ctx, structs::Session& rec, Params params);
// "smtp_queue_type": a drop list of the registered queue-store plug-ins.
pagekit::tk::Result SelectType(const Context& ctx, structs::Session& rec, Params params);
// "edit_smtp_queue": the form of the chosen store, or of the plug-in named by
// "queue_type" when "new" is set or none is chosen. Password fields are
// always shown empty.
pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params);
// "smtp_queue_check": tries the typed parameters and shows the form again with the outcome.
pagekit::tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params);
// "save_smtp_queue": stores the plug-in's parameters and the choice, then
// restarts the run and shows the overview. A change to another store is
// refused (the form shown again with a red notice, nothing stored) unless
// the current store's queue is empty, also when its items cannot be counted;
// a value the store refuses shows the form again with the store's reason,
// the choice unchanged and no restart.
pagekit::tk::Result Save(const Context& ctx, structs::Session& rec, Params params);
// "smtp_queue_ctl": the page "sub_action" of the store "PluginName", framed.
pagekit::tk::Result Ctl(const Context& ctx, structs::Session& rec, Params params);

// The notice of a refused change of store.
inline constexpr const char* kQueueNotEmpty =
    "В текущей очереди есть письма: смена хранилища очереди невозможна, пока очередь не пуста";

}  // namespace orvo::ctl_ng::actions::smtpqueue
