// Opened mailboxes kept for the local deliveries of one queue pass, so that
// a run of messages for the same address opens its mailbox once.
//
// A mailbox object serves one delivery at a time: Take hands out an idle
// object of the address (checked to be still usable) or opens a new one, and
// Give puts it back. Several deliveries to one address at once each get their
// own object; the storage itself orders their writes. Idle objects are closed
// once idle longer than the idle limit, beyond maxIdle (oldest first), and
// all of them by CloseAll or the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mailengine/mbox/mbox.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::mailengine::queue {

class MBoxCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MBoxCache(std::size_t maxIdle = 64, Clock::duration idleLimit = std::chrono::seconds(30));
  ~MBoxCache();
  MBoxCache(const MBoxCache&) = delete;
  MBoxCache& operator=(const MBoxCache&) = delete;

  // An idle mailbox of address that still reads its folder list, else a newly opened one.
  Result<std::shared_ptr<mbox::MBox>> Take(const Context& ctx, const std::string& address);
  // Returns mb after a delivery; keep=false closes it (a failed delivery).
  void Give(const Context& ctx, const std::string& address, std::shared_ptr<mbox::MBox> mb, bool keep);
  void CloseAll(const Context& ctx);
  std::size_t IdleCount() const;

 private:
  struct Idle {
    std::string address;
    std::shared_ptr<mbox::MBox> mb;
    Clock::time_point since;
  };
  // Moves the entries past the limits (at now) out of idle_ into out.
  void expireLocked(Clock::time_point now, std::list<Idle>& out);

  const std::size_t maxIdle_;
  const Clock::duration idleLimit_;
  mutable std::mutex mu_;
  std::list<Idle> idle_;  // oldest first
};

// ctx carrying cache for DeliverMsg; GetMBoxCache gives it back (null when none).
Context WithMBoxCache(const Context& ctx, std::shared_ptr<MBoxCache> cache);
std::shared_ptr<MBoxCache> GetMBoxCache(const Context& ctx);

}  // namespace orvo::mailengine::queue
