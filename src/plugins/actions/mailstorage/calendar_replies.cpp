// Replies of attendees that arrive by mail: the calendar part is found and the attendee's status written.
#include "plugins/actions/mailstorage/calendar_replies.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "davcore/ical/ical.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvosettings/text.h"
#include "qaxlibs/rawmessage/rawmessage.h"
#include "qaxlibs/rawmessage/textbody.h"
#include "util/util.h"

namespace orvo::plugins::actions::mailstorage {

namespace {

namespace ical = davcore::ical;
namespace raw = rawmessage;

constexpr std::size_t kMaxUid = 1024;
constexpr std::size_t kMaxPartstat = 64;

// A UID that can name a stored object: not empty, bounded, no "/" and no control character.
bool UsableUid(std::string_view uid) {
  if (uid.empty() || uid.size() > kMaxUid) return false;
  return std::none_of(uid.begin(), uid.end(), [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7f; });
}

// Why the file changes nothing, or empty with the status to write for sender.
struct Reply {
  std::string ignored;
  std::string uid;
  std::string organizer;
  std::string partstat;
};

Reply Ignored(std::string why) { return Reply{.ignored = std::move(why), .uid = "", .organizer = "", .partstat = ""}; }

Reply ReadReply(const ical::Component& cal, const std::string& sender) {
  const ical::ContentLine* method = cal.Prop("METHOD");
  if (!method || ical::Upper(method->value) != "REPLY") return Ignored("not a METHOD:REPLY calendar");
  const ical::Component* ev = cal.FirstEvent();
  if (!ev) return Ignored("no VEVENT");
  const ical::ContentLine* uid = ev->Prop("UID");
  if (!uid || !UsableUid(uid->value)) return Ignored("no usable UID");
  if (sender.empty()) return Ignored("no sender");
  const ical::ContentLine* org = ev->Prop("ORGANIZER");
  const std::string organizer = org ? attendeeAddress(org->value) : "";
  if (organizer.empty()) return Ignored("no ORGANIZER");
  for (const auto& p : ev->props) {
    if (p.name != "ATTENDEE" || attendeeAddress(p.value) != sender) continue;
    const std::string* st = p.ParamValue("PARTSTAT");
    if (!st || st->size() > kMaxPartstat || !ical::IsName(*st)) return Ignored("no usable PARTSTAT");
    return {.ignored = "", .uid = uid->value, .organizer = organizer, .partstat = ical::Upper(*st)};
  }
  return Ignored("the sender is no ATTENDEE of the reply");
}

// ---- the calendar part of a message ----

std::string LowerText(std::string s) { return helpers::StringSliceToLower({s})[0]; }

std::string FileName(const raw::RawEntity& e) {
  const auto disp = e.header.ContentDisposition();
  if (disp.err) return {};
  auto fn = disp.params.find("filename");
  return fn == disp.params.end() ? std::string() : fn->second;
}

// A calendar body, wherever it stands: inline or attached, by its type or by
// the name of its file.
bool IsCalendarPart(const raw::RawEntity& e) {
  return e.media_type == "text/calendar" || e.media_type == "application/ics" ||
         LowerText(FileName(e)).ends_with(".ics");
}

// The body of part with its transfer encoding undone.
Result<std::string> DecodedBody(const raw::RawEntity& part) {
  const auto enc = helpers::StringSliceWoEmpty({part.header.Get("Content-Transfer-Encoding")});
  const std::string e = enc.empty() ? "" : LowerText(enc[0]);
  raw::ReaderPtr r = part.body;
  if (e == "base64") {
    r = raw::NewBase64Reader(r);
  } else if (e == "quoted-printable") {
    r = raw::NewQuotedPrintableReader(r);
  }
  return raw::ReadAll(*r);
}

// The calendar text of part in UTF-8, iCalendar's own charset: a part in
// another charset is converted, one in UTF-8 or ASCII (or none named) kept
// as it came.
Result<std::string> CalendarText(const raw::RawEntity& part) {
  std::string body = ORVO_TRY(DecodedBody(part));
  const auto cs = part.media_params.find("charset");
  if (cs == part.media_params.end() || orvosettings::text::TrimSpace(cs->second).empty()) return body;
  const std::string name = ORVO_TRY(raw::LookupCharset(cs->second));
  if (name == "UTF-8" || name == "US-ASCII") return body;
  auto text = raw::TextBodyReader("", cs->second, std::make_shared<raw::StringReader>(std::move(body)));
  if (text.err) return commerr::Fail(text.err);
  return raw::ReadAll(*text.reader);
}

// The first calendar part of e: e itself, or the first one among the parts
// of a multipart, nested multiparts walked in order; none when there is none.
Result<std::optional<std::string>> FindIcs(const raw::RawEntity& e) {
  if (IsCalendarPart(e)) return std::optional<std::string>(ORVO_TRY(CalendarText(e)));
  if (!e.media_type.starts_with("multipart/")) return std::nullopt;
  auto mr = e.MultipartReader();
  for (;;) {
    auto part = mr->NextPart();
    if (!part) {
      if (raw::IsEOF(part.error())) return std::nullopt;
      return commerr::Fail(part.error());
    }
    auto found = ORVO_TRY(FindIcs(*part));
    if (found) return found;
  }
}

// ---- the sender's authentication, as the message reports it ----

// The results that a field gives for method: the words after "method=" in
// each ";"-separated part, lower-cased; a "none" says nothing.
std::vector<std::string> ResultsOf(const std::string& field, std::string_view method) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= field.size();) {
    const size_t semi = std::min(field.find(';', at), field.size());
    std::string part = LowerText(orvosettings::text::TrimSpace(field.substr(at, semi - at)));
    at = semi + 1;
    if (!part.starts_with(std::string(method) + "=")) continue;
    part.erase(0, method.size() + 1);
    const std::string result = part.substr(0, part.find_first_of(" \t\r\n("));
    if (result != "none") out.push_back(result);
  }
  return out;
}

// Why the message's own authentication results disown its sender, or empty:
// where its Authentication-Results fields give an SPF result, it passes;
// where they give DKIM results, one of them passes; a Received-SPF field
// passes.
std::string FailedAuthentication(const raw::Header& h) {
  std::vector<std::string> spf, dkim;
  for (const auto& f : h.Values("Authentication-Results")) {
    for (auto& r : ResultsOf(f, "spf")) spf.push_back(std::move(r));
    for (auto& r : ResultsOf(f, "dkim")) dkim.push_back(std::move(r));
  }
  for (const auto& f : h.Values("Received-SPF")) {
    const std::string v = LowerText(orvosettings::text::TrimSpace(f));
    const std::string result = v.substr(0, v.find_first_of(" \t\r\n("));
    if (result != "none") spf.push_back(result);
  }
  if (std::any_of(spf.begin(), spf.end(), [](const std::string& r) { return r != "pass"; }))
    return "SPF did not pass";
  if (!dkim.empty() && std::none_of(dkim.begin(), dkim.end(), [](const std::string& r) { return r == "pass"; }))
    return "DKIM did not pass";
  return {};
}

}  // namespace

std::string attendeeAddress(const std::string& value) {
  std::string a = util::SplitEmail(value).Email;
  if (a.starts_with("mailto:")) a.erase(0, 7);
  return a;
}

Result<MailedReply> PutIcsFromEmail(const Context& ctx, const std::string& domain, const std::string& sender,
                                    const std::string& ics) {
  const ical::Component cal = ORVO_TRY(ical::ReadCalendar(ics));
  const std::string from = attendeeAddress(sender);
  const Reply reply = ReadReply(cal, from);
  auto skip = [](std::string why) { return MailedReply{.applied = false, .ignored = std::move(why)}; };
  if (!reply.ignored.empty()) return skip(reply.ignored);

  // Only a status of an attendee that the organizer's own copy of the event
  // lists is written, and only onto the copies of that organizer's event.
  const auto stored = ORVO_TRY(GetAttendees(ctx, domain, reply.uid, reply.organizer));
  if (stored.empty()) return skip("no event of that ORGANIZER in the domain");
  auto it = std::find_if(stored.begin(), stored.end(),
                         [&](const orvotypes::CalendarAttendee& a) { return attendeeAddress(a.Attendee) == from; });
  if (it == stored.end()) return skip("no such attendee of the organizer's event");
  ORVO_TRY(UpdateAttendee(ctx, domain, reply.uid, reply.organizer,
                              {.Attendee = it->Attendee, .Partstat = reply.partstat}));
  return MailedReply{.applied = true, .ignored = ""};
}

Result<MailedReply> ForwardIcsToCalendars(const Context& ctx, const std::string& rcpt, const std::string& sender,
                                          std::string_view message) {
  const std::string domain = util::SplitEmail(rcpt).Domain;
  const raw::RawEntity e = ORVO_TRY(raw::Read(std::make_shared<raw::StringReader>(std::string(message))));
  auto ics = ORVO_TRY(FindIcs(e));
  if (!ics) return MailedReply{.applied = false, .ignored = "no calendar part"};
  if (std::string why = FailedAuthentication(e.header); !why.empty())
    return MailedReply{.applied = false, .ignored = std::move(why)};
  return ORVO_TRY(PutIcsFromEmail(ctx, domain, sender, *ics));
}

}  // namespace orvo::plugins::actions::mailstorage
