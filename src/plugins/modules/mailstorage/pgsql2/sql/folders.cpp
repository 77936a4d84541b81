// Connection check, mailbox registry, flags, folders, counts, expunge and
// subscriptions.
#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/parts.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

using namespace detail;

namespace {

template <typename T>
Result<std::vector<T>> getSlice(const Context& ctx, Dialect& db, const std::string& domain, const std::string& query,
                                const pg::Params& args) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto rows = ORVO_TRY(pool->Query(ctx, query, args));
  std::vector<T> out;
  out.reserve(size_t(rows.Count()));
  for (int i = 0; i < rows.Count(); ++i) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.emplace_back(rows.Text(i, 0));
    } else {
      int64_t v = ORVO_TRY(rows.Int(i, 0));
      if constexpr (std::is_same_v<T, uint64_t>) {
        if (v < 0) return commerr::Fail(commerr::Errorf("pgsql2: negative value {} where an unsigned one is read", v));
      }
      out.push_back(T(v));
    }
  }
  return out;
}

Result<int64_t> countOf(const Context& ctx, Dialect& db, const std::string& domain, const std::string& query,
                        const pg::Params& args) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto rows = ORVO_TRY(pool->Query(ctx, query, args));
  return ORVO_TRY(oneInt(rows));
}

// "the flag named by $n is in the message's flag array mf.flags" (false for
// a message without an array or a mailbox without that flag).
std::string hasFlag(const std::string& prefix, int n) {
  return fmt::format("coalesce((select id from {} where lower(name) = lower(${})) = any(mf.flags), false)",
                     Table(prefix, "flag"), n);
}

// "the message m has the flag named by $n", as an EXISTS on its flag row:
// the planner runs it as a (anti) join in message order along the indexes,
// where a left join of the flag rows hashed every one of them.
std::string flagged(const std::string& prefix, int n) {
  return fmt::format("exists (select 1 from {} mf where mf.message_id = m.id and {})", Table(prefix, "message_flag"),
                     hasFlag(prefix, n));
}

}  // namespace

Result<std::vector<uint64_t>> getSliceU64(const Context& ctx, Dialect& db, const std::string& domain,
                                          const std::string& query, const pg::Params& args) {
  return getSlice<uint64_t>(ctx, db, domain, query, args);
}
Result<std::vector<std::string>> getSliceText(const Context& ctx, Dialect& db, const std::string& domain,
                                              const std::string& query, const pg::Params& args) {
  return getSlice<std::string>(ctx, db, domain, query, args);
}
Result<std::vector<std::string>> getSliceTextOf(const Context& ctx, Dialect& db, const std::string& domain,
                                                const std::string& owner, const std::string& query,
                                                const pg::Params& args) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  pg::Params all = args;
  all.emplace_back(owner);
  auto rows = ORVO_TRY(pool->Query(
      ctx, fmt::format("select exists (select 1 from mailboxes where email = ${}::text), array({})", all.size(), query),
      all));
  if (rows.Count() != 1) return commerr::Fail(pg::ErrNoRows());
  if (!ORVO_TRY(rows.Bool(0, 0))) return commerr::Fail(ErrUnregistered());
  return ORVO_TRY(rows.TextArray(0, 1));
}
Result<std::vector<int64_t>> getSliceI64(const Context& ctx, Dialect& db, const std::string& domain,
                                         const std::string& query, const pg::Params& args) {
  return getSlice<int64_t>(ctx, db, domain, query, args);
}

// ---- connection and registry ----

Status CheckAccess(const Context& ctx, Dialect& db, const std::string& domain) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    ORVO_TRY(tx.Exec("create table foo_bar(id bigint not null);"));
    ORVO_TRY(tx.Exec("drop table foo_bar;"));
    return Ok();
  }));
  return Ok();
}

Status ExecQuery(const Context& ctx, Dialect& db, const std::string& domain, const std::string& q,
                 const pg::Params& args) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  ORVO_TRY(Retried(db, ctx, [&] { return pool->Exec(ctx, q, args); }));
  return Ok();
}

// The insert-if-absent statements (registration, default flags, folders,
// subscriptions) test and insert in one statement; a concurrent insert of
// the same row that the test could not see yet is no error either.
Status RegisterMbox(const Context& ctx, Dialect& db, pg::Pool& pool, const std::string& domain,
                    const std::string& email, const std::string& prefix) {
  // Without a conflict target: two first opens of one mailbox at once meet
  // on the primary key as well as on the three-column key.
  auto n = ORVO_TRY(Retried(db, ctx, [&] {
    return pool.Exec(ctx,
                     "insert into mailboxes (email, domain, prefix) values ($1::text, $2::text, $3::varchar) "
                     "on conflict do nothing",
                     {email, domain, prefix});
  }));
  if (n > 0) return Ok();
  auto rows = ORVO_TRY(pool.Query(
      ctx, "select count(*) from mailboxes where email = $1 and domain = $2 and prefix = $3", {email, domain, prefix}));
  if (ORVO_TRY(rows.Int(0, 0)) > 0) return Ok();
  return commerr::Fail(commerr::Errorf("mailbox {} is registered with another domain or prefix", email));
}

namespace {

Result<bool> foundIn(const Context& ctx, pg::Pool& pool, const std::string& email) {
  auto rows = ORVO_TRY(pool.Query(ctx, "select count(*) from mailboxes where email = $1", {email}));
  return ORVO_TRY(oneInt(rows)) > 0;
}

}  // namespace

bool MboxExists(const Context& ctx, Dialect& db, const std::string& domain, const std::string& email) {
  auto found = FindMbox(ctx, db, domain, email);
  if (!found) {
    journal::Debug(ctx, commerr::Trace(found.error()));
    return false;
  }
  return *found;
}

Result<bool> FindMbox(const Context& ctx, Dialect& db, const std::string& domain, const std::string& email) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  return foundIn(ctx, *pool, email);
}

bool MboxExists(const Context& ctx, pg::Pool& pool, const std::string& email) {
  auto found = foundIn(ctx, pool, email);
  if (!found) {
    journal::Debug(ctx, commerr::Trace(found.error()));
    return false;
  }
  return *found;
}

Result<uint64_t> MboxCount(const Context& ctx, Dialect& db, const std::string& domain) {
  return uint64_t(ORVO_TRY(countOf(ctx, db, domain, "select count(*) from mailboxes where domain = $1", {domain})));
}

Result<MboxPage> GetMboxes(const Context& ctx, Dialect& db, const std::string& domain, int64_t pageNum,
                           int64_t pageSize, const std::string& search) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  pg::Params args{domain};
  std::string paging;
  if (pageNum != 0) {
    args.emplace_back(pageSize);
    args.emplace_back(pageSize * (pageNum - 1));
    paging = " limit $2 offset $3";
  }
  // The search text is matched as typed: its "%" and "_" are no wildcards.
  const std::string filter = parts::searchOn(args, "email", search);
  auto q = fmt::format(
      "select email, prefix, count(*) over () from mailboxes where domain = $1{} order by email{}", filter, paging);
  auto rows = ORVO_TRY(pool->Query(ctx, q, args));
  MboxPage page;
  for (int i = 0; i < rows.Count(); ++i) {
    page.list.push_back({std::string(rows.Text(i, 0)), std::string(rows.Text(i, 1))});
    page.total = ORVO_TRY(rows.Int(i, 2));
  }
  return page;
}

Result<MboxInfo> GetMboxInfo(const Context& ctx, Dialect& db, const std::string& domain, const Mbox& mb,
                             const std::string& recoveryName) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto msg = Table(mb.Prefix, "message"), fol = Table(mb.Prefix, "folder");
  auto rows = ORVO_TRY(pool->Query(
      ctx,
      fmt::format("select count(*), coalesce(sum(m.size), 0)::bigint from {} m join {} f on f.id = m.folder_id "
                  "where f.name <> $1",
                  msg, fol),
      {recoveryName}));
  MboxInfo info;
  info.count = ORVO_TRY(rows.Int(0, 0));
  info.used = ORVO_TRY(rows.Int(0, 1));
  auto rec = ORVO_TRY(pool->Query(
      ctx,
      fmt::format("select coalesce(sum(m.size), 0)::bigint from {} m join {} f on f.id = m.folder_id "
                  "where f.name = $1",
                  msg, fol),
      {recoveryName}));
  info.recovery = ORVO_TRY(rec.Int(0, 0));
  return info;
}

Result<int64_t> GetUsage(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                         const std::string& folder) {
  if (db.ServerTraits().folderSize && prefix != kSharedPrefix)
    return ORVO_TRY(countOf(ctx, db, domain,
                            fmt::format("select coalesce((select size from {} where name = $1), 0)::bigint",
                                        Table(prefix, "folder")),
                            {folder}));
  return ORVO_TRY(countOf(ctx, db, domain,
                          fmt::format("select coalesce(sum(size), 0)::bigint from {} where folder_id = {}",
                                      Table(prefix, "message"), folderId(prefix, 1)),
                          {folder}));
}

Result<int64_t> GetMailboxUsage(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                                const std::string& email, const std::vector<std::string>& leaveOut,
                                const std::string& sharedPrefix) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  // The folders' own totals where the schema keeps them: a sum over the few
  // folder rows, not over every message.
  const std::string bytes = db.ServerTraits().folderSize
                                ? std::string("f.size")
                                : fmt::format("(select coalesce(sum(m.size), 0) from {} m where m.folder_id = f.id)",
                                              Table(prefix, "message"));
  auto rows = ORVO_TRY(pool->Query(
      ctx,
      fmt::format("select exists (select 1 from mailboxes where email = $1::text), "
                  "coalesce((select sum({}) from {} f where f.name = 'INBOX' "
                  "or (not f.hide and f.name <> all($2::text[]) and left(f.name, length($3::text)) <> $3::text)), "
                  "0)::bigint",
                  bytes, Table(prefix, "folder")),
      {email, leaveOut, sharedPrefix}));
  if (rows.Count() != 1) return commerr::Fail(pg::ErrNoRows());
  if (!ORVO_TRY(rows.Bool(0, 0))) return commerr::Fail(ErrUnregistered());
  return ORVO_TRY(rows.Int(0, 1));
}

// ---- flags ----

Status CreateDefaultFlags(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto fl = Table(prefix, "flag");
  auto q = fmt::format(
      "insert into {0} (name) select $1::text where not exists (select 1 from {0} where lower(name) = lower($1)) "
      "on conflict do nothing",
      fl);
  for (const auto& f : kDefaultFlags) ORVO_TRY(Retried(db, ctx, [&] { return pool->Exec(ctx, q, {f}); }));
  return Ok();
}

Result<std::vector<std::string>> GetFlags(const Context& ctx, Dialect& db, const std::string& domain,
                                          const std::string& prefix, const std::string& owner) {
  const auto q = fmt::format("select name from {} order by name", Table(prefix, "flag"));
  if (!owner.empty()) return getSliceTextOf(ctx, db, domain, owner, q, {});
  return getSliceText(ctx, db, domain, q, {});
}

Result<FlagList> GetFlagIds(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                            const std::string& owner) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  const auto flag = Table(prefix, "flag");
  auto rows = ORVO_TRY(pool->Query(ctx,
                                   fmt::format("select exists (select 1 from mailboxes where email = $1::text), "
                                               "array(select name from {0} order by name, id), "
                                               "array(select id from {0} order by name, id)",
                                               flag),
                                   {owner}));
  if (rows.Count() != 1) return commerr::Fail(pg::ErrNoRows());
  if (!ORVO_TRY(rows.Bool(0, 0))) return commerr::Fail(ErrUnregistered());
  FlagList out;
  out.names = ORVO_TRY(rows.TextArray(0, 1));
  out.ids = ORVO_TRY(rows.IntArray(0, 2));
  if (out.ids.size() != out.names.size()) return commerr::Fail("flag ids and names differ in number");
  return out;
}

// ---- folders ----

namespace {
std::string addFolderStatement(const std::string& prefix) {
  return fmt::format("insert into {0} (name, hide) select $1::text, $2::boolean "
                     "where not exists (select 1 from {0} where name = $1) on conflict (name) do nothing",
                     Table(prefix, "folder"));
}
}  // namespace

Status addFolderTx(const Context&, pg::Tx& tx, const std::string& prefix, const std::string& name, bool hide) {
  ORVO_TRY(tx.Exec(addFolderStatement(prefix), {name, hide}));
  return Ok();
}

// One statement, in no transaction of its own (every open of an existing
// folder sends it).
Status AddFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                 const std::string& name, bool hide, const std::string& owner) {
  if (owner.empty()) return ExecQuery(ctx, db, domain, addFolderStatement(prefix), {name, hide});
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  const auto fol = Table(prefix, "folder");
  const auto q = fmt::format(
      "with r as (select exists (select 1 from mailboxes where email = $3::text) as ok), "
      "i as (insert into {0} (name, hide) select $1::text, $2::boolean from r "
      "where r.ok and not exists (select 1 from {0} where name = $1) on conflict (name) do nothing) "
      "select ok from r",
      fol);
  auto rows = ORVO_TRY(Retried(db, ctx, [&] { return pool->Query(ctx, q, {name, hide, owner}); }));
  if (rows.Count() != 1) return commerr::Fail(pg::ErrNoRows());
  if (!ORVO_TRY(rows.Bool(0, 0))) return commerr::Fail(ErrUnregistered());
  return Ok();
}

// The messages first, then the folder row: the schema's count of the
// folder's messages takes the folder row after the message rows a statement
// deletes, so a removal that held the folder row while its messages went
// with it would wait in the opposite order to an EXPUNGE.
Status DeleteFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                    const std::string& name) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  return db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    ORVO_TRY(tx.Exec(
        fmt::format("delete from {} where folder_id = {}", Table(prefix, "message"), folderId(prefix, 1)), {name}));
    ORVO_TRY(tx.Exec(fmt::format("delete from {} where name = $1", Table(prefix, "folder")), {name}));
    return Ok();
  });
}

Status RenameFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                    const std::string& oldName, const std::string& newName, const std::string& sep) {
  // One statement: the folder and its subtree move together or not at all
  // (a new name in use fails the whole update on the unique name). The
  // prefix test in left()/length(), which both servers have.
  pg::Params args{oldName, newName};
  args.push_back(sep.empty() ? pg::Param() : pg::Param(oldName + sep));
  return ExecQuery(ctx, db, domain,
                   fmt::format("update {} set name = $2 || substr(name, length($1) + 1) "
                               "where name = $1 or left(name, length($3::text)) = $3::text",
                               Table(prefix, "folder")),
                   args);
}

Result<std::vector<std::string>> GetFolderNames(const Context& ctx, Dialect& db, const std::string& domain,
                                                const std::string& prefix, const std::string& leaveOut,
                                                const std::string& owner) {
  pg::Params args{"INBOX"};
  std::string extra;
  if (!leaveOut.empty()) {
    args.emplace_back(leaveOut);
    extra = " and name <> $2";
  }
  auto q =
      fmt::format("select name from {} where name <> $1 and not hide{} order by name", Table(prefix, "folder"), extra);
  if (!owner.empty()) return getSliceTextOf(ctx, db, domain, owner, q, args);
  return getSliceText(ctx, db, domain, q, args);
}

Result<uint64_t> GetUidValidity(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& prefix, const std::string& folder) {
  return uint64_t(ORVO_TRY(countOf(
      ctx, db, domain, fmt::format("select uidvalidity from {} where name = $1", Table(prefix, "folder")), {folder})));
}

// ---- messages of one folder ----

Result<uint64_t> GetMsgCount(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                             const std::string& folder) {
  return uint64_t(ORVO_TRY(countOf(
      ctx, db, domain,
      fmt::format("select count(*) from {} where folder_id = {}", Table(prefix, "message"), folderId(prefix, 1)),
      {folder})));
}

namespace {
// The messages m of the folder ($1) that meet a condition.
std::string flaggedCount(const std::string& prefix, const std::string& cond) {
  return fmt::format("select count(*) from {} m where m.folder_id = {} and {}", Table(prefix, "message"),
                     folderId(prefix, 1), cond);
}
}  // namespace

Result<uint64_t> GetUnseenCount(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& prefix, const std::string& folder) {
  return uint64_t(
      ORVO_TRY(countOf(ctx, db, domain, flaggedCount(prefix, "not " + flagged(prefix, 2)), {folder, "\\Seen"})));
}

Result<uint64_t> GetDeletedCount(const Context& ctx, Dialect& db, const std::string& domain,
                                 const std::string& prefix, const std::string& folder) {
  return uint64_t(ORVO_TRY(countOf(ctx, db, domain, flaggedCount(prefix, flagged(prefix, 2)), {folder, "\\Deleted"})));
}

Result<uint64_t> GetFirstUnseenNum(const Context& ctx, Dialect& db, const std::string& domain,
                                   const std::string& prefix, const std::string& folder) {
  // The sequence number of the first unseen message is the number of the
  // folder's messages up to its UID; no unseen message counts none.
  auto msg = Table(prefix, "message");
  auto q = fmt::format(
      "select count(*) from {0} where folder_id = {1} and id <= (select min(m.id) from {0} m "
      "where m.folder_id = {1} and not {2})",
      msg, folderId(prefix, 1), flagged(prefix, 2));
  return uint64_t(ORVO_TRY(countOf(ctx, db, domain, q, {folder, "\\Seen"})));
}

Result<uint64_t> GetUidNext(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                            const std::string& folder) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto rows = ORVO_TRY(
      pool->Query(ctx, fmt::format("select uidnext from {} where name = $1", Table(prefix, "folder")), {folder}));
  if (rows.Count() == 0) return uint64_t(1);
  return uint64_t(ORVO_TRY(rows.Int(0, 0)));
}

namespace {
// Ids of an int array column, as unsigned.
Result<std::vector<uint64_t>> uidArray(const pg::Rows& rows, int col) {
  std::vector<uint64_t> out;
  for (int64_t id : ORVO_TRY(rows.IntArray(0, col))) out.push_back(uint64_t(id));
  return out;
}
}  // namespace

Result<FolderState> GetFolderState(const Context& ctx, pg::Pool& pool, const ifaces::Traits& traits,
                                   const std::string& prefix, const std::string& folder, const std::string& email,
                                   std::optional<FolderEnd> listUnless, bool unseenCount, bool flagNames,
                                   Dialect* take) {
  // The first unseen message: the lowest UID of the unseen ones. The list of
  // UIDs is left out (NULL) when it ends as the caller's does. The
  // registration is a condition of the same statement, so that a refresh
  // waits for one answer. One folder by its name: one plan serves all runs.
  pg::Params args{folder, "\\Seen", email};
  std::string list = "null::bigint[]";
  if (listUnless) {
    args.emplace_back(listUnless->count);
    args.emplace_back(listUnless->lastUid);
    list = fmt::format("case when c.n = $4 and c.last = $5 then null else "
                       "array(select m.id from {} m where m.folder_id = f.id order by m.id) end",
                       Table(prefix, "message"));
  }
  // Unseen by the message row's seen column where the schema keeps one: the
  // first unseen message and their count are then one range of the (folder,
  // seen, UID) index, not a walk over the flag rows from the folder's start.
  const std::string notSeen = traits.seenColumn ? std::string("not m.seen") : "not " + flagged(prefix, 2);
  // The count from the folder row where the schema keeps one (the largest
  // UID is one step down the (folder_id, id) index either way).
  const std::string counted =
      traits.messageCount
          ? fmt::format("lateral (select f.messages as n, coalesce((select max(m.id) from {} m "
                        "where m.folder_id = f.id), 0) as last) c",
                        Table(prefix, "message"))
          : fmt::format("lateral (select count(*) as n, coalesce(max(m.id), 0) as last from {} m "
                        "where m.folder_id = f.id) c",
                        Table(prefix, "message"));
  const RecentMark mark = recentMark(traits, prefix);
  std::string q = fmt::format(
      "select f.id, f.uidvalidity, f.uidnext, c.n, c.last, "
      "coalesce((select m.id from {0} m where m.folder_id = f.id and {2} order by m.id limit 1), 0) as fu, "
      "{3} as uids, {4} as unseen, coalesce((select r.recent_uid from {8} r where r.{9} = f.id), 0) as recent_uid, "
      "(select count(*) from {5}) as flags, {6} "
      "from {1} f, {7} "
      "where f.name = $1 and exists (select 1 from mailboxes where email = $3::text)",
      Table(prefix, "message"), Table(prefix, "folder"), notSeen, list,
      unseenCount ? fmt::format("(select count(*) from {} m where m.folder_id = f.id and {})", Table(prefix, "message"),
                                notSeen)
                  : std::string("0"),
      Table(prefix, "flag"),
      flagNames ? fmt::format("array(select name from {0} order by name, id) as names, "
                              "array(select id from {0} order by name, id) as ids",
                              Table(prefix, "flag"))
                : std::string("null::text[] as names, null::bigint[] as ids"),
      counted, mark.table, mark.folderKey);
  if (take) {
    // The take of TakeRecent below the UIDNEXT of this statement's snapshot
    // (the row lock orders the takers; a taker finds the mark another left),
    // its commit not waiting for the disk where the server allows.
    q = fmt::format(
        "with s as materialized ({1}), "
        "o as (select t.{3} as id, t.recent_uid from {0} t, s where t.{3} = s.id and t.recent_uid < s.uidnext "
        "for update of t), "
        "u as (update {0} t set recent_uid = s.uidnext from o, s where t.{3} = o.id) "
        "select s.uidvalidity, s.uidnext, s.n, s.last, s.fu, s.uids, s.unseen, "
        "coalesce((select o.recent_uid{2} from o), s.uidnext), s.flags, s.names, s.ids from s",
        mark.table, q,
        take->ServerTraits().asyncFlagCommit ? " + 0 * length(set_config('synchronous_commit', 'off', true))" : "",
        mark.folderKey);
  } else {
    q.erase(std::string_view("select ").size(), std::string_view("f.id, ").size());
  }
  auto run = [&] { return pool.Query(ctx, q, args, pg::Format::kText, pg::Plan::kOnce); };
  auto rows = ORVO_TRY(take ? ifaces::Retried(*take, ctx, run) : run());
  if (rows.Count() == 0 && !MboxExists(ctx, pool, email)) return commerr::Fail(ErrUnregistered());
  if (rows.Count() == 0) return commerr::Fail(pg::ErrNoRows());
  FolderState st;
  st.uidvalidity = uint64_t(ORVO_TRY(rows.Int(0, 0)));
  st.uidnext = uint64_t(ORVO_TRY(rows.Int(0, 1)));
  st.count = uint64_t(ORVO_TRY(rows.Int(0, 2)));
  st.lastUid = uint64_t(ORVO_TRY(rows.Int(0, 3)));
  st.firstUnseenUid = uint64_t(ORVO_TRY(rows.Int(0, 4)));
  if (!rows.Null(0, 5)) st.uids = ORVO_TRY(uidArray(rows, 5));
  st.unseen = uint64_t(ORVO_TRY(rows.Int(0, 6)));
  st.recentFrom = rows.Null(0, 7) ? 0 : uint64_t(ORVO_TRY(rows.Int(0, 7)));
  st.flagCount = uint64_t(ORVO_TRY(rows.Int(0, 8)));
  if (flagNames) {
    FlagList fl;
    fl.names = ORVO_TRY(rows.TextArray(0, 9));
    fl.ids = ORVO_TRY(rows.IntArray(0, 10));
    if (fl.ids.size() != fl.names.size()) return commerr::Fail("flag ids and names differ in number");
    st.flags = std::move(fl);
  }
  return st;
}

Result<uint64_t> GetMaxUid(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                           const std::string& folder) {
  return uint64_t(ORVO_TRY(
      countOf(ctx, db, domain,
              fmt::format("select coalesce(max(id), 0) from {} where folder_id = {}", Table(prefix, "message"),
                          folderId(prefix, 1)),
              {folder})));
}

Result<uint64_t> GetRecentFrom(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                               const std::string& folder) {
  const RecentMark mark = recentMark(db.ServerTraits(), prefix);
  return uint64_t(ORVO_TRY(countOf(ctx, db, domain,
                                   fmt::format("select coalesce((select r.recent_uid from {} r join {} f on f.id = "
                                               "r.{} where f.name = $1), 0)",
                                               mark.table, Table(prefix, "folder"), mark.folderKey),
                                   {folder})));
}

Result<uint64_t> TakeRecent(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                            const std::string& folder, uint64_t upto, std::optional<uint64_t> read) {
  // Most looks find nothing to take: one read without a lock then.
  uint64_t from = read ? *read : ORVO_TRY(GetRecentFrom(ctx, db, domain, prefix, folder));
  if (from >= upto) return from;
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  const auto fol = Table(prefix, "folder");
  // One statement: the lock of the mark's row orders the sessions that take
  // at once (the second reads the mark the first left) and is held for that
  // statement and its commit only. Where the mark has a row of its own, no
  // APPEND or EXPUNGE holds it: a take waits for other takes alone. A
  // session whose read was older than another's take finds nothing left to
  // take without the lock: it does not wait for a writer of the row only to
  // take nothing. Its commit does not wait for the disk where the server
  // allows: the writers of the row behind it wait only for the statement (a
  // take lost to a crash shows the messages as recent once more).
  const RecentMark mark = recentMark(db.ServerTraits(), prefix);
  const auto q = fmt::format(
      "with o as (select t.{2} as id, t.recent_uid from {3} t join {0} f on f.id = t.{2} "
      "where f.name = $1 and t.recent_uid < $2 for update of t), "
      "u as (update {3} t set recent_uid = $2 from o where t.{2} = o.id) "
      "select recent_uid{1} from o",
      fol, db.ServerTraits().asyncFlagCommit ? ", set_config('synchronous_commit', 'off', true)" : "", mark.folderKey,
      mark.table);
  auto rows = ORVO_TRY(Retried(db, ctx, [&] { return pool->Query(ctx, q, {folder, int64_t(upto)}); }));
  return rows.Count() == 0 ? upto : uint64_t(ORVO_TRY(rows.Int(0, 0)));
}

Result<uint64_t> CountUntakenRecent(const Context& ctx, Dialect& db, const std::string& domain,
                                    const std::string& prefix, const std::string& folder,
                                    const std::vector<uint64_t>& held) {
  std::vector<int64_t> ids(held.begin(), held.end());
  const RecentMark mark = recentMark(db.ServerTraits(), prefix);
  return uint64_t(ORVO_TRY(countOf(ctx, db, domain,
                                   fmt::format("select count(*) from {0} m join {1} f on f.id = m.folder_id "
                                               "join {2} r on r.{3} = f.id "
                                               "where f.name = $1 and (m.id >= r.recent_uid or m.id = any($2::bigint[]))",
                                               Table(prefix, "message"), Table(prefix, "folder"), mark.table,
                                               mark.folderKey),
                                   {folder, ids})));
}

Result<Expunged> ExpungeFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                               const std::string& folder, const std::string& recoveryName, bool withNumbering,
                               const std::string& guardEmail) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto msg = Table(prefix, "message"), mf = Table(prefix, "message_flag");
  // The DELETE answers what it removed and, in the same statement (one
  // snapshot), the folder's messages before it; its own condition is the
  // ids judged, or (without recovery) \Deleted itself. It locks each flag
  // row and then its message row, in UID order, before it deletes: the order
  // in which a change of flags takes them (the flag row, then its trigger's
  // write of the message row). A delete that took the message rows first
  // and the flag rows after them (the cascade) met such a change the other
  // way round: a deadlock, found only after the server's deadlock timeout.
  auto removal = [&](const std::string& cond) {
    return fmt::format(
        "with l as (select m.id from {mf} mf join {msg} m on m.id = mf.message_id where m.folder_id = {src} "
        "and {cond} order by m.id for update of mf, m), "
        "d as (delete from {msg} m using l where m.id = l.id returning m.id) "
        "select array(select id from d order by id), {before}",
        fmt::arg("msg", msg), fmt::arg("mf", mf), fmt::arg("src", folderId(prefix, 1)), fmt::arg("cond", cond),
        fmt::arg("before", withNumbering ? fmt::format("array(select id from {} where folder_id = {} order by id)",
                                                       msg, folderId(prefix, 1))
                                         : std::string("null::bigint[]")));
  };
  Expunged out;
  auto answered = [&](const pg::Rows& rows) -> Status {
    if (rows.Count() != 1) return commerr::Fail(pg::ErrNoRows());
    out.uids = ORVO_TRY(uidArray(rows, 0));
    if (withNumbering) out.before = ORVO_TRY(uidArray(rows, 1));
    return Ok();
  };
  if (recoveryName.empty()) {
    // One statement, in no transaction of its own; with guardEmail it
    // removes nothing once the mailbox is no longer registered, and tells so.
    std::string cond = hasFlag(prefix, 2), registered = "true";
    pg::Params args{folder, "\\Deleted"};
    if (!guardEmail.empty()) {
      args.emplace_back(guardEmail);
      registered = "exists (select 1 from mailboxes where email = $3::text)";
      cond += " and " + registered;
    }
    auto rows = ORVO_TRY(Retried(db, ctx, [&] { return pool->Query(ctx, removal(cond) + ", " + registered, args); }));
    if (rows.Count() == 1 && !ORVO_TRY(rows.Bool(0, 2))) return commerr::Fail(ErrUnregistered());
    ORVO_TRY(answered(rows));
    return out;
  }
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    out = {};
    ORVO_TRY(addFolderTx(ctx, tx, prefix, recoveryName, true));
    // The messages to remove, locked against a change of their flags or
    // another expunge until this one commits (the flag row before the
    // message row, as above); each with whether the recovery folder keeps
    // it already.
    auto judged = ORVO_TRY(tx.Query(
        fmt::format("select c.id, {kept} from {mf} mf join {msg} c on mf.message_id = c.id "
                    "where c.folder_id = {src} and {deleted} order by c.id for update of mf, c",
                    fmt::arg("kept", keptIn(prefix, 3)), fmt::arg("msg", msg), fmt::arg("mf", mf),
                    fmt::arg("src", folderId(prefix, 1)), fmt::arg("deleted", hasFlag(prefix, 2))),
        {folder, "\\Deleted", recoveryName}));
    std::vector<int64_t> all, copy;
    for (int i = 0; i < judged.Count(); ++i) {
      const int64_t id = ORVO_TRY(judged.Int(i, 0));
      all.push_back(id);
      if (!ORVO_TRY(judged.Bool(i, 1))) copy.push_back(id);
    }
    if (all.empty() && !withNumbering) return Ok();
    ORVO_TRY(copyMessages(tx, prefix, prefix, copy, recoveryName, true));
    return answered(ORVO_TRY(tx.Query(removal("m.id = any($2::bigint[])"), {folder, all})));
  }));
  return out;
}

Status TruncateFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                      const std::string& folder) {
  return ExecQuery(ctx, db, domain,
                   fmt::format("delete from {} where folder_id = {}", Table(prefix, "message"), folderId(prefix, 1)),
                   {folder});
}

// ---- subscriptions ----

Status Subscribe(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                 const std::string& folder) {
  auto sub = Table(prefix, "subscription");
  return ExecQuery(ctx, db, domain,
                   fmt::format("insert into {0} (folder_id) select f.id from {1} f where f.name = $1 "
                               "and not exists (select 1 from {0} s where s.folder_id = f.id) "
                               "on conflict (folder_id) do nothing",
                               sub, Table(prefix, "folder")),
                   {folder});
}

Status Unsubscribe(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                   const std::string& folder) {
  return ExecQuery(
      ctx, db, domain,
      fmt::format("delete from {} where folder_id in (select id from {} where name = $1)",
                  Table(prefix, "subscription"), Table(prefix, "folder")),
      {folder});
}

Result<std::vector<std::string>> Subscribed(const Context& ctx, Dialect& db, const std::string& domain,
                                            const std::string& prefix) {
  return getSliceText(ctx, db, domain,
                      fmt::format("select f.name from {} s join {} f on f.id = s.folder_id",
                                  Table(prefix, "subscription"), Table(prefix, "folder")),
                      {});
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
