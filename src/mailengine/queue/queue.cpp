#include "mailengine/queue/queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/queue/errors.h"
#include "mailengine/queue/mboxcache.h"
#include "mailengine/queue/pass.h"
#include "notify/notify.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::mailengine::queue {
namespace {

using orvotypes::QueueItem;

std::mutex queueMutex;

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
};

void failedLine(const Context& ctx, const QueueItem& item, const Error& err) {
  journal::Debug(ctx, fmt::format("failed to process message. sender: {}, rcpt: {}, error: {}", item.SenderEmail,
                                  item.RcptEmail, err.Text()));
}

// The sender hears that the tries ran out, and the item goes.
Status discardExhausted(const Context& ctx, const QueueItem& item, notify::notification& notice,
                        const std::string& lastErr) {
  if (auto st = notice.DeliveryRetryExceeded(ctx, lastErr); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  ORVO_TRY(ctx_funcs::GetCtxValues(ctx)->Queue->DeleteQueueItem(ctx, item.QId));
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
    if (auto st = discardExhausted(ctx, item, notice, lastErr); !st) {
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
      if (auto st = discardExhausted(ctx, item, notice, commerr::UnTrace(err).Text()); !st)
        journal::Debug(ctx, commerr::Trace(st.error()));
      cancel();
      return;
    }
    if (commerr::Is(err, ErrQueueDuplicate())) {
      if (auto st = queue->DeleteQueueItem(ctx, item.QId); !st) {
        journal::Debug(ctx, commerr::Trace(st.error()));
      } else {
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
    if (!recordId.empty()) RunStepHook("seen", item);
    RunStepHook("deleted", item);
  }
  cancel();
}

void itemTask(const Context& ctx, const QueueItem& item, PassState& ps) {
  if (ctx.Done()) return;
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
  settle(ctx, item, res, recordId, ps);
}

}  // namespace

Status ProcessQueue(const Context& ctx) {
  std::unique_lock passLock(queueMutex, std::try_to_lock);
  if (!passLock.owns_lock()) return Ok();
  struct Finish {
    const Context& ctx;
    ~Finish() {
      auto [c, cancel] = settleCtx(ctx);
      plugins::actions::smtpqueue::FinishProcess(c);
      cancel();
    }
  } finish{ctx};

  auto queue = ctx_funcs::GetCtxValues(ctx)->Queue;
  auto items = ORVO_TRY(queue->GetQueueItems(ctx));
  if (items.empty()) return Ok();

  auto params = ctx_funcs::GetCtxParams(ctx);
  PassState ps;
  ps.strategy = ORVO_TRY(params->Queue->RetryStrategy->Get(ctx));
  int64_t jobs = ORVO_TRY(params->Queue->ConcurrentJobs->Get(ctx));
  if (jobs <= 0) jobs = 4;

  // The pass's local deliveries share opened mailboxes; they are closed when
  // the pass ends.
  auto mboxes = std::make_shared<MBoxCache>(static_cast<std::size_t>(std::max<int64_t>(64, 4 * jobs)));
  struct CloseMBoxes {
    const Context& ctx;
    std::shared_ptr<MBoxCache> cache;
    ~CloseMBoxes() { cache->CloseAll(ctx); }
  } closeMBoxes{ctx, mboxes};
  const Context itemCtx = WithMBoxCache(ctx, mboxes);

  // A pool of jobs workers takes the items in order; none starts an item
  // once the pass context has ended.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (ctx.Done()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size()) return;
      const auto& item = items[i];
      if (Error perr = noerrors::PanicToError([&] { itemTask(itemCtx, *item, ps); })) journal::Debug(ctx, perr);
    }
  };
  std::vector<std::thread> workers;
  const auto n = static_cast<std::size_t>(std::min<int64_t>(jobs, static_cast<int64_t>(items.size())));
  workers.reserve(n);
  for (std::size_t w = 0; w < n; ++w) workers.emplace_back(worker);
  // Started items always finish before the lock is released, also after the
  // deadline: they are settled and no later pass picks them up twice.
  for (auto& t : workers) t.join();
  return Ok();
}

}  // namespace orvo::mailengine::queue
