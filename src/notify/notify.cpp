/*
 * Builds short mail delivery notices and puts them in the mail queue under a delivery-daemon
 * address. The sender notices choose only the subject, text and log line, then share one path:
 * skip rules, address checks, choice of daemon domain, a temporary buffer, a queue message and
 * queueNotice. The quota notice walks similar steps toward the recipient and overwrites the stored
 * sender on the way. Once the buffer exists, a step that fails or skips before the AddToQueue call
 * has to destroy it.
 */
#include "notify/notify.h"

#include <chrono>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/sender.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/util.h"

namespace orvo::notify {

namespace ms = plugins::actions::mailstorage;

namespace {

// An all-blank string returns early, because substr with npos as its start would throw.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The casts to unsigned char are needed because tolower on a negative char is undefined. Bytes are
// compared one by one, so "EXAMPLE.COM" equals "example.com".
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The last local domain equal to one of the candidates, tried in order, as stored.
Result<std::string> deliveryDomain(const Context& ctx, std::initializer_list<std::string> candidates) {
  // With "example.com" stored, candidates {"EXAMPLE.COM", "remote.net"} give "example.com": the
  // stored spelling comes back, not the candidate's. When no candidate matches, the result is an
  // empty string, not an error.
  auto locals = ORVO_TRY(ms::GetLocalDomains(ctx));
  for (const auto& want : candidates) {
    // Starts empty for each candidate, so a match for an earlier candidate returns before later
    // ones are tried.
    std::string found;
    for (const auto& d : locals)
      if (!want.empty() && iequals(d, want)) found = d;
    if (!found.empty()) return found;
  }
  return std::string();
}

// Returns a buffer with the text already written and synced. The caller takes over the duty to
// destroy it if the notice isn't queued.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> tempBuffer(const Context& ctx, const std::string& text) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv->Queue) return commerr::Fail("no queue store");
  auto rw = ORVO_TRY(cv->Queue->GetTempReaderWriter(ctx));
  // The lambda catches the early return of ORVO_TRY, so a failed write or sync reaches the cleanup
  // below instead of leaving the function with the buffer still there.
  auto st = [&]() -> Status {
    ORVO_TRY(rw->Write(text));
    ORVO_TRY(rw->Sync());
    return Ok();
  }();
  if (!st) {
    (void)rw->Destroy();
    return std::unexpected(st.error());
  }
  return rw;
}

// Queues m when the notice's sender is local or notices may leave the server.
Status queueNotice(const Context& ctx, const std::string& sender, const std::shared_ptr<orvotypes::QueueMessage>& m,
                   const std::string& id, const std::string& log) {
  // From here to AddToQueue, each early exit destroys the message's buffer first. A new check
  // placed in between must do the same.
  auto st = ctx_funcs::GetCtxParams(ctx);
  bool external = false;
  // Wrapped in a lambda for the same reason as in tempBuffer: a failed settings read must still
  // pass through the cleanup.
  auto local = [&]() -> Status {
    external = ORVO_TRY(st->Reports->AllowNotifyExternalUsers->Get(ctx));
    return Ok();
  }();
  // The result of Destroy is ignored so that the caller sees the settings error.
  if (!local) {
    if (m->ReaderWriter) (void)m->ReaderWriter->Destroy();
    return std::unexpected(local.error());
  }
  auto isLocal = ms::MboxIsLocal(ctx, sender);
  if (!isLocal) {
    if (m->ReaderWriter) (void)m->ReaderWriter->Destroy();
    return commerr::Fail(isLocal.error());
  }
  // Dropped only when the sender is outside and external notices are off. A local sender gets the
  // notice whatever the setting says.
  if (!*isLocal && !external) {
    if (m->ReaderWriter) (void)m->ReaderWriter->Destroy();
    return Ok();
  }
  ORVO_TRY(orvofuncs::AddToQueue(ctx, m, "", ""));
  if (ctx_funcs::GetCtxValues(ctx)->Debug) logutils::QueueMessageInfo(id, log);
  return Ok();
}

}  // namespace

// The mode is tested first, so no domain lookup happens while migration is off. The domain is what
// follows the first '@'; an address without one is not virtual.
bool IsMigrationVirtualSender(const Context& ctx, const std::string& sender) {
  if (!migration::Enabled(ctx)) return false;
  auto at = sender.find('@');
  if (at == std::string::npos) return false;
  return migration::DomByVirtual(ctx, sender.substr(at + 1)).has_value();
}

// The skip rules run before validation, so a skipped sender gives success and not an error.
// Nothing is allocated until the addresses and settings have been read, which is why the early
// returns above tempBuffer need no cleanup.
Status notification::toSender(const Context& ctx, const std::string& subject, const std::string& body,
                              const std::string& log) {
  if (ORVO_TRY(ms::IsCalendarSender(ctx, sender_))) return Ok();
  // Stops notices about notices: if a notice from the daemon address can't be delivered itself, it
  // must not start another one.
  if (ms::IsDeliveryDaemon(ctx, sender_) || util::IsNotExistSender(sender_) ||
      IsMigrationVirtualSender(ctx, sender_))
    return Ok();
  // Checked before the domain so that a blank sender is reported as "empty sender" and not as
  // "invalid sender".
  if (trim(sender_).empty()) return commerr::Fail("empty sender");
  auto s = util::SplitEmail(sender_);
  auto r = util::SplitEmail(rcpt_);
  if (s.Domain.empty()) return commerr::Fail("invalid sender");
  auto st = ctx_funcs::GetCtxParams(ctx);
  std::string server = ORVO_TRY(st->Srv->ServerName->Get(ctx));
  auto dom = ORVO_TRY(deliveryDomain(ctx, {s.Domain, r.Domain}));
  // The notice is written by the delivery daemon; the failed message's
  // sender and recipient are named in the body (a From of the sender
  // would forge that address).
  const std::string daemon = "delivery-daemon@" + dom;
  std::string text = helpers::NewSimpleMessage(daemon, rcpt_, subject, body, std::chrono::system_clock::now());
  auto rw = ORVO_TRY(tempBuffer(ctx, text));
  // The envelope recipient is the sender of the failed message, while the To header built above
  // carries that message's recipient.
  helpers::StringSet rcpts;
  rcpts.Add(sender_);
  auto m = util::NewQueueMessage(ctx, rw, "127.0.0.1", server, daemon, false, rcpts, {});
  // No queue message took the buffer, so it is destroyed here; after success queueNotice handles
  // it through the message.
  if (!m) {
    (void)rw->Destroy();
    return commerr::Fail(m.error());
  }
  return queueNotice(ctx, sender_, *m, id_, log);
}

Status notification::DeliveryMboxFull(const Context& ctx) {
  return toSender(ctx, "Ошибка доставки письма. Ящик получателя полон.",
                  fmt::format("Письмо не было доставлено по причине превышения квоты почтового ящика получателя.\n"
                              "ID письма: {}\nОтправитель: {}\nПолучатель: {}\n",
                              id_, sender_, rcpt_),
                  "queued mbox_full notify to sender: " + sender_);
}

// The server name and its reply go into the text as given.
Status notification::DeliveryRemoteSrvFail(const Context& ctx, const std::string& remoteSrv,
                                           const std::string& srvErrMsg) {
  return toSender(ctx, "Ошибка доставки письма. Ошибка сервера получателя.",
                  fmt::format("Письмо не было принято сервером получателя.\nID письма: {}\nОтправитель: {}\n"
                              "Получатель: {}\nСервер получателя: {}\nСообщение сервера получателя: {}\n",
                              id_, sender_, rcpt_, remoteSrv, srvErrMsg),
                  "queued remote_server_fail notify to sender: " + sender_);
}

Status notification::DeliveryRetryExceeded(const Context& ctx, const std::string&) {
  return toSender(ctx, "Ошибка доставки письма. Исчерпан лимит попыток доставки.",
                  fmt::format("Было предпринято несколько попыток доставки письма. Лимит количества попыток "
                              "исчерпан.\nID письма: {}\nОтправитель: {}\nПолучатель: {}\n",
                              id_, sender_, rcpt_),
                  "queued retry_exceeded notify to sender: " + sender_);
}

// Unlike DeliveryRetryExceeded, the text tells the sender that the server will go on trying.
Status notification::DeliveryRetryThreshold(const Context& ctx, const std::string&) {
  return toSender(ctx, "Ошибка доставки письма.",
                  fmt::format("Было предпринято несколько попыток доставки письма. Почтовый сервер будет "
                              "продолжать\nпопытки доставки.\n\nID письма: {}\nОтправитель: {}\nПолучатель: {}\n",
                              id_, sender_, rcpt_),
                  "queued retry_threshold notify to sender: " + sender_);
}

Status notification::DeliveryYourMboxQuotaThreshold(const Context& ctx, int64_t percents) {
  // The calendar rule looks at the recipient here, since that is who gets this notice.
  if (ORVO_TRY(ms::IsCalendarSender(ctx, rcpt_))) return Ok();
  // Mail from the daemon raises no quota notice, so a quota notice landing in a nearly full
  // mailbox doesn't cause the next one.
  if (ms::IsDeliveryDaemon(ctx, sender_) || IsMigrationVirtualSender(ctx, sender_)) return Ok();
  if (trim(rcpt_).empty()) return commerr::Fail("empty rcpt");
  auto r = util::SplitEmail(rcpt_);
  if (r.Domain.empty()) return commerr::Fail("invalid rcpt");
  auto st = ctx_funcs::GetCtxParams(ctx);
  std::string server = ORVO_TRY(st->Srv->ServerName->Get(ctx));
  auto dom = ORVO_TRY(deliveryDomain(ctx, {r.Domain}));
  // Changes the object, and the change stays even if a later step fails. The original sender is
  // gone after this line, so the skip rules that need it must stay above.
  sender_ = "delivery-daemon@" + dom;
  std::string text = helpers::NewSimpleMessage(sender_, rcpt_, fmt::format("Ящик заполнен на {}%", percents),
                                               fmt::format("Ваш почтовый ящик заполнен на {}%.", percents),
                                               std::chrono::system_clock::now());
  auto rw = ORVO_TRY(tempBuffer(ctx, text));
  helpers::StringSet rcpts;
  rcpts.Add(rcpt_);
  auto m = util::NewQueueMessage(ctx, rw, "127.0.0.1", server, sender_, false, rcpts, {});
  if (!m) {
    (void)rw->Destroy();
    return commerr::Fail(m.error());
  }
  // sender_ is the daemon address by now, so queueNotice judges locality by that and not by who
  // wrote the original message.
  return queueNotice(ctx, sender_, *m, id_, "queued your_mbox_full notify to rcpt: " + rcpt_);
}

}  // namespace orvo::notify
