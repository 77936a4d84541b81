// A batch of settings reads that may share one freshness check: the reads of
// one delivery or of one client command, carried by their context.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::orvotypes {

// A settings store that keeps its values in memory checks them against
// other writers (other processes, other connections) before it answers a
// read. Under a context that carries a SettingsReadScope it checks once per
// scope and store, no more often than every kMaxAge: every read of the batch
// sees every commit finished before the batch's first read of that store
// (and possibly later ones), and the next batch sees every commit finished
// before it starts. Writes through the same store object are seen at once,
// as without a scope. Safe for use by several threads at once.
class SettingsReadScope {
 public:
  static constexpr std::chrono::milliseconds kMaxAge{1000};
  using Clock = std::chrono::steady_clock;

  // Whether store (the identity of the store's cache) was checked under this
  // scope less than kMaxAge ago.
  bool Fresh(const void* store) const {
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    auto it = std::find_if(checks_.begin(), checks_.end(), [&](const Check& c) { return c.store == store; });
    return it != checks_.end() && now - it->at < kMaxAge;
  }
  // Notes that store was checked now (after a successful check).
  void Checked(const void* store) {
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    auto it = std::find_if(checks_.begin(), checks_.end(), [&](const Check& c) { return c.store == store; });
    if (it != checks_.end()) it->at = now;
    else checks_.push_back({store, now});
  }

 private:
  struct Check {
    const void* store;
    Clock::time_point at;
  };
  mutable std::mutex mu_;
  std::vector<Check> checks_;  // a few stores at most
};

inline constexpr const char* kSettingsReadScopeKey = "settings_read_scope";

// ctx with a new scope: the reads made under the result form one batch.
inline Context WithSettingsReadScope(const Context& ctx) {
  return WithValue(ctx, kSettingsReadScopeKey, std::make_shared<SettingsReadScope>());
}

// The innermost scope that ctx carries, or null.
inline SettingsReadScope* FindSettingsReadScope(const Context& ctx) {
  const std::any* v = ctx.Value(kSettingsReadScopeKey);
  if (!v) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<SettingsReadScope>>(v);
  return p ? p->get() : nullptr;
}

}  // namespace orvo::orvotypes
