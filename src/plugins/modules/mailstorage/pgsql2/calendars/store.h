// The calendar store: calendars, their access rows, their objects with the
// objects' data and attendees, and free-busy, in the general tables of the
// domain's database (cals_calendars, cals_calendars_access, cals_objects,
// cals_objects_data, cals_objects_attendees).
//
// Several domains may share one database. A calendar belongs to the domain
// of its owner row, as sql/grants.h says for every collection; every
// statement that names a calendar, a grant or an object carries that domain
// condition, so an id of another domain is not found and changes nothing.
//
// Attendee rows belong to one object and go with it. A status that an
// attendee writes reaches his rows on every copy of the event (the objects
// of that UID and organizer) in the domain's calendars; a copy whose row
// changes gets a new change time, and so does its calendar.
//
// The store checks no rights beyond that: its callers decide from the access
// rows which user may do what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/sql/grants.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::store {

using ifaces::Dialect;

// The failure of an object add into a calendar that is not the domain's.
inline constexpr const char* kCalendarNotFound = sql::kCalendars.notFound;

template <typename T>
using Page = sql::Page<T>;

// Paged lists (sql/paging.h) come in ascending id order (access lists by
// address).

// ---- calendars and grants

// The calendar and its owner row in one transaction; sets cal.Id and
// owner.CalId.
Status AddCalendar(const Context& ctx, Dialect& db, orvotypes::Calendar& cal, orvotypes::CalendarAccess& owner);
// The calendars that user owns in domain (calId 0: all of them), without
// UpdatedAt.
Result<Page<orvotypes::Calendar>> GetUserCalendars(const Context& ctx, Dialect& db, const std::string& domain,
                                                   const std::string& user, int64_t calId,
                                                   const orvotypes::Pagination& p);
// Name, week counts, free-busy flag and colour; owner given: only a calendar
// that address owns. UpdatedAt stays.
Status UpdateCalendar(const Context& ctx, Dialect& db, const std::string& domain, const std::string* owner,
                      const orvotypes::Calendar& cal);
// Sets the calendar's change time to cal.UpdatedAt.
Status UpdateCalendarUpdatedAt(const Context& ctx, Dialect& db, const std::string& domain,
                               const orvotypes::Calendar& cal);
// The calendar with its access rows and its objects (data and attendees
// with them); owner given: only a calendar that address owns.
Status DeleteCalendar(const Context& ctx, Dialect& db, const std::string& domain, const std::string* owner,
                      int64_t calId);

// Adds the grant unless the calendar already has a row for (domain,
// AccessTo), whatever its flags; kCalendarNotFound when the calendar is not
// the domain's.
Status AddCalendarAccess(const Context& ctx, Dialect& db, const orvotypes::CalendarAccess& a);
// The calendar's grants of one kind (never the owner row); Search matches
// the address or group name.
Result<Page<orvotypes::CalendarAccess>> GetCalendarAccess(const Context& ctx, Dialect& db, const std::string& domain,
                                                          int64_t calId, bool isGroup, const orvotypes::Pagination& p);
// The grant of (CalId, Domain, AccessTo, IsGroup): its permission text, or
// the row itself.
Status UpdateCalendarAccess(const Context& ctx, Dialect& db, const orvotypes::CalendarAccess& a);
Status DeleteCalendarAccess(const Context& ctx, Dialect& db, const orvotypes::CalendarAccess& a);
// The calendars of domain that user reaches by his own rows (owner rows
// included) or, with is_group, by one of groups (calId 0: all), once each
// with the permission text that sorts first ("all" before "read") and the
// owner's address.
Result<Page<orvotypes::SharedCalendar>> GetSharedCalendars(const Context& ctx, Dialect& db, const std::string& domain,
                                                           const std::string& user,
                                                           const std::vector<std::string>& groups, int64_t calId,
                                                           const orvotypes::Pagination& p);

// ---- objects and attendees

// The objects of the calendar cal.Id, within its shown weeks counted from
// now (recurring objects whatever their start); uid not empty: only that one.
Result<std::vector<orvotypes::CalendarObject>> GetCalendarObjects(const Context& ctx, Dialect& db,
                                                                  const std::string& domain,
                                                                  const orvotypes::Calendar& cal,
                                                                  const std::optional<std::string>& uid);
// The objects of the calendar cal.Id (its shown weeks ignored) that may
// have an instance overlapping [from, to) (a TimePoint{} bound is open),
// in id order: a row whose stored span may overlap it, and a recurring row
// whose expansion (recur::Occurrences, bounded by the request's budget as
// free-busy's) gives an instance there, whatever its stored start (an added
// date or a moved instance may lie before it); such a row's Start and End
// are then its first instance in the window. withData: each with its data
// and attendees, read in the same statement.
Result<std::vector<orvotypes::CalendarObjectWithData>> QueryCalendarObjects(const Context& ctx, Dialect& db,
                                                                            const std::string& domain,
                                                                            int64_t calId, orvotypes::TimePoint from,
                                                                            orvotypes::TimePoint to, bool withData);
// The object with its data (the database's normal form of the JSON
// written) and its attendees; none when the calendar holds no such object
// with data.
Result<std::optional<orvotypes::CalendarObjectWithData>> GetCalendarObjectData(const Context& ctx, Dialect& db,
                                                                               const std::string& domain,
                                                                               int64_t calId, const std::string& uid);
// The object, its data and its attendee rows in one transaction, written by
// user; kCalendarNotFound when obj.CalId is not the domain's.
Status AddCalendarObjectData(const Context& ctx, Dialect& db, const std::string& domain, const std::string& user,
                             const orvotypes::CalendarObjectWithData& obj);
// Times, flags, organizer, data and attendees of the object obj.Id, written
// by user; orvotypes::EtagError() when it is no object of the domain's
// calendars (deleted since it was read), and nothing is written.
Status UpdateCalendarObjectData(const Context& ctx, Dialect& db, const std::string& domain, const std::string& user,
                                const orvotypes::CalendarObjectWithData& obj);
// The objects of uids in the calendar calId that GetCalendarObjectData finds,
// in one statement, in no set order.
Result<std::vector<orvotypes::CalendarObjectWithData>> GetCalendarObjectsData(const Context& ctx, Dialect& db,
                                                                              const std::string& domain,
                                                                              int64_t calId,
                                                                              const std::vector<std::string>& uids);
// The object uid of the calendar calId with its data and attendees.
Status DeleteCalendarObject(const Context& ctx, Dialect& db, const std::string& domain, int64_t calId,
                            const std::string& uid);
// The attendees of the organizer's own copy of the event uid: the object of
// that UID and ORGANIZER in a calendar that organizer owns in domain (the one
// changed last of several); none without such a copy. Addresses compare
// without regard to case.
Result<std::vector<orvotypes::CalendarAttendee>> GetAttendees(const Context& ctx, Dialect& db,
                                                              const std::string& domain, const std::string& uid,
                                                              const std::string& organizer);
// The attendee's status on his rows of the copies of the event uid that
// organizer organizes in the domain's calendars, where it differs; each copy
// so changed, and its calendar, gets a new change time. Nothing else moves.
Status UpdateAttendee(const Context& ctx, Dialect& db, const std::string& domain, const std::string& uid,
                      const std::string& organizer, const orvotypes::CalendarAttendee& a);

// The busy times of attendee (or of one of groups) between from and to:
// every occurrence that overlaps the window of a non-transparent object in
// a free-busy calendar of domain that he or a group reaches, in which he is
// the organizer or has accepted; recurring objects expanded, one entry per
// occurrence with the occurrence's start and end. Addresses compare without
// regard to case.
Result<std::vector<orvotypes::CalendarObject>> GetBusyObjects(const Context& ctx, Dialect& db,
                                                              const std::string& domain, const std::string& attendee,
                                                              const std::vector<std::string>& groups,
                                                              orvotypes::TimePoint from, orvotypes::TimePoint to);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::store
