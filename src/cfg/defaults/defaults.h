// The default settings of a settings database.
#pragma once

#include <cstdint>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::cfg {

// The example host name written when ServerName is empty.
inline constexpr const char* kDefaultServerName = "mail.example.com";

// The failed-login limits a settings database starts with; the console holds
// the same limits in memory while no settings database is chosen.
inline constexpr int64_t kMaxFailedAuthAttempts = 3;
inline constexpr int64_t kFailedAuthLookupMinutes = 60;
inline constexpr int64_t kBanTimeMinutes = 60;
inline constexpr std::string_view kFailedAuthWhitelist[] = {"127.0.0.1", "::1"};

// Writes the default of every known key that holds no value yet, in a fixed
// order, and ServerName last when it reads empty: a store whose ServerName
// was cleared keeps its registries and every other value it holds, and a run
// that fails half-way leaves ServerName empty so that the next run completes
// the defaults. Needs the settings tree under "ctx_params" and an open
// settings database; the data directory comes from the run record.
Status InitSettings(const Context& ctx);

}  // namespace orvo::cfg
