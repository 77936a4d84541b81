// Free-busy requests posted to the scheduling outbox, answered with a VFREEBUSY reply.
#include <uuid/uuid.h>

#include <chrono>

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

Result<dc::OutboxReply> postOutbox(const Context& ctx, const Component& posted) {
  const Component* req = posted.Child("VFREEBUSY");
  if (!req) return commerr::Fail("unsupported");
  const ContentLine* found[4];
  const char* names[4] = {"ORGANIZER", "ATTENDEE", "DTSTART", "DTEND"};
  for (int i = 0; i < 4; ++i)
    if (!(found[i] = req->Prop(names[i]))) return commerr::Fail(fmt::format("no {} prop", names[i]));
  if (!posted.Prop("METHOD")) return commerr::Fail("no METHOD prop");

  Component reply{"VFREEBUSY", {*found[0], *found[1], *found[2], *found[3]}, {}};
  reply.props.push_back({"", "DTSTAMP", {}, UTCForm(std::chrono::system_clock::now())});
  reply.props.push_back({"", "UID", {}, newUUID()});
  const TimePoint start = ORVO_TRY(ConvertToTime(*found[2]));
  const TimePoint end = ORVO_TRY(ConvertToTime(*found[3]));

  const std::string attendee = AddressOf(found[1]->value);
  auto groups = ORVO_TRY(plugins::actions::userdb::GetUserGroups(ctx, attendee));
  for (const auto& busy : ORVO_TRY(ms::GetBusyObjects(ctx, CtxDomain(ctx), attendee, groups, start, end)))
    reply.props.push_back({"", "FREEBUSY", {{"FBTYPE", {"BUSY"}}}, UTCForm(busy.Start) + "/" + UTCForm(busy.End)});

  dc::OutboxReply out{withoutMailto(found[1]->value), posted};
  for (auto& p : out.Reply.props)
    if (p.name == "METHOD") {
      p.value = "REPLY";
      break;
    }
  out.Reply.children = {std::move(reply)};
  return out;
}

}  // namespace

Result<dc::OutboxReply> Backend::PostOutboxObject(const Context& ctx, const Component& cal) {
  return Logged(ctx, postOutbox(ctx, cal));
}

}  // namespace orvo::dav::caldav
