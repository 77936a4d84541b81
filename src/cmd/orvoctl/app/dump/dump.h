// The command "dump": asks the server for its configuration and prints it.
#pragma once

#include <cstdio>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace CLI {
class App;
}

namespace orvo::cmd::orvoctl::app::dump {

// Connects, calls DumpConfig with no time limit, decodes the reply and
// prints it as YAML on out. The command context is not used.
Status Dump(const Context& ctx, const CLI::App* cmdCtx, std::FILE* out = stdout);

}  // namespace orvo::cmd::orvoctl::app::dump
