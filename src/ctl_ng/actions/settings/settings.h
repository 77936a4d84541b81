// The main settings page of the administrator's console: the form of the server's main settings and its save.
#pragma once

#include <optional>
#include <string>

#include "ctl_ng/actions/actions.h"
#include "pagekit/elements/elements.h"

namespace orvo::ctl_ng::actions::settings {

// "settings": the form of every main setting with its stored value.
pagekit::tk::Result Page(const Context& ctx, structs::Session& rec, Params params);

// "update_settings": checks every posted field first; a refused field (a
// server name that is no host name, a listen address that is no IP address,
// a login separator that a domain may hold, a port outside 1-65535 or one
// that another listener of the server or the INI file's console or control
// service uses, a number that does not parse or lies outside its bounds, a
// choice that is neither an option nor the stored value) writes nothing and
// shows the form again with the posted values and the refusal naming the
// field. Otherwise writes every field,
// rewrites the system configuration, requests the restart, refreshes the
// menu flags and shows the page with the stored values.
pagekit::tk::Result Update(const Context& ctx, structs::Session& rec, Params params);

// The rendered rows of the form: the stored values, or form's where form has the key.
Result<pagekit::elements::Els> GetParams(const Context& ctx, const Params& form);

// The refusal of the first field of params that cannot be saved, naming it;
// none when every field can. Reads the stored value of the choice fields.
Result<std::optional<std::string>> CheckParams(const Context& ctx, const Params& params);

// Writes every field from params (a missing field counts as empty), then
// saves the system configuration and requests the restart. Callers check
// the fields with CheckParams first.
Status SetParams(const Context& ctx, const Params& params);

}  // namespace orvo::ctl_ng::actions::settings
