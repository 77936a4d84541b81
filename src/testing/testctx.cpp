#include "testing/testctx.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace orvo::testing {

Context CtxWithValues(std::shared_ptr<orvotypes::CtxValuesStruct>* out, bool debug) {
  auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
  cv->Debug = debug;
  cv->NodeID = "0123456789abcdef0123456789abcdef";
  cv->Restart = std::make_shared<orvotypes::RestartSignal>();
  if (out) *out = cv;
  return ctx_funcs::SetCtxValues(Context::Background(), cv);
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvo::testing
