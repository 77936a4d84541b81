// The console's action registries: every page of "/ctl" and "/user_ctl" by its action name.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "ctl_ng/structs/structs.h"
#include "pagekit/elements/elements.h"
#include "pagekit/tk/tk.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::ctl_ng::actions {

using Params = pagekit::elements::Params;
// A page: it never fails; a failure is the error page, a normal result.
using ActFunc = std::function<pagekit::tk::Result(const Context& ctx, structs::Session& rec, Params params)>;
using Registry = std::map<std::string, ActFunc>;

// The administrator's and the mail user's registries, filled on first use
// and only read afterwards.
const Registry& List();
const Registry& UserList();

// "no such action" (plain); compare with commerr::Is.
const Error& ErrNoSuchAction();

// Runs the admin action name (exact match); sets rec.Domain to the posted
// "mail_domain" first. An unregistered name: ErrNoSuchAction, rec unchanged.
Result<pagekit::tk::Result> Do(const Context& ctx, structs::Session& rec, const std::string& name, Params params);
// The same on the user registry; rec.Domain is left as the entry set it.
Result<pagekit::tk::Result> UserDo(const Context& ctx, structs::Session& rec, const std::string& name,
                                   Params params);

}  // namespace orvo::ctl_ng::actions
