// Recovery candidates and the recovery folder's hide flag, the mailbox's own
// rules, and shared-folder access.
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

using namespace detail;

namespace {

// A table prefix read from the database before it enters statement text.
bool prefixIsSafe(std::string_view p) {
  // Table names cannot be bound as parameters, so the prefix becomes part of the SQL itself.
  // Besides the shared prefix, just 40 characters of 0-9 and a-f pass, which leaves no room for
  // quotes or spaces.
  if (p == kSharedPrefix) return true;
  if (p.size() != 40) return false;
  for (char c : p)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Finds the table prefix through the registered address, for callers that have no prefix at hand.
// An address without a row fails with ErrNoRows, and a prefix of the wrong form fails before any
// statement is built from it.
Result<std::string> registeredPrefix(const Context& ctx, pg::Pool& pool, const std::string& email) {
  auto rows = ORVO_TRY(pool.Query(ctx, "select prefix from mailboxes where email = $1", {email}));
  if (rows.Count() == 0) return commerr::Fail(pg::ErrNoRows());
  std::string prefix(rows.Text(0, 0));
  if (!prefixIsSafe(prefix)) return commerr::Fail(commerr::Errorf("pgsql2: bad table prefix of {}", email));
  return prefix;
}

// " or group_access in ($n, $n+1, ...)" for the groups, appended to args.
std::string groupGrant(const std::vector<std::string>& groups, pg::Params& args) {
  // PostgreSQL rejects "in ()", so without groups the whole condition is left out.
  if (groups.empty()) return {};
  std::string in;
  for (const auto& g : groups) {
    // The placeholder number is the size of args after the append, so the values of the fixed
    // placeholders must already be in args. With domain and email there and groups a and b, the
    // result is " or group_access in ($3, $4)".
    args.emplace_back(g);
    if (!in.empty()) in += ", ";
    in += fmt::format("${}", args.size());
  }
  return " or group_access in (" + in + ")";
}

}  // namespace

// ---- recovery ----

std::string detail::keptIn(const std::string& prefix, int n) {
  // The condition is meant for a query that names the candidate message c; n is the number of the
  // placeholder that holds the recovery folder's name. Both payload rows must exist, so a message
  // without a payload never counts as kept.
  auto msg = Table(prefix, "message"), pay = Table(prefix, "message_payload");
  return fmt::format(
      "exists (select 1 from {msg} r join {pay} rp on rp.message_id = r.id join {pay} cp on cp.message_id = c.id "
      "where r.folder_id = {rec} and r.size = c.size and rp.data = cp.data)",
      fmt::arg("msg", msg), fmt::arg("pay", pay), fmt::arg("rec", folderId(prefix, n)));
}

Result<std::string> RecoveryCandidates(const Context& ctx, Dialect& db, const std::string& domain,
                                       const std::string& prefix, const std::string& folder,
                                       const std::string& recoveryName) {
  // Every \Deleted message, unless the recovery folder already keeps one of
  // the same size and bytes.
  auto q = fmt::format(
      "select c.id from {msg} c join {mf} mf on mf.message_id = c.id "
      "where c.folder_id = {src} "
      "and coalesce((select id from {fl} where lower(name) = lower($2)) = any(mf.flags), false) "
      "and not {kept} order by c.id",
      fmt::arg("msg", Table(prefix, "message")), fmt::arg("mf", Table(prefix, "message_flag")),
      fmt::arg("fl", Table(prefix, "flag")), fmt::arg("src", folderId(prefix, 1)), fmt::arg("kept", keptIn(prefix, 3)));
  // The values stand in placeholder order: source folder $1, flag name $2, recovery folder $3. If
  // the flag table has no \Deleted row the comparison is null, coalesce turns it into false, and
  // no message is chosen. Copies are looked for in the recovery folder alone, so two identical
  // deleted messages in the source folder are both returned.
  auto ids = ORVO_TRY(getSliceU64(ctx, db, domain, q, {folder, "\\Deleted", recoveryName}));
  std::string out;
  for (auto id : ids) {
    // The comma goes before each id but the first: 4 and 7 give "4,7", and no ids give an empty
    // string.
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

Result<bool> RecoveryGetHide(const Context& ctx, Dialect& db, const std::string& domain, const std::string& email,
                             const std::string& recoveryName) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto prefix = ORVO_TRY(registeredPrefix(ctx, *pool, email));
  auto rows = ORVO_TRY(
      pool->Query(ctx, fmt::format("select hide from {} where name = $1", Table(prefix, "folder")), {recoveryName}));
  // The same error as for an unregistered address, so the caller cannot tell the two cases apart
  // by it.
  if (rows.Count() == 0) return commerr::Fail(pg::ErrNoRows());
  return ORVO_TRY(rows.Bool(0, 0));
}

Status RecoverySetHide(const Context& ctx, Dialect& db, const std::string& domain, const std::string& email,
                       const std::string& recoveryName, bool hide) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto prefix = ORVO_TRY(registeredPrefix(ctx, *pool, email));
  const std::string q = fmt::format("update {} set hide = $2 where name = $1", Table(prefix, "folder"));
  // The update writes a fixed value, so running it again on a retry ends in the same state. A
  // folder that does not exist matches no row and still counts as success.
  ORVO_TRY(Retried(db, ctx, [&] { return pool->Exec(ctx, q, {recoveryName, hide}); }));
  return Ok();
}

// ---- the mailbox's own rules ----

Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> GetRules(const Context& ctx, Dialect& db,
                                                                     const std::string& domain,
                                                                     const std::string& prefix,
                                                                     const std::string& owner) {
  auto q = fmt::format("select rule from {} order by id", Table(prefix, "message_rules"));
  auto texts = ORVO_TRY(owner.empty() ? getSliceText(ctx, db, domain, q, {})
                                      : getSliceTextOf(ctx, db, domain, owner, q, {}));
  std::vector<std::shared_ptr<orvotypes::RuleStruct>> out;
  for (const auto& t : texts) {
    // The try block is inside the loop so that one unreadable row costs just that rule. The rule
    // joins the list after it has been filled completely, so a half-read one is never returned.
    try {
      auto r = std::make_shared<orvotypes::RuleStruct>();
      nlohmann::json::parse(t).get_to(*r);
      out.push_back(std::move(r));
    } catch (const std::exception& e) {
      journal::Debug(ctx, commerr::Trace(commerr::Errorf("pgsql2: stored rule skipped: {}", e.what())));
    }
  }
  return out;
}

Status SaveRules(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                 const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules) {
  // The rules are turned into text before the database is touched. A null pointer, or a string
  // that is not valid UTF-8 and makes dump throw, therefore returns while the stored rules are
  // still as they were.
  std::vector<std::string> texts;
  for (const auto& r : rules) {
    if (!r) return commerr::Fail("pgsql2: empty rule in the list");
    try {
      texts.push_back(nlohmann::json(*r).dump());
    } catch (const std::exception& e) {
      return commerr::Fail(commerr::Errorf("pgsql2: rule \"{}\" cannot be written: {}", r->Name, e.what()));
    }
  }
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto table = Table(prefix, "message_rules");
  // Delete and insert share one transaction, so other sessions see the old list or the new one,
  // not an empty table in between.
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    ORVO_TRY(tx.Exec(fmt::format("delete from {}", table)));
    // An empty list is a valid request to clear the rules; the delete alone does it.
    if (texts.empty()) return Ok();
    // The ordinality column numbers the array elements from 1, and sorting by it inserts them in
    // list order. GetRules reads by id and so returns the order given here.
    ORVO_TRY(tx.Exec(fmt::format("insert into {} (rule) select u.r from unnest($1::text[]) with ordinality as u(r, o) "
                                 "order by u.o",
                                 table),
                     {texts}));
    return Ok();
  }));
  return Ok();
}

// ---- shared-folder access ----

Result<std::vector<orvotypes::SharedFolderMeta>> GetSharedFoldersACL(const Context& ctx, Dialect& db,
                                                                    const std::string& domain,
                                                                    const std::string& email,
                                                                    const std::vector<std::string>& groups) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  pg::Params args{domain, email};
  // groupGrant appends the groups to args while the text is built, so the query can run only after
  // this statement. The groups start at $3.
  auto q = fmt::format(
      "select domain, creator, name, group_access, email_access from shared_folder_access "
      "where domain = $1 and (creator = $2 or email_access = $2{})",
      groupGrant(groups, args));
  auto rows = ORVO_TRY(pool->Query(ctx, q, args));
  std::vector<orvotypes::SharedFolderMeta> out;
  // Maps a folder name to its position in out, because the table has one row per grant and the
  // rows of a folder are folded into one entry. A position stays valid when out grows, where a
  // pointer would not.
  std::map<std::string, size_t, std::less<>> index;
  for (int i = 0; i < rows.Count(); ++i) {
    std::string name(rows.Text(i, 2));
    auto it = index.find(name);
    if (it == index.end()) {
      orvotypes::SharedFolderMeta m;
      m.Domain = rows.Text(i, 0);
      m.Creator = rows.Text(i, 1);
      m.Name = name;
      m.CName = helpers::FromImap4Utf7(name);
      // The position is taken before the push_back, when out.size() is still the index the new
      // entry will get.
      it = index.emplace(name, out.size()).first;
      out.push_back(std::move(m));
    }
    auto& m = out[it->second];
    // The query returns just the rows that reach this user. The creator sees the grants on the
    // rows they created, while someone reached through a group sees that group and not the other
    // grants.
    if (auto g = rows.Text(i, 3); !g.empty()) m.Groups.emplace_back(g);
    if (auto e = rows.Text(i, 4); !e.empty()) m.Emails.emplace_back(e);
  }
  return out;
}

Result<FolderNames> GetFolderAndSharedNames(const Context& ctx, Dialect& db, const std::string& domain,
                                            const std::string& prefix, const std::string& leaveOut,
                                            const std::string& owner, const std::vector<std::string>& groups) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  // The first three placeholders are fixed. A name to leave out takes $4, so the groups start at
  // $5 with it and at $4 without it.
  pg::Params args{"INBOX", owner, domain};
  std::string extra;
  if (!leaveOut.empty()) {
    args.emplace_back(leaveOut);
    extra = fmt::format(" and name <> ${}", args.size());
  }
  // Must be finished before the query call, since it still adds values to args.
  const std::string grant = groupGrant(groups, args);
  // One statement answers three questions: whether the owner is registered, the own folders
  // without INBOX and hidden ones, and the shared names that reach the owner. array(select ...)
  // gives an empty array rather than null when nothing matches. The shared names come without the
  // root and in no fixed order.
  auto rows = ORVO_TRY(pool->Query(
      ctx,
      fmt::format("select exists (select 1 from mailboxes where email = $2::text), "
                  "array(select name from {} where name <> $1 and not hide{} order by name), "
                  "array(select distinct name from shared_folder_access "
                  "where domain = $3 and (creator = $2 or email_access = $2{}))",
                  Table(prefix, "folder"), extra, grant),
      args));
  if (rows.Count() != 1) return commerr::Fail(pg::ErrNoRows());
  // Checked before the arrays are read, so an unregistered owner gets an error and not an empty
  // folder list.
  if (!ORVO_TRY(rows.Bool(0, 0))) return commerr::Fail(ErrUnregistered());
  FolderNames out;
  out.own = ORVO_TRY(rows.TextArray(0, 1));
  out.shared = ORVO_TRY(rows.TextArray(0, 2));
  return out;
}

Result<bool> HasSharedFolderAccess(const Context& ctx, Dialect& db, const std::string& domain,
                                   const std::string& email, const std::string& folder,
                                   const std::vector<std::string>& groups) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  // The order differs from GetSharedFoldersACL: here $2 is the folder and $3 the address, and the
  // groups start at $4.
  pg::Params args{domain, folder, email};
  auto q = fmt::format(
      "select count(*) from shared_folder_access where domain = $1 and name = $2 "
      "and (creator = $3 or email_access = $3{})",
      groupGrant(groups, args));
  auto rows = ORVO_TRY(pool->Query(ctx, q, args));
  // Several grants can match the same folder, so any count above zero means access. An unknown
  // folder gives false, not an error.
  return ORVO_TRY(oneInt(rows)) > 0;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
