// The incoming actions that queue mail: copy_to, redirect_to, reply_msg.
#include <chrono>

#include <fmt/format.h>

#include "mailengine/rules/incoming_actions.h"
#include "mailengine/rules/text_search/text_search.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/sender.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/rawmessage/mimemessage.h"
#include "util/address.h"
#include "util/util.h"

namespace orvo::mailengine::rules {

namespace {

constexpr std::string_view kReplyMarker = "X-Orvo-Reply-Msg";

using orvotypes::DeliveryItem;
using orvotypes::DeliveryState;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerWord(a) == LowerWord(b);
}

// The seen-record that tells a retried queue item that this action already
// queued its mail.
std::string SideEffectKey(mbox::MBox* mb, const DeliveryItem& item, std::string_view word, const std::string& arg) {
  return fmt::format("{}|rules|{}|{}|{}", item.MID, mb ? "user" : "global", word, arg);
}

Result<std::shared_ptr<orvotypes::SmtpQueuePlugin>> Queue(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Queue) return commerr::Fail(orvoerrors::ErrSmtpQueueNoQueue());
  return cv->Queue;
}

// Writes body into a new temporary buffer and makes the queue message from
// the recipient under delivery to rcpts. The buffer is dropped on failure.
Result<std::shared_ptr<orvotypes::QueueMessage>> NewMessage(const Context& ctx,
                                                           const std::shared_ptr<orvotypes::SmtpQueuePlugin>& q,
                                                           const DeliveryItem& item, const std::string& body,
                                                           const helpers::StringSet& rcpts) {
  auto rw = ORVO_TRY(q->GetTempReaderWriter(ctx));
  // The lambda makes ORVO_TRY return from here instead of from NewMessage, so each failure after
  // the buffer exists passes through the Destroy below.
  auto made = [&]() -> Result<std::shared_ptr<orvotypes::QueueMessage>> {
    ORVO_TRY(rw->Write(body));
    ORVO_TRY(rw->Sync());
    std::string helo = ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->Srv->ServerName->Get(ctx));
    return ORVO_TRY(util::NewQueueMessage(ctx, rw, "127.0.0.1", helo, item.Rcpt, false, rcpts, {}));
  }();
  if (!made) {
    if (auto d = rw->Destroy(); !d) journal::Debug(ctx, d.error());
    return commerr::Fail(made.error());
  }
  return *made;
}

// The message under delivery without its Return-Path and Envelope-to fields.
std::string CopyBody(const std::string& body) {
  auto [header, end] = mimemessage::GetHeaderBytesAndEndPtr(body);
  if (end == 0) return body;
  std::string h = mimemessage::DelKeyFromHeader(header, "Return-Path");
  h = mimemessage::DelKeyFromHeader(h, "Envelope-to");
  return h + body.substr(end);
}

// The recipients of a copy or redirect to address: local addresses expanded
// through the user databases (or their canonical form), others as written.
Result<helpers::StringSet> CopyRecipients(const Context& ctx, const std::string& address) {
  helpers::StringSet set;
  const std::string domain = util::SplitEmail(address).Domain;
  auto locals = ORVO_TRY(plugins::actions::mailstorage::GetLocalDomains(ctx));
  if (std::find(locals.begin(), locals.end(), domain) == locals.end()) {
    set.Add(address);
    return set;
  }
  // One local address can become several recipients, which is why SendCopy counts the set and not
  // its argument.
  auto expanded = ORVO_TRY(plugins::actions::userdb::ExpandAlias(ctx, LowerWord(address)));
  for (const auto& e : expanded)
    if (!e.empty()) set.Add(e);
  if (set.Len() == 0) {
    std::string normal = ORVO_TRY(plugins::actions::userdb::NormalEmail(ctx, address));
    if (!normal.empty()) set.Add(normal);
  }
  return set;
}

// Does the work of both copy_to and redirect_to. The order is fixed: validate, count the
// recipients, check the bound, look for the seen-record, queue, and mark as seen last. st changes
// only for a redirect whose mail is queued now or was queued by an earlier attempt; any return
// before the end leaves it as it was.
Status SendCopy(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, DeliveryState& st,
                const std::vector<std::string>& args, bool redirect) {
  if (args.empty()) return commerr::Fail(errRulesNoArgs());
  const std::string& address = args[0];
  // Sending a message to the address it is being delivered to would bring it back here. The early
  // return also leaves st alone, so a redirect to oneself does not switch off storing.
  if (EqualFold(address, item.Rcpt)) return Ok();
  ORVO_TRY(incoming::CheckAddressArg(address));
  auto q = ORVO_TRY(Queue(ctx));
  const std::string word = redirect ? "redirect_to" : "copy_to";
  const std::string key = SideEffectKey(mb, item, word, address);
  // The recipients are counted also when an earlier attempt of this delivery
  // queued them, so that retries stay within the same bound.
  auto rcpts = ORVO_TRY(CopyRecipients(ctx, address));
  if (rcpts.Len() == 0) return commerr::Fail(errRulesNoRcpts());
  size_t* queued = incoming::QueuedRcpts(ctx, item);
  // With 3 recipients counted so far and 2 more wanted, 5 is compared with the limit; reaching it
  // exactly is allowed. When there is no counter, no bound applies.
  if (queued && *queued + rcpts.Len() > orvofuncs::kMaxMessageRecipients) {
    // Not queued; a redirect that is not queued leaves the message to be stored.
    incoming::Warn(mb, item,
                   fmt::format("Message {} to {} not queued: copies and redirects of one message take at most {} "
                               "recipients.",
                               redirect ? "redirect" : "copy", address, orvofuncs::kMaxMessageRecipients));
    return Ok();
  }
  if (queued) *queued += rcpts.Len();
  if (ORVO_TRY(q->IsSeen(ctx, key, item.Rcpt))) {
    journal::Debug(ctx, fmt::format("rules: {} {} already queued for {} to {}", word, address, item.MID, item.Rcpt));
  } else {
    auto m = ORVO_TRY(NewMessage(ctx, q, item, CopyBody(item.Body), rcpts));
    if (auto s = orvofuncs::AddToQueue(ctx, m, "", ""); !s) {
      incoming::Warn(mb, item,
                     redirect ? fmt::format("Message redirect to {} failed.", address)
                              : fmt::format("Message copy to {} queue failed.", address));
      // Returning here skips MarkAsSeen, so the next attempt tries to queue again.
      return commerr::Fail(s.error());
    }
    incoming::Info(mb, item,
                   redirect ? fmt::format("Message redirected to {}. New Meesage-ID: {}", address, m->ID)
                            : fmt::format("Message copy {} queued. New Meesage-ID: {}", address, m->ID));
    // The mail is queued: failing the delivery now would only queue it again.
    if (auto s = q->MarkAsSeen(ctx, key, item.Rcpt); !s) journal::Debug(ctx, s.error());
  }
  // Reached from both branches above: on a retry the redirect has already been queued, and the
  // message must not be stored on top of that.
  if (redirect) {
    st.Store = false;
    st.Redirected = true;
    st.StopProcess = true;
  }
  return Ok();
}

// A header value reduced to its first token: comments removed, cut at ";",
// trimmed, lower-cased.
std::string FieldToken(std::string_view v) {
  // The value "Auto-Replied (until 1; 2) ; x=y" becomes "auto-replied": the comment is skipped
  // with the semicolon in it, and the later semicolon ends the scan.
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    // Inside a comment a backslash escapes the next character, so an escaped bracket does not
    // change the depth.
    if (c == '\\' && depth > 0) {
      i++;
      continue;
    }
    if (c == '(') {
      depth++;
      continue;
    }
    if (c == ')' && depth > 0) {
      depth--;
      continue;
    }
    // This test has to come before the one for the semicolon, which would otherwise cut the value
    // inside a comment.
    if (depth > 0) continue;
    if (c == ';') break;
    out += c;
  }
  size_t b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t\r\n");
  return LowerWord(out.substr(b, e - b + 1));
}

// RFC 3834: no automatic reply to automatic or bulk mail.
bool IsAutomatic(const MsgPtr& msg) {
  if (!msg) return false;
  auto h = msg->GetHeader();
  if (!h) return false;
  // Each field is looked at, and anything but "no" counts as automatic, including an empty value,
  // for which FieldToken returns an empty string.
  auto as = h->FieldsByKey("Auto-Submitted");
  while (as && as->Next())
    if (FieldToken(as->Value()) != "no") return true;
  auto pr = h->FieldsByKey("Precedence");
  while (pr && pr->Next()) {
    std::string t = FieldToken(pr->Value());
    if (t == "bulk" || t == "list" || t == "junk") return true;
  }
  return false;
}

std::string ReplySubject(const MsgPtr& msg) {
  std::string s;
  if (msg)
    if (auto h = msg->GetHeader()) s = h->Get("Subject");
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) {
    s.clear();
  } else {
    // For "Hi" in double quotes, b is 1 and the last kept character is at 2, so the length is 2.
    s = s.substr(b, s.find_last_not_of('"') - b + 1);
  }
  // The comparison is case-sensitive: "Re: Hi" stays, while "re: Hi" becomes "Re: re: Hi".
  if (s.size() >= 3 && s.starts_with("Re:")) return s;
  return "Re: " + s;
}

}  // namespace

namespace incoming {

Status CheckAddressArg(const std::string& address) {
  if (!util::IsSingleAddress(address)) return commerr::Fail(errRulesInvalidEmail());
  return Ok();
}

Status rulesActProcessCopyTo(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr&,
                             DeliveryState& st, const std::vector<std::string>& args) {
  return SendCopy(ctx, mb, item, st, args, false);
}

Status rulesActProcessRedirectTo(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr&,
                                 DeliveryState& st, const std::vector<std::string>& args) {
  return SendCopy(ctx, mb, item, st, args, true);
}

// Queues a reply to the envelope sender with args[0] as its text. The seen-record is checked
// before and written after queueing, as in SendCopy, but the reply is not added to the recipient
// count that bounds copies and redirects.
Status rulesActProcessReplyMsg(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr& msg,
                               DeliveryState&, const std::vector<std::string>& args) {
  if (args.empty()) return commerr::Fail(errRulesNoArgs());
  const std::string& sender = item.Sender;
  // These cases end with success and no reply: an answer to an empty sender, a delivery daemon or
  // an automatic message could start a mail loop.
  if (sender.empty() || util::IsNotExistSender(sender) || plugins::actions::mailstorage::IsDeliveryDaemon(ctx, sender) ||
      IsAutomatic(msg))
    return Ok();
  auto q = ORVO_TRY(Queue(ctx));
  const std::string key = SideEffectKey(mb, item, "reply_msg", args[0]);
  if (ORVO_TRY(q->IsSeen(ctx, key, item.Rcpt))) {
    journal::Debug(ctx, fmt::format("rules: reply to {} already queued for {}", sender, item.MID));
    return Ok();
  }
  std::string reply =
      helpers::NewSimpleMessage(item.Rcpt, sender, ReplySubject(msg), args[0], std::chrono::system_clock::now());
  auto [header, end] = mimemessage::GetHeaderBytesAndEndPtr(reply);
  (void)header;
  // The inserted text begins with a line break and ends without one, which fits an end that lies
  // just behind the text of the last header line. The Auto-Submitted field also makes IsAutomatic
  // true for this reply, so these rules do not answer it in turn.
  reply = reply.substr(0, end) + "\r\nAuto-Submitted: auto-replied\r\n" + std::string(kReplyMarker) + ": true" +
          reply.substr(end);
  helpers::StringSet rcpts;
  rcpts.Add(sender);
  auto m = ORVO_TRY(NewMessage(ctx, q, item, reply, rcpts));
  if (auto s = orvofuncs::AddToQueue(ctx, m, "", ""); !s) {
    Warn(mb, item, "Reply message to sender failed to queue.");
    return commerr::Fail(s.error());
  }
  Info(mb, item, fmt::format("Reply message to sender queued. New Meesage-ID: {}", m->ID));
  if (auto s = q->MarkAsSeen(ctx, key, item.Rcpt); !s) journal::Debug(ctx, s.error());
  return Ok();
}

}  // namespace incoming

// Recognises a reply made by rulesActProcessReplyMsg. Only a first marker value of exactly "true"
// gives true, together with the body without the marker; otherwise the body comes back unchanged,
// even when it has a marker with another value.
std::pair<bool, std::string> CheckAndDeleteReplyHeader(const std::string& body) {
  auto [header, end] = mimemessage::GetHeaderBytesAndEndPtr(body);
  if (end == 0) return {false, body};
  auto vals = mimemessage::GetKeyFromHeader(header, kReplyMarker);
  if (vals.empty() || vals[0] != "true") return {false, body};
  return {true, mimemessage::DelKeyFromHeader(header, kReplyMarker) + body.substr(end)};
}

}  // namespace orvo::mailengine::rules
