// Invitation mail: the message text and its way into the SMTP queue through the organizer's outgoing rules.
#include "dav/caldav/invite.h"

#include <algorithm>
#include <any>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "dav/caldav/invite_parts.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/smtp/session/session.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "plugins/actions/mailstorage/calendar_replies.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/sender.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/idna.h"
#include "util/util.h"

namespace orvo::dav::caldav {

namespace {

namespace ms = plugins::actions::mailstorage;
namespace orules = mailengine::rules::outgoing_rules;
using davcore::ical::Component;
using davcore::ical::ContentLine;
using orvotypes::CalendarAttendee;

// The longest line MIME allows for base64 text. SubjectLine also folds at this width.
constexpr std::size_t kBase64Line = 76;
// The longest header line a mail may carry (RFC 5322), CRLF not counted.
constexpr std::size_t kMaxHeaderLine = 998;

// 30 random bytes as 60 lower-case hex digits.
std::string Boundary() {
  // The 60 digits stay below the 70 characters that MIME allows for a boundary.
  unsigned char b[30];
  if (!helpers::RandomBytes(b, sizeof b)) {
    // Boundaries need not be secret: any source does.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  std::string s;
  // Two digits for each byte, with a leading zero where needed: 0x0a gives "0a". The length is
  // therefore always 60.
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

// "Subject:", two blanks and the encoded title. Only a line past the mail
// line limit is folded, at the blanks between encoded words.
std::string SubjectLine(std::string_view title) {
  const std::string prefix = "Subject:  ";
  const std::string enc = helpers::EncodeRFC2047(title);
  // The prefix takes 10 characters, so an encoded title of up to 988 still goes out on a single
  // line.
  if (prefix.size() + enc.size() <= kMaxHeaderLine) return prefix + enc + "\r\n";
  std::string out, line = prefix;
  std::size_t pos = 0;
  // The last word sets pos to enc.size() + 1, which ends the loop.
  while (pos <= enc.size()) {
    std::size_t blank = enc.find(' ', pos);
    if (blank == std::string::npos) blank = enc.size();
    const std::string_view word(enc.data() + pos, blank - pos);
    if (line == prefix) {
      // The first word stays on the "Subject:" line whatever its length; otherwise that line would
      // hold nothing but the name and blanks.
      line += word;
    } else if (line.size() + 1 + word.size() > kBase64Line) {
      // The current line is full: at 70 characters, a blank and a word of 6 would make 77. The
      // leading blank of the next line marks it as a continuation of the header.
      out += line + "\r\n";
      line = " " + std::string(word);
    } else {
      line += " " + std::string(word);
    }
    pos = blank + 1;
  }
  return out + line + "\r\n";
}

// The ATTENDEE property of one invitation recipient.
ContentLine AttendeeLine(const CalendarAttendee& a) {
  ContentLine l;
  l.name = "ATTENDEE";
  // The stored value is first reduced to its address, so the prefix is written in one form however
  // the attendee was stored.
  l.value = "mailto:" + ms::attendeeAddress(a.Attendee);
  l.params = {{"ROLE", {"REQ-PARTICIPANT"}},
              {"CUTYPE", {"INDIVIDUAL"}},
              {"RSVP", {"TRUE"}},
              {"PARTSTAT", {a.Partstat}}};
  return l;
}

// One ATTENDEE per list entry, sorted by address, into the first VEVENT.
void PutAttendees(Component& cal, std::vector<CalendarAttendee> attendees) {
  auto ev = std::find_if(cal.children.begin(), cal.children.end(),
                         [](const Component& c) { return c.name == "VEVENT"; });
  // Without a VEVENT the object is left as it is.
  if (ev == cal.children.end()) return;
  // The list is taken by value, so sorting does not disturb the caller's order. Entries with equal
  // addresses keep their order.
  std::stable_sort(attendees.begin(), attendees.end(),
                   [](const CalendarAttendee& x, const CalendarAttendee& y) { return x.Attendee < y.Attendee; });
  for (const auto& a : attendees) ev->props.push_back(AttendeeLine(a));
}

// The object's METHOD value in capitals, or "".
std::string MethodOf(const Component& cal) {
  const ContentLine* m = cal.Prop("METHOD");
  return m ? davcore::ical::Upper(m->value) : std::string();
}

// A single METHOD:REQUEST in place of the first METHOD, the others dropped.
void SetMethodRequest(Component& cal) {
  ContentLine method{.group = "", .name = "METHOD", .params = {}, .value = "REQUEST"};
  auto first = std::find_if(cal.props.begin(), cal.props.end(), [](const ContentLine& l) { return l.name == "METHOD"; });
  if (first == cal.props.end()) {
    cal.props.push_back(std::move(method));
    return;
  }
  *first = std::move(method);
  // The search starts after first, because the line just written is itself named METHOD and would
  // be erased too. METHOD:PUBLISH, X, METHOD:REPLY becomes METHOD:REQUEST, X.
  cal.props.erase(std::remove_if(std::next(first), cal.props.end(),
                                 [](const ContentLine& l) { return l.name == "METHOD"; }),
                  cal.props.end());
}

// The organizer: the context's "user", as compared and queued.
std::string Organizer(const Context& ctx) {
  const std::any* v = ctx.Value("user");
  if (!v) return {};
  // The pointer form of any_cast gives null for another type instead of throwing. An empty result
  // makes ApplyOutgoingRules skip both rules and counters.
  if (const auto* s = std::any_cast<std::string>(v)) return util::SplitEmail(*s).Email;
  return {};
}

using MsgPtr = std::shared_ptr<orvotypes::QueueMessage>;

// What the outgoing rules decided about one mail. Left at its defaults, it means that no rules ran
// and nothing is counted, as for an organizer who is unknown or outside the local domains.
struct Routing {
  std::string smarthost;
  std::string moderated;
  bool counted = false;  // the organizer's daily counters take the mail
  std::string domain;    // the organizer's domain
};

// The organizer's outgoing rules on the invitation, as SMTP submission
// applies them: they test the organizer as sender, may block, add or rewrite
// recipients, hold the mail for premoderation and notify the organizer. The
// envelope sender stays the calendar-sender address.
Result<Routing> ApplyOutgoingRules(const Context& ctx, const std::string& organizer, const MsgPtr& q,
                                   const std::string& mail) {
  Routing out;
  if (organizer.empty()) return out;
  out.domain = util::SplitEmail(organizer).Domain;
  auto local = ORVO_TRY(ms::GetLocalDomains(ctx));
  if (std::find(local.begin(), local.end(), out.domain) == local.end()) return out;
  out.counted = true;
  // Opening the mailbox makes its counters, as for a logged-in SMTP sender.
  auto box = ORVO_TRY(mailengine::mbox::MBox::NewMBox(ctx, organizer));
  (void)box->Close(ctx);

  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto parsed = ORVO_TRY(cv->Queue->GetAsImapMessage(ctx, mail));
  const std::string envelopeSender = q->SenderEmail;
  // The rules must see the organizer as sender. The envelope sender is put back before the result
  // is looked at, so that no return path leaves the organizer in the queued message.
  q->SenderEmail = organizer;
  auto r = orules::GlobalRulesProcess(ctx, q->ID, out.domain, *q, parsed, "");
  q->SenderEmail = envelopeSender;
  if (!r) return commerr::Fail(r.error());
  // The notice is queued before the discard check, so the organizer gets it even when the
  // invitation is refused.
  if (r->response) ORVO_TRY(orvofuncs::AddToQueue(ctx, r->response, "", ""));
  // A discard becomes an error, which stops QueueMail before the mail is queued.
  if (r->discard) {
    return commerr::Fail(r->reason.empty() ? std::string("invitation refused by outgoing rules")
                                           : "invitation refused by outgoing rules: " + r->reason);
  }
  out.smarthost = r->smarthost;
  out.moderated = r->moderatedMsgSenderHeaderValue;
  return out;
}

// Counts the queued mail for the organizer; a failure is only logged, the mail has gone.
void CountSent(const Context& ctx, const Routing& route, const std::string& organizer,
               const std::vector<std::string>& rcpts) {
  auto local = ms::GetLocalDomains(ctx);
  if (!local) {
    journal::Debug(ctx, commerr::Trace(local.error()));
    return;
  }
  int64_t internal = 0, external = 0;
  for (const auto& r : rcpts) {
    const bool in = std::find(local->begin(), local->end(), util::SplitEmail(r).Domain) != local->end();
    (in ? internal : external)++;
  }
  if (auto st = ms::IncDailySentMsgCount(ctx, route.domain, organizer, internal, external); !st)
    journal::Debug(ctx, commerr::Trace(st.error()));
}

// Steps after the reader-writer is had; the caller destroys it on failure
// unless AddToQueue took it.
Status QueueMail(const Context& ctx, const std::shared_ptr<orvotypes::MessageReaderWriter>& rw, bool& taken,
                 const std::string& sender, const helpers::StringSet& rcpts, const std::string& mail) {
  ORVO_TRY(rw->Write(mail));
  ORVO_TRY(rw->Sync());
  const std::string serverName = ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->Srv->ServerName->Get(ctx));
  MsgPtr q = ORVO_TRY(util::NewQueueMessage(ctx, rw, "127.0.0.1", serverName, sender, false, rcpts, {}));
  const std::string organizer = Organizer(ctx);
  Routing route = ORVO_TRY(ApplyOutgoingRules(ctx, organizer, q, mail));
  // Set before the call, not after it: from here on the reader-writer is AddToQueue's, even if
  // that call fails, and the caller must not destroy it. Earlier failures, a refusal by the rules
  // among them, leave it false.
  taken = true;
  ORVO_TRY(orvofuncs::AddToQueue(ctx, q, route.smarthost, route.moderated));
  // Counts q->Recipients and not rcpts, since the rules may have changed the list.
  if (route.counted) CountSent(ctx, route, organizer, q->Recipients);
  return Ok();
}

}  // namespace

// Returns the address in lower case with its domain in Unicode, or "" when the value is not
// exactly one mail address. Callers rely on the lower case to find duplicates.
std::string mailableAddress(const std::string& value) {
  const std::string addr = ms::attendeeAddress(value);
  // Checked first, because the address later goes into the To line without any encoding.
  if (addr.empty() || !helpers::HeaderValueSafe(addr)) return {};
  auto conv = util::IdnaAddressDomainToUnicode(addr);
  if (!conv) return {};
  auto parsed = orvomail::ParseAddress(*conv);
  if (!parsed) return {};
  const std::string got = helpers::StringSliceToLower({parsed->Address})[0];
  if (got != helpers::StringSliceToLower({*conv})[0]) return {};
  return got;
}

// CRLF stands between the lines and not after the last, so the caller adds the final one. 200
// characters give lines of 76, 76 and 48.
std::string lineFeededBase64(std::string_view b64) {
  std::string out;
  for (const auto& l : helpers::SplitBase64ToLines(b64, kBase64Line)) {
    if (!out.empty()) out += "\r\n";
    out += l;
  }
  return out;
}

// Builds a multipart/mixed message: an alternative of an empty text and the inline calendar, then
// the same calendar as the attachment invite.ics. Only the title is encoded here; from, to and
// method enter the header as given, so the caller must have checked them for line breaks.
std::string formInviteMessage(std::string_view title, std::string_view from, const std::vector<std::string>& to,
                              std::string_view calendarData, std::string_view method) {
  // The inner multipart needs a boundary of its own, or its end would be taken for the end of the
  // outer one.
  const std::string b1 = Boundary(), b2 = Boundary();
  const std::string data = lineFeededBase64(helpers::Base64Encode(calendarData));
  std::string to_;
  for (const auto& a : to) to_ += (to_.empty() ? "" : ",") + a;
  std::string m;
  m += "Date: " + orvofuncs::QueueDate(std::time(nullptr)) + "\r\n";
  m += fmt::format("From: {}\r\nTo: {}\r\n", from, to_);
  m += SubjectLine(title);
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=" + b1 + "\r\n\r\n";
  m += "--" + b1 + "\r\n";
  m += "Content-Type: multipart/alternative; boundary=" + b2 + "\r\n\r\n";
  m += "--" + b2 + "\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n";
  m += "--" + b2 + "\r\n";
  m += fmt::format("Content-Type:text/calendar; charset=utf-8; method={}\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                   method);
  m += data + "\r\n";
  m += "--" + b2 + "--\r\n";
  m += "--" + b1 + "\r\n";
  m += "Content-Type: application/ics; name=\"invite.ics\"\r\n";
  m += "Content-Disposition: attachment; filename=\"invite.ics\"\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  m += data + "\r\n";
  m += "--" + b1 + "--\r\n";
  return m;
}

// Collects the recipients, completes the calendar object, forms the mail and queues it. Unless the
// object is a REPLY it is changed in place: the caller's object gains the ATTENDEE lines and
// METHOD:REQUEST.
Status FormAndSendInviteMessage(const Context& ctx, const std::string& domain, const std::string& title,
                                Component& object, const std::vector<CalendarAttendee>& attendees) {
  helpers::StringSet rcpts;
  size_t dropped = 0, over = 0;
  for (const auto& a : attendees) {
    const std::string addr = mailableAddress(a.Attendee);
    if (addr.empty()) {
      ++dropped;
      continue;
    }
    // Tested before the limit, so a repeated address is not reported as one left out when the set
    // is already full.
    if (rcpts.Contains(addr)) continue;
    if (rcpts.Len() >= mailengine::smtp::session::kMaxRecipients) {
      ++over;
      continue;
    }
    rcpts.Add(addr);
  }
  if (dropped)
    journal::Write(journal::kWarning,
                   fmt::format("[CalDAV] {} attendee value(s) that are no single mail address not mailed", dropped));
  if (over)
    journal::Write(journal::kWarning, fmt::format("[CalDAV] scheduling mail takes {} recipients: {} more not mailed",
                                   mailengine::smtp::session::kMaxRecipients, over));
  // With nobody to mail this is a success, and the object has not been touched.
  if (rcpts.Len() == 0) return Ok();

  std::string lp;
  // An exception from the lookup is turned into an error status here instead of leaving the
  // function.
  if (Error err = noerrors::PanicToError([&] { lp = ms::CalendarSenderLP(ctx); })) return commerr::Fail(err);
  const std::string sender = lp + "@" + domain;
  if (!helpers::HeaderValueSafe(sender)) return commerr::Fail("invitation sender address with a line break or NUL");

  const bool reply = MethodOf(object) == "REPLY";
  if (!reply) {
    // Takes the full attendee list, not rcpts, so people who get no mail still appear in the
    // event.
    PutAttendees(object, attendees);
    SetMethodRequest(object);
  }
  // Written out only after the changes above. The method in the mail header comes from the same
  // flag, so it agrees with the METHOD inside the calendar.
  const std::string mail = formInviteMessage(title, sender, rcpts.Get(), davcore::ical::WriteCalendar(object),
                                             reply ? "REPLY" : "REQUEST");

  auto cv = ctx_funcs::FindCtxValues(ctx);
  if (!cv || !cv->Queue) return commerr::Fail("no queue store in the run");
  auto rw = ORVO_TRY(cv->Queue->GetTempReaderWriter(ctx));
  bool taken = false;
  Status st = QueueMail(ctx, rw, taken, sender, rcpts, mail);
  // The temporary message is destroyed here only if AddToQueue was never reached.
  if (!st && !taken) (void)rw->Destroy();
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

}  // namespace orvo::dav::caldav
