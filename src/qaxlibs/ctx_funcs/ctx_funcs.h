// Putting the run-time record and the settings tree into a context and back.
#pragma once

#include <memory>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::orvosettings {
class Settings;
}

namespace orvo::ctx_funcs {

inline constexpr const char* kCtxValues = "ctx_values";
inline constexpr const char* kCtxParams = "ctx_params";

Context SetCtxValues(const Context& ctx, std::shared_ptr<orvotypes::CtxValuesStruct> cv);
Context SetCtxParams(const Context& ctx, std::shared_ptr<orvosettings::Settings> cp);
// Abort (std::logic_error) when the context does not carry the value: a
// programming fault.
std::shared_ptr<orvotypes::CtxValuesStruct> GetCtxValues(const Context& ctx);
std::shared_ptr<orvosettings::Settings> GetCtxParams(const Context& ctx);
// Null when absent.
std::shared_ptr<orvotypes::CtxValuesStruct> FindCtxValues(const Context& ctx);

}  // namespace orvo::ctx_funcs
