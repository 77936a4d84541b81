// The start page of the admin console until the dashboard exists:
// the frame with the page title and no content.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::placeholders {

pagekit::tk::Result Dashboard(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::placeholders
