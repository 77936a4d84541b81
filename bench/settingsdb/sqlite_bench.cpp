// The SQLite settings store in a temporary directory, and the same reads
// without the store's value cache (a pool connection and the key's query per
// read), which is what the cache has to beat.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "store_bench.h"

namespace orvo::bench::settingsdb {
namespace {

namespace sqlite = plugins::modules::settingsdb::sqlite;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TempDir& Dir() {
  static TempDir dir;  // removed at exit
  return dir;
}

BenchStore& Store() {
  static BenchStore b = [] {
    BenchStore b;
    b.ctx = ctx_funcs::SetCtxValues(Context::Background(), std::make_shared<orvotypes::CtxValuesStruct>());
    auto s = std::make_shared<sqlite::SqliteSettingsDb>();
    if (auto st = s->Open(b.ctx, {{"DatabaseDir", Dir().path}}); !st) throw std::runtime_error(st.error().Text());
    b.store = s;
    return b;
  }();
  return b;
}

// A second pool on the store's file, opened once the store has written the
// keys that the benchmarks read.
std::shared_ptr<util::sqlite::Pool> UncachedPool() {
  static std::shared_ptr<util::sqlite::Pool> pool = [] {
    auto& b = Store();
    if (!b.store->GetString(b.ctx, "bench|string")) throw std::runtime_error("store not ready");
    auto p = sqlite::OpenPool(sqlite::DbPath(Dir().path));
    if (!p) throw std::runtime_error(p.error().Text());
    return *p;
  }();
  return pool;
}

void Uncached(benchmark::State& st, const char* key, size_t rows) {
  auto pool = UncachedPool();
  const Context ctx = Context::Background();
  for (auto _ : st) {
    auto lease = pool->Acquire(ctx);
    if (!lease) {
      st.SkipWithError(lease.error().Text().c_str());
      break;
    }
    auto r = sqlite::ReadKey(lease->db(), key);
    if (!r || (*r)->rows.size() != rows) {
      st.SkipWithError(r ? "wrong row count" : r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}

const bool registered = [] {
  RegisterStoreBenchmarks("Sqlite", [] { return Store(); });
  benchmark::RegisterBenchmark("SqliteUncached/GetString",
                               [](benchmark::State& st) { Uncached(st, "bench|string", 1); })
      ->UseRealTime()
      ->ThreadRange(1, 4);
  benchmark::RegisterBenchmark("SqliteUncached/GetStringList10",
                               [](benchmark::State& st) { Uncached(st, "bench|list", 10); })
      ->UseRealTime()
      ->ThreadRange(1, 4);
  return true;
}();

}  // namespace
}  // namespace orvo::bench::settingsdb
