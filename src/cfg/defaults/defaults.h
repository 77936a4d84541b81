// The default settings of a settings database.
#pragma once

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::cfg {

// The example host name written when ServerName is empty.
inline constexpr const char* kDefaultServerName = "mail.example.com";

// Writes the default of every known key that holds no value yet, in a fixed
// order, and ServerName last when it reads empty: a store whose ServerName
// was cleared keeps its registries and every other value it holds, and a run
// that fails half-way leaves ServerName empty so that the next run completes
// the defaults. Needs the settings tree under "ctx_params" and an open
// settings database; the data directory comes from the run record.
Status InitSettings(const Context& ctx);

}  // namespace orvo::cfg
