// LDAP user database against the test slapd: cold (cache emptied before each
// call) and cached UserByEmail and Auth, and the bare directory round trip
// (dial, bind, one search) that a cold call cannot go below.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "plugins/modules/userdb/ldap/ldap.h"
#include "plugins/modules/userdb/ldap/udb/conn.h"
#include "testing/ldaptest/ldaptest.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"

namespace {

namespace ldap = orvo::plugins::modules::userdb::ldap;
using orvo::testing::ldaptest::Server;

// Gives the plugin a context whose settings live in memory. The store stays reachable as db so
// that a benchmark can count the operations made on it.
struct Env {
  std::shared_ptr<orvo::testing::memsettings::MemSettings> db =
      std::make_shared<orvo::testing::memsettings::MemSettings>();
  orvo::Context ctx = orvo::Context::Background();
  Env() {
    auto cv = std::make_shared<orvo::orvotypes::CtxValuesStruct>();
    cv->Settings = db;
    ctx = orvo::ctx_funcs::SetCtxParams(orvo::ctx_funcs::SetCtxValues(ctx, cv), orvo::orvosettings::New(cv));
  }
};

struct Bench {
  Env env;
  ldap::ldapUserDB p;
  Server* srv = nullptr;
  std::string error;

  // Failures are kept in error instead of thrown, and srv stays null when the server did not
  // start. Benchmarks must therefore check error before they use anything else here.
  Bench() {
    auto s = Server::Shared();
    if (!s) {
      error = s.error().Text();
      return;
    }
    srv = *s;
    p.Init(env.ctx);
    // The lookups below name this source as "b1" too, so the names must agree.
    auto st = p.SetSettings(env.ctx, "b1",
                            {{"CacheTTL", "3600"},
                             {"ConnectURIs", srv->Uri()},
                             {"ConnectBindDN", Server::kServiceDN},
                             {"ConnectPassword", Server::kServicePassword},
                             {"ConnectBaseDN", "ou=base,dc=orvo,dc=test"},
                             {"UserObjectclass", "inetOrgPerson"},
                             {"UserMailAttr", "mail"},
                             {"GALCacheTTL", "1440"}});
    if (!st) error = st.error().Text();
  }
  // One instance serves all benchmarks in the process, so what the plugin has cached carries over
  // from one run to the next until Init is called again.
  static Bench& Get() {
    static Bench b;
    return b;
  }
  static std::string Mail(int64_t i) { return fmt::format("u{:04}@orvo.test", i % orvo::testing::ldaptest::kUsers); }
  static std::string Password(int64_t i) { return fmt::format("pw-u{:04}", i % orvo::testing::ldaptest::kUsers); }
};

// Declares b in the calling function and may return from it, so it cannot be wrapped in a block of
// its own. The caller's parameter must be named state.
#define BENCH_OR_SKIP(b)                      \
  Bench& b = Bench::Get();                    \
  if (!b.error.empty()) {                     \
    state.SkipWithError(b.error.c_str());     \
    return;                                   \
  }

void UserByEmail(benchmark::State& state) {
  BENCH_OR_SKIP(b);
  const bool cold = state.range(0) == 0;
  int64_t i = 0, reads = 0, misses = 0;
  for (auto _ : state) {
    // Init empties the cache outside the measured time. Clearing the operation log as well means
    // that Ops below holds only what this one lookup did.
    if (cold) {
      state.PauseTiming();
      b.p.Init(b.env.ctx);
      b.env.db->ClearOps();
      state.ResumeTiming();
    }
    auto r = b.p.UserByEmail(b.env.ctx, "b1", Bench::Mail(i++));
    if (!r) state.SkipWithError(r.error().Text().c_str());
    if (cold) {
      reads += int64_t(b.env.db->Ops().size());
      misses++;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // misses is counted in the cold variant alone, so the cached one reports no counter and never
  // divides by zero.
  if (misses) state.counters["settings_reads_per_miss"] = double(reads) / double(misses);
}
BENCHMARK(UserByEmail)->ArgName("cached")->Arg(0)->Arg(1)->UseRealTime();

void Auth(benchmark::State& state) {
  BENCH_OR_SKIP(b);
  const bool cold = state.range(0) == 0;
  int64_t i = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      b.p.Init(b.env.ctx);
      state.ResumeTiming();
    }
    // The address and the password must come from the same i, so it is advanced only after the
    // call.
    auto r = b.p.Auth(b.env.ctx, "b1", Bench::Mail(i), Bench::Password(i), false);
    ++i;
    // A failed call and a completed call that answers false both count as a refusal.
    if (!r || !*r) state.SkipWithError("login refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Auth)->ArgName("cached")->Arg(0)->Arg(1)->UseRealTime();

// The floor of a cold UserByEmail: one connection, one service bind, one search.
void DirectoryRoundTrip(benchmark::State& state) {
  BENCH_OR_SKIP(b);
  int64_t i = 0;
  for (auto _ : state) {
    // c lives for one iteration, so every round pays for a new connection and bind.
    auto c = ldap::udb::Conn::Dial(b.srv->Uri());
    // Bind is reached only when Dial gave a connection, as the test stops at the first failure.
    if (!c || !(*c)->Bind(Server::kServiceDN, Server::kServicePassword)) {
      state.SkipWithError("dial or bind failed");
      break;
    }
    auto found = (*c)->Search("ou=base,dc=orvo,dc=test", ldap::udb::Scope::Subtree,
                              fmt::format("(&(objectClass=inetOrgPerson)(mail={}))", Bench::Mail(i++)), {"mail"});
    if (!found || found->empty()) state.SkipWithError("search failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DirectoryRoundTrip)->UseRealTime();

}  // namespace
