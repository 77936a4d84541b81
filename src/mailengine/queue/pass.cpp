/*
 * Carries one queue item from the store to its destination. ProcessMsg checks that the item is
 * due, reads the message, looks for an earlier delivery of it, rewrites the header and hands the
 * result to SmtpSendMsg or DeliverMsg. It neither deletes nor reschedules the item: the caller
 * must do that from the returned outcome and record id. The step hook is the one piece of state
 * shared between threads here, and hookMu guards it.
 */
#include "mailengine/queue/pass.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/queue/errors.h"
#include "mailengine/queue/local.h"
#include "migration/migration.h"
#include "mailengine/queue/remote.h"
#include "mailengine/rules/outgoing_rules/premoderation.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/sender.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/rawmessage/mimemessage.h"

namespace orvo::mailengine::queue {
namespace {

namespace og = rules::outgoing_rules;
using Outcome = std::pair<Status, std::string>;

std::mutex hookMu;
StepHook hook;

// Remote delivery of the prepared item; the single place that reaches it.
Status sendRemote(const Context& ctx, orvotypes::DeliveryItem& item, std::optional<orvotypes::SmartHost> smartHost) {
  ORVO_TRY(SmtpSendMsg(ctx, item, std::move(smartHost)));
  return Ok();
}

// A mailbox of a migrating local domain that has not moved yet is still
// served by the old servers: its mail goes there with a virtual-domain sender.
bool servedByOldServers(const Context& ctx, const std::string& rcpt) {
  if (!migration::Enabled(ctx)) return false;
  const auto at = rcpt.find('@');
  const std::string domain = at == std::string::npos ? "" : rcpt.substr(at + 1);
  return migration::EnabledForDom(ctx, domain) && !migration::IsLocalEmail(ctx, rcpt);
}

}  // namespace

Result<bool> DeliversRemotely(const Context& ctx, const std::string& rcpt) {
  const bool local = ORVO_TRY(plugins::actions::mailstorage::MboxIsLocal(ctx, rcpt));
  return !local || servedByOldServers(ctx, rcpt);
}

void SetStepHook(StepHook h) {
  std::lock_guard lk(hookMu);
  hook = std::move(h);
}

void RunStepHook(std::string_view step, const orvotypes::QueueItem& item) {
  StepHook h;
  {
    std::lock_guard lk(hookMu);
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // SetStepHook without a deadlock.
    h = hook;
  }
  if (h) h(step, item);
}

bool RetriesExhausted(int64_t retryCount, const std::vector<int64_t>& strategy) {
  // The sign is tested before the cast, since a negative count would turn into a huge unsigned
  // one. With three delays, a count of 3 still has a try left and 4 has none.
  return retryCount > 0 && uint64_t(retryCount) > strategy.size();
}

Due ItemDue(const orvotypes::QueueItem& item, const std::vector<int64_t>& strategy, int64_t now) {
  if (item.RetryCount <= 0) return Due::kNow;
  if (RetriesExhausted(item.RetryCount, strategy)) return Due::kExhausted;
  // RetryCount is between 1 and strategy.size() here, so the index is in range. With delays {60,
  // 300}, a count of 2 and a last try at 1000, the item is due from 1300 on.
  return now - item.LastTryTimestamp >= strategy[size_t(item.RetryCount - 1)] ? Due::kNow : Due::kLater;
}

std::pair<std::string, std::string> SplitMessage(const std::string& msg) {
  size_t p = msg.find("\r\n\r\n");
  if (p == std::string::npos || p == 0) return {"", msg};
  // The separator stays with the rest, so header + rest gives back the whole text: "A:
  // b\r\n\r\nhi" becomes "A: b" and "\r\n\r\nhi".
  return {msg.substr(0, p), msg.substr(p)};
}

std::string RecordID(std::string_view id) {
  constexpr std::string_view cut = "<>()[]{}";
  size_t b = id.find_first_not_of(cut);
  // An id made up only of brackets, or an empty one, yields "". Otherwise a last character to keep
  // exists too, so e needs no check: "<Ab@C>" gives "ab@c".
  if (b == std::string_view::npos) return "";
  size_t e = id.find_last_not_of(cut);
  std::string out(id.substr(b, e - b + 1));
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Outcome ProcessMsg(const Context& ctx, const orvotypes::QueueItem& item, const std::vector<int64_t>& strategy) {
  auto queue = ctx_funcs::GetCtxValues(ctx)->Queue;

  // Checked before anything is read, so an item that is not due or is exhausted costs no access to
  // its content.
  switch (ItemDue(item, strategy, std::time(nullptr))) {
    case Due::kLater:
      return {commerr::Fail(ErrQueueRetryTimeNotReached()), ""};
    case Due::kExhausted:
      return {commerr::Fail(ErrQueueRetryExhausted()), ""};
    case Due::kNow:
      break;
  }
  if (item.RetryCount > 0)
    logutils::QueueMessageInfo(item.MessageId, fmt::format("== Retry {} => {}", item.SenderEmail, item.RcptEmail));

  auto rw = queue->GetQueueItemReaderWriter(ctx, item.QId);
  if (!rw) return {commerr::Fail(rw.error()), ""};
  if (!*rw) return {commerr::Fail(ErrQueueDeliveryFailed()), ""};
  auto content = (*rw)->ReadAll();
  // Close runs before either result is tested, so the reader is closed after a failed read as
  // well.
  auto closed = (*rw)->Close();
  if (!content || !closed) {
    journal::Debug(ctx, commerr::Trace(!content ? content.error() : closed.error()));
    return {commerr::Fail(ErrQueueDeliveryFailed()), ""};
  }

  auto [header, rest] = SplitMessage(*content);
  auto msgIds = mimemessage::GetKeyFromHeader(header, "message-id");
  // The smart host must be read before the next line removes its header field, which keeps that
  // field out of the delivered message.
  auto smartHost = og::TryGetSmartHost(mimemessage::GetKeyFromHeader(header, og::kSmartHostHeader));
  header = og::TransformModeratedMsgHeaders(mimemessage::DelKeyFromHeader(header, og::kSmartHostHeader));

  // The message's own id when it has one, else the queue id. Both are looked
  // up: a message without Message-ID gets the queue id as its Message-ID, and
  // a pass that stopped after recording it must not deliver it again.
  std::string recordId = msgIds.empty() ? item.MessageId : RecordID(msgIds.front());
  auto seen = queue->IsSeen(ctx, recordId, item.RcptEmail);
  if (!seen) return {commerr::Fail(seen.error()), ""};
  if (*seen) return {commerr::Fail(ErrQueueDuplicate()), recordId};

  // A pass that ended meanwhile leaves the item as it is.
  if (Error e = ctx.Err()) return {commerr::Fail(e), ""};

  // Values that came with the message are dropped for local and remote mail alike. Three of the
  // fields are set afresh further down for local copies; Delivered-To is not.
  for (std::string_view key : {"Return-Path", "Delivered-To", "Envelope-to", "Delivery-date"})
    header = mimemessage::DelKeyFromHeader(header, key);
  if (header.empty()) {
    // No header at all: the id alone makes one, and the whole text follows
    // as the body.
    header = fmt::format("Message-ID: <{}>", item.MessageId);
    // The rest already starts with the separator when the text began with it or when the header
    // held nothing but removed fields. Otherwise the text had none, and "hi" becomes "\r\n\r\nhi"
    // so that it does not run into the header.
    if (!rest.starts_with("\r\n\r\n")) rest = "\r\n\r\n" + rest;
  } else {
    header = mimemessage::AddMessageIDifNotExists(header, item.MessageId);
  }

  orvotypes::DeliveryItem di;
  di.MID = item.MessageId;
  di.Helo = item.Helo;
  di.IP = item.Ip;
  di.TLS = item.Tls;
  di.Sender = item.SenderEmail;
  di.Rcpt = item.RcptEmail;
  di.MsgRW = *rw;

  auto local = plugins::actions::mailstorage::MboxIsLocal(ctx, item.RcptEmail);
  // From here on failures carry recordId too, so that the caller can record a final refusal as
  // seen when it deletes the item.
  if (!local) return {commerr::Fail(local.error()), recordId};
  const bool toOldServers = *local && servedByOldServers(ctx, item.RcptEmail);
  if (toOldServers) {
    auto virt = migration::ToVirtual(ctx, item.RcptEmail);
    if (!virt) return {commerr::Fail(virt.error()), recordId};
    di.Sender = *virt;
  }
  if (!*local || toOldServers) {
    di.Body = header + rest;
    auto st = sendRemote(ctx, di, smartHost);
    if (!st) return {commerr::Fail(st.error()), recordId};
    return {Ok(), recordId};
  }

  // Only copies for local delivery get these fields; the remote branch has built its body and
  // returned by now.
  header = mimemessage::PrependHeaderByKey(header, "Delivery-date", orvofuncs::QueueDate(std::time(nullptr)));
  header = mimemessage::PrependHeaderByKey(header, "Envelope-to", item.RcptEmail);
  header = mimemessage::PrependHeaderByKey(header, "Return-Path", "<" + item.SenderEmail + ">");
  di.Body = header + rest;

  auto calendar = plugins::actions::mailstorage::IsCalendarSender(ctx, item.RcptEmail);
  if (!calendar) return {commerr::Fail(calendar.error()), recordId};
  std::string user = item.RcptEmail;
  // A calendar sender's address serves as the user directly; any other recipient must first be
  // resolved to its user, and a failed look-up ends the step before DeliverMsg.
  if (!*calendar) {
    auto u = plugins::actions::userdb::UserByEmail(ctx, item.RcptEmail);
    if (!u) return {commerr::Fail(u.error()), recordId};
    user = *u;
  }
  auto st = DeliverMsg(ctx, di, user);
  if (!st) return {commerr::Fail(st.error()), recordId};
  return {Ok(), recordId};
}

}  // namespace orvo::mailengine::queue
