// orvoctl: asks the running server for its configuration and prints it.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/orvoctl/app/app.h"
#include "cmd/orvoctl/cfg/cfg.h"
#include "cmd/orvoctl/common/common.h"

// Puts a Global record with its INI still unread into the context, builds the application on it
// and runs the arguments without the program name. An error is printed and gives exit code 1;
// otherwise the application's code is returned.
int main(int argc, char** argv) {
  using namespace orvo::cmd::orvoctl;
  auto g = std::make_shared<common::Global>();
  g->ReadIni = cfg::GetIni;
  orvo::Context ctx = common::WithGlobal(orvo::Context::Background(), g);
  auto application = app::New(ctx);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto code = application->Run(args);
  if (!code) {
    std::printf("command exited with error: %s\n", code.error().Text().c_str());
    return 1;
  }
  return *code;
}
