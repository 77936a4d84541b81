// Free-busy requests posted to the scheduling outbox, answered with a VFREEBUSY reply.
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dav/caldav/backend.h"
#include "dav/caldav/backend_internal.h"
#include "dav/caldav/stored.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/userdb/groups.h"

namespace orvo::dav::caldav {

namespace ms = plugins::actions::mailstorage;
using ical::Component;
using ical::ContentLine;

namespace {

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The value without a leading "mailto:" in any letter case, otherwise as posted.
std::string withoutMailto(const std::string& v) {
  if (v.size() >= 7 && ical::Upper(v.substr(0, 7)) == "MAILTO:") return v.substr(7);
  return v;
}

// The busy spans, sorted by start, with overlapping and touching ones joined.
std::vector<std::pair<TimePoint, TimePoint>> merged(const std::vector<orvotypes::CalendarObject>& busy) {
  std::vector<std::pair<TimePoint, TimePoint>> out;
  for (const auto& b : busy) {
    if (!out.empty() && b.Start <= out.back().second) out.back().second = std::max(out.back().second, b.End);
    else out.emplace_back(b.Start, b.End);
  }
  return out;
}

// Where the earliest span that stands for an unexpanded rest of a series
// starts, if any.
std::optional<TimePoint> cutFrom(const std::vector<orvotypes::CalendarObject>& busy) {
  std::optional<TimePoint> out;
  for (const auto& b : busy)
    if (b.Cut && (!out || b.Start < *out)) out = b.Start;
  return out;
}

// The reply for one attendee line of the request, its period in UTC: its
// busy periods joined;
// when an event's expansion stopped at an instance limit, a COMMENT says
// from where the rest of the period is given as busy.
Result<dc::OutboxReply> answer(const Context& ctx, const Component& posted, const ContentLine* const found[4],
                               const ContentLine& attendeeLine, TimePoint start, TimePoint end) {
  Component reply{"VFREEBUSY",
                  {*found[0], attendeeLine, {"", "DTSTART", {}, UTCForm(start)}, {"", "DTEND", {}, UTCForm(end)}},
                  {}};
  reply.props.push_back({"", "DTSTAMP", {}, UTCForm(std::chrono::system_clock::now())});
  reply.props.push_back({"", "UID", {}, newUUID()});
  const std::string attendee = AddressOf(attendeeLine.value);
  // An address the user directory does not know is answered as such; the
  // other attendees still get their answers.
  auto groups = Logged(ctx, plugins::actions::userdb::GetUserGroups(ctx, attendee));
  if (!groups) return dc::OutboxReply{withoutMailto(attendeeLine.value), {}, "3.7;Invalid calendar user"};
  const auto busy = ORVO_TRY(ms::GetBusyObjects(ctx, CtxDomain(ctx), attendee, *groups, start, end));
  const std::optional<TimePoint> cut = cutFrom(busy);
  if (cut)
    reply.props.push_back({"", "COMMENT", {},
                           fmt::format("busy from {} to the end of the period: a recurring event there has more "
                                       "instances than the server expands",
                                       UTCForm(*cut))});
  for (const auto& [from, to] : merged(busy))
    reply.props.push_back({"", "FREEBUSY", {{"FBTYPE", {"BUSY"}}}, UTCForm(from) + "/" + UTCForm(to)});

  dc::OutboxReply out{withoutMailto(attendeeLine.value), posted};
  for (auto& p : out.Reply.props)
    if (p.name == "METHOD") {
      p.value = "REPLY";
      break;
    }
  out.Reply.children = {std::move(reply)};
  return out;
}

Result<std::vector<dc::OutboxReply>> postOutbox(const Context& ctx, const Component& posted) {
  const Component* req = posted.Child("VFREEBUSY");
  if (!req) return commerr::Fail("unsupported");
  const ContentLine* found[4];
  const char* names[4] = {"ORGANIZER", "ATTENDEE", "DTSTART", "DTEND"};
  for (int i = 0; i < 4; ++i)
    if (!(found[i] = req->Prop(names[i]))) return commerr::Fail(fmt::format("no {} prop", names[i]));
  if (!posted.Prop("METHOD")) return commerr::Fail("no METHOD prop");

  // The period in the request's own zones, as the stored objects are read.
  const ical::Zones zones(posted);
  const TimePoint start = ORVO_TRY(ConvertToTime(*found[2], zones));
  const TimePoint end = ORVO_TRY(ConvertToTime(*found[3], zones));

  // One instance budget for all the attendees' answers.
  const Context each = WithValue(ctx, orvotypes::kBusyBudgetKey, std::make_shared<orvotypes::BusyBudget>());
  std::vector<dc::OutboxReply> out;
  std::vector<std::string> asked;  // an address listed twice is answered once
  for (const ContentLine& line : req->props) {
    if (line.name != "ATTENDEE") continue;
    std::string address = AddressOf(line.value);
    if (std::find(asked.begin(), asked.end(), address) != asked.end()) continue;
    asked.push_back(std::move(address));
    out.push_back(ORVO_TRY(answer(each, posted, found, line, start, end)));
  }
  return out;
}

}  // namespace

Result<std::vector<dc::OutboxReply>> Backend::PostOutboxObject(const Context& ctx, const Component& cal) {
  return Logged(ctx, postOutbox(ctx, cal));
}

}  // namespace orvo::dav::caldav
