// Calendar object writes: preconditions, the stored form with attendee rows, the ctag, who is mailed for whom.
#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dav/caldav/backend.h"
#include "dav/caldav/backend_internal.h"
#include "dav/caldav/stored.h"
#include "davcore/caldav/elements.h"
#include "davcore/internal/elements.h"
#include "davcore/internal/http.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "qaxlibs/orvotypes/security.h"
#include "util/util.h"

namespace orvo::dav::caldav {

namespace ms = plugins::actions::mailstorage;
using davcore::internal::HTTPErrorf;
using davcore::internal::NewHTTPError;
using ical::Component;
using Attendees = std::vector<CalendarAttendee>;

namespace {

// Now to the microsecond the store keeps, and past the previous write so
// that every write gives a new ETag.
TimePoint writeTime(TimePoint previous) {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return now > previous ? TimePoint(now) : previous + std::chrono::microseconds(1);
}

// Equal JSON values: the store gives the data back in its own normal form.
bool sameJSON(const std::string& a, const std::string& b) {
  const auto ja = nlohmann::json::parse(a, nullptr, false);
  const auto jb = nlohmann::json::parse(b, nullptr, false);
  return !ja.is_discarded() && !jb.is_discarded() && ja == jb;
}

bool transparent(const Component& cal) {
  const Component* ev = cal.FirstEvent();
  const auto* t = ev ? ev->Prop("TRANSP") : nullptr;
  return t && t->value != "OPAQUE";
}

// A rule has a FREQ part anywhere among its ";"-separated parts: their
// order is free and their names are read in any letter case.
bool hasFrequency(std::string_view rule) {
  for (size_t at = 0; at <= rule.size();) {
    const size_t semi = std::min(rule.find(';', at), rule.size());
    if (ical::Upper(rule.substr(at, semi - at)).starts_with("FREQ=")) return true;
    at = semi + 1;
  }
  return false;
}

// The event recurs: by a rule with a frequency or by added dates alone,
// wherever its components stand in the object.
bool scheduled(const Component& cal) {
  const Component* ev = MainEvent(cal);
  if (!ev) return false;
  return std::any_of(ev->props.begin(), ev->props.end(), [](const auto& p) {
    return (p.name == "RRULE" && hasFrequency(p.value)) || p.name == "RDATE";
  });
}

void dropXMoz(Component& cal) {
  if (Component* ev = FirstEvent(cal))
    std::erase_if(ev->props, [](const auto& p) { return p.name.starts_with("X-MOZ"); });
}

const CalendarAttendee* findAddress(const Attendees& l, const std::string& address) {
  auto it = std::find_if(l.begin(), l.end(), [&](const auto& a) { return AddressOf(a.Attendee) == address; });
  return it == l.end() ? nullptr : &*it;
}

// A user of a domain without calendar features writes only his own status,
// and only on an event whose organizer's copy lists him: anything else would
// store nothing.
Result<std::string> writeOwnStatus(const Context& ctx, const CalPath& p, Component& cal) {
  const std::string me = AddressOf(CtxUser(ctx));
  const auto oa = GetOrganizerAndAttendees(cal, me);
  const CalendarAttendee* mine = findAddress(oa.Attendees, me);
  if (!mine || !findAddress(ORVO_TRY(ms::GetAttendees(ctx, CtxDomain(ctx), p.Object, oa.Organizer)), me))
    return std::unexpected(HTTPErrorf(403, "{} is not an attendee of this event", me));
  ORVO_TRY(ms::UpdateAttendee(ctx, CtxDomain(ctx), p.Object, oa.Organizer, *mine));
  return std::string();
}

// The 403 of a write that speaks for another organizer: the writer neither
// organizes the event nor is one of its attendees.
Error notTheOrganizer() {
  davcore::internal::ErrorElement el;
  davcore::internal::RawXMLValue cond;
  cond.name = {davcore::caldav::kCalDAVNamespace, "valid-organizer"};
  el.Raw.push_back(std::move(cond));
  return NewHTTPError(403, el.AsError());
}

// A status that stands for "no answer yet".
bool unanswered(const std::string& partstat) { return partstat.empty() || ical::Upper(partstat) == "NEEDS-ACTION"; }

// The participation reply of the writer: the event as written (without its
// attendee list), METHOD:REPLY and his own ATTENDEE line only.
Component replyOf(Component cal, const CalendarAttendee& mine) {
  std::erase_if(cal.props, [](const auto& l) { return l.name == "METHOD"; });
  cal.props.insert(cal.props.begin(), ical::ContentLine{.group = "", .name = "METHOD", .params = {}, .value = "REPLY"});
  if (Component* ev = FirstEvent(cal)) {
    ical::ContentLine line;
    line.name = "ATTENDEE";
    line.params = {{"PARTSTAT", {mine.Partstat}}};
    line.value = "mailto:" + AddressOf(mine.Attendee);
    ev->props.push_back(std::move(line));
  }
  return cal;
}

// Logs an invitation or reply that could not be queued: the object is
// stored, and that is not undone.
void queued(const std::string& path, const Status& sent) {
  if (!sent)
    journal::Write(journal::kWarning, fmt::format("[CalDAV] invitation for {} not queued: {}", path,
                                                  commerr::UnTrace(sent.error()).Text()));
}

}  // namespace

Result<std::string> Backend::PutCalendarObject(const Context& ctx, const std::string& path, const Component& cal,
                                               const dc::PutCalendarObjectOptions& opts) {
  return Logged(ctx, put(ctx, path, cal, opts));
}

Result<std::string> Backend::put(const Context& ctx, const std::string& path, Component cal,
                                 const dc::PutCalendarObjectOptions& opts) {
  const CalPath p = ORVO_TRY(ParseCalPath(path));
  const std::string user = CtxUser(ctx), domain = CtxDomain(ctx);
  const auto calDomains = ORVO_TRY(ms::GetDomainsSupportsCalsFeatures(ctx));
  if (std::find(calDomains.begin(), calDomains.end(), util::SplitEmail(user).Domain) == calDomains.end())
    return writeOwnStatus(ctx, p, cal);
  if (ORVO_TRY(GetCalendarPerm(ctx, p.CalId)) != "all") return std::unexpected(HTTPErrorf(403, "Forbidden"));

  dropXMoz(cal);
  const EventTimes times = ORVO_TRY(GetEventStartEnd(cal));
  const std::string me = AddressOf(user);
  const auto oa = GetOrganizerAndAttendees(cal, user);
  // The writer organizes the event (its ORGANIZER is his address, or the
  // owner's of the calendar he may change: a delegate's write), or he
  // answers as one of its attendees; he never speaks for another organizer.
  bool organizing = oa.Organizer == me;
  if (!organizing) organizing = oa.Organizer == AddressOf(ORVO_TRY(GetCalendarOwner(ctx, p.CalId)));
  const CalendarAttendee* mine = findAddress(oa.Attendees, me);
  if (!organizing && !mine && !oa.Attendees.empty()) return std::unexpected(notTheOrganizer());
  RemoveAttendees(cal);
  const std::string data = ical::CalendarToJSON(cal);
  auto stored = ORVO_TRY(ms::GetCalendarObjectData(ctx, domain, p.CalId, p.Object));
  const Attendees before = stored ? stored->Attendees : Attendees{};
  const AttendeeChanges ch = IsAteendeesChanged(user, oa.Organizer, oa.Attendees, before);

  orvotypes::CalendarObjectWithData rec;
  bool changed = true;
  ORVO_TRY(CheckPreconditions(opts.IfMatch, opts.IfNoneMatch,
                              stored ? std::optional(stored->UpdatedAt) : std::nullopt));
  if (stored) {
    changed = !sameJSON(data, stored->Data) || ch.attendeeChanged;
    rec = std::move(*stored);
  } else {
    rec.Uid = p.Object;
    rec.CalId = p.CalId;
  }
  rec.UpdatedAt = writeTime(rec.UpdatedAt);
  rec.Start = times.Start;
  rec.End = times.End;
  rec.Transparent = transparent(cal);
  rec.Scheduled = scheduled(cal);
  rec.Organizer = oa.Organizer;
  rec.Data = data;
  rec.Attendees = oa.Attendees;
  if (stored) ORVO_TRY(ms::UpdateCalendarObjectData(ctx, user, domain, rec));
  else ORVO_TRY(ms::AddCalendarObjectData(ctx, user, domain, rec));
  ORVO_TRY(ms::UpdateCalendarCtag(ctx, domain, p.CalId));

  if (organizing) {
    // The organizer's changed event goes to every attendee of his object, as
    // the object now holds them.
    if (!changed) return path;
    const auto now = ORVO_TRY(ms::GetCalendarObjectData(ctx, domain, p.CalId, p.Object));
    Attendees to = now ? now->Attendees : Attendees{};
    std::erase_if(to, [&](const CalendarAttendee& a) { return AddressOf(a.Attendee) == oa.Organizer; });
    if (to.empty()) return path;
    queued(path, invite_(ctx, domain, fmt::format("Приглашение: \"{}\"", GetEventTitle(cal)), cal, to));
    return path;
  }
  // An attendee's write mails nobody but the organizer, and him only when
  // the writer's own status changed.
  if (!mine) return path;
  const CalendarAttendee* was = findAddress(before, me);
  const std::string wasStatus = was ? was->Partstat : "";
  if (ical::Upper(mine->Partstat) == ical::Upper(wasStatus) || (unanswered(mine->Partstat) && unanswered(wasStatus)))
    return path;
  Component reply = replyOf(cal, *mine);
  queued(path, invite_(ctx, domain, fmt::format("Ответ: \"{}\"", GetEventTitle(cal)), reply,
                       {CalendarAttendee{oa.Organizer, ""}}));
  return path;
}

}  // namespace orvo::dav::caldav
