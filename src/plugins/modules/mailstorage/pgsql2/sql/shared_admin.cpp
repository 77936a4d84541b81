// Shared-folder administration statements: folder records, grants, the
// "sh_fol" folder rows, and the paged folder and grant lists.
#include "plugins/modules/mailstorage/pgsql2/sql/shared_admin.h"

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/paging.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

using namespace detail;

namespace {

// Whether another domain of the database has rows for the name: its
// "sh_fol" folder row is then that domain's.
Result<bool> heldElsewhere(util::pg::Tx& tx, const std::string& domain, const std::string& name) {
  // This runs on the caller's transaction, so the check and the inserts that follow it belong to
  // one unit of work. The name comes first in the parameters and the domain second.
  auto rows = ORVO_TRY(
      tx.Query("select count(*) from shared_folder_access where name = $1 and domain <> $2", {name, domain}));
  return ORVO_TRY(oneInt(rows)) > 0;
}

// The creator stored with the folder's rows, "" when it has none.
Result<std::string> creatorOf(const Context& ctx, Dialect& db, const std::string& domain, const std::string& name) {
  // The limit has no ordering, so whichever row comes first answers, be it the folder record or a
  // grant. That is enough as long as all rows of a folder carry one creator, which
  // AdmAddSharedFolderAccess maintains by reusing the value found here.
  auto list = ORVO_TRY(getSliceText(
      ctx, db, domain, "select creator from shared_folder_access where domain = $1 and name = $2 limit 1",
      {domain, name}));
  // A folder without rows and a row with an empty creator give the same answer; callers take both
  // as a folder that has no record yet.
  return list.empty() ? std::string() : list.front();
}

// False stands for a count of zero and for a failed query alike, so a caller must not take it as
// proof that the rows are absent.
bool countAbove0(const Context& ctx, Dialect& db, const std::string& domain, const std::string& q,
                 const util::pg::Params& args) {
  // The lambda gives ORVO_TRY a Result to return errors through, which the bool of the outer
  // function could not carry.
  auto n = [&]() -> Result<int64_t> {
    auto pool = ORVO_TRY(poolOf(ctx, db, domain));
    auto rows = ORVO_TRY(pool->Query(ctx, q, args));
    return ORVO_TRY(oneInt(rows));
  }();
  if (!n) {
    journal::Debug(ctx, commerr::Trace(n.error()));
    return false;
  }
  return *n > 0;
}

// " and <column> ilike $n escape '\'" for a search text, "" without one.
std::string searchCond(const char* column, const std::string& search, util::pg::Params& args) {
  if (search.empty()) return {};
  // The value is appended before its number is read, so args.size() is its own placeholder: after
  // {domain, creator} the search text becomes $3. The column enters the statement text itself and
  // has to be a fixed name, not caller input.
  args.emplace_back(LikePattern(search));
  return fmt::format(" and {} ilike ${} escape '\\'", column, args.size());
}

// The page of a list: the rows of cond with the count of all of them in
// the first column, ordered by order.
Result<util::pg::Rows> pageOf(const Context& ctx, Dialect& db, const std::string& domain, const std::string& columns,
                              const std::string& cond, const char* order, const orvotypes::Pagination& page,
                              const util::pg::Params& args) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  // The inner select is not paged, so its count covers all matches while the limit cuts only the
  // outer rows. The count comes first, which shifts the requested columns to index 1 and up. The
  // order column must be among those columns, because the outer select reads from m alone. A page
  // without rows brings no count either.
  auto q = fmt::format(
      "with m as (select {0} from shared_folder_access where {1}) "
      "select (select count(*) from m), {0} from m order by {2}{3}",
      columns, cond, order, LimitOffset(page));
  return ORVO_TRY(pool->Query(ctx, q, args));
}

}  // namespace

Status admAddSharedFolderAccessTx(const Context&, util::pg::Tx& tx, const std::string& domain,
                                  const std::string& creator, const std::string& name, const std::string& group,
                                  const std::string& email) {
  // The test and the insert in one statement; a concurrent insert of the
  // same row that the test could not see yet is no error either.
  ORVO_TRY(tx.Exec("insert into shared_folder_access (domain, creator, name, group_access, email_access) "
                   "select $1::text, $2::text, $3::text, $4::text, $5::text "
                   "where not exists (select 1 from shared_folder_access where domain = $1 and name = $3 "
                   "and group_access = $4 and email_access = $5) on conflict do nothing",
                   {domain, creator, name, group, email}));
  // The result is the same whether a row was written or was there already, so callers cannot tell
  // the two apart.
  return Ok();
}

Status AdmCreateSharedFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& creator,
                             const std::string& name) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  ORVO_TRY(db.InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
    // The check comes before both writes, since the folder row made below would not show which
    // domain it belongs to.
    if (ORVO_TRY(heldElsewhere(tx, domain, name)))
      return commerr::Fail(commerr::Errorf("shared folder name is in use by another domain: ({})", name));
    ORVO_TRY(admAddSharedFolderAccessTx(ctx, tx, domain, creator, name, "", ""));
    // The last argument is hide: the folder row is made visible.
    ORVO_TRY(addFolderTx(ctx, tx, kSharedPrefix, name, false));
    return Ok();
  }));
  return Ok();
}

Status AdmDeleteSharedFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& name) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  // The test for other domains sits inside the delete, so a name held elsewhere is no error here:
  // no folder row goes, and the domain's own access rows are still removed below.
  const std::string dropFolder = fmt::format(
      "delete from {} where name = $1 and not exists "
      "(select 1 from shared_folder_access where name = $1 and domain <> $2)",
      Table(kSharedPrefix, "folder"));
  ORVO_TRY(db.InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
    // The order is name, then domain, the reverse of the next statement. The subquery looks only
    // at rows of other domains, so it does not depend on whether this domain's rows are already
    // gone.
    ORVO_TRY(tx.Exec(dropFolder, {name, domain}));
    ORVO_TRY(tx.Exec("delete from shared_folder_access where domain = $1 and name = $2", {domain, name}));
    return Ok();
  }));
  return Ok();
}

Status AdmAddSharedFolderAccess(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& creator, const std::string& name, const std::string& group,
                                const std::string& email) {
  // A stored creator wins over the one passed in: if the folder belongs to a and the call names b,
  // the grant is stored with a.
  std::string owner = ORVO_TRY(creatorOf(ctx, db, domain, name));
  if (owner.empty()) {
    // A folder record needs its creator.
    if (creator.empty())
      return commerr::Fail(commerr::Errorf("invalid arguments. creator: ({}), name: ({})", creator, name));
    // This commits in its own transaction before the grant is written. If the grant then fails,
    // the folder stays, and a repeated call finds its creator and adds just the grant.
    ORVO_TRY(AdmCreateSharedFolder(ctx, db, domain, creator, name));
    owner = creator;
  }
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  ORVO_TRY(db.InTx(ctx, *pool, [&](util::pg::Tx& tx) {
    return admAddSharedFolderAccessTx(ctx, tx, domain, owner, name, group, email);
  }));
  return Ok();
}

Status AdmDeleteSharedFolderAccess(const Context& ctx, Dialect& db, const std::string& domain,
                                   const std::string& name, const std::string& group, const std::string& email) {
  std::string owner = ORVO_TRY(creatorOf(ctx, db, domain, name));
  if (owner.empty()) return Ok();
  // Both values must match, so a group grant is removed by its group together with an empty
  // address. Two empty values match the folder record itself, so a caller that means a grant has
  // to pass at least one.
  ORVO_TRY(ExecQuery(ctx, db, domain,
                     "delete from shared_folder_access where domain = $1 and creator = $2 and name = $3 "
                     "and group_access = $4 and email_access = $5",
                     {domain, owner, name, group, email}));
  return Ok();
}

Status AdmDeleteAllSharedFolderAccesses(const Context& ctx, Dialect& db, const std::string& domain,
                                        const std::string& name) {
  // The last condition spares the row with both values empty, which is the folder record, so
  // creatorOf still finds the creator for later grants.
  ORVO_TRY(ExecQuery(ctx, db, domain,
                     "delete from shared_folder_access where domain = $1 and name = $2 "
                     "and (group_access <> '' or email_access <> '')",
                     {domain, name}));
  return Ok();
}

bool AdmSharedFolderExists(const Context& ctx, Dialect& db, const std::string& domain, const std::string& name) {
  // Grant rows count as well as the folder record.
  return countAbove0(ctx, db, domain,
                     "select coalesce(count(1), 0) from shared_folder_access where domain = $1 and name = $2",
                     {domain, name});
}

bool AdmIsSharedFolderOwner(const Context& ctx, Dialect& db, const std::string& domain, const std::string& name,
                            const std::string& creator) {
  return countAbove0(ctx, db, domain,
                     "select coalesce(count(1), 0) from shared_folder_access "
                     "where domain = $1 and name = $2 and creator = $3",
                     {domain, name, creator});
}

Result<SharedFolderList> AdmGetSharedFoldersNamesWithOwners(const Context& ctx, Dialect& db,
                                                            const std::string& domain, const std::string& creator,
                                                            bool onlyCreator, const orvotypes::Pagination& page) {
  util::pg::Params args{domain};
  // Both values empty selects the folder record alone, so a folder with five grants is still
  // listed once.
  std::string cond = "domain = $1 and group_access = '' and email_access = ''";
  if (onlyCreator) {
    args.emplace_back(creator);
    cond += fmt::format(" and creator = ${}", args.size());
  }
  // The conditions must be added in step with args: the search text is $3 after a creator and $2
  // without one.
  cond += searchCond("name", page.Search, args);
  auto rows = ORVO_TRY(pageOf(ctx, db, domain, "domain, creator, name", cond, "name", page, args));
  SharedFolderList out;
  for (int i = 0; i < rows.Count(); ++i) {
    // Each row repeats the same count, so the first is enough; without rows the total stays 0.
    if (i == 0) out.total = ORVO_TRY(rows.Int(0, 0));
    orvotypes::SharedFolderMeta m;
    m.Domain = rows.Text(i, 1);
    m.Creator = rows.Text(i, 2);
    m.Name = rows.Text(i, 3);
    // Name keeps the stored form that other statements expect, while CName is the decoded text:
    // "Caf&AOk-" becomes "Café".
    m.CName = helpers::FromImap4Utf7(m.Name);
    out.list.push_back(std::move(m));
  }
  return out;
}

Result<SharedFolderGrants> AdmGetSharedFolder(const Context& ctx, Dialect& db, const std::string& domain,
                                              const std::string& name, const std::string& creator, bool onlyCreator,
                                              bool groups, const orvotypes::Pagination& page) {
  // The choice is between two literals, which is why the column may be formatted into the
  // condition, the select list and the ordering.
  const char* column = groups ? "group_access" : "email_access";
  util::pg::Params args{domain, name};
  // The non-empty test leaves out the folder record and grants that have no value of the requested
  // kind.
  std::string cond = fmt::format("domain = $1 and name = $2 and {} <> ''", column);
  if (onlyCreator) {
    args.emplace_back(creator);
    cond += fmt::format(" and creator = ${}", args.size());
  }
  cond += searchCond(column, page.Search, args);
  auto rows = ORVO_TRY(pageOf(ctx, db, domain, fmt::format("domain, creator, name, {}", column), cond, column,
                              page, args));
  SharedFolderGrants out;
  for (int i = 0; i < rows.Count(); ++i) {
    // The folder is set only once a row arrives, so callers must test the optional before using
    // it. Domain and name are fixed by the condition, so the first row speaks for the others.
    if (i == 0) {
      out.total = ORVO_TRY(rows.Int(0, 0));
      out.folder.emplace();
      out.folder->Domain = rows.Text(0, 1);
      out.folder->Creator = rows.Text(0, 2);
      out.folder->Name = rows.Text(0, 3);
    }
    // One call fills one of the two lists; the other stays empty even if the folder has such
    // grants. Index 4 is the granted value, after count, domain, creator and name.
    auto& list = groups ? out.folder->Groups : out.folder->Emails;
    list.emplace_back(rows.Text(i, 4));
  }
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
