// Replies of attendees that arrive by mail: the attachment is found and the attendee's status written.
#include "dav/caldav/replies.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "dav/caldav/invite.h"
#include "dav/caldav/invite_parts.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/text.h"
#include "qaxlibs/rawmessage/rawmessage.h"
#include "qaxlibs/rawmessage/textbody.h"
#include "util/util.h"

namespace orvo::dav::caldav {

namespace {

namespace ms = plugins::actions::mailstorage;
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

// ---- the attachment of a message ----

std::string LowerText(std::string s) { return helpers::StringSliceToLower({s})[0]; }

bool IsIcsAttachment(const std::string& filename, const std::string& mediaType) {
  return LowerText(filename).ends_with(".ics") || mediaType == "application/ics";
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

std::string FileName(const raw::RawEntity& e) {
  const auto disp = e.header.ContentDisposition();
  if (disp.err) return {};
  auto fn = disp.params.find("filename");
  return fn == disp.params.end() ? std::string() : fn->second;
}

// The first calendar attachment among the parts of a multipart, nested
// multiparts walked in order; none when there is none.
Result<std::optional<std::string>> FindInParts(const raw::RawEntity& e) {
  auto mr = e.MultipartReader();
  for (;;) {
    auto part = mr->NextPart();
    if (!part) {
      if (raw::IsEOF(part.error())) return std::nullopt;
      return commerr::Fail(part.error());
    }
    if (part->media_type.starts_with("multipart/")) {
      auto inner = ORVO_TRY(FindInParts(*part));
      if (inner) return inner;
      continue;
    }
    const std::string name = FileName(*part);
    if (name.empty() || !IsIcsAttachment(name, part->media_type)) continue;
    return std::optional<std::string>(ORVO_TRY(DecodedBody(*part)));
  }
}

// The calendar attachment of a whole message, or none.
Result<std::optional<std::string>> FindIcs(const raw::RawEntity& e) {
  if (e.media_type == "multipart/mixed") return FindInParts(e);
  if (e.media_type == "application/octet-stream" &&
      e.header.Get("Content-Disposition").find("attachment;") != std::string::npos) {
    const std::string name = FileName(e);
    if (!name.empty() && IsIcsAttachment(name, e.media_type))
      return std::optional<std::string>(ORVO_TRY(DecodedBody(e)));
  }
  return std::nullopt;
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

Status PutIcsFromEmail(const Context& ctx, const std::string& domain, const std::string& sender,
                       const std::string& ics) {
  const ical::Component cal = ORVO_TRY(ical::ReadCalendar(ics));
  const std::string from = attendeeAddress(sender);
  const Reply reply = ReadReply(cal, from);
  auto skip = [&](std::string_view why) {
    journal::Debug(ctx, fmt::format("calendar reply from {} to {} ignored: {}", from, domain, why));
    return Ok();
  };
  if (!reply.ignored.empty()) return skip(reply.ignored);

  // Only a status of an attendee that the organizer's own copy of the event
  // lists is written, and only onto the copies of that organizer's event.
  const auto stored = ORVO_TRY(ms::GetAttendees(ctx, domain, reply.uid, reply.organizer));
  if (stored.empty()) return skip("no event of that ORGANIZER in the domain");
  auto it = std::find_if(stored.begin(), stored.end(),
                         [&](const orvotypes::CalendarAttendee& a) { return attendeeAddress(a.Attendee) == from; });
  if (it == stored.end()) return skip("no such attendee of the organizer's event");
  ORVO_TRY(ms::UpdateAttendee(ctx, domain, reply.uid, reply.organizer,
                              {.Attendee = it->Attendee, .Partstat = reply.partstat}));
  return Ok();
}

Status ForwardIcsToCalendars(const Context& ctx, const std::string& rcpt, const std::string& sender,
                             std::string_view message) {
  const std::string domain = util::SplitEmail(rcpt).Domain;
  const raw::RawEntity e = ORVO_TRY(raw::Read(std::make_shared<raw::StringReader>(std::string(message))));
  auto ics = ORVO_TRY(FindIcs(e));
  if (!ics) {
    journal::Debug(ctx, fmt::format("mail from {} to {}: no calendar attachment", sender, rcpt));
    return Ok();
  }
  if (const std::string why = FailedAuthentication(e.header); !why.empty()) {
    journal::Debug(ctx, fmt::format("calendar reply from {} to {} ignored: {}", sender, rcpt, why));
    return Ok();
  }
  ORVO_TRY(PutIcsFromEmail(ctx, domain, sender, *ics));
  return Ok();
}

}  // namespace orvo::dav::caldav
