// PROPFIND on the CalDAV tree: which resources a path and depth list, and each resource's property table.
#include "davcore/caldav/caldav.h"

#include <chrono>

#include <fmt/format.h>

namespace orvo::davcore::caldav {

using internal::Depth;
using internal::Href;
using internal::PropFindFunc;
using internal::PropFindTable;
using internal::ResponseElement;

namespace {

using Responses = std::vector<ResponseElement>;

// A property whose value is known when the table is made: the record is
// made into its value once, and each answer shares it.
template <typename T>
PropFindFunc Value(T v) {
  // The encoding runs here, while the table is being built, and the lambda keeps its own copy of
  // the result. The request's value is ignored, so the answer cannot depend on it.
  return [raw = internal::EncodeRawXMLElement(std::move(v))](const RawXMLValue&) -> Result<RawXMLValue> {
    return raw;
  };
}

internal::CurrentUserPrincipal PrincipalProp(const std::string& principal) {
  return internal::CurrentUserPrincipal{.Href = Href{.Path = principal}};
}

// The principal path with its first segment that holds an "@" replaced by owner.
std::string SharerPrincipal(const std::string& principal, const std::string& owner) {
  size_t start = 0;
  // The bound includes size() itself: after a trailing slash start equals size(), and the empty
  // last segment is still a valid substr. A path without an "@" leaves the loop and comes back
  // unchanged.
  while (start <= principal.size()) {
    size_t end = principal.find('/', start);
    if (end == std::string::npos) end = principal.size();
    if (principal.substr(start, end - start).find('@') != std::string::npos)
      return principal.substr(0, start) + owner + principal.substr(end);
    start = end + 1;
  }
  return principal;
}

// The match on "all" is exact and case-sensitive. "all" yields eight privileges; another string,
// such as "read", "ALL" or an empty one, yields the three read privileges.
std::vector<XMLName> Privileges(const std::string& permissions) {
  std::vector<XMLName> out{internal::PrivilegeRead, privilegeReadFreebusy,
                           internal::PrivilegeReadCurrentUserPrivilegeSet};
  if (permissions == "all") {
    out.insert(out.end(), {internal::PrivilegeWrite, internal::PrivilegeWriteContent,
                           internal::PrivilegeWriteProperties, internal::PrivilegeBind, internal::PrivilegeUnbind});
  }
  return out;
}

// A calendar with no component set falls back to VEVENT. A set that is present but empty stays
// empty, because the test is for presence and not for size.
supportedCalendarComponentSet ComponentSet(const Calendar& cal) {
  static const std::vector<std::string> kEventsOnly{"VEVENT"};
  supportedCalendarComponentSet set;
  for (const auto& name : cal.SupportedComponentSet ? *cal.SupportedComponentSet : kEventsOnly)
    set.Comp.emplace_back().Name = name;
  return set;
}

void Append(Responses& to, Responses more) {
  for (auto& r : more) to.push_back(std::move(r));
}

}  // namespace

// Seconds, a dot and six digits of microseconds, so two updates within one second give different
// tags. For example, 1700000000123456 microseconds become "1700000000.123456", and -1500000 become
// "-1.500000".
std::string CtagString(TimePoint t) {
  using namespace std::chrono;
  int64_t us = duration_cast<microseconds>(t.time_since_epoch()).count();
  const char* sign = us < 0 ? "-" : "";
  // The sign is split off first because the remainder of a negative number would be negative too
  // and spoil the padded fraction. Negating in unsigned arithmetic also covers the smallest
  // int64_t, whose positive counterpart does not fit in the signed type.
  uint64_t mag = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  return fmt::format("{}{}.{:06}", sign, mag / 1000000, mag % 1000000);
}

// The path's level picks the resources, and their responses are wrapped into one multi-status. A
// path that matches nothing gives an empty list, not an error, whereas a backend error ends the
// request.
Result<internal::MultiStatus> backend::PropFind(const internal::Request& r, const internal::PropFind& pf, Depth depth) {
  Responses resps = ORVO_TRY(propFindLevel(r, pf, depth, resourceTypeAtPath(r.path)));
  return internal::NewMultiStatus(std::move(resps));
}

// Parents are added before their children. Paths are compared exactly, so a missing trailing slash
// means no match.
Result<Responses> backend::propFindLevel(const internal::Request& r, const internal::PropFind& pf, Depth depth,
                                         int level) {
  const Context& ctx = r.ctx;
  Responses out;
  switch (level) {
    case 0:
      // Depth plays no part here: the root answers with a single response at every depth and does
      // not descend to the home set.
      out.push_back(ORVO_TRY(propFindRoot(ctx, pf)));
      return out;
    case 1: {
      // The path must be the current user's own principal; another user's gives an empty result.
      if (r.path != ORVO_TRY(Backend.CurrentUserPrincipal(ctx))) return out;
      out.push_back(ORVO_TRY(propFindUserPrincipal(ctx, pf)));
      if (depth != Depth::Zero) out.push_back(ORVO_TRY(propFindHomeSet(ctx, pf)));
      // The home set was already added by the line above, since infinity is not zero. Calendars
      // and their objects follow it.
      if (depth == Depth::Infinity) Append(out, ORVO_TRY(propFindAllCalendars(ctx, pf, true)));
      return out;
    }
    case 2: {
      if (r.path != ORVO_TRY(Backend.CalendarHomeSetPath(ctx))) return out;
      out.push_back(ORVO_TRY(propFindHomeSet(ctx, pf)));
      // Depth one stops at the calendars; infinity also puts each calendar's objects right after
      // it.
      if (depth != Depth::Zero) Append(out, ORVO_TRY(propFindAllCalendars(ctx, pf, depth == Depth::Infinity)));
      return out;
    }
    case 3: {
      std::vector<Calendar> cals = ORVO_TRY(Backend.Calendars(ctx));
      // The calendar is looked up in the user's own list, so a path that is not listed there ends
      // with an empty result.
      for (const auto& cal : cals) {
        if (cal.Path != r.path) continue;
        out.push_back(ORVO_TRY(propFindCalendar(ctx, pf, cal)));
        // Depth one and infinity give the same result here, because objects are the last level
        // that is listed.
        if (depth != Depth::Zero) Append(out, ORVO_TRY(propFindAllCalendarObjects(ctx, pf, cal)));
        break;
      }
      return out;
    }
    case 4: {
      // An object has no children, so depth is not looked at. A failed lookup is returned as an
      // error, unlike an unmatched path at the levels above.
      CalendarObject co = ORVO_TRY(Backend.GetCalendarObject(ctx, r.path, CalendarCompRequest{}));
      out.push_back(ORVO_TRY(propFindCalendarObject(ctx, pf, co)));
      return out;
    }
    default:
      return out;
  }
}

Result<ResponseElement> backend::propFindRoot(const Context& ctx, const internal::PropFind& pf) {
  std::string principal = ORVO_TRY(Backend.CurrentUserPrincipal(ctx));
  PropFindTable props{
      {internal::CurrentUserPrincipalName, Value(PrincipalProp(principal))},
      {internal::PrincipalURLName, Value(internal::PrincipalURL{Href{.Path = principal}})},
      {internal::ResourceTypeName,
       Value(internal::NewResourceType({internal::CollectionName, internal::PrincipalName}))},
  };
  // The response is filed under the principal's path, not under the root path that was requested.
  return ORVO_TRY(internal::NewPropFindResponse(principal, pf, props));
}

Result<ResponseElement> backend::propFindUserPrincipal(const Context& ctx, const internal::PropFind& pf) {
  // These four lookups run before the table exists, so a failure in one of them ends the request
  // even if pf asks for none of the properties built from it.
  std::string principal = ORVO_TRY(Backend.CurrentUserPrincipal(ctx));
  std::string home = ORVO_TRY(Backend.CalendarHomeSetPath(ctx));
  std::string address = ORVO_TRY(Backend.UserAddressSetPath(ctx));
  // The pair comes with the outbox first. Swapping the names would exchange the two schedule URLs
  // without a type error.
  auto [outbox, inbox] = ORVO_TRY(Backend.UserOutboxInboxPath(ctx));
  PropFindTable props{
      {internal::CurrentUserPrincipalName, Value(PrincipalProp(principal))},
      {internal::PrincipalURLName, Value(internal::PrincipalURL{Href{.Path = principal}})},
      {calendarHomeSetName, Value(calendarHomeSet{Href{.Path = home}})},
      {internal::ResourceTypeName,
       Value(internal::NewResourceType({internal::CollectionName, internal::PrincipalName}))},
      {calendarUserAddressSetName, Value(CalendarUserAddressSet{{Href{.Path = principal}.String(), address}})},
      {scheduleInboxURLName, Value(ScheduleInboxURL{Href{.Path = inbox}})},
      {scheduleOutboxURLName, Value(ScheduleOutboxURL{Href{.Path = outbox}})},
  };
  return ORVO_TRY(internal::NewPropFindResponse(principal, pf, props));
}

Result<ResponseElement> backend::propFindHomeSet(const Context& ctx, const internal::PropFind& pf) {
  std::string principal = ORVO_TRY(Backend.CurrentUserPrincipal(ctx));
  std::string home = ORVO_TRY(Backend.CalendarHomeSetPath(ctx));
  PropFindTable props{
      {internal::CurrentUserPrincipalName, Value(PrincipalProp(principal))},
      {internal::ResourceTypeName, Value(internal::NewResourceType({internal::CollectionName}))},
  };
  return ORVO_TRY(internal::NewPropFindResponse(home, pf, props));
}

Result<ResponseElement> backend::propFindCalendar(const Context& ctx, const internal::PropFind& pf,
                                                  const Calendar& cal) {
  std::string principal = ORVO_TRY(Backend.CurrentUserPrincipal(ctx));
  const auto& shared = cal.Internal;
  // With full permissions the stored Owner is ignored and the user is named as owner. Otherwise
  // the owner's principal is derived from the user's own path, which supplies everything around
  // the "@" segment.
  std::string owner = shared.Permissions == "all" ? principal : SharerPrincipal(principal, shared.Owner);
  PropFindTable props{
      {internal::CurrentUserPrincipalName, Value(PrincipalProp(principal))},
      {internal::ResourceTypeName, Value(internal::NewResourceType({internal::CollectionName, calendarName}))},
      {internal::DisplayNameName, Value(internal::DisplayName{cal.Name})},
      {calendarColor, Value(CalendarColor{shared.Color})},
      {calendarDescriptionName, Value(calendarDescription{cal.Description})},
      {supportedCalendarDataName, Value(supportedCalendarData{{{"text/calendar", "2.0"}}})},
      {supportedCalendarComponentSetName, Value(ComponentSet(cal))},
      {internal::CurrentUserPrivilegeSetName,
       Value(internal::CurrentUserPrivilegeSet{internal::NewPrivilegeType(Privileges(shared.Permissions))})},
      {calendarGetCtag, Value(CalendarGetCtag{CtagString(shared.UpdatedAt)})},
      {internal::OwnerName, Value(internal::Owner{Href{.Path = owner}})},
  };
  // A limit of zero or less means none is set. The entry is then left out, so the property is
  // reported as missing instead of as 0.
  if (cal.MaxResourceSize > 0) props[maxResourceSizeName] = Value(maxResourceSize{cal.MaxResourceSize});
  return ORVO_TRY(internal::NewPropFindResponse(cal.Path, pf, props));
}

Result<ResponseElement> backend::propFindCalendarObject(const Context& ctx, const internal::PropFind& pf,
                                                        const CalendarObject& co) {
  // The principal is looked up inside the lambda, when the property is asked for, so its failure
  // belongs to that property and does not end the request. ctx is captured by copy, so the lambda
  // does not rely on the caller's reference.
  PropFindTable props{
      {internal::CurrentUserPrincipalName,
       [this, ctx](const RawXMLValue&) -> Result<RawXMLValue> {
         std::string principal = ORVO_TRY(Backend.CurrentUserPrincipal(ctx));
         return internal::EncodeRawXMLElement(PrincipalProp(principal));
       }},
      {internal::GetContentTypeName, Value(internal::GetContentType{"text/calendar"})},
  };
  if (co.Data) {
    std::string text = ical::WriteCalendar(*co.Data);
    // The size has to be read before text is moved into the property on the next line.
    dataBytes_ += text.size();
    props[calendarDataName] = Value(calendarDataResp{std::move(text)});
  }
  // Zero length, a default time and an empty tag stand for unknown, and each leaves its property
  // out of the table.
  if (co.ContentLength > 0) props[internal::GetContentLengthName] = Value(internal::GetContentLength{co.ContentLength});
  if (co.ModTime != TimePoint{}) props[internal::GetLastModifiedName] = Value(internal::GetLastModified{co.ModTime});
  if (!co.ETag.empty()) props[internal::GetETagName] = Value(internal::GetETag{co.ETag});
  return ORVO_TRY(internal::NewPropFindResponse(co.Path, pf, props));
}

// The result is depth-first: a calendar, then its objects if recurse is set, then the next
// calendar. One failure discards what was gathered so far and returns the error.
Result<Responses> backend::propFindAllCalendars(const Context& ctx, const internal::PropFind& pf, bool recurse) {
  std::vector<Calendar> cals = ORVO_TRY(Backend.Calendars(ctx));
  Responses out;
  for (const auto& cal : cals) {
    out.push_back(ORVO_TRY(propFindCalendar(ctx, pf, cal)));
    if (recurse) Append(out, ORVO_TRY(propFindAllCalendarObjects(ctx, pf, cal)));
  }
  return out;
}

// The table for each object is the same as for a request on its own path; it has calendar data
// only where the listing filled in Data.
Result<Responses> backend::propFindAllCalendarObjects(const Context& ctx, const internal::PropFind& pf,
                                                      const Calendar& cal) {
  std::vector<CalendarObject> objs = ORVO_TRY(Backend.ListCalendarObjects(ctx, CalendarCompRequest{}, cal));
  Responses out;
  for (const auto& co : objs) out.push_back(ORVO_TRY(propFindCalendarObject(ctx, pf, co)));
  return out;
}

}  // namespace orvo::davcore::caldav
