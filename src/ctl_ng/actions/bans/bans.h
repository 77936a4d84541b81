// The administrator's page of banned client addresses: the list and the lifting of bans.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::bans {

// "banned_ips": one page of the bans for the posted "search" and "page"
// (empty or 0: page 1), newest ban first; expired bans are dropped first.
pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params);

// "unban_ip": lifts the ban of the posted "ip", of the rows of a page or of
// every address, as listpage::ReadRemoval reads them; then page 1 without filter.
pagekit::tk::Result UnBan(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::bans
