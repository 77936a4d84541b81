#include "mailengine/queue/queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/queue/errors.h"
#include "mailengine/queue/mboxcache.h"
#include "mailengine/queue/pass.h"
#include "notify/notify.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvotypes/settingsscope.h"
#include "util/util.h"

namespace orvo::mailengine::queue {
namespace {

using orvotypes::QueueItem;

constexpr auto kSettleTimeout = std::chrono::seconds(60);

// A context for settling items after the pass context may have ended: the
// same run record and settings, its own short time limit.
std::pair<Context, CancelFunc> settleCtx(const Context& ctx) {
  Context c = ctx_funcs::SetCtxValues(Context::Background(), ctx_funcs::GetCtxValues(ctx));
  c = ctx_funcs::SetCtxParams(c, ctx_funcs::GetCtxParams(ctx));
  return WithTimeout(c, kSettleTimeout);
}

struct PassState {
  std::vector<int64_t> strategy;
  std::mutex idsMu;
  std::set<std::string> msgIds;
  // Items this pass took out of the queue (delivered, duplicate or given up).
  mutable std::atomic<int64_t> removed{0};
};

void failedLine(const Context& ctx, const QueueItem& item, const Error& err) {
  journal::Debug(ctx, fmt::format("failed to process message. sender: {}, rcpt: {}, error: {}", item.SenderEmail,
                                  item.RcptEmail, err.Text()));
}

// The sender hears that the tries ran out, and the item goes.
Status discardExhausted(const Context& ctx, const QueueItem& item, notify::notification& notice,
                        const std::string& lastErr, const PassState& ps) {
  if (auto st = notice.DeliveryRetryExceeded(ctx, lastErr); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  ORVO_TRY(ctx_funcs::GetCtxValues(ctx)->Queue->DeleteQueueItem(ctx, item.QId));
  ++ps.removed;
  RunStepHook("deleted", item);
  logutils::QueueMessageInfo(item.MessageId,
                             fmt::format("** => {} Discard message due to retry limit exceeded.", item.RcptEmail));
  return Ok();
}

void retry(const Context& ctx, const QueueItem& item, const Error& err, const PassState& ps) {
  auto queue = ctx_funcs::GetCtxValues(ctx)->Queue;
  int64_t count = item.RetryCount + 1;
  auto before = ctx_funcs::GetCtxParams(ctx)->Reports->RetryBeforeNotify->Get(ctx);
  if (!before) {
    journal::Debug(ctx, commerr::Trace(before.error()));
    return;
  }
  auto notice = notify::NewNotification(item.MessageId, item.SenderEmail, item.RcptEmail);
  std::string lastErr = commerr::UnTrace(err).Text();
  if (count == *before + 1) {
    if (auto st = notice.DeliveryRetryThreshold(ctx, lastErr); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  }
  if (RetriesExhausted(count, ps.strategy)) {
    if (auto st = discardExhausted(ctx, item, notice, lastErr, ps); !st) {
      journal::Debug(ctx, commerr::Trace(st.error()));
      return;
    }
  } else {
    if (auto st = queue->UpdateQueueRetry(ctx, item.QId, count, std::time(nullptr)); !st) {
      journal::Debug(ctx, commerr::Trace(st.error()));
      return;
    }
    RunStepHook("retry", item);
  }
  if (commerr::IsTracedError(err)) failedLine(ctx, item, err);
}

void settle(const Context& passCtx, const QueueItem& item, const Status& res, const std::string& recordId,
            const PassState& ps) {
  auto [ctx, cancel] = settleCtx(passCtx);
  auto queue = ctx_funcs::GetCtxValues(ctx)->Queue;
  if (!res) {
    const Error& err = res.error();
    if (commerr::Is(err, ErrDeadlineExceeded()) || (passCtx.Done() && commerr::Is(err, ErrCanceled()))) {
      journal::Debug(ctx, commerr::Trace(commerr::New("queue processing deadline reached")));
      cancel();
      return;
    }
    if (commerr::Is(err, ErrQueueRetryTimeNotReached())) {
      cancel();
      return;
    }
    if (commerr::Is(err, ErrQueueRetryExhausted())) {
      auto notice = notify::NewNotification(item.MessageId, item.SenderEmail, item.RcptEmail);
      if (auto st = discardExhausted(ctx, item, notice, commerr::UnTrace(err).Text(), ps); !st)
        journal::Debug(ctx, commerr::Trace(st.error()));
      cancel();
      return;
    }
    if (commerr::Is(err, ErrQueueDuplicate())) {
      if (auto st = queue->DeleteQueueItem(ctx, item.QId); !st) {
        journal::Debug(ctx, commerr::Trace(st.error()));
      } else {
        ++ps.removed;
        RunStepHook("deleted", item);
        logutils::QueueMessageInfo(
            item.MessageId, fmt::format("** => {} Discard message duplicate (possibly redirect loop).", item.RcptEmail));
      }
      cancel();
      return;
    }
    if (!commerr::Is(err, ErrQueueRejectedByRule()) && !commerr::Is(err, ErrQueueSendmailPermanentError()) &&
        !commerr::Is(err, ErrQueueQuotaExceeded())) {
      retry(ctx, item, err, ps);
      cancel();
      return;
    }
    failedLine(ctx, item, err);
  }
  // Delivered or finally refused: the seen mark and the deletion commit
  // together where the store can (else the mark goes first), so that a pass
  // stopped before the deletion finds the item a duplicate.
  Status done = recordId.empty() ? queue->DeleteQueueItem(ctx, item.QId)
                                 : queue->MarkAsSeenAndDelete(ctx, recordId, item.RcptEmail, item.QId);
  if (!done) {
    journal::Debug(ctx, commerr::Trace(done.error()));
  } else {
    ++ps.removed;
    if (!recordId.empty()) RunStepHook("seen", item);
    RunStepHook("deleted", item);
  }
  cancel();
}

// Runs the settlements of one worker's items on a thread of its own, one at
// a time, so that the worker's next delivery need not wait for the last
// one's queue commit: at most kWaiting settlements wait beside the one
// running and the delivery running (a slow deletion, while the spool's
// directory is busy, holds up no delivery). Without a thread (none could
// be started) it settles in place.
class SettleLane {
 public:
  SettleLane() {
    try {
      t_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
    }
  }
  ~SettleLane() {
    {
      std::unique_lock lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }
  SettleLane(const SettleLane&) = delete;
  SettleLane& operator=(const SettleLane&) = delete;

  static constexpr std::size_t kWaiting = 2;

  // Hands fn over once fewer than kWaiting settlements wait to start.
  void Post(std::function<void()> fn) {
    if (!t_.joinable()) {
      fn();
      return;
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return next_.size() < kWaiting; });
    next_.push_back(std::move(fn));
    cv_.notify_all();
  }

 private:
  // Settles what was handed over; at the stop, what still waits first.
  void Loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !next_.empty() || stop_; });
        if (next_.empty()) return;
        fn = std::move(next_.front());
        next_.pop_front();
      }
      cv_.notify_all();
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> next_;
  bool stop_ = false;
  std::thread t_;
};

void itemTask(const Context& passCtx, const QueueItem& item, PassState& ps, SettleLane& settlements) {
  if (passCtx.Done()) return;
  // The settings reads of one delivery check the settings store once.
  const Context ctx = orvotypes::WithSettingsReadScope(passCtx);
  if (item.RetryCount == 0) {
    bool first = false;
    {
      std::lock_guard lk(ps.idsMu);
      first = ps.msgIds.insert(item.MessageId).second;
    }
    if (first)
      logutils::QueueMessageInfo(item.MessageId, fmt::format("<= {} from [{}] HELO={} ESMTP{}", item.SenderEmail, item.Ip,
                                                             item.Helo, item.Tls ? " with TLS" : ""));
  }
  RunStepHook("deliver", item);
  auto [res, recordId] = ProcessMsg(ctx, item, ps.strategy);
  if (res) RunStepHook("delivered", item);
  settlements.Post([ctx, &item, res = std::move(res), recordId = std::move(recordId), &ps] {
    if (Error perr = noerrors::PanicToError([&] { settle(ctx, item, res, recordId, ps); })) journal::Debug(ctx, perr);
  });
}

// The items that the running passes of this process hold. Passes may
// overlap, so that mail arriving while one pass waits on remote hosts is
// delivered by the next; each leaves to another the items that one holds.
class Claims {
 public:
  // Those of items that no running pass holds, now held by the caller.
  std::vector<std::shared_ptr<QueueItem>> Take(const std::vector<std::shared_ptr<QueueItem>>& items) {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<QueueItem>> out;
    for (const auto& it : items)
      if (held_.insert(it->QId).second) out.push_back(it);
    return out;
  }
  void Release(const std::vector<std::shared_ptr<QueueItem>>& items) {
    std::lock_guard lk(mu_);
    for (const auto& it : items) held_.erase(it->QId);
  }

 private:
  std::mutex mu_;
  std::set<std::string> held_;
};

Claims& claims() {
  static Claims c;
  return c;
}

// The order in which a pass's remote items start: one recipient of each
// message in turn. While items of other messages wait, the recipients of one
// message run on at most share workers at once, so that a message with many
// recipients in slow domains leaves the other workers to the rest.
class RemoteLane {
 public:
  RemoteLane(const std::vector<const QueueItem*>& items, std::size_t share) : share_(std::max<std::size_t>(share, 1)) {
    std::vector<std::deque<const QueueItem*>> perMsg;
    std::map<std::string, std::size_t> slot;
    for (const auto* it : items) {
      auto [pos, added] = slot.try_emplace(it->MessageId, perMsg.size());
      if (added) perMsg.emplace_back();
      perMsg[pos->second].push_back(it);
    }
    for (bool more = true; more;) {
      more = false;
      for (auto& q : perMsg) {
        if (q.empty()) continue;
        pending_.push_back(q.front());
        q.pop_front();
        more = true;
      }
    }
  }

  // The next item to start (null when none is left); Done once it settled.
  const QueueItem* Next() {
    std::lock_guard lk(mu_);
    if (pending_.empty()) return nullptr;
    auto pick = std::find_if(pending_.begin(), pending_.end(),
                             [&](const QueueItem* it) { return running_[it->MessageId] < share_; });
    // Only items of messages at their share wait: the worker takes one anyway.
    if (pick == pending_.end()) pick = pending_.begin();
    const QueueItem* it = *pick;
    pending_.erase(pick);
    ++running_[it->MessageId];
    return it;
  }
  void Done(const QueueItem* it) {
    std::lock_guard lk(mu_);
    --running_[it->MessageId];
  }

 private:
  const std::size_t share_;
  std::mutex mu_;
  std::list<const QueueItem*> pending_;
  std::map<std::string, std::size_t> running_;
};

// The local deliveries running in this process, per recipient mailbox, over
// all running passes.
class MailboxShares {
 public:
  bool TryStart(const std::string& mailbox, std::size_t share) {
    std::lock_guard lk(mu_);
    std::size_t& n = running_[mailbox];
    if (n >= share) return false;
    ++n;
    return true;
  }
  void Done(const std::string& mailbox) {
    std::lock_guard lk(mu_);
    auto it = running_.find(mailbox);
    if (it == running_.end()) return;
    if (--it->second == 0) running_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::size_t> running_;
};

MailboxShares& mailboxShares() {
  static MailboxShares m;
  return m;
}

// The order in which a pass's local items start: the store's order, except
// that one mailbox (slow rules, a slow LMTP peer) runs on at most share
// workers of the process at once. Its further items wait for one of those to
// end, or, when none of this pass runs, for a later pass; the other
// mailboxes' mail goes on meanwhile.
class LocalLane {
 public:
  LocalLane(const std::vector<const QueueItem*>& items, std::size_t share) : share_(std::max<std::size_t>(share, 1)) {
    for (const auto* it : items) pending_.push_back({it, util::SplitEmail(it->RcptEmail).Email});
  }

  // The next item that may start now; null when none may (the worker ends).
  // Done(item) once it settled.
  const QueueItem* Next() {
    std::lock_guard lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (mailboxShares().TryStart(it->mailbox, share_)) {
        started_[it->item] = it->mailbox;
        const QueueItem* item = it->item;
        pending_.erase(it);
        return item;
      }
    return nullptr;
  }
  void Done(const QueueItem* item) {
    std::lock_guard lk(mu_);
    auto it = started_.find(item);
    if (it == started_.end()) return;
    mailboxShares().Done(it->second);
    started_.erase(it);
  }

 private:
  struct Pending {
    const QueueItem* item;
    std::string mailbox;
  };
  const std::size_t share_;
  std::mutex mu_;
  std::list<Pending> pending_;
  std::map<const QueueItem*, std::string> started_;
};

// The workers of one lane over all running passes. Passes overlap, and one
// stuck on slow hosts must not let the next ones add threads without end:
// together they hold at most kOverlapShare times a pass's own number, and a
// pass granted none leaves its items of that lane to a later pass.
constexpr std::size_t kOverlapShare = 2;

class WorkerBudget {
 public:
  std::size_t Take(std::size_t want, std::size_t cap) {
    std::lock_guard lk(mu_);
    const std::size_t k = inUse_ >= cap ? 0 : std::min(want, cap - inUse_);
    inUse_ += k;
    return k;
  }
  void Release(std::size_t k) {
    std::lock_guard lk(mu_);
    inUse_ -= std::min(k, inUse_);
  }

 private:
  std::mutex mu_;
  std::size_t inUse_ = 0;
};

WorkerBudget& localWorkers() {
  static WorkerBudget b;
  return b;
}

WorkerBudget& remoteWorkers() {
  static WorkerBudget b;
  return b;
}

}  // namespace

Status ProcessQueue(const Context& ctx) {
  PassState ps;
  struct Finish {
    const Context& ctx;
    const PassState& ps;
    ~Finish() {
      auto [c, cancel] = settleCtx(ctx);
      plugins::actions::smtpqueue::FinishProcess(c);
      cancel();
      // A store may hand out part of its due items per pass: a pass that took
      // items out of the queue asks for another, which stops at the first
      // that removes none. Noted once this pass's claims are released.
      if (ps.removed.load() > 0) orvofuncs::ProcessQueueWake().Note();
    }
  } finish{ctx, ps};

  auto queue = ctx_funcs::GetCtxValues(ctx)->Queue;
  auto found = ORVO_TRY(queue->GetQueueItems(ctx));
  if (found.empty()) return Ok();

  auto params = ctx_funcs::GetCtxParams(ctx);
  ps.strategy = ORVO_TRY(params->Queue->RetryStrategy->Get(ctx));
  int64_t jobs = ORVO_TRY(params->Queue->ConcurrentJobs->Get(ctx));
  if (jobs <= 0) jobs = 4;

  // Started items always finish before their claim is released, also after
  // the deadline: they are settled and no other pass picks them up twice.
  struct Held {
    std::vector<std::shared_ptr<QueueItem>> items;
    ~Held() { claims().Release(items); }
  } held{claims().Take(found)};
  if (held.items.empty()) return Ok();

  // Local deliveries and remote ones run in lanes of their own, so that mail
  // for local mailboxes never waits behind MX look-ups and connections. An
  // item whose route cannot be told goes local: its delivery step fails the
  // same way and retries it.
  std::vector<const QueueItem*> local, remote;
  for (const auto& it : held.items) {
    auto far = DeliversRemotely(ctx, it->RcptEmail);
    (far && *far ? remote : local).push_back(it.get());
  }

  // The pass's local deliveries share opened mailboxes; they are closed when
  // the pass ends.
  auto mboxes = std::make_shared<MBoxCache>(static_cast<std::size_t>(std::max<int64_t>(64, 4 * jobs)));
  struct CloseMBoxes {
    const Context& ctx;
    std::shared_ptr<MBoxCache> cache;
    ~CloseMBoxes() { cache->CloseAll(ctx); }
  } closeMBoxes{ctx, mboxes};
  const Context itemCtx = WithMBoxCache(ctx, mboxes);

  auto run = [&](const QueueItem& item, SettleLane& settlements) {
    if (Error perr = noerrors::PanicToError([&] { itemTask(itemCtx, item, ps, settlements); }))
      journal::Debug(ctx, perr);
  };
  // Each lane has up to jobs workers; none starts an item once the pass
  // context has ended. One mailbox holds at most half the local workers.
  LocalLane localLane(local, static_cast<std::size_t>(jobs / 2));
  auto localWorker = [&] {
    SettleLane settlements;
    for (;;) {
      if (ctx.Done()) return;
      const QueueItem* it = localLane.Next();
      if (!it) return;
      run(*it, settlements);
      localLane.Done(it);
    }
  };
  RemoteLane lane(remote, static_cast<std::size_t>(jobs / 2));
  auto remoteWorker = [&] {
    SettleLane settlements;
    for (;;) {
      if (ctx.Done()) return;
      const QueueItem* it = lane.Next();
      if (!it) return;
      run(*it, settlements);
      lane.Done(it);
    }
  };
  std::vector<std::thread> workers;
  // Each worker gives its place in the lane's budget back when it ends.
  auto spawn = [&](WorkerBudget& budget, std::size_t count, const std::function<void()>& fn) {
    const auto perPass = static_cast<std::size_t>(jobs);
    std::size_t granted = budget.Take(std::min(perPass, count), kOverlapShare * perPass);
    try {
      for (; granted > 0; --granted)
        workers.emplace_back([&budget, fn] {
          fn();
          budget.Release(1);
        });
    } catch (const std::system_error&) {  // no thread to be had: fewer workers
      budget.Release(granted);
    }
  };
  spawn(localWorkers(), local.size(), localWorker);
  spawn(remoteWorkers(), remote.size(), remoteWorker);
  for (auto& t : workers) t.join();
  return Ok();
}

}  // namespace orvo::mailengine::queue
