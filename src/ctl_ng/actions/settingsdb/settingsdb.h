// The settings-database pages: overview, type choice, settings form, check, save and the plug-in's own page.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::settingsdb {

// "settingsdb": the open database with its edit button; the type choice while none is open.
pagekit::tk::Result Page(const Context& ctx, structs::Session& rec, Params params);
// "settingsdb_type": a drop list of the registered settings-database plug-ins.
pagekit::tk::Result SelectType(const Context& ctx, structs::Session& rec, Params params);
// "edit_settingsdb": the form of a newly chosen plug-in ("new" or first run) or of the open one.
pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params);
// "settingsdb_check": tries the typed parameters and shows the form again with the outcome.
pagekit::tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params);
// "save_settingsdb": checks the parameters, stores the choice in the system
// configuration and restarts the run; a failed check shows the form again
// with its error and keeps the former choice.
pagekit::tk::Result Save(const Context& ctx, structs::Session& rec, Params params);
// "settingsdb_ctl": the open settings database's own page.
pagekit::tk::Result Ctl(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::settingsdb
