#include "migration/migration.h"

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::migration {

bool Enabled(const Context& ctx) {
  auto on = ctx_funcs::GetCtxParams(ctx)->Srv->MigrationMode->Get(ctx);
  if (!on) {
    journal::Debug(ctx, on.error());
    return false;
  }
  return *on;
}

std::optional<std::string> DomByVirtual(const Context& ctx, const std::string& virtualDomain) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto dom = cv->Settings->GetString(ctx, fmt::format("MigrationMode|Virtual2Dom|{}", virtualDomain));
  if (!dom) {
    journal::Debug(ctx, dom.error());
    return std::nullopt;
  }
  if (dom->empty()) return std::nullopt;
  return *dom;
}

}  // namespace orvo::migration
