// The SQLite settings store in a temporary directory.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "store_bench.h"

namespace orvo::bench::settingsdb {
namespace {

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

const bool registered = [] {
  RegisterStoreBenchmarks("Sqlite", [] {
    static TempDir dir;  // removed at exit
    BenchStore b;
    b.ctx = ctx_funcs::SetCtxValues(Context::Background(), std::make_shared<orvotypes::CtxValuesStruct>());
    auto s = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
    if (auto st = s->Open(b.ctx, {{"DatabaseDir", dir.path}}); !st) throw std::runtime_error(st.error().Text());
    b.store = s;
    return b;
  });
  return true;
}();

}  // namespace
}  // namespace orvo::bench::settingsdb
