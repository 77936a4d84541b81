// Calendars and address books of the mail-storage facade: every call goes to
// the storage plug-in of the user's mail domain (getPluginByMailDomain) and
// names that domain under "domain".
//
// Value types in the argument maps, as the storages read them:
//   text std::string, int64 int64_t, bool bool, time orvotypes::TimePoint,
//   list of text std::vector<std::string>, list of int64 std::vector<int64_t>,
//   paging orvotypes::Pagination under "pagination".
//   A record is passed as a pointer to the caller's record: `const T*`, or
//   `T*` where the storage writes into it (the booking of
//   "res_add_update_booking"). Pointers are valid during the call only: a
//   storage copies what it keeps.
// Answers, as the facade accepts them:
//   a paged list: orvotypes::PaginationResult whose Res holds std::vector<T>
//   of record values; another list: std::vector<T>; one record: T by value;
//   "T or nothing": T, or an empty std::any for nothing.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::plugins::actions::mailstorage {

// One page of a paged answer and the number of all matching entries.
template <typename T>
struct Paged {
  std::vector<T> List;
  int64_t Total = 0;
};

namespace detail {

// The local domains, in list order, whose plug-in answers the boolean true to
// action sent with an empty map; a failed plug-in look-up ends the scan.
Result<std::vector<std::string>> DomainsAnsweringTrue(const Context& ctx, const std::string& action);

// Do on the domain's plug-in; errors are traced once, at loc.
inline Status DoVoid(const Context& ctx, const std::string& domain, const std::string& action,
                     const orvotypes::DoArgs& args, const std::source_location& loc = std::source_location::current()) {
  auto p = getPluginByMailDomain(ctx, domain);
  if (!p) return std::unexpected(commerr::Trace(std::move(p.error()), loc));
  auto r = (*p)->Do(ctx, action, args);
  if (!r) return std::unexpected(commerr::Trace(std::move(r.error()), loc));
  return Ok();
}

// A paged answer: a PaginationResult whose Res is std::vector<T>.
template <typename T>
Result<Paged<T>> DoPaged(const Context& ctx, const std::string& domain, const std::string& action,
                         const orvotypes::DoArgs& args,
                         const std::source_location& loc = std::source_location::current()) {
  auto r = DoByDomainTyped<orvotypes::PaginationResult>(ctx, domain, action, args, loc);
  if (!r) return std::unexpected(std::move(r.error()));
  auto* list = std::any_cast<std::vector<T>>(&r->Res);
  if (!list) return std::unexpected(commerr::Trace(commerr::New(kUnknownResultType), loc));
  return Paged<T>{std::move(*list), r->Total};
}

// "T or nothing": an empty answer gives an empty optional.
template <typename T>
Result<std::optional<T>> DoOptional(const Context& ctx, const std::string& domain, const std::string& action,
                                    const orvotypes::DoArgs& args,
                                    const std::source_location& loc = std::source_location::current()) {
  auto p = getPluginByMailDomain(ctx, domain);
  if (!p) return std::unexpected(commerr::Trace(std::move(p.error()), loc));
  auto r = (*p)->Do(ctx, action, args);
  if (!r) return std::unexpected(commerr::Trace(std::move(r.error()), loc));
  if (!r->has_value()) return std::optional<T>{};
  if (auto* v = std::any_cast<T>(&*r)) return std::optional<T>(std::move(*v));
  return std::unexpected(commerr::Trace(commerr::New(kUnknownResultType), loc));
}

}  // namespace detail

// The local domains whose storage answers true to "supports_cals_features",
// in list order. A failed plug-in look-up ends the scan with its error.
Result<std::vector<std::string>> GetDomainsSupportsCalsFeatures(const Context& ctx);
// Whether any local domain keeps calendars; a scan error is logged and gives false.
bool HaveCalsFeatures(const Context& ctx);

// Paging arguments: search (case-insensitive substring of the name or grantee),
// page number counted from 1 (0 or less: all entries), page size.

// Calendars.
Status AddUserCalendar(const Context& ctx, const std::string& domain, const std::string& user,
                       const std::string& name, int64_t fromWeeks, int64_t toWeeks, bool allowFreebusy,
                       const std::string& color);
Result<Paged<orvotypes::Calendar>> GetUserCalendars(const Context& ctx, const std::string& domain,
                                                    const std::string& user, const std::string& search,
                                                    int64_t pageNum, int64_t pageSize);
// Empty when the user owns no calendar with that id.
Result<std::optional<orvotypes::Calendar>> GetUserCalendar(const Context& ctx, const std::string& domain,
                                                           const std::string& user, int64_t calId);
Status UpdateUserCalendar(const Context& ctx, const std::string& domain, const std::string& user,
                          const orvotypes::Calendar& cal);
// calId 0 deletes every calendar of the page that GetUserCalendars gives for
// the same search and paging, in page order, stopping at the first error.
Status DeleteUserCalendar(const Context& ctx, const std::string& domain, const std::string& user, int64_t calId,
                          const std::string& search, int64_t pageNum, int64_t pageSize);

// Calendar grants; accessTo is an address or, with isGroup, a group name.
Status AddCalendarAccess(const Context& ctx, const std::string& domain, int64_t calId,
                         const std::string& accessTo, const std::string& permissions, bool isGroup);
Result<Paged<orvotypes::CalendarAccess>> GetCalendarAccess(const Context& ctx, const std::string& domain,
                                                           int64_t calId, bool isGroup, const std::string& search,
                                                           int64_t pageNum, int64_t pageSize);
Status UpdateCalendarAccess(const Context& ctx, const std::string& domain, int64_t calId,
                            const std::string& accessTo, bool isGroup, const std::string& permissions);
// An empty accessTo deletes every grant of the page that GetCalendarAccess
// gives for the same kind, search and paging, stopping at the first error.
Status DeleteCalendarAccess(const Context& ctx, const std::string& domain, int64_t calId,
                            const std::string& accessTo, bool isGroup, const std::string& search, int64_t pageNum,
                            int64_t pageSize);
// The calendars the user or his groups reach (calId 0: all), ordered by Id
// descending with the user's own calendars first; Total as the storage gave it.
Result<Paged<orvotypes::SharedCalendar>> GetSharedCalendars(const Context& ctx, const std::string& domain,
                                                            const std::string& user,
                                                            const std::vector<std::string>& groups, int64_t calId,
                                                            const std::string& search, int64_t pageNum,
                                                            int64_t pageSize);

// Calendar objects.
Status AddCalendarObjectData(const Context& ctx, const std::string& user, const std::string& domain,
                             const orvotypes::CalendarObjectWithData& obj);
Status UpdateCalendarObjectData(const Context& ctx, const std::string& user, const std::string& domain,
                                const orvotypes::CalendarObjectWithData& obj);
Result<std::vector<orvotypes::CalendarObject>> GetCalendarObjects(const Context& ctx, const std::string& domain,
                                                                  const orvotypes::Calendar& cal);
// The objects of the calendar that may have an instance overlapping
// [start, end) (TimePoint{}: an open bound; both open: all), recurring ones
// expanded, in the storage's order; withData: with their data and attendees.
Result<std::vector<orvotypes::CalendarObjectWithData>> QueryCalendarObjects(const Context& ctx,
                                                                            const std::string& domain,
                                                                            int64_t calId,
                                                                            orvotypes::TimePoint start,
                                                                            orvotypes::TimePoint end, bool withData);
Result<std::optional<orvotypes::CalendarObjectWithData>> GetCalendarObjectData(const Context& ctx,
                                                                               const std::string& domain,
                                                                               int64_t calId,
                                                                               const std::string& objectUid);
// The objects of the UIDs in the calendar that GetCalendarObjectData finds,
// read at once, in no set order.
Result<std::vector<orvotypes::CalendarObjectWithData>> GetCalendarObjectsData(
    const Context& ctx, const std::string& domain, int64_t calId, const std::vector<std::string>& objectUids);
Status DeleteCalendarObject(const Context& ctx, const std::string& domain, int64_t calId,
                            const std::string& objectUid);
// Sets the calendar's change tag (last-update time) to now.
Status UpdateCalendarCtag(const Context& ctx, const std::string& domain, int64_t calId);
Result<std::vector<orvotypes::CalendarObject>> GetBusyObjects(const Context& ctx, const std::string& domain,
                                                              const std::string& attendee,
                                                              const std::vector<std::string>& groups,
                                                              orvotypes::TimePoint start, orvotypes::TimePoint end);
// The attendees of the organizer's own copy of the event (the object of that
// UID and ORGANIZER in a calendar he owns); none without one.
Result<std::vector<orvotypes::CalendarAttendee>> GetAttendees(const Context& ctx, const std::string& domain,
                                                              const std::string& objectUid,
                                                              const std::string& organizer);
// The attendee's status on the copies of the organizer's event that list him
// with another; those copies and their calendars get new change times.
Status UpdateAttendee(const Context& ctx, const std::string& domain, const std::string& objectUid,
                      const std::string& organizer, const orvotypes::CalendarAttendee& attendee);

// Address books.
Status AddUserBook(const Context& ctx, const std::string& domain, const std::string& user, const std::string& name);
Result<Paged<orvotypes::Book>> GetUserBooks(const Context& ctx, const std::string& domain, const std::string& user,
                                            const std::string& search, int64_t pageNum, int64_t pageSize);
// Empty when the user owns no book with that id.
Result<std::optional<orvotypes::Book>> GetUserBook(const Context& ctx, const std::string& domain,
                                                   const std::string& user, int64_t bookId);
Status UpdateUserBook(const Context& ctx, const std::string& domain, const std::string& user,
                      const orvotypes::Book& book);
// bookId 0: as DeleteUserCalendar.
Status DeleteUserBook(const Context& ctx, const std::string& domain, const std::string& user, int64_t bookId,
                      const std::string& search, int64_t pageNum, int64_t pageSize);
Status AddBookAccess(const Context& ctx, const std::string& domain, int64_t bookId, const std::string& accessTo,
                     const std::string& permissions, bool isGroup);
Result<Paged<orvotypes::BookAccess>> GetBookAccess(const Context& ctx, const std::string& domain, int64_t bookId,
                                                   bool isGroup, const std::string& search, int64_t pageNum,
                                                   int64_t pageSize);
Status UpdateBookAccess(const Context& ctx, const std::string& domain, int64_t bookId, const std::string& accessTo,
                        bool isGroup, const std::string& permissions);
// An empty accessTo: as DeleteCalendarAccess.
Status DeleteBookAccess(const Context& ctx, const std::string& domain, int64_t bookId, const std::string& accessTo,
                        bool isGroup, const std::string& search, int64_t pageNum, int64_t pageSize);
// Ordered as GetSharedCalendars.
Result<Paged<orvotypes::SharedBook>> GetSharedBooks(const Context& ctx, const std::string& domain,
                                                    const std::string& user, const std::vector<std::string>& groups,
                                                    int64_t bookId, const std::string& search, int64_t pageNum,
                                                    int64_t pageSize);
Status UpdateBookCtag(const Context& ctx, const std::string& domain, int64_t bookId);

// Contacts.
Status AddBookObjectData(const Context& ctx, const std::string& user, const std::string& domain,
                         const orvotypes::BookObjectWithData& obj);
Result<std::vector<orvotypes::BookObject>> GetBookObjects(const Context& ctx, const std::string& domain,
                                                          const orvotypes::Book& book);
Result<std::optional<orvotypes::BookObjectWithData>> GetBookObjectData(const Context& ctx, const std::string& domain,
                                                                       int64_t bookId, const std::string& objectUid);
// The contacts of the book with their data, in the order they were added:
// those of the given UIDs (a missing one left out), or with none every
// contact; one read of the store.
Result<std::vector<orvotypes::BookObjectWithData>> GetBookObjectsData(const Context& ctx, const std::string& domain,
                                                                     int64_t bookId,
                                                                     const std::vector<std::string>& objectUids);
Result<std::vector<orvotypes::BookObjectWithData>> GetAllBookObjectsData(const Context& ctx,
                                                                        const std::string& domain, int64_t bookId);
Status UpdateBookObjectData(const Context& ctx, const std::string& user, const std::string& domain,
                            const orvotypes::BookObjectWithData& obj);
Status DeleteBookObject(const Context& ctx, const std::string& domain, int64_t bookId, const std::string& objectUid);

}  // namespace orvo::plugins::actions::mailstorage
