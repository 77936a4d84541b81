// One address look-up (UserByEmail) in a JSON-file user database of N users:
// "Cached" reads an unchanged file, so the parsed document is reused after a
// stat; "Reparsed" changes the file's modification time before each call,
// which makes the store read and parse the file again, as it would without
// the document cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"

namespace {

namespace jsonfile = orvo::plugins::modules::userdb::jsonfile;

struct Source {
  std::string dir, path;
  orvo::Context ctx = orvo::Context::Background();
  jsonfile::JsonUserDB db;

  explicit Source(int users) {
    auto cv = std::make_shared<orvo::orvotypes::CtxValuesStruct>();
    cv->Settings = std::make_shared<orvo::testing::memsettings::MemSettings>();
    ctx = orvo::ctx_funcs::SetCtxParams(orvo::ctx_funcs::SetCtxValues(ctx, cv), orvo::orvosettings::New(cv));
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-userdb-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    if (!db.SetSettings(ctx, "s", {{"Dir", dir}, {"MasterUsersGroup", "M"}}))
      throw std::runtime_error("settings");
    path = dir + "/jsonUserDB_s.gob";
    std::ofstream out(path, std::ios::trunc);
    out << R"({"Users":[)";
    for (int i = 0; i < users; ++i)
      out << (i ? "," : "")
          << fmt::format(R"({{"Uid":"u{0}","Email":"user{0}@example.org","Password":"$6$salt$hash",)"
                         R"("AlternateEmails":["alias{0}@example.org"],"Quota":100}})",
                         i);
    out << R"(],"Groups":[],"Redirects":[]})";
  }
  ~Source() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void Lookup(benchmark::State& st, bool touch) {
  const int users = int(st.range(0));
  Source src(users);
  const std::string last = fmt::format("user{}@example.org", users - 1);
  timespec t{1'000'000'000, 0};
  for (auto _ : st) {
    if (touch) {
      ++t.tv_nsec;
      const timespec times[2] = {t, t};
      if (::utimensat(AT_FDCWD, src.path.c_str(), times, 0) != 0) st.SkipWithError("utimensat failed");
    }
    auto r = src.db.UserByEmail(src.ctx, "s", last);
    if (!r || *r != last) {
      st.SkipWithError(r ? "wrong user" : r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK_CAPTURE(Lookup, Cached, false)->Arg(10)->Arg(1000);
BENCHMARK_CAPTURE(Lookup, Reparsed, true)->Arg(10)->Arg(1000);

}  // namespace
