// The calendar actions: their arguments read and handed to the calendar
// store, their answers in the types the mail-storage facades read.
#include "plugins/modules/mailstorage/pgsql2/calendars/calendars.h"

#include <chrono>
#include <optional>
#include <utility>

#include "plugins/modules/mailstorage/pgsql2/actions/grants.h"
#include "plugins/modules/mailstorage/pgsql2/calendars/store.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars {

namespace {

using actions::Bool;
using actions::I64;
using actions::Page;
using actions::Pools;
using actions::Ptr;
using actions::Text;
using orvotypes::Calendar;
using orvotypes::CalendarAccess;
using orvotypes::CalendarAttendee;
using orvotypes::CalendarObjectWithData;
using orvotypes::DoArgs;
using Strings = std::vector<std::string>;

// The acting user, where a caller names one: the calendar must then be his.
std::optional<std::string> actingUser(const DoArgs& args) { return actions::Opt<std::string>(args, "user"); }
// Null stands for no acting user. The pointer looks into the optional, so it is valid only while
// that optional lives; in ptr(actingUser(args)) the temporary lasts until the store call has
// returned.
const std::string* ptr(const std::optional<std::string>& s) { return s ? &*s : nullptr; }

// name, from_weeks, to_weeks, allow_fb, color.
Result<Calendar> calendarArgs(const DoArgs& args) {
  // Id and UpdatedAt keep their defaults here, because adding has no id yet; updateCalendar reads
  // cal_id itself.
  Calendar c;
  c.Name = ORVO_TRY(Text(args, "name"));
  c.ShowFromNWeeks = ORVO_TRY(I64(args, "from_weeks"));
  c.ShowToNWeeks = ORVO_TRY(I64(args, "to_weeks"));
  c.AllowFreebusy = ORVO_TRY(Bool(args, "allow_fb"));
  c.Color = ORVO_TRY(Text(args, "color"));
  return c;
}

// The calendars' kind of the grant actions.
struct CalendarGrants {
  using Access = CalendarAccess;
  // A pointer to member together with the argument's name lets the shared grant templates fill the
  // id field of this kind without naming it.
  static constexpr int64_t CalendarAccess::*kId = &CalendarAccess::CalId;
  static constexpr const char* kIdArg = "cal_id";
  // Each of these deduces a function pointer from a bare name, so a second overload of one of
  // these store functions would no longer compile here.
  static constexpr auto Add = store::AddCalendarAccess;
  static constexpr auto List = store::GetCalendarAccess;
  static constexpr auto Update = store::UpdateCalendarAccess;
  static constexpr auto Delete = store::DeleteCalendarAccess;
  static constexpr auto SharedList = store::GetSharedCalendars;
};

// ---- calendars

Result<std::any> addCalendar(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  Calendar c = ORVO_TRY(calendarArgs(args));
  // The calendar's owner is kept as a row among its grants, so calendar and owner row go to the
  // store in one call. The answer is empty: a caller that needs the new id has to look it up.
  CalendarAccess owner;
  owner.Domain = ORVO_TRY(Text(args, "domain"));
  owner.AccessTo = ORVO_TRY(Text(args, "user"));
  // The owner mark is what makes later grant updates and deletes pass this row by, and what keeps
  // it out of the list of grants.
  owner.IsOwner = true;
  owner.Permissions = "all";
  ORVO_TRY(store::AddCalendar(ctx, *db, c, owner));
  return std::any();
}

// The id 0 asks for all calendars of the user; getUserCalendar runs the same store call with a
// real id.
Result<std::any> getUserCalendars(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain")), user = ORVO_TRY(Text(args, "user"));
  return actions::PageAnswer(ORVO_TRY(store::GetUserCalendars(ctx, *db, domain, user, 0, Page(args))));
}

Result<std::any> getUserCalendar(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain")), user = ORVO_TRY(Text(args, "user"));
  const int64_t id = ORVO_TRY(I64(args, "cal_id"));
  auto page = ORVO_TRY(store::GetUserCalendars(ctx, *db, domain, user, id, {}));
  // An unknown id and a calendar of another user look the same to the caller: an empty answer and
  // no error.
  if (page.list.empty()) return std::any();
  return std::any(std::move(page.list.front()));
}

// With an acting user who does not own the calendar nothing is written, yet the action succeeds.
// Without one, the domain is the only limit passed on. UpdatedAt stays unset, as the change time
// has its own action.
Result<std::any> updateCalendar(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  Calendar c = ORVO_TRY(calendarArgs(args));
  c.Id = ORVO_TRY(I64(args, "cal_id"));
  const std::string domain = ORVO_TRY(Text(args, "domain"));
  ORVO_TRY(store::UpdateCalendar(ctx, *db, domain, ptr(actingUser(args)), c));
  return std::any();
}

Result<std::any> updateCalendarUpdatedAt(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  // Only the id and the new time are filled in; the time comes from this process's clock, not the
  // database's.
  Calendar c;
  c.Id = ORVO_TRY(I64(args, "cal_id"));
  c.UpdatedAt = std::chrono::system_clock::now();
  ORVO_TRY(store::UpdateCalendarUpdatedAt(ctx, *db, ORVO_TRY(Text(args, "domain")), c));
  return std::any();
}

Result<std::any> deleteCalendar(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain"));
  const int64_t id = ORVO_TRY(I64(args, "cal_id"));
  // As in updateCalendar, a named user who is not the owner deletes nothing and gets no error.
  ORVO_TRY(store::DeleteCalendar(ctx, *db, domain, ptr(actingUser(args)), id));
  return std::any();
}

// ---- objects and attendees

Result<std::any> getCalendarObjects(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain"));
  // The store reads the id and the two week limits from this record, 0 leaving a side open. With 2
  // and 52 it lists objects that start from 14 days back to 364 days ahead, and recurring ones
  // whatever their start.
  const Calendar* cal = ORVO_TRY(Ptr<Calendar>(args, "cal"));
  return std::any(ORVO_TRY(store::GetCalendarObjects(ctx, *db, domain, *cal, std::nullopt)));
}

// start and end: the window, TimePoint{} for an open bound; with_data: each
// object with its data and attendees.
Result<std::any> queryCalendarObjects(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain"));
  const int64_t id = ORVO_TRY(I64(args, "cal_id"));
  // With both bounds open nothing is expanded. Otherwise a recurring object comes once, moved to
  // its first occurrence in the window, or is dropped if it has none. For single events the end is
  // exclusive: one from 10:00 to 11:00 is outside a window that starts at 11:00, while one that
  // both starts and ends at 11:00 is inside.
  const auto from = ORVO_TRY(actions::Arg<orvotypes::TimePoint>(args, "start"));
  const auto to = ORVO_TRY(actions::Arg<orvotypes::TimePoint>(args, "end"));
  const bool withData = ORVO_TRY(Bool(args, "with_data"));
  return std::any(ORVO_TRY(store::QueryCalendarObjects(ctx, *db, domain, id, from, to, withData)));
}

Result<std::any> getCalendarObjectData(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain"));
  const int64_t id = ORVO_TRY(I64(args, "cal_id"));
  const std::string uid = ORVO_TRY(Text(args, "object_uid"));
  // None is no value.
  auto got = ORVO_TRY(store::GetCalendarObjectData(ctx, *db, domain, id, uid));
  if (!got) return std::any();
  // The object itself goes into the answer, not the optional around it, since std::any gives a
  // value back only under its exact type.
  return std::any(std::move(*got));
}

Result<std::any> getCalendarObjectsData(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain"));
  const int64_t id = ORVO_TRY(I64(args, "cal_id"));
  // Uids that are not found are simply absent from the answer, a repeated uid yields its object
  // once, and the order of this list is not kept. An empty list is answered without a query.
  const Strings uids = ORVO_TRY(actions::Arg<Strings>(args, "object_uids"));
  return std::any(ORVO_TRY(store::GetCalendarObjectsData(ctx, *db, domain, id, uids)));
}

Result<std::any> addCalendarObjectData(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  // The user decides which attendee rows the write may touch: the organizer's list governs his own
  // object, while anyone else brings his own status to the other copies of the event. A calendar
  // outside the domain is an error here.
  const std::string domain = ORVO_TRY(Text(args, "domain")), user = ORVO_TRY(Text(args, "user"));
  const CalendarObjectWithData* obj = ORVO_TRY(Ptr<CalendarObjectWithData>(args, "object"));
  ORVO_TRY(store::AddCalendarObjectData(ctx, *db, domain, user, *obj));
  return std::any();
}

Result<std::any> updateCalendarObjectData(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain")), user = ORVO_TRY(Text(args, "user"));
  // The row is found by the object's Id within the domain, and its stored uid and calendar stay as
  // they are. When no row matches, the store fails with the ETag error rather than adding one.
  const CalendarObjectWithData* obj = ORVO_TRY(Ptr<CalendarObjectWithData>(args, "object"));
  ORVO_TRY(store::UpdateCalendarObjectData(ctx, *db, domain, user, *obj));
  return std::any();
}

// A uid that matches nothing is no error, so a repeated delete succeeds.
Result<std::any> deleteCalendarObject(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain"));
  const int64_t id = ORVO_TRY(I64(args, "cal_id"));
  const std::string uid = ORVO_TRY(Text(args, "object_uid"));
  ORVO_TRY(store::DeleteCalendarObject(ctx, *db, domain, id, uid));
  return std::any();
}

// The list is read from the latest changed copy in a calendar the organizer owns, in address
// order. It is empty when he has no such copy.
Result<std::any> getAttendees(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain")), uid = ORVO_TRY(Text(args, "object_uid"));
  const std::string organizer = ORVO_TRY(Text(args, "organizer"));
  return std::any(ORVO_TRY(store::GetAttendees(ctx, *db, domain, uid, organizer)));
}

Result<std::any> updateAttendee(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain")), uid = ORVO_TRY(Text(args, "object_uid"));
  const std::string organizer = ORVO_TRY(Text(args, "organizer"));
  // This changes existing rows only: an attendee not listed on a copy is not added. His address
  // must match exactly, while the organizer's is compared without case.
  const CalendarAttendee* a = ORVO_TRY(Ptr<CalendarAttendee>(args, "attendee"));
  ORVO_TRY(store::UpdateAttendee(ctx, *db, domain, uid, organizer, *a));
  return std::any();
}

Result<std::any> getBusyObjects(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain")), attendee = ORVO_TRY(Text(args, "attendee"));
  // Unlike in queryCalendarObjects, a default time is no open bound here; both times are used as
  // given.
  const auto from = ORVO_TRY(actions::Arg<orvotypes::TimePoint>(args, "start"));
  const auto to = ORVO_TRY(actions::Arg<orvotypes::TimePoint>(args, "end"));
  // The groups widen the search to calendars granted to them. Each occurrence becomes an entry of
  // its own, so a weekly meeting fills two entries in a two-week window, and the organizer is
  // blanked in all of them.
  const Strings groups = ORVO_TRY(actions::Arg<Strings>(args, "groups"));
  return std::any(ORVO_TRY(store::GetBusyObjects(ctx, *db, domain, attendee, groups, from, to)));
}

}  // namespace

void AddActions(actions::ActionTable& t) {
  // This one reads no arguments and needs no database; a caller can ask it before using the other
  // calendar actions.
  t["supports_cals_features"] = [](const Context&, const DoArgs&) -> Result<std::any> { return std::any(true); };
  t["cals_add_calendar"] = addCalendar;
  t["cals_get_user_calendars"] = getUserCalendars;
  t["cals_get_user_calendar"] = getUserCalendar;
  t["cals_update_calendar"] = updateCalendar;
  t["cals_update_calendar_updated_at"] = updateCalendarUpdatedAt;
  t["cals_delete_calendar"] = deleteCalendar;
  // The grant actions are shared templates; CalendarGrants supplies the argument name and the
  // store functions they work with.
  t["cals_add_calendar_access"] = actions::grants::Add<CalendarGrants>;
  t["cals_get_calendar_access"] = actions::grants::List<CalendarGrants>;
  t["cals_update_calendar_access"] = actions::grants::Update<CalendarGrants>;
  t["cals_delete_calendar_access"] = actions::grants::Delete<CalendarGrants>;
  t["cals_get_shared_calendars"] = actions::grants::Shared<CalendarGrants>;
  t["cals_get_calendar_objects"] = getCalendarObjects;
  t["cals_get_busy_objects"] = getBusyObjects;
  t["cals_query_calendar_objects"] = queryCalendarObjects;
  t["cals_get_calendar_object_data"] = getCalendarObjectData;
  t["cals_get_calendar_objects_data"] = getCalendarObjectsData;
  t["cals_add_calendar_object_data"] = addCalendarObjectData;
  t["cals_delete_calendar_object"] = deleteCalendarObject;
  t["cals_update_calendar_object_data"] = updateCalendarObjectData;
  t["cals_get_attendees"] = getAttendees;
  t["cals_update_attendee"] = updateAttendee;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars
