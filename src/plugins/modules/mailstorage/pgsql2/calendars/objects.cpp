// The statements of the calendar store for objects, their attendees and
// free-busy.
#include <algorithm>
#include <any>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

#include "plugins/modules/mailstorage/pgsql2/calendars/recur.h"
#include "plugins/modules/mailstorage/pgsql2/calendars/sqlparts.h"
#include "plugins/modules/mailstorage/pgsql2/calendars/store.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::store {

namespace {

using namespace detail;
using orvotypes::Calendar;
using orvotypes::CalendarAttendee;
using orvotypes::CalendarObject;
using orvotypes::CalendarObjectWithData;
using Attendees = std::vector<CalendarAttendee>;

// id, uid, updated_at, start, end, transparent, organizer, cal_id, scheduled
// of the objects o.
std::string objectColumns() {
  return "o.id, o.uid, " + microsOf("o.updated_at") + ", " + microsOf("o.start") + ", " + microsOf("o.\"end\"") +
         ", o.transparent, o.organizer, o.cal_id, o.scheduled";
}
constexpr int kObjectColumns = 9;

Status fillObject(const pg::Rows& rows, int i, CalendarObject& o) {
  o.Id = ORVO_TRY(rows.Int(i, 0));
  o.Uid = rows.Text(i, 1);
  o.UpdatedAt = fromMicros(ORVO_TRY(rows.Int(i, 2)));
  o.Start = fromMicros(ORVO_TRY(rows.Int(i, 3)));
  o.End = fromMicros(ORVO_TRY(rows.Int(i, 4)));
  o.Transparent = ORVO_TRY(rows.Bool(i, 5));
  o.Organizer = rows.Text(i, 6);
  o.CalId = ORVO_TRY(rows.Int(i, 7));
  o.Scheduled = ORVO_TRY(rows.Bool(i, 8));
  return Ok();
}

// The copies of the event uid that organizer organizes in the domain's
// calendars, as a condition on the object id column idCol.
std::string copiesOf(pg::Params& args, const std::string& idCol, const std::string& domain, const std::string& uid,
                     const std::string& organizer) {
  return idCol + " in (select c.id from cals_objects c where c.uid = " + put(args, uid) +
         " and lower(c.organizer) = lower(" + put(args, organizer) + ") and " + ofDomain(args, "c.cal_id", domain) +
         ")";
}

Result<Attendees> readAttendees(const pg::Rows& rows) {
  Attendees out;
  for (int i = 0; i < rows.Count(); ++i) out.push_back({std::string(rows.Text(i, 0)), std::string(rows.Text(i, 1))});
  return out;
}

// Now moved by weeks × 7 calendar days of the server's local zone.
TimePoint weeksFromNow(int64_t weeks) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += static_cast<int>(std::clamp<int64_t>(weeks, -1'000'000, 1'000'000) * 7);
  tm.tm_isdst = -1;
  return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

// The expansion is bounded by the request's budget, or else by own.
recur::Budget* budgetOf(const Context& ctx, recur::Budget& own) {
  if (const std::any* v = ctx.Value(orvotypes::kBusyBudgetKey))
    if (const auto* shared = std::any_cast<std::shared_ptr<recur::Budget>>(v)) return shared->get();
  return &own;
}

// The attendee columns of the object o, att.names and att.stats: two arrays
// in attendee order (unique per object), null for none. They come from one
// grouped read of the attendee rows of the objects x that cond picks (a
// condition on the alias x, a superset of the objects o read) joined to o,
// instead of two reads for each object.
std::string attendeeJoin(const std::string& cond) {
  return " left join (select a.object_id, array_agg(a.attendee order by a.attendee) as names, "
         "array_agg(a.partstat order by a.attendee) as stats from cals_objects_attendees a join cals_objects x on "
         "x.id = a.object_id where " +
         cond + " group by a.object_id) att on att.object_id = o.id";
}
constexpr char kAttendeeColumns[] = "att.names, att.stats";

// The attendees of the two array columns at col and col + 1.
Status fillAttendees(const pg::Rows& rows, int i, int col, Attendees& out) {
  const auto names = ORVO_TRY(rows.TextArray(i, col));
  const auto stats = ORVO_TRY(rows.TextArray(i, col + 1));
  if (names.size() != stats.size()) return commerr::Fail("attendee lists of different lengths");
  for (size_t k = 0; k < names.size(); ++k) out.push_back({names[k], stats[k]});
  return Ok();
}

// The written object's identity as stored: id, uid and calendar.
struct Stored {
  int64_t id = 0;
  std::string uid;
};

// Upserts list as the attendee rows of the object id.
Status writeRows(pg::Tx& tx, int64_t id, const Attendees& list) {
  if (list.empty()) return Ok();
  pg::Params args;
  const std::string obj = put(args, id);
  std::string q = "insert into cals_objects_attendees (object_id, attendee, partstat) values ";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) q += ", ";
    q += "(" + obj + ", " + put(args, list[i].Attendee) + ", " + put(args, list[i].Partstat) + ")";
  }
  q += " on conflict (object_id, attendee) do update set partstat = excluded.partstat";
  ORVO_TRY(tx.Exec(q, args));
  return Ok();
}

// The attendee's status on his rows of the copies of uid that organizer
// organizes in domain, where it differs; each copy changed gets a new change
// time (past its previous one, so that its ETag moves) and so does its
// calendar. The rows of others and copies that list him with that status
// already stay as they are. except: an object left out (the one being written,
// which gets its own time).
Status markStatus(pg::Tx& tx, const std::string& domain, const std::string& uid, const std::string& organizer,
                  const CalendarAttendee& a, TimePoint now, int64_t except = 0) {
  pg::Params args;
  const std::string q = "update cals_objects_attendees set partstat = " + put(args, a.Partstat) +
                        " where attendee = " + put(args, a.Attendee) + " and partstat <> " + put(args, a.Partstat) +
                        " and object_id <> " + put(args, except) + " and " +
                        copiesOf(args, "object_id", domain, uid, organizer) + " returning object_id";
  auto changed = ORVO_TRY(tx.Query(q, args));
  if (changed.Count() == 0) return Ok();
  std::vector<int64_t> ids;
  for (int i = 0; i < changed.Count(); ++i) ids.push_back(ORVO_TRY(changed.Int(i, 0)));
  pg::Params touchArgs;
  const std::string t = timeOf(touchArgs, now);
  const std::string later = "greatest(" + t + ", updated_at + interval '1 microsecond')";
  auto cals = ORVO_TRY(tx.Query("update cals_objects set updated_at = " + later +
                                    " where id = any(" + put(touchArgs, ids) + ") returning cal_id",
                                touchArgs));
  std::vector<int64_t> calIds;
  for (int i = 0; i < cals.Count(); ++i) calIds.push_back(ORVO_TRY(cals.Int(i, 0)));
  pg::Params ctagArgs;
  const std::string ct = timeOf(ctagArgs, now);
  ORVO_TRY(tx.Exec("update cals_calendars set updated_at = greatest(" + ct +
                       ", updated_at + interval '1 microsecond') where id = any(" + put(ctagArgs, calIds) + ")",
                   ctagArgs));
  return Ok();
}

bool sameAddress(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The attendee rows of a written object. The organizer's list governs his
// object's rows: entries he dropped go, the stored statuses of the others
// stay (replies are theirs), new ones come with the status he sent. Anyone
// else writes his own object's rows (a copy stored with no rows yet, his own
// copy of an invitation, takes the list as sent; later only his own status)
// and his own status onto his rows of the other copies of the event by the
// same organizer in the domain (markStatus).
Status writeAttendees(pg::Tx& tx, const std::string& domain, const std::string& user, const Stored& obj,
                      const CalendarObjectWithData& rec) {
  auto rows = ORVO_TRY(tx.Query("select attendee, partstat from cals_objects_attendees where object_id = $1", {obj.id}));
  const Attendees stored = ORVO_TRY(readAttendees(rows));
  auto find = [](const Attendees& l, const std::string& a) {
    return std::find_if(l.begin(), l.end(), [&](const CalendarAttendee& x) { return sameAddress(x.Attendee, a); });
  };
  if (sameAddress(user, rec.Organizer)) {
    std::vector<std::string> gone;
    for (const auto& s : stored)
      if (find(rec.Attendees, s.Attendee) == rec.Attendees.end()) gone.push_back(s.Attendee);
    if (!gone.empty())
      ORVO_TRY(tx.Exec("delete from cals_objects_attendees where object_id = $1 and attendee = any($2)",
                       {obj.id, gone}));
    Attendees list = rec.Attendees;
    for (auto& a : list)
      if (!sameAddress(a.Attendee, user))
        if (auto s = find(stored, a.Attendee); s != stored.end()) a.Partstat = s->Partstat;
    return writeRows(tx, obj.id, list);
  }
  if (stored.empty()) ORVO_TRY(writeRows(tx, obj.id, rec.Attendees));
  auto own = find(rec.Attendees, user);
  if (own == rec.Attendees.end()) return Ok();
  if (!stored.empty())
    ORVO_TRY(tx.Exec("update cals_objects_attendees set partstat = $1 where object_id = $2 and attendee = $3",
                     {own->Partstat, obj.id, own->Attendee}));
  return markStatus(tx, domain, obj.uid, rec.Organizer, *own, rec.UpdatedAt, obj.id);
}

}  // namespace

Result<std::vector<CalendarObject>> GetCalendarObjects(const Context& ctx, Dialect& db, const std::string& domain,
                                                       const Calendar& cal, const std::optional<std::string>& uid) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  std::string q = "select " + objectColumns() + " from cals_objects o where o.cal_id = " + put(args, cal.Id) +
                  " and " + ofDomain(args, "o.cal_id", domain);
  if (cal.ShowFromNWeeks != 0)
    q += " and (o.start >= " + timeOf(args, weeksFromNow(-cal.ShowFromNWeeks)) + " or o.scheduled)";
  if (cal.ShowToNWeeks != 0) q += " and (o.start <= " + timeOf(args, weeksFromNow(cal.ShowToNWeeks)) + " or o.scheduled)";
  if (uid) q += " and o.uid = " + put(args, *uid);
  auto rows = ORVO_TRY(pool->Query(ctx, q + " order by o.id", args));
  std::vector<CalendarObject> out(rows.Count());
  for (int i = 0; i < rows.Count(); ++i) ORVO_TRY(fillObject(rows, i, out[i]));
  return out;
}

namespace {

// The objects of the calendar whose uid the condition on o.uid (its text
// after "o.uid ") picks, with data and attendees; at most limit of them (0: all).
Result<std::vector<CalendarObjectWithData>> objectsWithData(const Context& ctx, Dialect& db,
                                                            const std::string& domain, int64_t calId,
                                                            pg::Params& args, const std::string& uidCond,
                                                            int limit) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  // The attendees come in the same statement (one round trip per read).
  const std::string cal = put(args, calId);
  std::string q = "select " + objectColumns() + ", d.data::text, " + kAttendeeColumns +
                  " from cals_objects o join cals_objects_data d on d.object_id = o.id" +
                  attendeeJoin("x.cal_id = " + cal + " and x.uid " + uidCond) + " where o.cal_id = " + cal +
                  " and o.uid " + uidCond + " and " + ofDomain(args, "o.cal_id", domain);
  if (limit > 0) q += " limit " + std::to_string(limit);
  auto rows = ORVO_TRY(pool->Query(ctx, q, args));
  std::vector<CalendarObjectWithData> out(rows.Count());
  for (int i = 0; i < rows.Count(); ++i) {
    ORVO_TRY(fillObject(rows, i, out[i]));
    out[i].Data = rows.Text(i, kObjectColumns);
    ORVO_TRY(fillAttendees(rows, i, kObjectColumns + 1, out[i].Attendees));
  }
  return out;
}

}  // namespace

Result<std::optional<CalendarObjectWithData>> GetCalendarObjectData(const Context& ctx, Dialect& db,
                                                                    const std::string& domain, int64_t calId,
                                                                    const std::string& uid) {
  pg::Params args;
  const std::string cond = "= " + put(args, uid);
  auto got = ORVO_TRY(objectsWithData(ctx, db, domain, calId, args, cond, 1));
  if (got.empty()) return std::optional<CalendarObjectWithData>();
  return std::optional<CalendarObjectWithData>(std::move(got.front()));
}

Result<std::vector<CalendarObjectWithData>> GetCalendarObjectsData(const Context& ctx, Dialect& db,
                                                                   const std::string& domain, int64_t calId,
                                                                   const std::vector<std::string>& uids) {
  if (uids.empty()) return std::vector<CalendarObjectWithData>();
  pg::Params args;
  const std::string cond = "= any(" + put(args, uids) + ")";
  return objectsWithData(ctx, db, domain, calId, args, cond, 0);
}

Result<std::vector<CalendarObjectWithData>> QueryCalendarObjects(const Context& ctx, Dialect& db,
                                                                 const std::string& domain, int64_t calId,
                                                                 TimePoint from, TimePoint to, bool withData) {
  const TimePoint none{};
  const bool window = from != none || to != none;
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  // The data of a recurring row is read for its expansion, the others' only
  // when asked for.
  const std::string cal = put(args, calId);
  const std::string toArg = to != none ? timeOf(args, to) : "", fromArg = from != none ? timeOf(args, from) : "";
  // The objects of the alias in the window. The stored span of a single row
  // is its only instance; one that ends where it starts lies at its start.
  auto inWindow = [&](const std::string& x) {
    std::string c = x + ".cal_id = " + cal;
    if (!window) return c;
    c += " and (" + x + ".scheduled or (true";
    if (to != none) c += " and " + x + ".start < " + toArg;
    if (from != none) c += " and (" + x + ".\"end\" > " + fromArg + " or " + x + ".start >= " + fromArg + ")";
    return c + "))";
  };
  std::string q = "select " + objectColumns() + ", ";
  q += withData ? std::string("d.data::text, ") + kAttendeeColumns
                : window ? "case when o.scheduled then d.data::text end" : "null";
  q += " from cals_objects o left join cals_objects_data d on d.object_id = o.id";
  if (withData) q += attendeeJoin(inWindow("x"));
  q += " where " + inWindow("o") + " and " + ofDomain(args, "o.cal_id", domain);
  auto rows = ORVO_TRY(pool->Query(ctx, q + " order by o.id", args));
  recur::Budget own;
  recur::Budget* budget = budgetOf(ctx, own);
  // An open bound of the expansion's window: far enough for any calendar,
  // near enough that the stepping arithmetic stays in range.
  using namespace std::chrono;
  const TimePoint lo = from != none ? from : TimePoint(sys_days(year(1900) / 1 / 1));
  const TimePoint hi = to != none ? to : TimePoint(sys_days(year(2200) / 1 / 1));
  std::vector<CalendarObjectWithData> out;
  out.reserve(rows.Count());
  for (int i = 0; i < rows.Count(); ++i) {
    CalendarObjectWithData o;
    ORVO_TRY(fillObject(rows, i, o));
    if (window && o.Scheduled) {
      const auto spans = recur::Occurrences(rows.Text(i, kObjectColumns), {o.Start, o.End}, lo, hi, *budget);
      if (spans.empty()) continue;
      o.Start = spans.front().start;
      o.End = spans.front().end;
    }
    if (withData) {
      o.Data = rows.Text(i, kObjectColumns);
      ORVO_TRY(fillAttendees(rows, i, kObjectColumns + 1, o.Attendees));
    }
    out.push_back(std::move(o));
  }
  return out;
}

Status AddCalendarObjectData(const Context& ctx, Dialect& db, const std::string& domain, const std::string& user,
                             const CalendarObjectWithData& obj) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  const std::string cal = put(args, obj.CalId);
  std::string ins = "insert into cals_objects (uid, updated_at, start, \"end\", transparent, organizer, cal_id, "
                    "scheduled) select " +
                    put(args, obj.Uid) + ", " + timeOf(args, obj.UpdatedAt) + ", " + timeOf(args, obj.Start) + ", " +
                    timeOf(args, obj.End) + ", " + put(args, obj.Transparent) + ", " + put(args, obj.Organizer) +
                    ", " + cal + ", " + put(args, obj.Scheduled);
  ins += " where " + ofDomain(args, cal, domain) + " returning id";
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    auto made = ORVO_TRY(tx.Query(ins, args));
    if (made.Count() == 0) return commerr::Fail(kCalendarNotFound);
    const Stored s{ORVO_TRY(made.Int(0, 0)), obj.Uid};
    ORVO_TRY(tx.Exec("insert into cals_objects_data (object_id, data) values ($1, $2::jsonb)",
                     {s.id, obj.Data}));
    return writeAttendees(tx, domain, user, s, obj);
  }));
  return Ok();
}

Status UpdateCalendarObjectData(const Context& ctx, Dialect& db, const std::string& domain, const std::string& user,
                                const CalendarObjectWithData& obj) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  std::string q = "update cals_objects set start = " + timeOf(args, obj.Start);
  q += ", \"end\" = " + timeOf(args, obj.End);
  q += ", updated_at = " + timeOf(args, obj.UpdatedAt);
  q += ", transparent = " + put(args, obj.Transparent);
  q += ", organizer = " + put(args, obj.Organizer);
  q += ", scheduled = " + put(args, obj.Scheduled);
  q += " where id = " + put(args, obj.Id) + " and " + ofDomain(args, "cals_objects.cal_id", domain) +
       " returning uid";
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    auto rows = ORVO_TRY(tx.Query(q, args));
    if (rows.Count() == 0) return commerr::Fail(orvotypes::EtagError());
    const Stored s{obj.Id, std::string(rows.Text(0, 0))};
    ORVO_TRY(tx.Exec("update cals_objects_data set data = $1::jsonb where object_id = $2",
                     {obj.Data, obj.Id}));
    return writeAttendees(tx, domain, user, s, obj);
  }));
  return Ok();
}

Status DeleteCalendarObject(const Context& ctx, Dialect& db, const std::string& domain, int64_t calId,
                            const std::string& uid) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  const std::string find = "select o.id from cals_objects o where o.cal_id = " + put(args, calId) +
                           " and o.uid = " + put(args, uid) + " and " + ofDomain(args, "o.cal_id", domain);
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    auto rows = ORVO_TRY(tx.Query(find, args));
    for (int i = 0; i < rows.Count(); ++i) {
      const int64_t id = ORVO_TRY(rows.Int(i, 0));
      ORVO_TRY(tx.Exec("delete from cals_objects_data where object_id = $1", {id}));
      ORVO_TRY(tx.Exec("delete from cals_objects where id = $1", {id}));
    }
    return Ok();
  }));
  return Ok();
}

Result<std::vector<CalendarAttendee>> GetAttendees(const Context& ctx, Dialect& db, const std::string& domain,
                                                   const std::string& uid, const std::string& organizer) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  const std::string org = "lower(" + put(args, organizer) + ")";
  const std::string q =
      "with one as (select o.id from cals_objects o join cals_calendars_access ow on ow.cal_id = o.cal_id and "
      "ow.is_owner and not ow.is_group and ow.domain = " +
      put(args, domain) + " and lower(ow.access_to) = " + org + " where o.uid = " + put(args, uid) +
      " and lower(o.organizer) = " + org +
      " order by o.updated_at desc, o.id limit 1) "
      "select t.attendee, t.partstat from cals_objects_attendees t join one on t.object_id = one.id "
      "order by t.attendee";
  auto rows = ORVO_TRY(pool->Query(ctx, q, args));
  return readAttendees(rows);
}

Status UpdateAttendee(const Context& ctx, Dialect& db, const std::string& domain, const std::string& uid,
                      const std::string& organizer, const CalendarAttendee& a) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  const TimePoint now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status { return markStatus(tx, domain, uid, organizer, a, now); }));
  return Ok();
}

Result<std::vector<CalendarObject>> GetBusyObjects(const Context& ctx, Dialect& db, const std::string& domain,
                                                   const std::string& attendee, const std::vector<std::string>& groups,
                                                   TimePoint from, TimePoint to) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  const std::string who = "lower(" + put(args, attendee) + ")";
  // Candidates: what overlaps the window by its stored span, and what
  // recurs and began before the window's end.
  std::string q = "select " + objectColumns() +
                  ", coalesce(d.data::text, '') from cals_objects o left join cals_objects_data d on "
                  "d.object_id = o.id where o.cal_id in (select a.cal_id from cals_calendars_access a join "
                  "cals_calendars c on c.id = a.cal_id where c.allow_freebusy and a.domain = " +
                  put(args, domain) + " and ((not a.is_group and lower(a.access_to) = " + who +
                  ") or (a.is_group and a.access_to = any(" + put(args, groups) + "))))";
  q += " and " + ofDomain(args, "o.cal_id", domain);
  q += " and not o.transparent and o.start < " + timeOf(args, to);
  q += " and (o.\"end\" > " + timeOf(args, from) + " or o.scheduled)";
  q += " and (lower(o.organizer) = " + who +
       " or exists (select 1 from cals_objects_attendees t where t.object_id = o.id and lower(t.attendee) = " + who +
       " and t.partstat = 'ACCEPTED'))";
  auto rows = ORVO_TRY(pool->Query(ctx, q + " order by o.start, o.id", args));
  std::vector<CalendarObject> out;
  recur::Budget own;
  recur::Budget* budget = budgetOf(ctx, own);
  for (int i = 0; i < rows.Count(); ++i) {
    CalendarObject o;
    ORVO_TRY(fillObject(rows, i, o));
    o.Organizer.clear();
    for (const auto& span : recur::Occurrences(rows.Text(i, kObjectColumns), {o.Start, o.End}, from, to, *budget)) {
      CalendarObject occ = o;
      occ.Start = span.start;
      occ.End = span.end;
      occ.Cut = span.cut;
      out.push_back(std::move(occ));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CalendarObject& a, const CalendarObject& b) {
    return a.Start < b.Start;
  });
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::store
