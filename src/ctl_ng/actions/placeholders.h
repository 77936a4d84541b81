// The start pages of both consoles until the dashboard and the profile exist:
// the frame with the page title and no content.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::placeholders {

pagekit::tk::Result Dashboard(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Profile(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::placeholders
