// The owner-row and grant statements of the groupware collections.
#include "plugins/modules/mailstorage/pgsql2/sql/grants.h"

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/parts.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

using namespace parts;

// Builds and runs the SQL that ties a collection to its owner row and manages the grants on it.
// The grant statements carry the domain condition inside themselves, so ownership is judged by the
// statement that reads or writes; deleting a collection, and explaining an add that wrote nothing,
// ask it as a separate query. Values go into a Params and the placeholder returned is spliced into
// the text, so a query must run with the args it was built with. Table names, columns and idExpr
// are spliced as they are and must be SQL. A new collection needs its owner row before the rest
// can find it.
std::string OfDomain(pg::Params& args, const Collections& t, const std::string& idExpr, const std::string& domain,
                     const std::string* owner) {
  std::string q = fmt::format("exists (select 1 from {} ow where ow.{} = ", t.access, t.idCol) + idExpr +
                  " and ow.is_owner and ow.domain = " + put(args, domain);
  if (owner) q += " and ow.access_to = " + put(args, *owner);
  return q + ")";
}

// The select has no from clause, so it answers with exactly one boolean row whether or not the
// collection exists. args should be a fresh list that is then run with this text.
std::string DomainCheck(pg::Params& args, const Collections& t, int64_t id, const std::string& domain,
                        const std::string* owner) {
  const std::string idExpr = put(args, id);
  return "select " + OfDomain(args, t, idExpr, domain, owner);
}

// The count is tested first, so an empty result is a plain no and the value is not read; a failure
// to read it is passed on.
Result<bool> IsYes(const pg::Rows& rows) { return rows.Count() == 1 && ORVO_TRY(rows.Bool(0, 0)); }

// The id comes from the argument; owner.id is ignored. isOwner is stored as given and defaults to
// false in Grant, so the caller has to set it, or OfDomain will not match the row.
Status AddOwnerRow(pg::Tx& tx, const Collections& t, int64_t id, const Grant& owner) {
  ORVO_TRY(tx.Exec(fmt::format("insert into {} ({}, domain, access_to, is_owner, permissions) "
                               "values ($1, $2, $3, $4, $5)",
                               t.access, t.idCol),
                   {id, owner.domain, owner.accessTo, owner.isOwner, owner.permissions}));
  return Ok();
}

Result<pg::Rows> OwnedRows(const Context& ctx, ifaces::Dialect& db, const Collections& t, const std::string& columns,
                           const std::string& domain, const std::string& user, int64_t id,
                           const orvotypes::Pagination& p) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  // The owner rows are matched with "in" and not by a join, so a collection is listed and counted
  // once.
  std::string inner = fmt::format("select {} from {} c where c.id in (select {} from {} where is_owner and domain = ",
                                  columns, t.table, t.idCol, t.access) +
                      put(args, domain) + " and access_to = " + put(args, user) + ")";
  if (id != 0) inner += " and c.id = " + put(args, id);
  inner += searchOn(args, "c.name", p.Search);
  return pool->Query(ctx, Paged(inner, "id", p), args);
}

Status DeleteCollection(const Context& ctx, ifaces::Dialect& db, const Collections& t, const std::string& domain,
                        const std::string* owner, int64_t id) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params check;
  // Built outside the transaction but run inside it, so the answer and the deletes belong to one
  // transaction.
  const std::string found = DomainCheck(check, t, id, domain, owner);
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    auto rows = ORVO_TRY(tx.Query(found, check));
    // A collection that is missing, of another domain or of another owner ends here with success
    // and nothing deleted; the caller cannot tell this from a real delete.
    if (!ORVO_TRY(IsYes(rows))) return Ok();
    // The data rows go first because they are found through the objects: with the objects gone the
    // subselect would be empty and the data would stay behind. For kCalendars the order is
    // cals_objects_data, cals_objects, cals_calendars_access, cals_calendars.
    ORVO_TRY(tx.Exec(fmt::format("delete from {} where object_id in (select id from {} where {} = $1)",
                                 t.objectsData, t.objects, t.idCol),
                     {id}));
    ORVO_TRY(tx.Exec(fmt::format("delete from {} where {} = $1", t.objects, t.idCol), {id}));
    // Takes the access rows of every domain along with the owner row; the check above has already
    // settled whose collection it is.
    ORVO_TRY(tx.Exec(fmt::format("delete from {} where {} = $1", t.access, t.idCol), {id}));
    ORVO_TRY(tx.Exec(fmt::format("delete from {} where id = $1", t.table), {id}));
    return Ok();
  }));
  return Ok();
}

Status AddGrant(const Context& ctx, ifaces::Dialect& db, const Collections& t, const Grant& g) {
  auto pool = ORVO_TRY(db.Get(ctx, g.domain));
  pg::Params args;
  // Bound once and used twice, as the inserted id and as the id that OfDomain tests.
  const std::string id = put(args, g.id);
  // The select yields one row when the domain condition holds and none otherwise, so check and
  // insert are one statement. "on conflict" needs a unique index on exactly these three columns.
  const std::string q =
      fmt::format("insert into {} ({}, domain, access_to, is_owner, permissions, is_group) select ", t.access,
                  t.idCol) +
      id + ", " + put(args, g.domain) + ", " + put(args, g.accessTo) + ", " + put(args, g.isOwner) + ", " +
      put(args, g.permissions) + ", " + put(args, g.isGroup) + " where " + OfDomain(args, t, id, g.domain) +
      fmt::format(" on conflict ({}, domain, access_to) do nothing", t.idCol);
  // Zero rows means either that the row was already there or that the collection is not the
  // domain's; the query below tells them apart. An insert repeated after it had taken effect also
  // lands here and still ends in Ok.
  if (ORVO_TRY(ifaces::Retried(db, ctx, [&] { return pool->Exec(ctx, q, args); })) > 0) return Ok();
  pg::Params check;
  const std::string found = DomainCheck(check, t, g.id, g.domain);
  if (!ORVO_TRY(IsYes(ORVO_TRY(pool->Query(ctx, found, check))))) return commerr::Fail(t.notFound);
  return Ok();
}

Result<Page<Grant>> ListGrants(const Context& ctx, ifaces::Dialect& db, const Collections& t,
                               const std::string& domain, int64_t id, bool isGroup, const orvotypes::Pagination& p) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  const std::string idp = put(args, id);
  // An unknown collection, or one whose owner row is in another domain, gives no rows and not a
  // failure.
  std::string inner = fmt::format("select {0}, domain, access_to, is_owner, permissions, is_group from {1} "
                                  "where not is_owner and {0} = ",
                                  t.idCol, t.access) +
                      idp + " and is_group = " + put(args, isGroup) + " and domain = " + put(args, domain) +
                      " and " + OfDomain(args, t, idp, domain);
  inner += searchOn(args, "access_to", p.Search);
  auto rows = ORVO_TRY(pool->Query(ctx, Paged(inner, "access_to", p), args));
  return ReadPage<Grant>(rows, [&](int i, Grant& g) -> Status {
    // Reading starts at column 1 because Paged puts the total in column 0.
    g.id = ORVO_TRY(rows.Int(i, 1));
    g.domain = rows.Text(i, 2);
    g.accessTo = rows.Text(i, 3);
    g.isOwner = ORVO_TRY(rows.Bool(i, 4));
    g.permissions = rows.Text(i, 5);
    g.isGroup = ORVO_TRY(rows.Bool(i, 6));
    return Ok();
  });
}

namespace {

// The grant rows that g names; never the owner row.
std::string grantOf(pg::Params& args, const Collections& t, const Grant& g) {
  std::string q = fmt::format(" where not is_owner and {} = ", t.idCol) + put(args, g.id) +
                  " and domain = " + put(args, g.domain) + " and access_to = " + put(args, g.accessTo) +
                  " and is_group = " + put(args, g.isGroup);
  // The id must be qualified by the table name. Inside the subquery a bare cal_id would mean
  // ow.cal_id, the comparison would be true of itself, and any owner row of the domain would
  // satisfy the check.
  return q + " and " + OfDomain(args, t, fmt::format("{}.{}", t.access, t.idCol), g.domain);
}

}  // namespace

Status UpdateGrant(const Context& ctx, ifaces::Dialect& db, const Collections& t, const Grant& g) {
  auto pool = ORVO_TRY(db.Get(ctx, g.domain));
  pg::Params args;
  // Permissions are bound first and grantOf goes on numbering in the same args. Nothing else is
  // set, since the remaining fields pick out the row.
  std::string q = fmt::format("update {} set permissions = ", t.access) + put(args, g.permissions);
  q += grantOf(args, t, g);
  return execRetried(ctx, db, *pool, q, args);
}

Status DeleteGrant(const Context& ctx, ifaces::Dialect& db, const Collections& t, const Grant& g) {
  auto pool = ORVO_TRY(db.Get(ctx, g.domain));
  pg::Params args;
  const std::string q = fmt::format("delete from {}", t.access) + grantOf(args, t, g);
  return execRetried(ctx, db, *pool, q, args);
}

// Works in two steps: acc picks one access row per collection that reaches the user, then the
// joins add the collection and its owner's address. With no groups the any() matches nothing and
// the user's own rows remain.
Result<pg::Rows> SharedRows(const Context& ctx, ifaces::Dialect& db, const Collections& t, const std::string& columns,
                            const std::string& domain, const std::string& user,
                            const std::vector<std::string>& groups, int64_t id, const orvotypes::Pagination& p) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  pg::Params args;
  const std::string d = put(args, domain);
  // One reaching row per collection: the permission text that sorts first.
  std::string acc = fmt::format("select distinct on ({0}) {0}, permissions from {1} where domain = ", t.idCol,
                                t.access) +
                    d + " and ((access_to = " + put(args, user) +
                    " and not is_group) or (is_group and access_to = any(" + put(args, groups) + ")))";
  if (id != 0) acc += fmt::format(" and {} = ", t.idCol) + put(args, id);
  // "distinct on" keeps the first row of each id, so the order must begin with the id, and
  // permissions after it decides which row that is. A user with "read" of his own and "all"
  // through a group gets "all".
  acc += fmt::format(" order by {}, permissions", t.idCol);
  // The join on o drops collections whose owner row is not in this domain, even when a grant row
  // names the domain. The closing "where true" gives the search condition something to attach to.
  std::string inner = "select " + columns + ", " + microsOf("c.updated_at") +
                      " as updated_at, o.access_to as owner, acc.permissions from (" + acc +
                      fmt::format(") acc join {0} c on c.id = acc.{1} join {2} o on o.{1} = acc.{1} and "
                                  "o.is_owner and o.domain = ",
                                  t.table, t.idCol, t.access) +
                      d + " where true";
  inner += searchOn(args, "c.name", p.Search);
  return pool->Query(ctx, Paged(inner, "id", p), args);
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
