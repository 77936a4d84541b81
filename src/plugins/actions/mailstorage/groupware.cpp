/*
 * Turns typed calls about calendars, address books and their objects into named plug-in actions.
 * Each call packs its parameters into a keyed argument map, and the plug-in is chosen by the mail
 * domain, which is also repeated under the "domain" key. The detail helpers and DoByDomainTyped
 * run the action and type its answer; nothing is stored or cached here. Action names and keys are
 * plain strings that the compiler can't check, so a renamed one has to change on the plug-in's
 * side too. Errors go back to the caller, except while domains are probed for calendar support.
 */
#include "plugins/actions/mailstorage/groupware.h"

#include <algorithm>

#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::actions::mailstorage {

using orvotypes::DoArgs;
using orvotypes::Pagination;
using detail::DoOptional;
using detail::DoPaged;
using detail::DoVoid;

namespace {

// Builds the "pagination" value that the paged actions share. The fields are filled by position,
// and the two numbers have the same type, so swapping them would still compile. No range is
// checked: zero or negative numbers go on as they are.
Pagination Page(const std::string& search, int64_t pageNum, int64_t pageSize) {
  return Pagination{search, pageNum, pageSize};
}

// Shared lists: Id descending, then (stable) the user's own entries first.
template <typename T>
void OrderShared(std::vector<T>& list, const std::string& user) {
  // Works for a T that has an Id and an Owner. With Ids 3 (bob), 7 (ann), 5 (bob) and user bob,
  // the sort gives 7, 5, 3 and the partition then 5, 3, 7. Entries with equal Ids keep the order
  // in which the plug-in listed them.
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.Id > b.Id; });
  // This has to come second and be stable: a plain partition could lose the Id order within the
  // two groups. Owner is compared exactly, letter case included.
  std::stable_partition(list.begin(), list.end(), [&](const T& e) { return e.Owner == user; });
}

}  // namespace

// Asks the local domains one after another, with no arguments, and collects those whose plug-in
// says true, in the order of GetLocalDomains. With no local domains the result is an empty list,
// not an error.
Result<std::vector<std::string>> detail::DomainsAnsweringTrue(const Context& ctx, const std::string& action) {
  auto domains = ORVO_TRY(GetLocalDomains(ctx));
  std::vector<std::string> out;
  for (const auto& d : domains) {
    // A failed plug-in lookup ends the whole call, and the domains found so far are dropped; only
    // a failure of the action itself is passed over.
    auto p = ORVO_TRY(getPluginByMailDomain(ctx, d));
    // An error or a non-boolean answer counts as "no".
    auto r = p->Do(ctx, action, DoArgs{});
    if (!r) continue;
    // The pointer form of any_cast yields null for another type, where the value form would throw;
    // b is therefore tested before it is read.
    if (auto* b = std::any_cast<bool>(&*r); b && *b) out.push_back(d);
  }
  return out;
}

// An empty list means that no domain said yes, which includes plug-ins that failed on the action.
// An error comes only from listing the domains or finding a plug-in.
Result<std::vector<std::string>> GetDomainsSupportsCalsFeatures(const Context& ctx) {
  return ORVO_TRY(detail::DomainsAnsweringTrue(ctx, "supports_cals_features"));
}

// Reduces the probe to yes or no. The domains are asked again on each call and the loop doesn't
// stop at the first yes, so the cost grows with the number of local domains.
bool HaveCalsFeatures(const Context& ctx) {
  auto r = GetDomainsSupportsCalsFeatures(ctx);
  if (!r) {
    // The caller gets a bare bool, so the journal is the one place where a failed probe can be
    // told from a plain "no".
    journal::Debug(ctx, r.error());
    return false;
  }
  return !r->empty();
}

// ---- calendars

Status AddUserCalendar(const Context& ctx, const std::string& domain, const std::string& user,
                       const std::string& name, int64_t fromWeeks, int64_t toWeeks, bool allowFreebusy,
                       const std::string& color) {
  // Status carries no id, so a caller that needs the new calendar's id has to read it back, for
  // instance through GetUserCalendars. The two week bounds are neighbours of one type and are not
  // compared here.
  return DoVoid(ctx, domain, "cals_add_calendar",
                {{"domain", domain},
                 {"name", name},
                 {"user", user},
                 {"from_weeks", fromWeeks},
                 {"to_weeks", toWeeks},
                 {"allow_fb", allowFreebusy},
                 {"color", color}});
}

Result<Paged<orvotypes::Calendar>> GetUserCalendars(const Context& ctx, const std::string& domain,
                                                    const std::string& user, const std::string& search,
                                                    int64_t pageNum, int64_t pageSize) {
  // Search and paging are left to the plug-in: both travel inside the "pagination" value, and the
  // page comes back as the plug-in made it.
  return DoPaged<orvotypes::Calendar>(
      ctx, domain, "cals_get_user_calendars",
      {{"domain", domain}, {"user", user}, {"pagination", Page(search, pageNum, pageSize)}});
}

Result<std::optional<orvotypes::Calendar>> GetUserCalendar(const Context& ctx, const std::string& domain,
                                                           const std::string& user, int64_t calId) {
  // The optional keeps "no such calendar" apart from a failed call, so callers have two things to
  // test: the Result first, then the optional inside it.
  return DoOptional<orvotypes::Calendar>(ctx, domain, "cals_get_user_calendar",
                                         {{"domain", domain}, {"user", user}, {"cal_id", calId}});
}

// Sends the listed fields whether or not they changed, empty and zero ones too. A caller who wants
// to change just the colour should start from the stored calendar, or the name and week range go
// out blank. The owner is taken from user, not from cal.
Status UpdateUserCalendar(const Context& ctx, const std::string& domain, const std::string& user,
                          const orvotypes::Calendar& cal) {
  return DoVoid(ctx, domain, "cals_update_calendar",
                {{"domain", domain},
                 {"user", user},
                 {"cal_id", cal.Id},
                 {"name", cal.Name},
                 {"from_weeks", cal.ShowFromNWeeks},
                 {"to_weeks", cal.ShowToNWeeks},
                 {"allow_fb", cal.AllowFreebusy},
                 {"color", cal.Color}});
}

// Has two modes. A calId other than 0 deletes that one calendar, and search and paging are
// ignored. A calId of 0 deletes the calendars on the page that search, pageNum and pageSize
// select, not necessarily all that the user has.
Status DeleteUserCalendar(const Context& ctx, const std::string& domain, const std::string& user, int64_t calId,
                          const std::string& search, int64_t pageNum, int64_t pageSize) {
  auto del = [&](int64_t id) {
    return DoVoid(ctx, domain, "cals_delete_calendar", {{"domain", domain}, {"user", user}, {"cal_id", id}});
  };
  if (calId != 0) return del(calId);
  // The page is read once, before the first deletion, so the shrinking list can't shift entries in
  // or out of it.
  auto page = ORVO_TRY(GetUserCalendars(ctx, domain, user, search, pageNum, pageSize));
  // A page of three calendars makes three separate actions. The first error ends the loop, and
  // calendars deleted before it stay deleted; an empty page deletes nothing and succeeds.
  for (const auto& c : page.List) ORVO_TRY(del(c.Id));
  return Ok();
}

// accessTo names a user or a group, and isGroup tells which; the same pair is needed later to
// update or delete the entry. Permissions go through as text, unchecked.
Status AddCalendarAccess(const Context& ctx, const std::string& domain, int64_t calId,
                         const std::string& accessTo, const std::string& permissions, bool isGroup) {
  return DoVoid(ctx, domain, "cals_add_calendar_access",
                {{"domain", domain},
                 {"access_to", accessTo},
                 {"cal_id", calId},
                 {"permissions", permissions},
                 {"is_group", isGroup}});
}

// One call lists either the group entries or the others, depending on isGroup, so a full view of a
// calendar's access takes two calls.
Result<Paged<orvotypes::CalendarAccess>> GetCalendarAccess(const Context& ctx, const std::string& domain,
                                                           int64_t calId, bool isGroup, const std::string& search,
                                                           int64_t pageNum, int64_t pageSize) {
  return DoPaged<orvotypes::CalendarAccess>(ctx, domain, "cals_get_calendar_access",
                                            {{"domain", domain},
                                             {"cal_id", calId},
                                             {"is_group", isGroup},
                                             {"pagination", Page(search, pageNum, pageSize)}});
}

// Here isGroup stands before permissions, while AddCalendarAccess takes them the other way round.
Status UpdateCalendarAccess(const Context& ctx, const std::string& domain, int64_t calId,
                            const std::string& accessTo, bool isGroup, const std::string& permissions) {
  return DoVoid(ctx, domain, "cals_update_calendar_access",
                {{"domain", domain},
                 {"cal_id", calId},
                 {"access_to", accessTo},
                 {"permissions", permissions},
                 {"is_group", isGroup}});
}

// Works like DeleteUserCalendar, with an empty accessTo in the part of calId 0: it removes the
// entries on the selected page. A caller must therefore make sure that a name left blank by
// mistake doesn't get here.
Status DeleteCalendarAccess(const Context& ctx, const std::string& domain, int64_t calId,
                            const std::string& accessTo, bool isGroup, const std::string& search, int64_t pageNum,
                            int64_t pageSize) {
  auto del = [&](const std::string& to) {
    return DoVoid(ctx, domain, "cals_delete_calendar_access",
                  {{"domain", domain}, {"cal_id", calId}, {"access_to", to}, {"is_group", isGroup}});
  };
  if (!accessTo.empty()) return del(accessTo);
  auto page = ORVO_TRY(GetCalendarAccess(ctx, domain, calId, isGroup, search, pageNum, pageSize));
  // isGroup is the same for the listing and the deletions, so a page of group entries is deleted
  // as group entries and the user entries are left alone.
  for (const auto& a : page.List) ORVO_TRY(del(a.AccessTo));
  return Ok();
}

// The groups are passed in by the caller and not looked up here, so shares that reach the user
// through a group depend on that list being complete.
Result<Paged<orvotypes::SharedCalendar>> GetSharedCalendars(const Context& ctx, const std::string& domain,
                                                            const std::string& user,
                                                            const std::vector<std::string>& groups, int64_t calId,
                                                            const std::string& search, int64_t pageNum,
                                                            int64_t pageSize) {
  auto page = ORVO_TRY(DoPaged<orvotypes::SharedCalendar>(ctx, domain, "cals_get_shared_calendars",
                                                          {{"domain", domain},
                                                           {"user", user},
                                                           {"groups", groups},
                                                           {"cal_id", calId},
                                                           {"pagination", Page(search, pageNum, pageSize)}}));
  // Sorting happens after paging, so only the entries of this page change places: a calendar of
  // the user's own that falls on page two is not brought forward to page one.
  OrderShared(page.List, user);
  return page;
}

// ---- calendar objects

Status AddCalendarObjectData(const Context& ctx, const std::string& user, const std::string& domain,
                             const orvotypes::CalendarObjectWithData& obj) {
  // The object travels as a pointer, not a copy, so obj must live until the call returns and the
  // plug-in must not keep the address. Note the parameter order, user before domain: both are
  // strings, and a swap would compile and pick the plug-in by the wrong value.
  return DoVoid(ctx, domain, "cals_add_calendar_object_data",
                {{"domain", domain}, {"object", &obj}, {"user", user}});
}

Status UpdateCalendarObjectData(const Context& ctx, const std::string& user, const std::string& domain,
                                const orvotypes::CalendarObjectWithData& obj) {
  // Takes the same arguments as the add call, in the same order; the action name alone tells the
  // two apart.
  return DoVoid(ctx, domain, "cals_update_calendar_object_data",
                {{"domain", domain}, {"object", &obj}, {"user", user}});
}

Result<std::vector<orvotypes::CalendarObject>> GetCalendarObjects(const Context& ctx, const std::string& domain,
                                                                  const orvotypes::Calendar& cal) {
  // Passes the whole calendar by pointer, not just its id, so its week range is at hand for the
  // plug-in too. The answer is a plain vector with no paging.
  return DoByDomainTyped<std::vector<orvotypes::CalendarObject>>(ctx, domain, "cals_get_calendar_objects",
                                                                  {{"domain", domain}, {"cal", &cal}});
}

// withData is only passed on as a flag. The element type is the same either way, so the type
// doesn't tell a caller whether the data was asked for.
Result<std::vector<orvotypes::CalendarObjectWithData>> QueryCalendarObjects(const Context& ctx,
                                                                            const std::string& domain,
                                                                            int64_t calId,
                                                                            orvotypes::TimePoint start,
                                                                            orvotypes::TimePoint end, bool withData) {
  return DoByDomainTyped<std::vector<orvotypes::CalendarObjectWithData>>(
      ctx, domain, "cals_query_calendar_objects",
      {{"domain", domain}, {"cal_id", calId}, {"start", start}, {"end", end}, {"with_data", withData}});
}

Result<std::optional<orvotypes::CalendarObjectWithData>> GetCalendarObjectData(const Context& ctx,
                                                                               const std::string& domain,
                                                                               int64_t calId,
                                                                               const std::string& objectUid) {
  return detail::DoOptional<orvotypes::CalendarObjectWithData>(
      ctx, domain, "cals_get_calendar_object_data",
      {{"domain", domain}, {"cal_id", calId}, {"object_uid", objectUid}});
}

// The plural form of GetCalendarObjectData: one action for many objects under the key
// "object_uids", instead of one call each. Nothing here lines the answer up with objectUids, so
// match the results by their UID and not by position.
Result<std::vector<orvotypes::CalendarObjectWithData>> GetCalendarObjectsData(
    const Context& ctx, const std::string& domain, int64_t calId, const std::vector<std::string>& objectUids) {
  return DoByDomainTyped<std::vector<orvotypes::CalendarObjectWithData>>(
      ctx, domain, "cals_get_calendar_objects_data",
      {{"domain", domain}, {"cal_id", calId}, {"object_uids", objectUids}});
}

// Deletes by UID within one calendar. There is no page mode here: an empty objectUid is passed on
// as it is.
Status DeleteCalendarObject(const Context& ctx, const std::string& domain, int64_t calId,
                            const std::string& objectUid) {
  return DoVoid(ctx, domain, "cals_delete_calendar_object",
                {{"domain", domain}, {"cal_id", calId}, {"object_uid", objectUid}});
}

// No time is passed, just the calendar's id. The object calls above run one action each and don't
// call this one, so a caller who relies on the mark has to see to it separately.
Status UpdateCalendarCtag(const Context& ctx, const std::string& domain, int64_t calId) {
  return DoVoid(ctx, domain, "cals_update_calendar_updated_at", {{"domain", domain}, {"cal_id", calId}});
}

// Names no calendar: the search runs by attendee and groups across the domain, between start and
// end. The two times are not compared here.
Result<std::vector<orvotypes::CalendarObject>> GetBusyObjects(const Context& ctx, const std::string& domain,
                                                              const std::string& attendee,
                                                              const std::vector<std::string>& groups,
                                                              orvotypes::TimePoint start, orvotypes::TimePoint end) {
  return DoByDomainTyped<std::vector<orvotypes::CalendarObject>>(
      ctx, domain, "cals_get_busy_objects",
      {{"domain", domain}, {"attendee", attendee}, {"start", start}, {"end", end}, {"groups", groups}});
}

// Looks the event up by UID and organizer, with no calendar id. PutIcsFromEmail takes an empty
// list to mean that the domain has no such event of that organizer, so a plug-in must report a
// real failure as an error and not as an empty list.
Result<std::vector<orvotypes::CalendarAttendee>> GetAttendees(const Context& ctx, const std::string& domain,
                                                              const std::string& objectUid,
                                                              const std::string& organizer) {
  return DoByDomainTyped<std::vector<orvotypes::CalendarAttendee>>(
      ctx, domain, "cals_get_attendees", {{"domain", domain}, {"object_uid", objectUid}, {"organizer", organizer}});
}

// Takes the same UID and organizer as GetAttendees, which PutIcsFromEmail calls first to check
// that the attendee is listed. That caller fills in just Attendee and Partstat and passes a
// temporary, so the pointer is good only during the call.
Status UpdateAttendee(const Context& ctx, const std::string& domain, const std::string& objectUid,
                      const std::string& organizer, const orvotypes::CalendarAttendee& attendee) {
  return DoVoid(ctx, domain, "cals_update_attendee",
                {{"domain", domain}, {"object_uid", objectUid}, {"organizer", organizer}, {"attendee", &attendee}});
}

// ---- address books

Status AddUserBook(const Context& ctx, const std::string& domain, const std::string& user,
                   const std::string& name) {
  // As with calendars, the new book's id is not returned.
  return DoVoid(ctx, domain, "books_add_book", {{"domain", domain}, {"name", name}, {"user", user}});
}

Result<Paged<orvotypes::Book>> GetUserBooks(const Context& ctx, const std::string& domain, const std::string& user,
                                            const std::string& search, int64_t pageNum, int64_t pageSize) {
  return DoPaged<orvotypes::Book>(
      ctx, domain, "books_get_user_books",
      {{"domain", domain}, {"user", user}, {"pagination", Page(search, pageNum, pageSize)}});
}

Result<std::optional<orvotypes::Book>> GetUserBook(const Context& ctx, const std::string& domain,
                                                   const std::string& user, int64_t bookId) {
  return DoOptional<orvotypes::Book>(ctx, domain, "books_get_user_book",
                                     {{"domain", domain}, {"user", user}, {"book_id", bookId}});
}

Status UpdateUserBook(const Context& ctx, const std::string& domain, const std::string& user,
                      const orvotypes::Book& book) {
  // Only Id and Name of book are sent; a change to any other field is not carried over by this
  // call.
  return DoVoid(ctx, domain, "books_update_book",
                {{"domain", domain}, {"user", user}, {"book_id", book.Id}, {"name", book.Name}});
}

// Follows DeleteUserCalendar: a bookId of 0 deletes the books on the selected page, any other
// value just that book.
Status DeleteUserBook(const Context& ctx, const std::string& domain, const std::string& user, int64_t bookId,
                      const std::string& search, int64_t pageNum, int64_t pageSize) {
  auto del = [&](int64_t id) {
    return DoVoid(ctx, domain, "books_delete_book", {{"domain", domain}, {"user", user}, {"book_id", id}});
  };
  if (bookId != 0) return del(bookId);
  auto page = ORVO_TRY(GetUserBooks(ctx, domain, user, search, pageNum, pageSize));
  // Stops at the first error without undoing earlier deletions. After a failure, a repeat with the
  // same paging reads a fresh page, which may hold other books than before.
  for (const auto& b : page.List) ORVO_TRY(del(b.Id));
  return Ok();
}

Status AddBookAccess(const Context& ctx, const std::string& domain, int64_t bookId, const std::string& accessTo,
                     const std::string& permissions, bool isGroup) {
  return DoVoid(ctx, domain, "books_add_book_access",
                {{"domain", domain},
                 {"access_to", accessTo},
                 {"book_id", bookId},
                 {"permissions", permissions},
                 {"is_group", isGroup}});
}

Result<Paged<orvotypes::BookAccess>> GetBookAccess(const Context& ctx, const std::string& domain, int64_t bookId,
                                                   bool isGroup, const std::string& search, int64_t pageNum,
                                                   int64_t pageSize) {
  return DoPaged<orvotypes::BookAccess>(ctx, domain, "books_get_book_access",
                                        {{"domain", domain},
                                         {"book_id", bookId},
                                         {"is_group", isGroup},
                                         {"pagination", Page(search, pageNum, pageSize)}});
}

Status UpdateBookAccess(const Context& ctx, const std::string& domain, int64_t bookId, const std::string& accessTo,
                        bool isGroup, const std::string& permissions) {
  return DoVoid(ctx, domain, "books_update_book_access",
                {{"domain", domain},
                 {"book_id", bookId},
                 {"access_to", accessTo},
                 {"permissions", permissions},
                 {"is_group", isGroup}});
}

// An empty accessTo deletes the entries on the selected page, of the kind that isGroup names;
// otherwise that single entry goes and the paging values are unused.
Status DeleteBookAccess(const Context& ctx, const std::string& domain, int64_t bookId, const std::string& accessTo,
                        bool isGroup, const std::string& search, int64_t pageNum, int64_t pageSize) {
  auto del = [&](const std::string& to) {
    return DoVoid(ctx, domain, "books_delete_book_access",
                  {{"domain", domain}, {"book_id", bookId}, {"access_to", to}, {"is_group", isGroup}});
  };
  if (!accessTo.empty()) return del(accessTo);
  auto page = ORVO_TRY(GetBookAccess(ctx, domain, bookId, isGroup, search, pageNum, pageSize));
  for (const auto& a : page.List) ORVO_TRY(del(a.AccessTo));
  return Ok();
}

Result<Paged<orvotypes::SharedBook>> GetSharedBooks(const Context& ctx, const std::string& domain,
                                                    const std::string& user, const std::vector<std::string>& groups,
                                                    int64_t bookId, const std::string& search, int64_t pageNum,
                                                    int64_t pageSize) {
  auto page = ORVO_TRY(DoPaged<orvotypes::SharedBook>(ctx, domain, "books_get_shared_books",
                                                      {{"domain", domain},
                                                       {"user", user},
                                                       {"groups", groups},
                                                       {"book_id", bookId},
                                                       {"pagination", Page(search, pageNum, pageSize)}}));
  // Reorders this page only, as in GetSharedCalendars.
  OrderShared(page.List, user);
  return page;
}

Status UpdateBookCtag(const Context& ctx, const std::string& domain, int64_t bookId) {
  return DoVoid(ctx, domain, "books_update_book_updated_at", {{"domain", domain}, {"book_id", bookId}});
}

// ---- contacts

Status AddBookObjectData(const Context& ctx, const std::string& user, const std::string& domain,
                         const orvotypes::BookObjectWithData& obj) {
  // obj is passed by address and has to outlive the call; user comes before domain here as well.
  return DoVoid(ctx, domain, "books_add_book_object_data", {{"domain", domain}, {"object", &obj}, {"user", user}});
}

Result<std::vector<orvotypes::BookObject>> GetBookObjects(const Context& ctx, const std::string& domain,
                                                          const orvotypes::Book& book) {
  // The book goes by pointer, as the calendar does in GetCalendarObjects.
  return DoByDomainTyped<std::vector<orvotypes::BookObject>>(ctx, domain, "books_get_book_objects",
                                                              {{"domain", domain}, {"book", &book}});
}

Result<std::optional<orvotypes::BookObjectWithData>> GetBookObjectData(const Context& ctx, const std::string& domain,
                                                                       int64_t bookId, const std::string& objectUid) {
  return detail::DoOptional<orvotypes::BookObjectWithData>(
      ctx, domain, "books_get_book_object_data",
      {{"domain", domain}, {"book_id", bookId}, {"object_uid", objectUid}});
}

Result<std::vector<orvotypes::BookObjectWithData>> GetBookObjectsData(const Context& ctx, const std::string& domain,
                                                                     int64_t bookId,
                                                                     const std::vector<std::string>& objectUids) {
  return DoByDomainTyped<std::vector<orvotypes::BookObjectWithData>>(
      ctx, domain, "books_get_book_objects_data",
      {{"domain", domain}, {"book_id", bookId}, {"object_uids", objectUids}});
}

// Uses the same action as GetBookObjectsData but leaves the "object_uids" key out. A plug-in has
// to tell a missing key from an empty list, so don't merge the two functions by passing an empty
// vector.
Result<std::vector<orvotypes::BookObjectWithData>> GetAllBookObjectsData(const Context& ctx,
                                                                        const std::string& domain, int64_t bookId) {
  return DoByDomainTyped<std::vector<orvotypes::BookObjectWithData>>(ctx, domain, "books_get_book_objects_data",
                                                                      {{"domain", domain}, {"book_id", bookId}});
}

Status UpdateBookObjectData(const Context& ctx, const std::string& user, const std::string& domain,
                            const orvotypes::BookObjectWithData& obj) {
  return DoVoid(ctx, domain, "books_update_book_object_data",
                {{"domain", domain}, {"object", &obj}, {"user", user}});
}

// The contact is named by book and UID together, so the same UID in another book is a different
// target.
Status DeleteBookObject(const Context& ctx, const std::string& domain, int64_t bookId,
                        const std::string& objectUid) {
  return DoVoid(ctx, domain, "books_delete_book_object",
                {{"domain", domain}, {"book_id", bookId}, {"object_uid", objectUid}});
}

}  // namespace orvo::plugins::actions::mailstorage
