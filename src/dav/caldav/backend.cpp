// The calendar back end's paths, calendar listings, object reads, queries and deletes.
#include "dav/caldav/backend.h"

#include <algorithm>
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "dav/caldav/backend_internal.h"
#include "dav/caldav/stored.h"
#include "davcore/internal/http.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/userdb/groups.h"

namespace orvo::dav::caldav {

namespace ms = plugins::actions::mailstorage;
using davcore::internal::HTTPErrorf;

namespace {

// A missing key and a value of another type both give "". any_cast matches the exact type, so the
// value must have been stored as a std::string, not as a const char*.
std::string ctxText(const Context& ctx, const std::string& key) {
  const std::any* v = ctx.Value(key);
  if (!v) return "";
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return "";
}

constexpr const char* kMemoKey = "caldav_request_memo";

// What one request has already learned; mu guards both members. groups is optional so that a user
// without groups counts as known and is not asked for again. Neither member is keyed by user, so a
// context that carries a memo must keep the same user and domain.
struct RequestMemo {
  std::mutex mu;
  std::optional<std::vector<std::string>> groups;
  std::map<int64_t, std::string> perms;
};

// Gives null when the context has no memo, and callers then ask the store directly. The shared_ptr
// inside the context owns the memo, so the pointer must not outlive the context.
RequestMemo* memoOf(const Context& ctx) {
  const std::any* v = ctx.Value(kMemoKey);
  if (!v) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<RequestMemo>>(v);
  return p ? p->get() : nullptr;
}

Result<std::vector<std::string>> userGroups(const Context& ctx, const std::string& user) {
  RequestMemo* memo = memoOf(ctx);
  if (memo) {
    std::lock_guard lk(memo->mu);
    if (memo->groups) return *memo->groups;
  }
  // The lock is not held during the store call. Two threads may both ask, and the later answer
  // simply replaces the earlier one. An error returns before the memo is written, so the next call
  // tries again.
  auto groups = ORVO_TRY(plugins::actions::userdb::GetUserGroups(ctx, user));
  if (memo) {
    std::lock_guard lk(memo->mu);
    memo->groups = groups;
  }
  return groups;
}

// calendars() passes 0 as calId and uses the whole list; GetCalendarPerm and GetCalendarOwner pass
// one id and read only the first row.
Result<std::vector<orvotypes::SharedCalendar>> sharedCalendars(const Context& ctx, int64_t calId) {
  const std::string user = CtxUser(ctx);
  auto groups = ORVO_TRY(userGroups(ctx, user));
  auto page = ORVO_TRY(ms::GetSharedCalendars(ctx, CtxDomain(ctx), user, groups, calId, "", 0, 0));
  return std::move(page.List);
}

Result<std::vector<dc::Calendar>> calendars(const Context& ctx) {
  const std::string user = CtxUser(ctx);
  std::vector<dc::Calendar> out;
  for (auto& sc : ORVO_TRY(sharedCalendars(ctx, 0))) {
    dc::Calendar c;
    c.Path = CalendarPath(user, sc.Id);
    c.Name = sc.Name;
    c.MaxResourceSize = static_cast<int64_t>(kMaxObjectBytes);
    // What a calendar keeps and its queries read: events and to-dos.
    c.SupportedComponentSet = std::vector<std::string>{"VEVENT", "VTODO"};
    // Moved last, because Path and Name are read from sc above. Internal carries the stored row on
    // to queryObjects and ListCalendarObjects, which take the calendar's id from it.
    c.Internal = std::move(sc);
    out.push_back(std::move(c));
  }
  return out;
}

// The object rows of the calendar, all of them: the display weeks are the
// console's, and a sync client would delete what a listing leaves out.
Result<std::vector<orvotypes::CalendarObject>> objectRows(const Context& ctx, const orvotypes::SharedCalendar& sc) {
  // Copies just the Calendar part of the shared record, so clearing the weeks does not change the
  // caller's calendar.
  orvotypes::Calendar cal = sc;
  cal.ShowFromNWeeks = 0;
  cal.ShowToNWeeks = 0;
  return ms::GetCalendarObjects(ctx, CtxDomain(ctx), cal);
}

// Fills in everything but the data. The modification time and the ETag come from the same
// UpdatedAt that deleteObject hands to CheckPreconditions, so all three must keep using that one
// field.
dc::CalendarObject listed(const std::string& user, const orvotypes::CalendarObject& row, int64_t calId) {
  dc::CalendarObject o;
  o.Path = ObjectPath(user, calId, row.Uid);
  o.ModTime = row.UpdatedAt;
  o.ETag = ETagText(row.UpdatedAt);
  return o;
}

// The object of a stored row with its data, its attendees added.
Result<dc::CalendarObject> objectOf(const std::string& user, int64_t calId, orvotypes::CalendarObjectWithData& stored) {
  auto cal = ORVO_TRY(ical::CalendarFromJSON(stored.Data));
  AddAttendees(cal, std::move(stored.Attendees));
  dc::CalendarObject o = listed(user, stored, calId);
  o.Data = std::move(cal);
  return o;
}

Result<dc::CalendarObject> getObject(const Context& ctx, const std::string& path) {
  const CalPath p = ORVO_TRY(ParseCalPath(path));
  // Rights are checked before the object is read, so a user without them gets 403 whether or not
  // the object exists. An unknown calendar has the permission "" and ends here too.
  const std::string perm = ORVO_TRY(GetCalendarPerm(ctx, p.CalId));
  if (perm != "all" && perm != "read") return std::unexpected(HTTPErrorf(403, "Forbidden"));
  auto stored = ORVO_TRY(ms::GetCalendarObjectData(ctx, CtxDomain(ctx), p.CalId, p.Object));
  if (!stored) return std::unexpected(HTTPErrorf(404, "Not found"));
  auto o = ORVO_TRY(objectOf(CtxUser(ctx), p.CalId, *stored));
  // listed() built the path from the row's Uid; a single read answers with the object name that
  // the request used.
  o.Path = ObjectPath(CtxUser(ctx), p.CalId, p.Object);
  return o;
}

// The time ranges of the filter's VEVENT comp-filters, each once.
std::vector<std::pair<TimePoint, TimePoint>> eventRanges(const dc::CompFilter& top) {
  std::vector<std::pair<TimePoint, TimePoint>> out;
  for (const auto& f : top.Comps) {
    // Only the direct children of top count. A range with one end set is kept, the other end
    // staying the zero TimePoint; a filter with neither end set adds nothing.
    if (f.IsNotDefined || ical::Upper(f.Name) != "VEVENT" || (f.Start == TimePoint{} && f.End == TimePoint{}))
      continue;
    // Each further range costs a store query, so repeats are dropped: ranges A, B, A give A, B.
    // The order is kept, and the first one selects the rows in queryObjects.
    if (std::find(out.begin(), out.end(), std::pair(f.Start, f.End)) == out.end()) out.emplace_back(f.Start, f.End);
  }
  return out;
}

// The filter without the time ranges of its VEVENT comp-filters: those the
// store has tested on a recurring object's instances.
dc::CompFilter withoutEventRanges(dc::CompFilter top) {
  // top is a copy; queryObjects still needs the full filter for rows that are not Scheduled.
  for (auto& f : top.Comps)
    if (ical::Upper(f.Name) == "VEVENT") f.Start = f.End = TimePoint{};
  return top;
}

// The store answers with the objects that have an instance in the first
// range (a recurring one expanded), with their data when the answer shows
// it; an object must have one in every other range too. The rest of the
// filter is tested on the row: a recurring row without its ranges.
Result<std::vector<dc::CalendarObject>> queryObjects(const Context& ctx, const std::string& path,
                                                     const dc::CalendarQuery& query) {
  const CalPath p = ORVO_TRY(ParseCalPath(path));
  auto cals = ORVO_TRY(calendars(ctx));
  // The calendar is looked up among those listed for the user, so an unknown id and a calendar not
  // shared with the user both answer 404, where getObject answers 403.
  auto it = std::find_if(cals.begin(), cals.end(), [&](const dc::Calendar& c) { return c.Internal.Id == p.CalId; });
  if (it == cals.end()) return std::unexpected(HTTPErrorf(404, "Not found"));
  const int64_t calId = it->Internal.Id;
  const auto ranges = eventRanges(query.Filter);
  // With no VEVENT range, both ends are the zero TimePoint, the same mark for an unset end that
  // eventRanges tests for.
  const auto first = ranges.empty() ? std::pair<TimePoint, TimePoint>() : ranges.front();
  // A to-do's times are read from its data.
  const bool todos = HasTodoRange(query.Filter);
  auto rows = ORVO_TRY(ms::QueryCalendarObjects(ctx, CtxDomain(ctx), calId, first.first, first.second,
                                                query.WantData || todos));
  // Range 0 has already selected the rows, so this starts at 1 and only narrows them. If the rows
  // have ids 4, 7 and 9 and the next range finds 9 and 4, then 4 and 9 stay. Only ids are
  // compared, so no data is requested, and the loop stops once no row is left.
  for (size_t k = 1; k < ranges.size() && !rows.empty(); ++k) {
    const auto also = ORVO_TRY(ms::QueryCalendarObjects(ctx, CtxDomain(ctx), calId, ranges[k].first,
                                                        ranges[k].second, false));
    std::vector<int64_t> ids;
    for (const auto& r : also) ids.push_back(r.Id);
    // binary_search below needs the ids in ascending order.
    std::sort(ids.begin(), ids.end());
    std::erase_if(rows, [&](const auto& r) { return !std::binary_search(ids.begin(), ids.end(), r.Id); });
  }
  const dc::CompFilter rest = withoutEventRanges(query.Filter);
  const std::string user = CtxUser(ctx);
  std::vector<dc::CalendarObject> out;
  for (auto& row : rows) {
    // Data that cannot be read is left to the handler's own read, which
    // answers for this href alone.
    std::optional<ical::Component> cal;
    // Rows are parsed only when the answer needs the data or a to-do range has to be tested. In
    // the second case the parsed object serves the match alone and is not put into the answer.
    if (query.WantData || (todos && row.Organizer.empty()))
      if (auto read = ical::CalendarFromJSON(row.Data)) cal = std::move(*read);
    // A recurring object may have been found by a later instance, so testing the event ranges
    // again on its row could drop a correct hit. Other rows are tested against the full filter.
    // The match reads cal through a pointer, so cal may be moved into the answer only afterwards.
    if (!QueryMatches(row, row.Scheduled ? rest : query.Filter, cal ? &*cal : nullptr)) continue;
    dc::CalendarObject o = listed(user, row, calId);
    if (query.WantData && cal) {
      AddAttendees(*cal, std::move(row.Attendees));
      o.Data = std::move(cal);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// A missing object, or the calendar's own path, is 404: a calendar is not
// deleted here.
Status deleteObject(const Context& ctx, const std::string& path, const davcore::Preconditions& cond) {
  const CalPath p = ORVO_TRY(ParseCalPath(path));
  // Deleting needs "all"; "read" is not enough. The check comes before the one for an empty object
  // name, so a user without the right gets 403 for the calendar's own path too.
  if (ORVO_TRY(GetCalendarPerm(ctx, p.CalId)) != "all") return std::unexpected(HTTPErrorf(403, "Forbidden"));
  if (p.Object.empty()) return std::unexpected(HTTPErrorf(404, "Not found"));
  const auto stored = ORVO_TRY(ms::GetCalendarObjectData(ctx, CtxDomain(ctx), p.CalId, p.Object));
  if (!stored) return std::unexpected(HTTPErrorf(404, "Not found"));
  // Tested before anything changes: a condition that fails returns with the object still stored.
  ORVO_TRY(CheckPreconditions(cond.IfMatch, cond.IfNoneMatch, stored->UpdatedAt));
  ORVO_TRY(ms::DeleteCalendarObject(ctx, CtxDomain(ctx), p.CalId, p.Object));
  // The ctag moves only after the delete has succeeded. Without this step, a client that compares
  // ctags would see no change and keep the deleted object.
  ORVO_TRY(ms::UpdateCalendarCtag(ctx, CtxDomain(ctx), p.CalId));
  return Ok();
}

}  // namespace

std::string CtxUser(const Context& ctx) { return ctxText(ctx, "user"); }
std::string CtxDomain(const Context& ctx) { return ctxText(ctx, "domain"); }

// std::any holds only copyable values and the memo's mutex cannot be copied, hence the shared_ptr.
// memoOf casts to exactly this type, so the two must change together.
Context WithRequestMemo(const Context& ctx) { return WithValue(ctx, kMemoKey, std::make_shared<RequestMemo>()); }

Result<std::string> GetCalendarPerm(const Context& ctx, int64_t calId) {
  RequestMemo* memo = memoOf(ctx);
  if (memo) {
    std::lock_guard lk(memo->mu);
    if (auto it = memo->perms.find(calId); it != memo->perms.end()) return it->second;
  }
  // The lock must be released by now: sharedCalendars calls userGroups, which takes the same
  // non-recursive mutex and would deadlock.
  auto list = ORVO_TRY(sharedCalendars(ctx, calId));
  std::string perm = list.empty() ? std::string() : list.front().Permissions;
  if (memo) {
    std::lock_guard lk(memo->mu);
    // An empty permission is stored as well, so a calendar without access is looked up once per
    // request. emplace keeps an answer that another thread has stored meanwhile.
    memo->perms.emplace(calId, perm);
  }
  return perm;
}

Result<std::string> GetCalendarOwner(const Context& ctx, int64_t calId) {
  // The owner is not kept in the memo, so each call asks the store again; only the group lookup
  // inside can be answered from it.
  auto list = ORVO_TRY(sharedCalendars(ctx, calId));
  return list.empty() ? std::string() : list.front().Owner;
}

Result<std::string> Backend::CalendarHomeSetPath(const Context& ctx) { return HomePath(CtxUser(ctx)); }
Result<std::string> Backend::CurrentUserPrincipal(const Context& ctx) { return PrincipalPath(CtxUser(ctx)); }
Result<std::string> Backend::UserAddressSetPath(const Context& ctx) { return "mailto:" + CtxUser(ctx); }
Result<std::pair<std::string, std::string>> Backend::UserOutboxInboxPath(const Context& ctx) {
  const std::string root = PrincipalPath(CtxUser(ctx));
  // The outbox comes first in the pair. The names are appended without a separator, so
  // PrincipalPath must end with a slash.
  return std::pair(root + "outbox/", root + "inbox/");
}

Result<std::vector<dc::Calendar>> Backend::Calendars(const Context& ctx) { return Logged(ctx, calendars(ctx)); }

Status Backend::DeleteCalendarObject(const Context& ctx, const std::string& path, const davcore::Preconditions& cond) {
  return Logged(ctx, deleteObject(ctx, path, cond));
}

Result<dc::CalendarObject> Backend::GetCalendarObject(const Context& ctx, const std::string& path,
                                                      const dc::CalendarCompRequest&) {
  // The component request is not read: the object comes back with its whole data.
  return Logged(ctx, getObject(ctx, path));
}

std::vector<Result<dc::CalendarObject>> Backend::GetCalendarObjects(const Context& ctx,
                                                                  const std::vector<std::string>& paths,
                                                                  const dc::CalendarCompRequest&) {
  // The answer has one slot per path in the order of paths. The initial error is only a
  // placeholder, and each slot is overwritten below.
  std::vector<Result<dc::CalendarObject>> out(paths.size(), std::unexpected(Error()));
  // The places of the paths of each calendar; a path that names none is
  // answered as a single read answers it.
  std::map<int64_t, std::vector<std::pair<size_t, std::string>>> byCalendar;
  // For the paths 5/a, a malformed one, 7/b and 5/c, byCalendar holds 5 with (0, a) and (3, c),
  // and 7 with (2, b), while slot 1 gets its parse error at once.
  for (size_t i = 0; i < paths.size(); ++i) {
    if (auto p = ParseCalPath(paths[i])) byCalendar[p->CalId].emplace_back(i, p->Object);
    else out[i] = Logged(ctx, getObject(ctx, paths[i]));
  }
  const std::string user = CtxUser(ctx);
  for (const auto& [calId, wanted] : byCalendar) {
    // Gives one error to all slots of this calendar. The loop then goes on, so a calendar that
    // fails does not affect the paths of the others.
    auto fail = [&](const Error& e) {
      for (const auto& w : wanted) out[w.first] = Logged(ctx, Result<dc::CalendarObject>(std::unexpected(e)));
    };
    const auto perm = GetCalendarPerm(ctx, calId);
    if (!perm) {
      fail(perm.error());
      continue;
    }
    if (*perm != "all" && *perm != "read") {
      fail(HTTPErrorf(403, "Forbidden"));
      continue;
    }
    std::vector<std::string> uids;
    for (const auto& w : wanted) uids.push_back(w.second);
    auto rows = ms::GetCalendarObjectsData(ctx, CtxDomain(ctx), calId, uids);
    if (!rows) {
      fail(rows.error());
      continue;
    }
    // The pointers refer to elements of rows, so rows must not be resized or destroyed while found
    // is in use.
    std::map<std::string, orvotypes::CalendarObjectWithData*> found;
    for (auto& row : *rows) found.emplace(row.Uid, &row);
    // Walks the wanted names and not the rows, so an object that the store did not return still
    // gets its 404 in the right slot.
    for (const auto& [at, uid] : wanted) {
      auto it = found.find(uid);
      if (it == found.end()) {
        out[at] = Logged(ctx, Result<dc::CalendarObject>(std::unexpected(HTTPErrorf(404, "Not found"))));
        continue;
      }
      out[at] = Logged(ctx, objectOf(user, calId, *it->second));
    }
  }
  return out;
}

Result<std::vector<dc::CalendarObject>> Backend::ListCalendarObjects(const Context& ctx,
                                                                     const dc::CalendarCompRequest&,
                                                                     const dc::Calendar& cal) {
  // cal must come from Calendars(), which fills Internal. The objects listed carry path, time and
  // ETag but no data.
  auto rows = objectRows(ctx, cal.Internal);
  if (!rows) return Logged(ctx, Result<std::vector<dc::CalendarObject>>(std::unexpected(rows.error())));
  std::vector<dc::CalendarObject> out;
  for (const auto& row : *rows) out.push_back(listed(CtxUser(ctx), row, cal.Internal.Id));
  return out;
}

Result<std::vector<dc::CalendarObject>> Backend::QueryCalendarObjects(const Context& ctx, const std::string& path,
                                                                      const dc::CalendarQuery& query) {
  // A bad path, an unlisted calendar or a store error fails the whole query, unlike
  // GetCalendarObjects, which reports errors per path.
  return Logged(ctx, queryObjects(ctx, path, query));
}

}  // namespace orvo::dav::caldav
