// What the back end's source files share: the debug line of a failed operation.
#pragma once

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::dav::caldav {

// Writes a failure with its trace as a debug line and hands the result on.
template <typename R>
R Logged(const Context& ctx, R r) {
  if (!r) journal::Debug(ctx, r.error());
  return r;
}

}  // namespace orvo::dav::caldav
