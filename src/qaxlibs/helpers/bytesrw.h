// An in-memory message body.
#pragma once

#include <memory>
#include <string>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::helpers {

// A MessageReaderWriter over bytes (taken over, not copied), positioned at 0.
std::unique_ptr<orvotypes::MessageReaderWriter> NewBytesReaderWriter(const Context& ctx, std::string bytes);

}  // namespace orvo::helpers
