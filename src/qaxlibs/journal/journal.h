// Debug lines: written only when the run's INI debug flag is set.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/journal/sink.h"

namespace orvo::journal {

// Whether debug lines are on for this context's run (aborts without ctx_values).
bool DebugOn(const Context& ctx);

// Writes "[DEBUG] %s" at priority 4 when the debug flag is set.
void Debug(const Context& ctx, std::string_view msg);
void Debug(const Context& ctx, const Error& err);
template <typename T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Error>)
void Debug(const Context& ctx, const T& v) {
  if (!DebugOn(ctx)) return;
  Debug(ctx, std::string_view(fmt::format("{}", v)));
}

}  // namespace orvo::journal
