// Syncs that a step of work leaves to the one that runs it, to be run
// before that one counts the step done: a queue delivery into a mailbox
// leaves the sync of the directory its rename changed to the item's
// settlement, which runs it before it deletes the item, while the worker
// goes on with its next item. A step finds the collector in its context;
// without one it syncs in place.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::orvotypes {

// Safe for use by several threads at once.
class DeferredSyncs {
 public:
  using Sync = std::function<Status()>;

  // Adds sync under key (what it makes durable, say a directory). While one
  // under key waits, another is not added: the one run covers both, since
  // it begins after both were added.
  void Add(const std::string& key, Sync sync) {
    std::lock_guard lk(mu_);
    for (const auto& s : syncs_)
      if (s.first == key) return;
    syncs_.emplace_back(key, std::move(sync));
  }

  // Runs the syncs added so far, every one even after a failure, and
  // forgets them; the first failure.
  Status Run() {
    std::vector<std::pair<std::string, Sync>> syncs;
    {
      std::lock_guard lk(mu_);
      syncs.swap(syncs_);
    }
    Status first;
    for (auto& s : syncs) {
      Status st = s.second();
      if (!st && first) first = std::move(st);
    }
    return first;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Sync>> syncs_;
};

inline constexpr const char* kDeferredSyncsKey = "deferred_syncs";

// ctx whose steps leave their syncs to syncs.
inline Context WithDeferredSyncs(const Context& ctx, std::shared_ptr<DeferredSyncs> syncs) {
  return WithValue(ctx, kDeferredSyncsKey, std::move(syncs));
}

// The collector that ctx carries, or null.
inline DeferredSyncs* FindDeferredSyncs(const Context& ctx) {
  const std::any* v = ctx.Value(kDeferredSyncsKey);
  if (!v) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<DeferredSyncs>>(v);
  return p ? p->get() : nullptr;
}

}  // namespace orvo::orvotypes
