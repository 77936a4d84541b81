// What the facades share for the console's settings forms of plug-ins.
#pragma once

#include <string>

#include "pagekit/elements/elements.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::actions {

// The form as Do arguments: the same keys, text values.
orvotypes::DoArgs FormArgs(const orvotypes::FormParams& form);

// Do "get_check_block" with args: the answer as page elements, or
// "unknown result type" for any other answer.
Result<pagekit::elements::Els> CheckBlock(const Context& ctx, orvotypes::Plugin& plugin, const orvotypes::DoArgs& args);

// 32 lower-case hexadecimal digits: the bytes of a fresh random (version 4) UUID.
std::string NewUUIDHex();

}  // namespace orvo::plugins::actions
