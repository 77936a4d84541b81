// orvo_seed: makes a data directory that orvo_server runs on at once (see
// seed.h); prints what it holds. Exit status 0 on success, 2 on an error.
#include <cstdio>
#include <string>
#include <vector>

#include "orvo_server/seed/seed.h"

int main(int argc, char** argv) {
  using namespace orvo::server;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "-h" || a == "--help") {
      std::fputs(seed::kUsage, stdout);
      return 0;
    }
  auto opts = seed::ParseArgs(args);
  if (!opts) {
    std::fprintf(stderr, "orvo_seed: %s\n%s", orvo::commerr::UnTrace(opts.error()).Text().c_str(), seed::kUsage);
    return 2;
  }
  auto sum = seed::Seed(orvo::plugins::Registry(), *opts);
  if (!sum) {
    std::fprintf(stderr, "orvo_seed: %s\n", orvo::commerr::UnTrace(sum.error()).Text().c_str());
    return 2;
  }
  std::fputs(seed::Describe(*sum).c_str(), stdout);
  return 0;
}
