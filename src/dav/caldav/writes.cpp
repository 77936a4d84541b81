// Calendar object writes: preconditions, the stored form with attendee rows, the ctag, invitation recipients.
#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dav/caldav/backend.h"
#include "dav/caldav/backend_internal.h"
#include "dav/caldav/stored.h"
#include "davcore/internal/http.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "qaxlibs/orvotypes/security.h"
#include "util/util.h"

namespace orvo::dav::caldav {

namespace ms = plugins::actions::mailstorage;
using davcore::internal::HTTPErrorf;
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

// The event recurs: by a rule with a frequency or by added dates alone.
bool scheduled(const Component& cal) {
  const Component* ev = cal.FirstEvent();
  if (!ev) return false;
  return std::any_of(ev->props.begin(), ev->props.end(), [](const auto& p) {
    return (p.name == "RRULE" && hasFrequency(p.value)) || p.name == "RDATE";
  });
}

void dropXMoz(Component& cal) {
  if (Component* ev = FirstEvent(cal))
    std::erase_if(ev->props, [](const auto& p) { return p.name.starts_with("X-MOZ"); });
}

bool hasAddress(const Attendees& l, const std::string& address) {
  return std::any_of(l.begin(), l.end(), [&](const auto& a) { return AddressOf(a.Attendee) == address; });
}

// A user of a domain without calendar features writes only his own status,
// and only on an event that lists him: anything else would store nothing.
Result<std::string> writeOwnStatus(const Context& ctx, const CalPath& p, Component& cal) {
  const std::string me = AddressOf(CtxUser(ctx));
  const auto oa = GetOrganizerAndAttendees(cal, me);
  auto mine = std::find_if(oa.Attendees.begin(), oa.Attendees.end(), [&](const auto& a) { return a.Attendee == me; });
  if (mine == oa.Attendees.end() || !hasAddress(ORVO_TRY(ms::GetAttendees(ctx, CtxDomain(ctx), p.Object)), me))
    return std::unexpected(HTTPErrorf(403, "{} is not an attendee of this event", me));
  ORVO_TRY(ms::UpdateAttendee(ctx, CtxDomain(ctx), p.Object, *mine));
  return std::string();
}

// The invitation recipients among the stored attendees.
Attendees recipients(const Context& ctx, Attendees stored, bool changed, bool statusChanged) {
  const std::string me = AddressOf(CtxUser(ctx));
  std::erase_if(stored, [&](const CalendarAttendee& a) {
    if (AddressOf(a.Attendee) == me) return true;
    if (changed) return false;
    return !statusChanged || util::SplitEmail(a.Attendee).Domain == CtxDomain(ctx);
  });
  return stored;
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
  const auto oa = GetOrganizerAndAttendees(cal, user);
  const Attendees before = ORVO_TRY(ms::GetAttendees(ctx, domain, p.Object));
  RemoveAttendees(cal);
  const std::string data = ical::CalendarToJSON(cal);
  auto stored = ORVO_TRY(ms::GetCalendarObjectData(ctx, domain, p.CalId, p.Object));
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

  const Attendees to = recipients(ctx, ORVO_TRY(ms::GetAttendees(ctx, domain, p.Object)), changed, ch.statusChanged);
  if (!to.empty()) {
    // The object is stored: an invitation that cannot be queued does not undo that.
    const std::string title = fmt::format("Приглашение: \"{}\"", GetEventTitle(cal));
    if (auto sent = invite_(ctx, domain, title, cal, to); !sent)
      journal::Write(journal::kWarning, fmt::format("[CalDAV] invitation for {} not queued: {}", path,
                                                    commerr::UnTrace(sent.error()).Text()));
  }
  return path;
}

}  // namespace orvo::dav::caldav
