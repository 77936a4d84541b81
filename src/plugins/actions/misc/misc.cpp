/*
 * Looks up plug-ins of the miscellaneous kind in the context's pool and passes web requests on to
 * them. Each plug-in found is first cast to the miscellaneous interface, and a failed lookup or
 * cast goes back to the caller as an error.
 */
#include "plugins/actions/misc/misc.h"

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::actions::misc {

namespace {

// The cast gives null when the plug-in lacks the interface, whatever kind it was registered under.
Result<std::shared_ptr<orvotypes::MiscPlugin>> asMisc(std::shared_ptr<orvotypes::Plugin> p) {
  auto m = std::dynamic_pointer_cast<orvotypes::MiscPlugin>(p);
  if (!m) return commerr::Fail("unsupported plugin interface");
  return m;
}

Result<std::shared_ptr<orvotypes::MiscPlugin>> getPlugin(const Context& ctx, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto p = ORVO_TRY(cv->Plugins->Get(ctx, name, orvotypes::kMisc));
  return ORVO_TRY(asMisc(p));
}

}  // namespace

Result<std::vector<std::shared_ptr<orvotypes::MiscPlugin>>> GetMiscList(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto all = ORVO_TRY(cv->Plugins->GetAll(ctx, orvotypes::kMisc));
  std::vector<std::shared_ptr<orvotypes::MiscPlugin>> out;
  // One plug-in with the wrong interface fails the whole list; no partial list is returned.
  for (auto& p : all) out.push_back(ORVO_TRY(asMisc(p)));
  return out;
}

Result<std::any> Web(const Context& ctx, const std::string& pluginName, const std::string& action,
                     const orvotypes::FormParams& params) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  // The id is empty because these plug-ins have one set of settings.
  return p->Web(ctx, "", action, params);
}

}  // namespace orvo::plugins::actions::misc
