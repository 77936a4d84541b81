// The tools page: the miscellaneous plug-ins and their own console pages.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::misc {

// "misc": one row per miscellaneous plug-in (its description, and a button to
// its own page when it has one), or the notice that none is installed.
pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params);
// "edit_misc": the same list; the posted values are not read.
pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params);
// "misc_ctl": the own page "sub_action" of the plug-in "PluginName", framed;
// the plug-in gets the other posted values, "PluginName" among them.
pagekit::tk::Result Ctl(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::misc
