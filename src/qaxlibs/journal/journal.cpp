/*
 * Drops debug messages unless the context's Debug flag is set, and otherwise writes them at
 * warning priority, errors by their text.
 */
#include "qaxlibs/journal/journal.h"

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::journal {

bool DebugOn(const Context& ctx) { return ctx_funcs::GetCtxValues(ctx)->Debug; }

void Debug(const Context& ctx, std::string_view msg) {
  if (!DebugOn(ctx)) return;
  Write(kWarning, fmt::format("[DEBUG] {}", msg));
}

void Debug(const Context& ctx, const Error& err) {
  if (!DebugOn(ctx)) return;
  Write(kWarning, fmt::format("[DEBUG] {}", err.Text()));
}

}  // namespace orvo::journal
