// The command line of the control client.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::cmd::orvoctl::app {

// The application with its one command "dump".
class App {
 public:
  virtual ~App() = default;
  // Runs the command line (args without the program name). Gives the exit
  // code for help (0) and for an unknown command (3, reported on err), or
  // the error of the command that ran. Help goes to out.
  virtual Result<int> Run(const std::vector<std::string>& args, std::FILE* out = stdout,
                          std::FILE* err = stderr) = 0;
};

// The application; "dump" runs with ctx, not with a context of the parser's.
std::unique_ptr<App> New(const Context& ctx);

}  // namespace orvo::cmd::orvoctl::app
