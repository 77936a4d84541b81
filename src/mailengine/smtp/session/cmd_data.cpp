#include <cstdio>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/rules/address_rules/address_rules.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "mailengine/rules/outgoing_rules/premoderation.h"
#include "mailengine/smtp/session/data.h"
#include "mailengine/smtp/session/session.h"
#include "mailengine/smtp/session/text.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/netconn/netconn.h"
#include "util/util.h"

namespace orvo::mailengine::smtp::session {

namespace {

constexpr std::string_view kTempError = "421 Temporary error. Try again later";
constexpr std::string_view kUnavailable = "451 Service is currently unavailable. Please try again later";
constexpr std::size_t kChunkSize = 8192;
// The reply marker of the server's automatic replies; mail from outside must
// not carry it into the mailboxes.
constexpr std::string_view kReplyMarker = "x-orvo-reply-msg";

std::string Join(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ", ")); }

std::string DomainOf(const std::string& address) {
  const auto at = address.find('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// Drops the reply-marker fields (with their folded lines) from the header
// section of a message that arrives line by line.
class MarkerFilter {
 public:
  // Whether the line (without its line end) is kept.
  bool Keep(std::string_view line) {
    if (!inHeader_) return true;
    if (line.empty()) {
      inHeader_ = false;
      return true;
    }
    if (line.front() == ' ' || line.front() == '\t') return !dropping_;
    const auto colon = line.find(':');
    dropping_ = colon != std::string_view::npos &&
                text::Lower(text::TrimSpace(line.substr(0, colon))) == kReplyMarker;
    return !dropping_;
  }

 private:
  bool inHeader_ = true;
  bool dropping_ = false;
};

}  // namespace

Error Session::cmdData(const Context& ctx, const std::string&) {
  namespace ms = plugins::actions::mailstorage;
  namespace orules = rules::outgoing_rules;
  if (HeloHost.empty() || !senderGot || Recipients.Len() == 0) {
    Reply("503 Bad command sequence");
    return ErrContinue();
  }

  if (auto st = rules::address_rules::GlobalRulesProcess(ctx, Sender, Recipients); !st) {
    Reply(kUnavailable);
    return commerr::Trace(st.error());
  }

  const Error checked = DataSender(ctx, *this);
  const Error res = commerr::UnTrace(checked);
  auto info = [&](std::string_view line) { logutils::SMTPSessionInfo(Sid, line); };
  if (!commerr::Is(res, ErrValidateOK())) {
    if (commerr::Is(res, ErrValidateEmptyEmail())) {
      info(fmt::format("Empty sender address not allowed. IP({}) HELO({}) FROM({})", SenderIP, HeloHost, Sender));
      Reply("510 Empty sender address not allowed");
    } else if (commerr::Is(res, ErrValidateEmailInvalid())) {
      Reply("510 Bad sender address");
    } else if (commerr::Is(res, ErrValidateIPDnsBlacklisted())) {
      info(fmt::format("Sender IP({}) listed in DNSBL: {}", SenderIP, Join(DnsBlacklisted)));
      Reply(fmt::format("550 Your IP listed in DNSBL: {}", Join(DnsBlacklisted)));
    } else if (commerr::Is(res, ErrValidateGreylisted())) {
      Reply(kTempError);
    } else if (commerr::Is(res, ErrValidateBlacklisted())) {
      Reply("521 Server does not accept mail");
    } else if (commerr::Is(res, ErrValidateEmailNotOwnedByUser())) {
      info(fmt::format("An attempt to send from email ({}) not ownded by user ({}). IP({}) HELO({})", Sender, AuthID,
                       SenderIP, HeloHost));
      Reply(fmt::format("550 You ({}) can't send from {}", AuthID, Sender));
    } else if (commerr::Is(res, ErrValidateAuthRequired())) {
      info(fmt::format("An attempt to send from email ({}) without authentication. IP({}) HELO({})", Sender,
                       SenderIP, HeloHost));
      Reply("550 Authentication required");
    } else if (commerr::Is(res, ErrValidateSpfFailed())) {
      Reply("550 SPF failed");
    } else {
      journal::Debug(ctx, checked);
      Reply(kTempError);
    }
    return ErrQuit();
  }

  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Queue) return commerr::Trace(commerr::New("no queue store in the run"));
  auto tmp = cv->Queue->GetTempReaderWriter(ctx);
  if (!tmp) return commerr::Trace(tmp.error());
  std::shared_ptr<orvotypes::MessageReaderWriter> msg = *tmp;
  // The temporary message goes when DATA returns, unless AddToQueue took it.
  struct Guard {
    std::shared_ptr<orvotypes::MessageReaderWriter>* m;
    ~Guard() {
      if (*m) (void)(*m)->Destroy();
    }
  } guard{&msg};

  Reply("354 Enter mail, end with \".\" on a line by itself");

  const std::string rcptList = Join(Recipients.Get());
  auto sizeLimit = ctx_funcs::GetCtxParams(ctx)->Srv->MsgSizeLimit->Get(ctx);
  if (!sizeLimit) return commerr::Trace(sizeLimit.error());
  const int64_t limit = *sizeLimit * 1048576;

  auto envelope = [&] { return fmt::format("IP({}) HELO({}) FROM({}) TO({})", SenderIP, HeloHost, Sender, rcptList); };
  auto flush = [&](std::string& chunk) -> bool {
    Status st = [&]() -> Status {
      ORVO_TRY(msg->Write(chunk));
      ORVO_TRY(msg->Sync());
      return Ok();
    }();
    chunk.clear();
    if (st) return true;
    logutils::SMTPSessionWarn(Sid, "Unexpected error while write message data");
    journal::Debug(ctx, st.error());
    return false;
  };

  std::string chunk;
  int64_t received = 0;
  MarkerFilter marker;
  for (;;) {
    auto got = Reader->ReadLine();
    if (!got) {
      const Error& e = got.error();
      if (commerr::Is(e, util::netconn::ErrTimeout())) {
        Reply("421 Error: timeout exceeded");
      } else if (commerr::Is(e, orvotypes::ErrEOF()) || commerr::Is(e, util::netconn::ErrClosed())) {
        logutils::SMTPSessionWarn(Sid, "Connection closed while receiving message data");
      } else {
        journal::Debug(ctx, e);
        logutils::SMTPSessionWarn(Sid, "Unexpected error while receiving message data");
      }
      return ErrQuit();
    }
    if (got->tooLong) {
      info(fmt::format("Abnormally large amount of data. {}", envelope()));
      Reply("500 line too big");
      return ErrQuit();
    }
    std::string_view line = got->bytes;
    if (line == ".") break;
    if (line.starts_with('.')) line.remove_prefix(1);
    if (!marker.Keep(line)) continue;
    received += static_cast<int64_t>(line.size() + 2);
    if (received > limit) {
      info(fmt::format("Message size limit exceeded. {}", envelope()));
      Reply("523 Message size limit exceeded.");
      return ErrQuit();
    }
    chunk.append(line);
    chunk.append("\r\n");
    if (chunk.size() >= kChunkSize && !flush(chunk)) return ErrQuit();
  }
  if (!flush(chunk)) return ErrQuit();

  DataScan scan = Data(ctx, msg, *this);
  if (commerr::Is(scan.res, ErrValidateMilterScanDiscard())) {
    info(fmt::format("Antivirus/antispam discard message: {}", envelope()));
    Reply("554 Can't accept message.");
    return ErrQuit();
  }
  if (!commerr::Is(scan.res, ErrValidateOK())) {
    journal::Debug(ctx, scan.res);
    Reply(kTempError);
    return ErrQuit();
  }
  if (scan.message) msg = scan.message;
  if (scan.rcpts) Recipients = *scan.rcpts;

  auto qm = util::NewQueueMessage(ctx, msg, SenderIP, HeloHost, Sender, TLS, Recipients, DnsBlacklisted);
  if (!qm) {
    Reply(kTempError);
    return commerr::Trace(qm.error());
  }
  std::shared_ptr<orvotypes::QueueMessage> q = *qm;
  const std::string unavailable = fmt::format("{}. {}", kUnavailable, q->ID);

  auto parsed = [&]() -> Result<std::shared_ptr<orvotypes::ImapMessage>> {
    ORVO_TRY(msg->Seek(0, SEEK_SET));
    const std::string whole = ORVO_TRY(msg->ReadAll());
    ORVO_TRY(msg->Seek(0, SEEK_SET));
    return cv->Queue->GetAsImapMessage(ctx, whole);
  }();
  if (!parsed) {
    Reply(unavailable);
    return commerr::Trace(parsed.error());
  }

  auto moderated = orules::TryGetModeratedMsgSender(ctx, (*parsed)->GetHeader());
  if (!moderated) return commerr::Trace(moderated.error());

  const std::string senderDomain = DomainOf(Sender);
  auto local = ms::GetLocalDomains(ctx);
  if (!local) {
    Reply(unavailable);
    return commerr::Trace(local.error());
  }
  auto isLocal = [&](const std::string& d) { return std::find(local->begin(), local->end(), d) != local->end(); };
  const bool localSender = isLocal(senderDomain);

  orules::ProcessResult rules;
  rules.moderatedMsgSenderHeaderValue = moderated->Sender;
  if (localSender) {
    auto box = mbox::MBox::NewMBox(ctx, Sender);
    if (!box) {
      Reply(unavailable);
      return commerr::Trace(box.error());
    }
    (void)(*box)->Close(ctx);
    auto r = orules::GlobalRulesProcess(ctx, Sid, senderDomain, *q, *parsed, moderated->Sender);
    if (!r) {
      Reply(unavailable);
      return commerr::Trace(r.error());
    }
    rules = std::move(*r);
  }

  if (rules.response) {
    if (auto st = orvofuncs::AddToQueue(ctx, rules.response, "", ""); !st) {
      journal::Debug(ctx, st.error());
      info(fmt::format("Add response message to queue failed with error: {}. {}", commerr::UnTrace(st.error()).Text(),
                       envelope()));
      Reply(unavailable);
      return ErrQuit();
    }
  }

  const std::string done = fmt::format("Message ID: {}, From: {}, Helo: {}, IP: {}, To: {}", q->ID, Sender, HeloHost,
                                       SenderIP, Join(q->Recipients));
  if (rules.discard) {
    info(fmt::format("Message discarded by outgoing rules. {}", done));
    Reply(fmt::format("250 Mail queued with id: {}", q->ID));
    resetSession();
    return ErrContinue();
  }

  const Status queued = orvofuncs::AddToQueue(ctx, q, rules.smarthost, rules.moderatedMsgSenderHeaderValue);
  msg.reset();  // AddToQueue has destroyed the body either way
  if (auto& st = queued; !st) {
    journal::Debug(ctx, st.error());
    info(fmt::format("Add message to queue failed with error: {}. {}", commerr::UnTrace(st.error()).Text(),
                     envelope()));
    Reply(unavailable);
    return ErrQuit();
  }
  if (moderated->Id != 0) {
    if (auto st = orules::DeleteModeratedMsgSender(ctx, moderated->Id); !st) {
      Reply(unavailable);
      return commerr::Trace(st.error());
    }
  }
  info(fmt::format("Message queued. {}", done));
  if (localSender) {
    int64_t internal = 0, external = 0;
    for (const std::string& r : q->Recipients) (isLocal(DomainOf(r)) ? internal : external)++;
    if (auto st = ms::IncDailySentMsgCount(ctx, senderDomain, Sender, internal, external); !st)
      return commerr::Trace(st.error());
  }
  Reply(fmt::format("250 Mail queued with id: {}", q->ID));
  resetSession();
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
