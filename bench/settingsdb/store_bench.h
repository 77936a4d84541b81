// Typed reads and writes of a settings store, registered once per store.
// Each store adds a file of its own that calls RegisterStoreBenchmarks from
// a static initialiser.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::bench::settingsdb {

struct BenchStore {
  std::shared_ptr<orvotypes::SettingsDbPlugin> store;
  Context ctx = Context::Background();  // carries "ctx_values"
};

// Registers "<member>/<operation>" benchmarks over the store that open
// gives (called once, on first use; the store stays open for the run).
void RegisterStoreBenchmarks(const std::string& member, std::function<BenchStore()> open);

}  // namespace orvo::bench::settingsdb
