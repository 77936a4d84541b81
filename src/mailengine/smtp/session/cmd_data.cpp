#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/rules/address_rules/address_rules.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "mailengine/rules/outgoing_rules/premoderation.h"
#include "mailengine/smtp/session/data.h"
#include "mailengine/smtp/session/envelope.h"
#include "mailengine/smtp/session/session.h"
#include "mailengine/smtp/session/text.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/users.h"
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
constexpr std::string_view kTooBig = "552 Message size limit exceeded.";
constexpr std::string_view kLineTooBig = "500 line too big";
constexpr std::string_view kRefusedByRules = "550 Message rejected by outgoing rules";
// What the queue stores answer for a moderation id without a record.
constexpr std::string_view kNoRecord = "no rows in result set";
constexpr std::size_t kChunkSize = 8192;
// Header fields that only the server itself may set: the reply marker of its
// automatic replies and the queue's routing fields. Mail from outside loses
// them at receipt (names in lower case).
constexpr std::string_view kServerFields[] = {"x-orvo-reply-msg", "x-orvo-smart-host",
                                              "x-orvo-moderated-msg-sender"};

// Drops the server-only fields (with their folded lines) from the header
// section of a message that arrives line by line.
class ServerFieldFilter {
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
    const std::string name = colon == std::string_view::npos ? "" : text::Lower(text::TrimSpace(line.substr(0, colon)));
    dropping_ = std::find(std::begin(kServerFields), std::end(kServerFields), name) != std::end(kServerFields);
    return !dropping_;
  }

 private:
  bool inHeader_ = true;
  bool dropping_ = false;
};

// One line of message data.
struct DataLine {
  std::string bytes;   // without the LF and the CRs before it
  std::size_t crs = 0;  // the CRs right before the LF (0: a bare LF)
  bool tooLong = false;  // max bytes or more before the LF; bytes holds the first max
};

// Reads message data line by line from the session's reader, telling how
// each line ended, so that only CR LF "." CR LF ends the data. The reader's
// buffer size bounds a line.
class DataLineReader {
 public:
  explicit DataLineReader(helpers::NetReader& r) : r_(r) {}

  Result<const DataLine*> Next() {
    auto l = r_.ReadLine();
    if (!l) return std::unexpected(l.error());
    line_.bytes.assign(l->bytes);
    line_.crs = l->crs;
    line_.tooLong = l->tooLong;
    return &line_;
  }

 private:
  helpers::NetReader& r_;
  DataLine line_;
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
      Reply("553 Empty sender address not allowed");
    } else if (commerr::Is(res, ErrValidateEmailInvalid())) {
      Reply("553 Bad sender address");
    } else if (commerr::Is(res, ErrValidateIPDnsBlacklisted())) {
      info(fmt::format("Sender IP({}) listed in DNSBL: {}", SenderIP, JoinComma(DnsBlacklisted)));
      Reply(fmt::format("550 Your IP listed in DNSBL: {}", JoinComma(DnsBlacklisted)));
    } else if (commerr::Is(res, ErrValidateGreylisted())) {
      Reply(kTempError);
    } else if (commerr::Is(res, ErrValidateBlacklisted())) {
      Reply("550 Server does not accept mail");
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
    } else if (commerr::Is(res, ErrValidateSpfTempError())) {
      // Not closing: a 4xx reply leaves the session to the client.
      Reply("451 SPF check failed temporarily. Try again later");
      return ErrContinue();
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

  const std::string rcptList = JoinComma(Recipients.Get());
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
  ServerFieldFilter fields;
  DataLineReader lines(*Reader);
  // Only CR LF "." CR LF ends the data; the DATA line gave the first CR LF.
  bool afterCRLF = true;
  // Once the message is refused, the rest of the data is read and dropped,
  // and the refusal answers its end.
  std::string_view refusal;
  for (;;) {
    auto got = lines.Next();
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
    const DataLine& l = **got;
    if (!l.tooLong && afterCRLF && l.crs == 1 && l.bytes == ".") break;
    afterCRLF = l.crs > 0;
    if (!refusal.empty()) continue;
    if (l.tooLong) {
      info(fmt::format("Abnormally large amount of data. {}", envelope()));
      refusal = kLineTooBig;
      continue;
    }
    std::string_view line = l.bytes;
    if (line.size() > 1 && line.front() == '.') line.remove_prefix(1);
    if (!fields.Keep(line)) continue;
    received += static_cast<int64_t>(line.size() + 2);
    if (received > limit) {
      info(fmt::format("Message size limit exceeded. {}", envelope()));
      refusal = kTooBig;
      chunk = std::string();
      continue;
    }
    chunk.append(line);
    chunk.append("\r\n");
    if (chunk.size() >= kChunkSize && !flush(chunk)) return ErrQuit();
  }
  if (!refusal.empty()) {
    Reply(refusal);
    resetSession();
    return ErrContinue();
  }
  if (!flush(chunk)) return ErrQuit();

  DataScan scan = Data(ctx, msg, *this);
  if (commerr::Is(scan.res, ErrValidateMilterScanDiscard())) {
    info(fmt::format("Antivirus/antispam discard message: {}", envelope()));
    if (scan.discarded) {
      // Answered as queued; the message is dropped with the temporary buffer.
      auto id = util::NewQueueMessage(ctx, msg, SenderIP, HeloHost, Sender, TLS, Recipients, DnsBlacklisted);
      if (!id) {
        Reply(kTempError);
        return commerr::Trace(id.error());
      }
      Reply(fmt::format("250 Mail queued with id: {}", (*id)->ID));
      resetSession();
      return ErrContinue();
    }
    for (const std::string& line : scan.reply) Reply(line);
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

  const std::string senderDomain = DomainOf(Sender);
  auto local = ms::GetLocalDomains(ctx);
  if (!local) {
    Reply(unavailable);
    return commerr::Trace(local.error());
  }
  auto isLocal = [&](const std::string& d) { return std::find(local->begin(), local->end(), d) != local->end(); };
  const bool localSender = isLocal(senderDomain);

  // A moderation tag releases a held message only when the moderator it is
  // held for sends it, logged in, from a local address (AUTH made sure the
  // address is theirs). From anyone else it is ordinary mail, and the record
  // stays for the moderator.
  orules::ModeratedMsg moderated;
  if (const int64_t tag = orules::ModerationTagId((*parsed)->GetHeader()); tag != 0) {
    if (!Authenticated || !localSender) {
      logutils::SMTPSessionWarn(Sid, fmt::format("Moderation tag {} from a sender who may not approve, taken as "
                                                 "ordinary mail. Message ID: {}",
                                                 tag, q->ID));
    } else if (auto found = orules::TryGetModeratedMsgSender(ctx, (*parsed)->GetHeader(), Sender); found) {
      moderated = std::move(*found);
    } else {
      // No record held for this sender (approved already, typed by hand, or
      // held for another moderator): ordinary mail. Any other failure of the
      // store is temporary.
      const std::string why = commerr::UnTrace(found.error()).Text();
      if (why.find(kNoRecord) == std::string::npos) {
        Reply(unavailable);
        return commerr::Trace(found.error());
      }
      logutils::SMTPSessionWarn(Sid, fmt::format("Moderation tag without a record for this sender, taken as "
                                                 "ordinary mail: {}. Message ID: {}",
                                                 why, q->ID));
    }
  }

  orules::ProcessResult rules;
  // A local sender without a mailbox (let in by its address, not a login)
  // has no mailbox to test or to count its mail in: opening either would
  // create one.
  const bool senderHasMailbox =
      localSender && (Authenticated || plugins::actions::userdb::UserByEmail(ctx, Sender).has_value());
  if (localSender) {
    if (senderHasMailbox) {
      auto box = mbox::MBox::NewMBox(ctx, Sender);
      if (!box) {
        Reply(unavailable);
        return commerr::Trace(box.error());
      }
      (void)(*box)->Close(ctx);
    }
    auto r = orules::GlobalRulesProcess(ctx, Sid, senderDomain, *q, *parsed, moderated.Sender);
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
                                       SenderIP, JoinComma(q->Recipients));
  if (rules.discard) {
    info(fmt::format("Message discarded by outgoing rules. {}", done));
    // Rule names come from the console: no control characters in the reply.
    std::string why = rules.reason;
    std::replace_if(why.begin(), why.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, ' ');
    Reply(why.empty() ? std::string(kRefusedByRules) : fmt::format("{}: {}", kRefusedByRules, why));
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
  // The message is queued: what fails from here on is logged, and the
  // client still gets its 250 (without it, it would send the message again).
  if (moderated.Id != 0) {
    if (auto st = orules::DeleteModeratedMsgSender(ctx, moderated.Id); !st) {
      journal::Debug(ctx, st.error());
      logutils::SMTPSessionWarn(Sid, fmt::format("Moderation record {} not deleted: {}. Message ID: {}", moderated.Id,
                                                 commerr::UnTrace(st.error()).Text(), q->ID));
    }
  }
  info(fmt::format("Message queued. {}", done));
  if (senderHasMailbox) {
    int64_t internal = 0, external = 0;
    for (const std::string& r : q->Recipients) (isLocal(DomainOf(r)) ? internal : external)++;
    if (auto st = ms::IncDailySentMsgCount(ctx, senderDomain, Sender, internal, external); !st) {
      journal::Debug(ctx, st.error());
      logutils::SMTPSessionWarn(Sid, fmt::format("Daily sent-message count not updated: {}. Message ID: {}",
                                                 commerr::UnTrace(st.error()).Text(), q->ID));
    }
  }
  Reply(fmt::format("250 Mail queued with id: {}", q->ID));
  resetSession();
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
