// The statements of the calendar store for calendars and their access rows.
#include "plugins/modules/mailstorage/pgsql2/calendars/store.h"

#include <utility>

#include "plugins/modules/mailstorage/pgsql2/calendars/sqlparts.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::store {

namespace {

using namespace detail;
using orvotypes::Calendar;
using orvotypes::CalendarAccess;
using orvotypes::Pagination;
using orvotypes::SharedCalendar;

// The columns of a calendar row c: id, name, the week counts, the free-busy
// flag, the colour; fillCalendar reads them from column 1 on.
constexpr const char* kCalendarColumns =
    "c.id, c.name, c.show_from_n_weeks, c.show_to_n_weeks, c.allow_freebusy, c.color";

// The column numbers here follow the order of kCalendarColumns, and both calendar lists read their
// rows through this function, so a column added or moved there must be matched here. A value that
// fails to read ends the fill at once and leaves c partly set.
Status fillCalendar(const pg::Rows& rows, int i, Calendar& c) {
  c.Id = ORVO_TRY(rows.Int(i, 1));
  c.Name = rows.Text(i, 2);
  c.ShowFromNWeeks = ORVO_TRY(rows.Int(i, 3));
  c.ShowToNWeeks = ORVO_TRY(rows.Int(i, 4));
  c.AllowFreebusy = ORVO_TRY(rows.Bool(i, 5));
  c.Color = rows.Text(i, 6);
  return Ok();
}

}  // namespace

// ---- calendars

Status AddCalendar(const Context& ctx, Dialect& db, Calendar& cal, CalendarAccess& owner) {
  // A Calendar is passed without a domain, so the owner row's Domain picks the database.
  auto pool = ORVO_TRY(db.Get(ctx, owner.Domain));
  int64_t id = 0;
  // The calendar and its owner row must be stored together: a calendar counts as the domain's only
  // through that row, so without it no statement with the domain condition would find it.
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    auto made = ORVO_TRY(tx.Query(
        "insert into cals_calendars (name, show_from_n_weeks, show_to_n_weeks, allow_freebusy, color) "
        "values ($1, $2, $3, $4, $5) returning id",
        {cal.Name, cal.ShowFromNWeeks, cal.ShowToNWeeks, cal.AllowFreebusy, cal.Color}));
    id = ORVO_TRY(made.Int(0, 0));
    // The new id is passed separately because owner.CalId is not set until the transaction has
    // succeeded.
    return sql::AddOwnerRow(tx, sql::kCalendars, id, sql::ToGrant(owner, &CalendarAccess::CalId));
  }));
  // Set only after InTx succeeds, so a failed add leaves the caller's cal.Id and owner.CalId as
  // they were.
  cal.Id = owner.CalId = id;
  return Ok();
}

Result<Page<Calendar>> GetUserCalendars(const Context& ctx, Dialect& db, const std::string& domain,
                                        const std::string& user, int64_t calId, const Pagination& p) {
  auto rows = ORVO_TRY(sql::OwnedRows(ctx, db, sql::kCalendars, kCalendarColumns, domain, user, calId, p));
  return sql::ReadPage<Calendar>(rows, [&](int i, Calendar& c) { return fillCalendar(rows, i, c); });
}

Status UpdateCalendar(const Context& ctx, Dialect& db, const std::string& domain, const std::string* owner,
                      const Calendar& cal) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  // The statement text and args grow together: each value goes into args and only its placeholder
  // into the text, so a name with quotes in it cannot change the SQL.
  std::string q = "update cals_calendars set name = " + put(args, cal.Name);
  q += ", show_from_n_weeks = " + put(args, cal.ShowFromNWeeks);
  q += ", show_to_n_weeks = " + put(args, cal.ShowToNWeeks);
  q += ", allow_freebusy = " + put(args, cal.AllowFreebusy);
  q += ", color = " + put(args, cal.Color);
  // The update has no alias, so the condition names the id column by its table. With a null owner
  // only the domain is checked.
  q += " where id = " + put(args, cal.Id) + " and " + ofDomain(args, "cals_calendars.id", domain, owner);
  return execRetried(ctx, db, *pool, q, args);
}

Status UpdateCalendarUpdatedAt(const Context& ctx, Dialect& db, const std::string& domain, const Calendar& cal) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  // C++ does not fix the order in which the calls in this expression run, so the placeholder
  // numbers may not follow the text. That is harmless as long as each piece names the values it
  // added itself.
  const std::string q = "update cals_calendars set updated_at = " + timeOf(args, cal.UpdatedAt) + " where id = " +
                        put(args, cal.Id) + " and " + ofDomain(args, "cals_calendars.id", domain);
  return execRetried(ctx, db, *pool, q, args);
}

Status DeleteCalendar(const Context& ctx, Dialect& db, const std::string& domain, const std::string* owner,
                      int64_t calId) {
  // Attendee rows go with their objects.
  return sql::DeleteCollection(ctx, db, sql::kCalendars, domain, owner, calId);
}

// ---- access rows

Status AddCalendarAccess(const Context& ctx, Dialect& db, const CalendarAccess& a) {
  // The member pointer tells the shared grant code which field holds the collection's id. There is
  // no domain parameter, so a.Domain has to be filled in.
  return sql::AddGrant(ctx, db, sql::kCalendars, sql::ToGrant(a, &CalendarAccess::CalId));
}

Result<Page<CalendarAccess>> GetCalendarAccess(const Context& ctx, Dialect& db, const std::string& domain,
                                               int64_t calId, bool isGroup, const Pagination& p) {
  auto page = ORVO_TRY(sql::ListGrants(ctx, db, sql::kCalendars, domain, calId, isGroup, p));
  return sql::FromGrants(std::move(page), &CalendarAccess::CalId);
}

// CalId, Domain, AccessTo and IsGroup pick the row, so a grant cannot be moved to another address
// here; that takes a delete and an add.
Status UpdateCalendarAccess(const Context& ctx, Dialect& db, const CalendarAccess& a) {
  return sql::UpdateGrant(ctx, db, sql::kCalendars, sql::ToGrant(a, &CalendarAccess::CalId));
}

Status DeleteCalendarAccess(const Context& ctx, Dialect& db, const CalendarAccess& a) {
  return sql::DeleteGrant(ctx, db, sql::kCalendars, sql::ToGrant(a, &CalendarAccess::CalId));
}

Result<Page<SharedCalendar>> GetSharedCalendars(const Context& ctx, Dialect& db, const std::string& domain,
                                                const std::string& user, const std::vector<std::string>& groups,
                                                int64_t calId, const Pagination& p) {
  auto rows = ORVO_TRY(sql::SharedRows(ctx, db, sql::kCalendars, kCalendarColumns, domain, user, groups, calId, p));
  return sql::ReadPage<SharedCalendar>(rows, [&](int i, SharedCalendar& c) -> Status {
    ORVO_TRY(fillCalendar(rows, i, c));
    // The six calendar columns fill 1 to 6, so the extra ones start at 7. A seventh calendar
    // column would shift these three to 8, 9 and 10.
    c.UpdatedAt = fromMicros(ORVO_TRY(rows.Int(i, 7)));
    c.Owner = rows.Text(i, 8);
    c.Permissions = rows.Text(i, 9);
    return Ok();
  });
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::store
