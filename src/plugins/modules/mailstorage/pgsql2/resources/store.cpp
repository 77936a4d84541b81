// Statements of the resources and bookings, shared by the PostgreSQL and the
// CockroachDB storage.
#include "plugins/modules/mailstorage/pgsql2/resources/store.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "plugins/modules/mailstorage/pgsql2/sql/paging.h"
#include "plugins/modules/mailstorage/pgsql2/sql/parts.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::resources {

namespace {

using orvotypes::Booking;
using orvotypes::Pagination;
using orvotypes::Resource;
using orvotypes::TimePoint;
using util::pg::Params;
using util::pg::Rows;

// Runs of a booking write that meets serialization failures.
constexpr int kSerializableRuns = 5;

// Times travel as microseconds since the Unix epoch, exactly.
using sql::parts::fromMicros;
using sql::parts::micros;
// The SQL of bound time parameter n and of a time column read as microseconds.
std::string TimeParam(size_t n) {
  // TimeParam(2) gives "(to_timestamp(0) + $2::bigint * interval '1 microsecond')", so n must be
  // the position at which the statement's parameter list holds the micros() value. The cast fixes
  // that parameter's type as a 64-bit integer.
  return fmt::format("(to_timestamp(0) + ${}::bigint * interval '1 microsecond')", n);
}
std::string MicrosOf(const char* column) { return sql::parts::microsOf(column); }

// The next parameter number of a statement being built.
size_t Next(const Params& p) { return p.size() + 1; }

// Returns a condition that starts with " and", so the caller's where text must already hold one.
// The pattern is appended before the text is built, which makes p.size() its number: with only the
// domain in p, the result refers to $2. The C++ literal puts a single backslash into the SQL as
// the escape character.
std::string SearchCond(const Pagination& page, Params& p) {
  if (page.Search.empty()) return "";
  p.emplace_back(sql::LikePattern(page.Search));
  return fmt::format(" and name ilike ${} escape '\\'", p.size());
}

// fn in one serializable transaction, run again while the server refuses it
// for a serialization conflict. (Not the dialect's InTx: a dialect may open a
// savepoint first, after which the isolation level can no longer be set.)
// The level is also refused when the connection had to drop a cached
// statement first (a DEALLOCATE counts as the transaction's first query);
// the next run finds the statement cached.
Status Serializable(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) {
  // Each pass is a whole new transaction, since PostgreSQL can report a conflict at any statement
  // or only at commit. fn may therefore run up to five times and must not leave effects outside tx
  // that a repeat would spoil.
  for (int run = 1;; ++run) {
    // Reset for each run and set only by the isolation statement below, so the same SQL state
    // coming out of fn does not count as a refused level.
    bool levelRefused = false;
    Status st = pool.InTx(ctx, [&](util::pg::Tx& tx) -> Status {
      // Must stay the first statement of the transaction, because the server accepts a change of
      // isolation level only before any query.
      if (auto set = tx.Exec("set transaction isolation level serializable"); !set) {
        levelRefused = util::pg::SqlState(set.error()) == "25001";
        return commerr::Fail(set.error());
      }
      return fn(tx);
    });
    // Success, the fifth failure and a finished context all end the loop with the last status. Any
    // failure that is neither a refused level nor a conflict leaves through the next line, without
    // another run.
    if (st || run >= kSerializableRuns || ctx.Done()) return st;
    if (!levelRefused && !util::pg::IsSerializationFailure(st.error())) return st;
  }
}

// ---- resources

Result<Resource> ReadResource(const Rows& rows, int i, int first) {
  // first is the column of the id, with name, description and managers group in the three after
  // it. A statement that puts a total in column 0 passes 1, one without a total passes 0.
  Resource r;
  r.Id = ORVO_TRY(rows.Int(i, first));
  r.Name = std::string(rows.Text(i, first + 1));
  r.Description = std::string(rows.Text(i, first + 2));
  r.ManagersGroup = std::string(rows.Text(i, first + 3));
  return r;
}

// ---- bookings

// The columns of a booking list over the CTE "bookings": the count of all
// its rows, then the booking with the names and ids of its resources.
// Parameter $1 is the domain.
std::string BookingList(const std::string& bookingsCte, const Pagination& page) {
  // The CTE text must yield every booking column named here. The window count is taken before the
  // limit applies, so total covers all matches and not just the page. The left join keeps bookings
  // without resources, and the inner join drops links whose resource no longer exists in the
  // domain. Both arrays are ordered by resource id so that equal positions belong together, and
  // b.id settles equal start times so that pages do not shuffle.
  return fmt::format(
      "with bookings as ({}), "
      "resources as (select l.booking_id, array_agg(rr.name order by rr.id) as names, "
      "array_agg(rr.id order by rr.id) as ids from res_bookings_resources l "
      "join res_resources rr on rr.id = l.resource_id and rr.domain = $1 "
      "where l.booking_id in (select id from bookings) group by l.booking_id) "
      "select count(*) over () as total, b.id, b.name, {}, {}, b.creator, b.email_participants, "
      "b.group_participants, {}, {}, b.uid::text, b.description, r.names, r.ids "
      "from bookings b left join resources r on r.booking_id = b.id order by b.start, b.id{}",
      bookingsCte, MicrosOf("b.start"), MicrosOf("b.finish"), MicrosOf("b.created_at"), MicrosOf("b.updated_at"),
      sql::LimitOffset(page));
}

// The column numbers are the positions in BookingList's select, so a change there must be made
// here too.
Result<Page<Booking>> ReadBookings(const Rows& rows) {
  Page<Booking> out;
  for (int i = 0; i < rows.Count(); ++i) {
    // The total is the same on each row; a page without rows leaves it at its initial value.
    out.total = ORVO_TRY(rows.Int(i, 0));
    Booking b;
    b.Id = ORVO_TRY(rows.Int(i, 1));
    b.Name = std::string(rows.Text(i, 2));
    b.Start = fromMicros(ORVO_TRY(rows.Int(i, 3)));
    b.Finish = fromMicros(ORVO_TRY(rows.Int(i, 4)));
    b.Creator = std::string(rows.Text(i, 5));
    b.EmailParticipants = ORVO_TRY(rows.TextArray(i, 6));
    b.GroupParticipants = ORVO_TRY(rows.TextArray(i, 7));
    b.CreatedAt = fromMicros(ORVO_TRY(rows.Int(i, 8)));
    b.UpdatedAt = fromMicros(ORVO_TRY(rows.Int(i, 9)));
    b.UID = std::string(rows.Text(i, 10));
    b.Description = std::string(rows.Text(i, 11));
    // Names and ids are both SQL null when the left join found no resource for the booking.
    b.ResourcesNames = ORVO_TRY(rows.TextArray(i, 12));
    b.ResourcesIds = ORVO_TRY(rows.IntArray(i, 13));
    out.list.push_back(std::move(b));
  }
  return out;
}

// The checks of a booking write, inside its transaction: every resource is
// the domain's, and no other booking of one of them overlaps the new times.
Status CheckResources(util::pg::Tx& tx, const std::string& domain, const Booking& b, int64_t self,
                      const std::vector<int64_t>& resIds) {
  // A booking may have no resources at all; then nothing can be missing or overlap.
  if (resIds.empty()) return Ok();
  // Counts the wanted ids that have no row in this domain. For ids 3 and 9, with 9 belonging to
  // another domain, the count is 1 and the write fails.
  auto missing = ORVO_TRY(tx.Query(
      "select count(*) from unnest($2::int8[]) as want(id) "
      "where not exists (select 1 from res_resources rr where rr.id = want.id and rr.domain = $1)",
      {domain, resIds}));
  if (ORVO_TRY(missing.Int(0, 0)) > 0) return commerr::Fail(kResourceNotFound);
  // Two bookings overlap when each starts before the other ends, hence the crossed parameters: $5
  // is the new finish, $4 the new start. With 10:00-11:00 stored, a new 11:00-12:00 passes,
  // because 11:00 > 11:00 is false. self keeps a booking from colliding with its own row.
  // Serializable isolation is what stops two concurrent writes from both finding the time free.
  auto taken = ORVO_TRY(tx.Query(
      fmt::format("select 1 from res_bookings_resources l join res_bookings b on b.id = l.booking_id "
                  "where b.domain = $1 and l.resource_id = any($2::int8[]) and b.id <> $3 "
                  "and b.start < {} and b.finish > {} limit 1",
                  TimeParam(5), TimeParam(4)),
      {domain, resIds, self, micros(b.Start), micros(b.Finish)}));
  if (taken.Count() > 0) return commerr::Fail(kAlreadyBooked);
  return Ok();
}

Status Relink(util::pg::Tx& tx, int64_t id, const std::vector<int64_t>& resIds) {
  // Removing all links first makes resIds the exact new set, and an empty list leaves the booking
  // unlinked. There is no domain condition here, so callers must already have inserted or updated
  // the booking's row under its domain in the same transaction.
  ORVO_TRY(tx.Exec("delete from res_bookings_resources where booking_id = $1", {id}));
  if (resIds.empty()) return Ok();
  // A repeated id fails on the unique pair.
  ORVO_TRY(tx.Exec(
      "insert into res_bookings_resources (booking_id, resource_id) select $1, unnest($2::int8[])", {id, resIds}));
  return Ok();
}

}  // namespace

// ---- resources

Status ResAddResource(const Context& ctx, ifaces::Dialect& db, const std::string& domain, const Resource& res) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  ORVO_TRY(ifaces::Retried(db, ctx, [&] {
    return pool->Exec(ctx,
                      "insert into res_resources (name, description, managers_group, domain) values ($1, $2, $3, $4)",
                      {res.Name, res.Description, res.ManagersGroup, domain});
  }));
  return Ok();
}

Status ResUpdateResource(const Context& ctx, ifaces::Dialect& db, const std::string& domain, const Resource& res) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  // The count of changed rows is not looked at, so an unknown id also ends in Ok, unlike in
  // ResUpdateBooking.
  ORVO_TRY(ifaces::Retried(db, ctx, [&] {
    return pool->Exec(ctx,
                      "update res_resources set name = $1, description = $2, managers_group = $3, updated_at = now() "
                      "where id = $4 and domain = $5",
                      {res.Name, res.Description, res.ManagersGroup, res.Id, domain});
  }));
  return Ok();
}

Result<Page<Resource>> ResGetResources(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                       std::optional<int64_t> id, const Pagination& page) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  // The domain is always $1 and optional conditions take the next numbers. With an id and a
  // search, the text becomes "domain = $1 and id = $2 and name ilike $3"; without the id, the
  // search is $2.
  Params p{domain};
  std::string where = "domain = $1";
  if (id) {
    p.emplace_back(*id);
    where += fmt::format(" and id = ${}", p.size());
  }
  where += SearchCond(page, p);
  auto rows = ORVO_TRY(pool->Query(
      ctx,
      fmt::format("with res as (select id, name, description, managers_group from res_resources where {}) "
                  "select count(*) over (), id, name, description, managers_group from res order by id{}",
                  where, sql::LimitOffset(page)),
      p));
  Page<Resource> out;
  for (int i = 0; i < rows.Count(); ++i) {
    out.total = ORVO_TRY(rows.Int(i, 0));
    out.list.push_back(ORVO_TRY(ReadResource(rows, i, 1)));
  }
  return out;
}

Status ResDeleteResource(const Context& ctx, ifaces::Dialect& db, const std::string& domain, int64_t id) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  ORVO_TRY(ifaces::Retried(db, ctx, [&] {
    return pool->Exec(ctx, "delete from res_resources where id = $1 and domain = $2", {id, domain});
  }));
  return Ok();
}

Result<std::vector<Resource>> ResGetAvaliableResources(const Context& ctx, ifaces::Dialect& db,
                                                       const std::string& domain,
                                                       const std::vector<std::string>& groups) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  std::vector<Resource> out;
  // Without groups nothing can match, so the query is skipped; a failure to get the pool is still
  // reported.
  if (groups.empty()) return out;
  auto rows = ORVO_TRY(pool->Query(ctx,
                                   "select id, name, description, managers_group from res_resources "
                                   "where domain = $1 and managers_group = any($2::text[]) order by id desc",
                                   {domain, groups}));
  for (int i = 0; i < rows.Count(); ++i) out.push_back(ORVO_TRY(ReadResource(rows, i, 0)));
  return out;
}

// ---- bookings

Result<int64_t> ResAddBooking(const Context& ctx, ifaces::Dialect& db, const std::string& domain, const Booking& b,
                              const std::vector<int64_t>& resIds) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  // Lives outside the callback because that returns only a Status. A repeated run overwrites it,
  // and it is returned only once the transaction has succeeded.
  int64_t id = 0;
  ORVO_TRY(Serializable(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
    // There is no own row to leave out yet, so self is 0.
    ORVO_TRY(CheckResources(tx, domain, b, 0, resIds));
    auto rows = ORVO_TRY(tx.Query(
        fmt::format("insert into res_bookings (name, start, finish, creator, email_participants, "
                    "group_participants, description, domain) values ($1, {}, {}, $4, $5, $6, $7, $8) returning id",
                    TimeParam(2), TimeParam(3)),
        {b.Name, micros(b.Start), micros(b.Finish), b.Creator, b.EmailParticipants, b.GroupParticipants,
         b.Description, domain}));
    id = ORVO_TRY(rows.Int(0, 0));
    return Relink(tx, id, resIds);
  }));
  return id;
}

Status ResUpdateBooking(const Context& ctx, ifaces::Dialect& db, const std::string& domain, const Booking& b,
                        const std::vector<int64_t>& resIds) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  ORVO_TRY(Serializable(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
    // Updating first lets the row count tell whether the domain has this booking before its links
    // are touched. The row then already carries the new times, which is why CheckResources gets
    // b.Id as self. A failed check relies on the transaction to undo this update.
    auto n = ORVO_TRY(tx.Exec(
        fmt::format("update res_bookings set name = $1, start = {}, finish = {}, email_participants = $4, "
                    "group_participants = $5, description = $6, updated_at = now() where id = $7 and domain = $8",
                    TimeParam(2), TimeParam(3)),
        {b.Name, micros(b.Start), micros(b.Finish), b.EmailParticipants, b.GroupParticipants, b.Description, b.Id,
         domain}));
    if (n == 0) return commerr::Fail(kBookingNotFound);
    ORVO_TRY(CheckResources(tx, domain, b, b.Id, resIds));
    return Relink(tx, b.Id, resIds);
  }));
  return Ok();
}

Status ResDeleteBooking(const Context& ctx, ifaces::Dialect& db, const std::string& domain, int64_t id) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  ORVO_TRY(db.InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
    auto n = ORVO_TRY(tx.Exec("delete from res_bookings where id = $1 and domain = $2", {id, domain}));
    // The link table is addressed by booking id alone, so this runs only when the domain's own
    // booking was deleted; otherwise another domain's links could go.
    if (n > 0) ORVO_TRY(tx.Exec("delete from res_bookings_resources where booking_id = $1", {id}));
    return Ok();
  }));
  return Ok();
}

Result<Page<Booking>> ResGetBookings(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                     const BookingFilter& f, const Pagination& page) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  Params p{domain};
  std::string where = "domain = $1";
  if (f.id) {
    p.emplace_back(*f.id);
    where += fmt::format(" and id = ${}", p.size());
  }
  where += SearchCond(page, p);
  // Here the number is taken before the value is appended, so Next is used where the other
  // conditions use p.size(). With domain and id already in p, the time becomes $3.
  if (f.from) {
    where += fmt::format(" and start >= {}", TimeParam(Next(p)));
    p.emplace_back(micros(*f.from));
  }
  if (f.creator) {
    p.emplace_back(*f.creator);
    where += fmt::format(" and creator = ${}", p.size());
  }
  auto rows = ORVO_TRY(pool->Query(ctx, BookingList("select * from res_bookings where " + where, page), p));
  return ORVO_TRY(ReadBookings(rows));
}

Result<Page<Booking>> ResGetBookingsByResources(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                                TimePoint date, const std::vector<int64_t>& resIds,
                                                int64_t excludeId, const Pagination& page) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  if (resIds.empty()) return Page<Booking>{};
  // The numbers follow the list passed below: $1 domain, which BookingList uses too, $2 excludeId,
  // $3 date, $4 resIds. Using exists rather than a join returns a booking once even if it uses
  // several of resIds. Only the start counts: a booking from 23:30 to 01:00 belongs to the first
  // day. Its names and ids still cover all its resources, not just those asked for.
  const std::string cte = fmt::format(
      "select * from res_bookings b where b.domain = $1 and b.id <> $2 "
      "and date_trunc('day', b.start) = date_trunc('day', {}) "
      "and exists (select 1 from res_bookings_resources l join res_resources rr on rr.id = l.resource_id "
      "and rr.domain = $1 where l.booking_id = b.id and l.resource_id = any($4::int8[]))",
      TimeParam(3));
  auto rows = ORVO_TRY(pool->Query(ctx, BookingList(cte, page), {domain, excludeId, micros(date), resIds}));
  return ORVO_TRY(ReadBookings(rows));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::resources
