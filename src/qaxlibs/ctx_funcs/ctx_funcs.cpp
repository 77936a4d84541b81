/*
 * Stores two shared pointers in a context under fixed keys and fetches them by exact type. The
 * context shares ownership, so changes made through a fetched pointer are seen by other holders.
 */
#include "qaxlibs/ctx_funcs/ctx_funcs.h"

#include <stdexcept>

namespace orvo::ctx_funcs {

Context SetCtxValues(const Context& ctx, std::shared_ptr<orvotypes::CtxValuesStruct> cv) {
  return WithValue(ctx, kCtxValues, std::move(cv));
}

Context SetCtxParams(const Context& ctx, std::shared_ptr<orvosettings::Settings> cp) {
  return WithValue(ctx, kCtxParams, std::move(cp));
}

std::shared_ptr<orvotypes::CtxValuesStruct> FindCtxValues(const Context& ctx) {
  const std::any* v = ctx.Value(kCtxValues);
  if (!v) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a foreign
  // value counts as absent.
  auto* p = std::any_cast<std::shared_ptr<orvotypes::CtxValuesStruct>>(v);
  return p ? *p : nullptr;
}

std::shared_ptr<orvotypes::CtxValuesStruct> GetCtxValues(const Context& ctx) {
  auto cv = FindCtxValues(ctx);
  if (!cv) throw std::logic_error("context carries no ctx_values");
  return cv;
}

std::shared_ptr<orvosettings::Settings> GetCtxParams(const Context& ctx) {
  const std::any* v = ctx.Value(kCtxParams);
  auto* p = v ? std::any_cast<std::shared_ptr<orvosettings::Settings>>(v) : nullptr;
  // Missing key, wrong type and stored null pointer all end here.
  if (!p || !*p) throw std::logic_error("context carries no ctx_params");
  return *p;
}

}  // namespace orvo::ctx_funcs
