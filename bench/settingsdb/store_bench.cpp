/*
 * Turns one list of named operations into Google Benchmark entries for whatever store the caller's
 * open function gives. Registration opens nothing: the store is opened and seeded when the first
 * benchmark body asks for it, and the benchmarks of one registration then share it. The seeded
 * keys and the bodies that read them belong together, so a renamed key must change in both places.
 */
#include "store_bench.h"

#include <mutex>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace orvo::bench::settingsdb {

namespace {

template <typename R>
void Check(benchmark::State& st, const R& r) {
  if (!r) st.SkipWithError(r.error().Text().c_str());
}

using Body = std::function<void(benchmark::State&, BenchStore&)>;

}  // namespace

void RegisterStoreBenchmarks(const std::string& member, std::function<BenchStore()> open) {
  auto shared = std::make_shared<BenchStore>();
  auto once = std::make_shared<std::once_flag>();
  // If opening or seeding throws, call_once leaves the flag unset and the next call tries again.
  // The shared pointers keep the store and the flag alive after this function returns.
  auto get = [shared, once, open]() -> BenchStore& {
    std::call_once(*once, [&] {
      *shared = open();
      auto& s = *shared->store;
      const auto& c = shared->ctx;
      if (!s.SetString(c, "bench|string", "mail.example.org") || !s.SetInt(c, "bench|int", 25) ||
          !s.SetStringList(c, "bench|list", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}))
        throw std::runtime_error("bench setup failed");
    });
    return *shared;
  };

  const std::vector<std::pair<std::string, Body>> cases = {
      {"GetString", [](auto& st, BenchStore& b) {
         for (auto _ : st) {
           auto r = b.store->GetString(b.ctx, "bench|string");
           Check(st, r);
           benchmark::DoNotOptimize(r);
         }
       }},
      {"GetInt", [](auto& st, BenchStore& b) {
         for (auto _ : st) {
           auto r = b.store->GetInt(b.ctx, "bench|int");
           Check(st, r);
           benchmark::DoNotOptimize(r);
         }
       }},
      {"GetStringList10", [](auto& st, BenchStore& b) {
         for (auto _ : st) {
           auto r = b.store->GetStringList(b.ctx, "bench|list");
           Check(st, r);
           benchmark::DoNotOptimize(r);
         }
       }},
      {"StrListContains", [](auto& st, BenchStore& b) {
         for (auto _ : st) benchmark::DoNotOptimize(b.store->StrListContains(b.ctx, "bench|list", "j"));
       }},
      {"GetMissingKey", [](auto& st, BenchStore& b) {
         for (auto _ : st) {
           auto r = b.store->GetString(b.ctx, "bench|missing");
           Check(st, r);
           benchmark::DoNotOptimize(r);
         }
       }},
      {"SetInt", [](auto& st, BenchStore& b) {
         int64_t i = 0;
         // Successive writes carry different numbers (1, 2, 3), so none repeats the value just
         // stored.
         for (auto _ : st) Check(st, b.store->SetInt(b.ctx, fmt::format("bench|set|{}", st.thread_index()), ++i));
       }},
  };
  for (const auto& [name, body] : cases) {
    // body is copied because cases is gone by the time the benchmark runs.
    auto* bm = benchmark::RegisterBenchmark((member + "/" + name).c_str(), [get, body = body](benchmark::State& st) {
      body(st, get());
      st.SetItemsProcessed(st.iterations());  // reads (or writes) per second, all threads together
    });
    bm->UseRealTime();
    // Names starting with Get run at 1, 2 and 4 threads; StrListContains and SetInt stay at one.
    if (name.rfind("Get", 0) == 0) bm->ThreadRange(1, 4);
  }
}

}  // namespace orvo::bench::settingsdb
