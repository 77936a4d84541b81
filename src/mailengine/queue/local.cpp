#include "mailengine/queue/local.h"

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/queue/errors.h"
#include "mailengine/queue/lmtp.h"
#include "mailengine/queue/mboxcache.h"
#include "mailengine/rules/incoming.h"
#include "notify/notify.h"
#include "plugins/actions/mailstorage/calendar_replies.h"
#include "plugins/actions/mailstorage/sender.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/smtp/smtp.h"
#include "util/util.h"

namespace orvo::mailengine::queue {
namespace {

namespace ms = plugins::actions::mailstorage;

void Info(const orvotypes::DeliveryItem& item, std::string_view text) { logutils::QueueMessageInfo(item.MID, text); }

// The outcomes of a delivery that found the mailbox working.
bool IsFinal(const Error& err) {
  return commerr::Is(err, ErrQueueQuotaExceeded()) || commerr::Is(err, ErrQueueRejectedByRule());
}

Status deliverLMTP(const Context& ctx, const orvotypes::DeliveryItem& item) {
  auto params = ctx_funcs::GetCtxParams(ctx);
  auto host = ORVO_TRY(params->LMTP->Host->Get(ctx));
  auto port = ORVO_TRY(params->LMTP->Port->Get(ctx));
  auto serverName = ORVO_TRY(util::GreetingName(ctx));
  auto st = lmtp::Send(host, port, serverName, item.Sender, item.Rcpt, item.Body);
  if (!st) {
    journal::Debug(ctx, commerr::Trace(st.error()));
    // A 5xx refusal of the transaction is final; the sender hears of it.
    if (const auto* re = smtp::AsReplyError(st.error()); re && re->Code >= 500 && re->Code <= 599) {
      auto n = notify::NewNotification(item.MID, item.Sender, item.Rcpt);
      if (auto ns = n.DeliveryRemoteSrvFail(ctx, fmt::format("LMTP [{}:{}]", host, port),
                                            fmt::format("({}) {}", re->Code, re->Msg));
          !ns)
        journal::Debug(ctx, commerr::Trace(ns.error()));
      Info(item, fmt::format("=> {} local deliver FAIL. PERMANENT ERROR: {}", item.Rcpt, re->Msg));
      return commerr::Fail(ErrQueueSendmailPermanentError());
    }
    Info(item, fmt::format("=> {} local deliver FAIL", item.Rcpt));
    return commerr::Fail(ErrQueueDeliveryFailed());
  }
  Info(item, fmt::format("=> {} local deliver OK", item.Rcpt));
  return Ok();
}

Status deliverMbox(const Context& ctx, orvotypes::DeliveryItem& item, const std::shared_ptr<mbox::MBox>& mb) {
  // One record per notice: the recipient's notice takes over its sender.
  auto notice = [&] { return notify::NewNotification(item.MID, item.Sender, item.Rcpt); };
  // The threshold and the limit are both checked against one reading of the
  // usage (IsQuotaThresholdReached then IsQuotaExceeded, read once).
  if (int64_t quota = ORVO_TRY(mb->GetQuota(ctx)); quota != 0) {
    int64_t usage = ORVO_TRY(mb->MbUsage(ctx));
    int64_t threshold = ORVO_TRY(mb->GetQuotaThreshold(ctx));
    if (int64_t percent = usage * 100 / quota; percent >= threshold) {
      Info(item, "** local deliver WARN. Destination malibox quota threshold reached.");
      if (auto st = notice().DeliveryYourMboxQuotaThreshold(ctx, percent); !st)
        journal::Debug(ctx, commerr::Trace(st.error()));
    }
    if (usage >= quota) {
      Info(item, fmt::format("=> {} local deliver FAIL. Quota exceeded.", item.Rcpt));
      if (auto st = notice().DeliveryMboxFull(ctx); !st) journal::Debug(ctx, commerr::Trace(st.error()));
      return commerr::Fail(ErrQueueQuotaExceeded());
    }
  }

  orvotypes::DeliveryState state;
  bool calendar = ORVO_TRY(ms::IsCalendarSender(ctx, item.Rcpt));
  auto [marked, body] = rules::CheckAndDeleteReplyHeader(item.Body);
  item.Body = std::move(body);
  if (!calendar && !marked) {
    // The domain's rules and the user's share one prepared text of the
    // message and one bound of the recipients their copies take.
    const Context rctx = rules::WithDelivery(ctx, item);
    state = ORVO_TRY(rules::GlobalRulesProcess(rctx, util::SplitEmail(item.Rcpt).Domain, item));
    state = ORVO_TRY(rules::Process(rctx, mb, item, state));
  }

  if (auto st = mb->Deliver(ctx, item, state); !st) {
    journal::Debug(ctx, commerr::Trace(st.error()));
    Info(item, fmt::format("=> {} local deliver FAIL", item.Rcpt));
    return commerr::Fail(ErrQueueDeliveryFailed());
  }
  if (state.Store) {
    // Mail to the calendar address is only stored: no rules, no reply handling.
    Info(item, calendar ? fmt::format("=> {} local deliver OK, calendar address: stored without rules", item.Rcpt)
                        : fmt::format("=> {} local deliver OK", item.Rcpt));
    return Ok();
  }
  if (!state.Redirected) {
    Info(item, fmt::format("=> {} message rejected by rule", item.Rcpt));
    return commerr::Fail(ErrQueueRejectedByRule());
  }
  Info(item, fmt::format("=> {} message redirected by rule", item.Rcpt));
  return Ok();
}

}  // namespace

Status DeliverMsg(const Context& ctx, orvotypes::DeliveryItem& item, const std::string& user) {
  // Mail to the calendar address is no mailbox's: its calendar part goes to
  // the calendar store and nothing is stored. It is delivered whether or not
  // it changed an attendee's status; the log tells which.
  if (ORVO_TRY(ms::IsCalendarSender(ctx, item.Rcpt))) {
    const auto reply = ORVO_TRY(ms::ForwardIcsToCalendars(ctx, item.Rcpt, item.Sender, item.Body));
    Info(item, reply.applied ? fmt::format("=> {} receive calendar event reply OK", item.Rcpt)
                             : fmt::format("=> {} calendar event reply ignored: {}", item.Rcpt, reply.ignored));
    return Ok();
  }
  if (ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->LMTP->Delivery->Get(ctx))) {
    ORVO_TRY(deliverLMTP(ctx, item));
    return Ok();
  }
  // The pass's cache lends an opened mailbox; without one it is opened here.
  auto cache = GetMBoxCache(ctx);
  auto mb = cache ? cache->Take(ctx, user) : mbox::MBox::NewMBox(ctx, user);
  if (!mb) return commerr::Fail(mb.error());
  Status st = deliverMbox(ctx, item, *mb);
  if (cache) {
    // A mailbox that failed is not lent again: the next delivery opens it anew.
    cache->Give(ctx, user, std::move(*mb), st || IsFinal(st.error()));
  } else if (auto c = (*mb)->Close(ctx); !c) {
    journal::Debug(ctx, commerr::Trace(c.error()));
  }
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

}  // namespace orvo::mailengine::queue
