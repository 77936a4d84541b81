// Test helpers: contexts that carry a run-time record, CI detection.
#pragma once

#include <memory>
#include <string>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::testing {

// A context with a fresh CtxValuesStruct (debug on) under "ctx_values".
Context CtxWithValues(std::shared_ptr<orvotypes::CtxValuesStruct>* out = nullptr, bool debug = true);

// True when CI=true: tests that need an unavailable server fail instead of skipping.
bool InCI();

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orvo::testing
