/*
 * Lends opened mailboxes to deliveries and takes them back through one list guarded by mu_. Take,
 * Give and CloseAll change that list under the lock but gather the objects to close in a local
 * list, and closeAll runs after the lock is released, so a slow Close does not block other
 * callers. A lent object is in no list here: its borrower must hand it to Give, or the cache never
 * closes it.
 */
#include "mailengine/queue/mboxcache.h"

#include <utility>

#include "qaxlibs/journal/journal.h"

namespace orvo::mailengine::queue {
namespace {

constexpr const char* kCacheKey = "queue_mbox_cache";

void closeAll(const Context& ctx, std::list<std::shared_ptr<mbox::MBox>>& boxes) {
  for (auto& mb : boxes)
    if (auto st = mb->Close(ctx); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  boxes.clear();
}

}  // namespace

MBoxCache::MBoxCache(std::size_t maxIdle, Clock::duration idleLimit) : maxIdle_(maxIdle), idleLimit_(idleLimit) {}

// The objects still kept are closed without a run context: keeping one here
// (it may carry this cache, see WithMBoxCache) would make a reference cycle.
MBoxCache::~MBoxCache() { CloseAll(Context::Background()); }

void MBoxCache::expireLocked(Clock::time_point now, std::list<Idle>& out) {
  // Entries are appended with ascending times, so the front is the oldest and the loop can stop at
  // the first one within both limits. With maxIdle 2, a third entry makes the size 3 and the front
  // moves out.
  while (!idle_.empty() && (idle_.size() > maxIdle_ || now - idle_.front().since > idleLimit_))
    out.splice(out.end(), idle_, idle_.begin());
}

Result<std::shared_ptr<mbox::MBox>> MBoxCache::Take(const Context& ctx, const std::string& address) {
  std::list<Idle> expired;
  std::shared_ptr<mbox::MBox> mb;
  {
    std::lock_guard lk(mu_);
    expireLocked(Clock::now(), expired);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->address != address) continue;
      mb = std::move(it->mb);
      // A reverse iterator's base() points one element past it, so stepping once more gives the
      // forward position of this entry.
      idle_.erase(std::next(it).base());
      break;
    }
  }
  std::list<std::shared_ptr<mbox::MBox>> toClose;
  for (auto& e : expired) toClose.push_back(std::move(e.mb));
  // A mailbox whose directory went away meanwhile is opened anew (which
  // creates it again), as an uncached delivery would.
  if (mb && mb->Inbox && !mb->Inbox->ListFolders(ctx)) toClose.push_back(std::move(mb));
  closeAll(ctx, toClose);
  if (mb) return mb;
  return ORVO_TRY(mbox::MBox::NewMBox(ctx, address));
}

void MBoxCache::Give(const Context& ctx, const std::string& address, std::shared_ptr<mbox::MBox> mb, bool keep) {
  if (!mb) return;
  std::list<std::shared_ptr<mbox::MBox>> toClose;
  if (keep && maxIdle_ > 0) {
    std::list<Idle> expired;
    {
      std::lock_guard lk(mu_);
      // Reading the clock under the lock keeps idle_ sorted by since, as expireLocked needs.
      auto now = Clock::now();
      idle_.push_back({address, std::move(mb), now});
      expireLocked(now, expired);
    }
    for (auto& e : expired) toClose.push_back(std::move(e.mb));
  } else {
    toClose.push_back(std::move(mb));
  }
  closeAll(ctx, toClose);
}

void MBoxCache::CloseAll(const Context& ctx) {
  std::list<std::shared_ptr<mbox::MBox>> toClose;
  {
    std::lock_guard lk(mu_);
    for (auto& e : idle_) toClose.push_back(std::move(e.mb));
    idle_.clear();
  }
  closeAll(ctx, toClose);
}

std::size_t MBoxCache::IdleCount() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

Context WithMBoxCache(const Context& ctx, std::shared_ptr<MBoxCache> cache) {
  return WithValue(ctx, kCacheKey, std::move(cache));
}

std::shared_ptr<MBoxCache> GetMBoxCache(const Context& ctx) {
  const std::any* v = ctx.Value(kCacheKey);
  if (!v) return nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<MBoxCache>>(v)) return *p;
  return nullptr;
}

}  // namespace orvo::mailengine::queue
