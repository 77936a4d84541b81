// Message-set copy inside the database, all or nothing under the quota.
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

using namespace detail;

namespace {

// The condition is written into the statement: only the words, numbers and
// signs a message-set condition is made of pass.
bool conditionIsSafe(std::string_view c) {
  // The comparison is exact and case-sensitive, so "M.ID" or "true" is refused as well as
  // "select".
  static constexpr std::string_view kWords[] = {"m.num", "m.id", "in", "and", "or", "not"};
  size_t i = 0;
  while (i < c.size()) {
    unsigned char ch = c[i];
    // These characters pass one by one with no check of their order: "((1" gets through here and
    // is left for the server to reject as bad SQL.
    if (std::isspace(ch) || std::isdigit(ch) || ch == '(' || ch == ')' || ch == ',' || ch == '<' || ch == '>' ||
        ch == '=') {
      ++i;
      continue;
    }
    // A word is a run of letters and dots. A character that starts none, such as a quote or a
    // semicolon, leaves j equal to i and w empty; the empty word matches nothing and the function
    // returns, so the loop cannot stall on it.
    size_t j = i;
    while (j < c.size() && (std::isalpha(static_cast<unsigned char>(c[j])) || c[j] == '.')) ++j;
    std::string_view w = c.substr(i, j - i);
    bool known = false;
    for (auto k : kWords) known = known || w == k;
    if (!known) return false;
    i = j;
  }
  return true;
}

// True for "", blanks and bare parentheses such as "()". Put into "and (...)" these would be a
// syntax error, so the caller answers them without a statement.
bool selectsNothing(std::string_view c) {
  for (char ch : c)
    if (!std::isspace(static_cast<unsigned char>(ch)) && ch != '(' && ch != ')') return false;
  return true;
}

// Bound as a parameter and compared through lower() on both sides, so the letter case of a stored
// name does not matter.
const char* kDeleted = "\\Deleted";

// Flags travel by name. First the names of the source messages' flags that
// the destination lacks are made there (before the destination folder is
// locked, in the order a message store takes its locks); the recovery copy
// leaves \Deleted out.
Status makeCopiedFlags(pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                       const std::vector<int64_t>& olds, bool dstRecovery) {
  // One row per name regardless of case: of several spellings in the source, "distinct on" keeps
  // the one with the lowest id. "on conflict do nothing" covers a name that another transaction
  // commits after the "not exists" test has looked, and the order by name makes concurrent copies
  // add shared names in the same sequence.
  auto dfl = Table(dstPrefix, "flag");
  ORVO_TRY(tx.Exec(fmt::format("insert into {dfl} (name) select distinct on (lower(f.name)) f.name "
                               "from unnest($1::bigint[]) as o(id) join {smf} mf on mf.message_id = o.id "
                               "join {sfl} f on f.id = any(mf.flags) "
                               "where not ($2::boolean and lower(f.name) = lower($3)) "
                               "and not exists (select 1 from {dfl} d where lower(d.name) = lower(f.name)) "
                               "order by lower(f.name), f.id on conflict do nothing",
                               fmt::arg("dfl", dfl), fmt::arg("smf", Table(srcPrefix, "message_flag")),
                               fmt::arg("sfl", Table(srcPrefix, "flag"))),
                   {olds, dstRecovery, kDeleted}));
  return Ok();
}

// Then the flag rows of the new messages news[i] from olds[i]: ids of the
// destination, ascending, once each.
Status insertCopiedFlags(pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                         const std::vector<int64_t>& olds, const std::vector<int64_t>& news, bool dstRecovery) {
  // The two arrays are unnested side by side, so olds and news must have equal length and matching
  // positions. The left join and the coalesce give a message without flags a row with an empty
  // array instead of no row or a null. The doubled braces are fmt's escape for '{}'.
  ORVO_TRY(tx.Exec(
      fmt::format("insert into {dmf} (message_id, flags) select p.new, coalesce((select array_agg(distinct d.id "
                  "order by d.id) from {sfl} f join {dfl} d on lower(d.name) = lower(f.name) "
                  "where f.id = any(mf.flags) and not ($3::boolean and lower(f.name) = lower($4))), '{{}}') "
                  "from unnest($1::bigint[], $2::bigint[]) as p(old, new) left join {smf} mf on mf.message_id = p.old",
                  fmt::arg("dmf", Table(dstPrefix, "message_flag")), fmt::arg("dfl", Table(dstPrefix, "flag")),
                  fmt::arg("smf", Table(srcPrefix, "message_flag")), fmt::arg("sfl", Table(srcPrefix, "flag"))),
      {olds, news, dstRecovery, kDeleted}));
  return Ok();
}

}  // namespace

// Copies the flags of one message whose copy already exists under dstUid, within the caller's
// transaction. The flag row is inserted, not merged, so dstUid should have none yet.
Status CopyMsgFlags(const Context&, pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                    int64_t srcUid, int64_t dstUid, bool dstRecovery) {
  // Names come first: the insert below joins the two flag tables by name, and a name absent from
  // the destination would drop out without an error.
  ORVO_TRY(makeCopiedFlags(tx, srcPrefix, dstPrefix, {srcUid}, dstRecovery));
  ORVO_TRY(insertCopiedFlags(tx, srcPrefix, dstPrefix, {srcUid}, {dstUid}, dstRecovery));
  return Ok();
}

// Copies the given messages within the caller's transaction and tests neither quota nor owner; the
// caller does that before. The folder lock taken here lasts until that transaction ends.
Status detail::copyMessages(pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                            const std::vector<int64_t>& olds, const std::string& dstName, bool dstRecovery) {
  if (olds.empty()) return Ok();
  auto smsg = Table(srcPrefix, "message");
  // Has to stay ahead of the folder lock. A store that has made the same new flag name and now
  // wants the folder would otherwise wait for this copy while this copy waits for the name.
  ORVO_TRY(makeCopiedFlags(tx, srcPrefix, dstPrefix, olds, dstRecovery));
  auto dfol = Table(dstPrefix, "folder");
  // Locked before the new UIDs are drawn (as a message store does).
  auto fid = ORVO_TRY(
      oneInt(ORVO_TRY(tx.Query(fmt::format("select id from {} where name = $1 for update", dfol), {dstName}))));
  // New UIDs from the destination's sequence, in source UID order; every
  // row of a message copied by insert-select.
  auto q = fmt::format(
      "with map as (select o.old, nextval(pg_get_serial_sequence($3, 'id')) as new "
      "from (select u.old from unnest($1::bigint[]) with ordinality as u(old, ord) order by u.ord) o), "
      "msg as (insert into {dmsg} (id, folder_id, date, date_offset, size) "
      "select map.new, $2, s.date, s.date_offset, s.size from map "
      "join {smsg} s on s.id = map.old order by map.new returning id), "
      "p as (insert into {dpay} (message_id, data) select map.new, sp.data from map "
      "join {spay} sp on sp.message_id = map.old), "
      "hd as (insert into {dhead} (message_id, data) select map.new, sd.data from map "
      "join {shead} sd on sd.message_id = map.old), "
      "h as (insert into {dhdr} (message_id, section, name, raw_value, ts_field, search_value) "
      "select map.new, sh.section, sh.name, sh.raw_value, sh.ts_field, sh.search_value from map "
      "join {shdr} sh on sh.message_id = map.old order by map.new, sh.id), "
      "t as (insert into {dts} (message_id, ts_field) select map.new, st.ts_field from map "
      "join {sts} st on st.message_id = map.old order by map.new, st.id), "
      "b as (insert into {dbs} (message_id, struct, struct_ext) select map.new, sb.struct, sb.struct_ext from map "
      "join {sbs} sb on sb.message_id = map.old), "
      "e as (insert into {denv} (message_id, data) select map.new, se.data from map "
      "join {senv} se on se.message_id = map.old), "
      "u as (update {dfol} set uidnext = greatest(uidnext, (select max(id) + 1 from msg)) where id = $2) "
      "select map.old, map.new from map join msg on msg.id = map.new order by map.new",
      fmt::arg("dmsg", Table(dstPrefix, "message")), fmt::arg("smsg", smsg),
      fmt::arg("dpay", Table(dstPrefix, "message_payload")), fmt::arg("spay", Table(srcPrefix, "message_payload")),
      fmt::arg("dhead", Table(dstPrefix, "message_head")), fmt::arg("shead", Table(srcPrefix, "message_head")),
      fmt::arg("dhdr", Table(dstPrefix, "message_header")), fmt::arg("shdr", Table(srcPrefix, "message_header")),
      fmt::arg("dts", Table(dstPrefix, "message_part_tsvector")),
      fmt::arg("sts", Table(srcPrefix, "message_part_tsvector")),
      fmt::arg("dbs", Table(dstPrefix, "bodysrtucture")), fmt::arg("sbs", Table(srcPrefix, "bodysrtucture")),
      fmt::arg("denv", Table(dstPrefix, "envelope")), fmt::arg("senv", Table(srcPrefix, "envelope")),
      fmt::arg("dfol", dfol));
  // $3 is the table's name as text, which pg_get_serial_sequence expects. All parts of the
  // statement see one snapshot, so the new message rows are not visible in the table itself; that
  // is why uidnext is taken from what msg returns. greatest() keeps uidnext from moving back.
  auto copied = ORVO_TRY(tx.Query(q, {olds, fid, Table(dstPrefix, "message")}));
  // The pairs are read from the answer and not from olds: an id whose message row has gone since
  // it was selected draws a UID but gets no row in msg, and so must get no flag row.
  std::vector<int64_t> from, to;
  for (int i = 0; i < copied.Count(); ++i) {
    from.push_back(ORVO_TRY(copied.Int(i, 0)));
    to.push_back(ORVO_TRY(copied.Int(i, 1)));
  }
  ORVO_TRY(insertCopiedFlags(tx, srcPrefix, dstPrefix, from, to, dstRecovery));
  return Ok();
}

namespace {

// The copy within one set of tables as one statement outside a transaction:
// the source rows, the quota test, the destination row locked before the new
// UIDs are drawn (as a store does: the copies and stores of one folder commit
// in UID order) and held only to the commit, every row of a message by
// insert-select, and the flag rows as they are (the same flag table),
// \Deleted left out into the recovery folder. No flag row is made, so no
// lock is taken after the folder's but the new rows'. The message rows get
// their seen and flags columns with them, so the flag rows' triggers find
// nothing to write. Answers as ImapCopyMessageSet.
Result<int> copyInOneStatement(const Context& ctx, Dialect& db, pg::Pool& pool, const std::string& prefix,
                               const CopyRequest& req, const std::function<std::string(pg::Params&)>& sourcesOf,
                               bool limited, int64_t limit) {
  // The order is fixed by the numbers written in the statement, from $1 for the source folder to
  // $9 for the expected count. A value added in the middle shifts all the later ones.
  pg::Params args{req.srcName, req.dstName,  Table(prefix, "message"), req.usage, limit, limited,
                  req.dstRecovery, kDeleted, req.expect};
  // Must be pushed before sourcesOf runs, because the statement calls the owner $10. Values of a
  // UID condition then start at $11, or at $10 when there is no owner.
  if (!req.owner.empty()) args.push_back(req.owner);
  const std::string sources = sourcesOf(args);
  const auto& traits = db.ServerTraits();
  auto flag = Table(prefix, "flag");
  std::string cols, vals;
  // The subquery is null where the flag table has no \Seen at all, and the comparison with it is
  // null too; the coalesce turns that into false. cols and vals must grow in the same order, as
  // they are the two halves of one insert.
  if (traits.seenColumn) {
    cols += ", seen";
    vals += fmt::format(", coalesce((select sf.id from {} sf where lower(sf.name) = '\\seen') = any(fl.flags), false)",
                        flag);
  }
  // The same array goes into the flag row through fr, so the column and the row agree from the
  // start.
  if (traits.flagsColumn) {
    cols += ", flags";
    vals += ", fl.flags";
  }
  // Everything hangs on l, which holds the locked destination row or nothing. If the owner, the
  // count, the quota or the folder's name fails, l is empty, so map is empty, no UID is drawn and
  // each insert has no input. With usage 990, limit 1000 and 15360 bytes selected, 990 + 15 = 1005
  // makes fits false. The last select still reports each test, so the code below can tell the
  // reasons apart.
  auto q = fmt::format(
      "with r as (select {owner} as ok), "
      "src as materialized ({sources}), "
      "q as (select count(*) as n, not $6::boolean or $4::bigint + coalesce(sum(size), 0)::bigint / 1024 <= $5::bigint "
      "as fits from src), "
      "l as materialized (select f.id from {fol} f, r, q where f.name = $2 and r.ok and q.n > 0 and q.fits "
      "and ($9::bigint < 0 or q.n = $9::bigint) for update of f), "
      "map as (select o.old, nextval(pg_get_serial_sequence($3, 'id')) as new "
      "from (select s.id as old from src s, l order by s.id) o), "
      "fl as (select map.old, map.new, coalesce((select array_agg(distinct f.id order by f.id) from {flag} f "
      "where f.id = any(mf.flags) and not ($7::boolean and lower(f.name) = lower($8))), '{{}}') as flags "
      "from map left join {smf} mf on mf.message_id = map.old), "
      "msg as (insert into {msg} (id, folder_id, date, date_offset, size{cols}) "
      "select fl.new, l.id, s.date, s.date_offset, s.size{vals} from fl join {msg} s on s.id = fl.old, l "
      "order by fl.new returning id), "
      "p as (insert into {pay} (message_id, data) select fl.new, sp.data from fl "
      "join {pay} sp on sp.message_id = fl.old), "
      "hd as (insert into {head} (message_id, data) select fl.new, sd.data from fl "
      "join {head} sd on sd.message_id = fl.old), "
      "h as (insert into {hdr} (message_id, section, name, raw_value, ts_field, search_value) "
      "select fl.new, sh.section, sh.name, sh.raw_value, sh.ts_field, sh.search_value from fl "
      "join {hdr} sh on sh.message_id = fl.old order by fl.new, sh.id), "
      "t as (insert into {ts} (message_id, ts_field) select fl.new, st.ts_field from fl "
      "join {ts} st on st.message_id = fl.old order by fl.new, st.id), "
      "b as (insert into {bs} (message_id, struct, struct_ext) select fl.new, sb.struct, sb.struct_ext from fl "
      "join {bs} sb on sb.message_id = fl.old), "
      "e as (insert into {env} (message_id, data) select fl.new, se.data from fl "
      "join {env} se on se.message_id = fl.old), "
      "fr as (insert into {smf} (message_id, flags) select fl.new, fl.flags from fl), "
      "u as (update {fol} set uidnext = greatest(uidnext, (select max(id) + 1 from msg)) "
      "where id = (select id from l)) "
      "select r.ok, q.n, q.fits, exists (select 1 from l) from r, q",
      fmt::arg("owner", req.owner.empty() ? "true" : "exists (select 1 from mailboxes where email = $10::text)"),
      fmt::arg("sources", sources), fmt::arg("fol", Table(prefix, "folder")), fmt::arg("flag", flag),
      fmt::arg("smf", Table(prefix, "message_flag")), fmt::arg("msg", Table(prefix, "message")),
      fmt::arg("cols", cols), fmt::arg("vals", vals), fmt::arg("pay", Table(prefix, "message_payload")),
      fmt::arg("head", Table(prefix, "message_head")), fmt::arg("hdr", Table(prefix, "message_header")),
      fmt::arg("ts", Table(prefix, "message_part_tsvector")), fmt::arg("bs", Table(prefix, "bodysrtucture")),
      fmt::arg("env", Table(prefix, "envelope")));
  auto rows = ORVO_TRY(Retried(db, ctx, [&] { return pool.Query(ctx, q, args); }));
  // r and q give one row each whatever was found, so a refused copy also answers with exactly one
  // row.
  if (rows.Count() != 1) return commerr::Fail(pg::ErrNoRows());
  // The tests below follow the order of the transaction in ImapCopyMessageSet, so that both ways
  // give the same answer when several conditions fail at once.
  if (!ORVO_TRY(rows.Bool(0, 0))) return commerr::Fail(ErrUnregistered());
  const int64_t found = ORVO_TRY(rows.Int(0, 1));
  // A negative expect turns the test off. With expect 4 and 3 messages found the answer is 2, even
  // if those 3 would also exceed the quota.
  if (req.expect >= 0 && found != req.expect) return 2;
  // Comes before the folder test: with nothing to copy, a missing destination is no error.
  if (found == 0) return 0;
  if (!ORVO_TRY(rows.Bool(0, 2))) return 1;
  // The owner, count and quota have passed by now, so an empty l can only mean that no folder has
  // the destination's name.
  if (!ORVO_TRY(rows.Bool(0, 3))) return commerr::Fail(pg::ErrNoRows());
  return 0;
}

}  // namespace

// Answers 0 when the set was copied or selected nothing, 1 when it would exceed the quota and 2
// when the number of messages differs from req.expect; in the last two cases nothing is copied. A
// refused condition, an unregistered owner and a missing destination folder are errors instead.
Result<int> ImapCopyMessageSet(const Context& ctx, Dialect& db, const std::string& domain,
                               const std::string& srcPrefix, const std::string& dstPrefix, const CopyRequest& req) {
  // Only the textual condition is checked here. A uidCondition writes its own SQL and hands its
  // values to the callback it is given, which binds them as parameters.
  if (!req.uidCondition) {
    if (!conditionIsSafe(req.setCondList))
      return commerr::Fail(commerr::Errorf("pgsql2: refused message-set condition \"{}\"", req.setCondList));
    // Answered before the pool is even fetched, so an empty set does not test the owner or the
    // folders.
    if (selectsNothing(req.setCondList)) return 0;
  }
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto smsg = Table(srcPrefix, "message");
  // The source messages ($1 the source folder's name), their condition's
  // values added to args; sequence numbers only when the set uses them.
  auto sourcesOf = [&](pg::Params& args) -> std::string {
    // The placeholder's number is the size of args after the push, so it fits whatever the caller
    // put in before: the first value is $2 in the transaction below, but $10 or $11 in the single
    // statement.
    if (req.uidCondition) {
      const std::string cond = req.uidCondition([&](pg::Param p) {
        args.push_back(std::move(p));
        return "$" + std::to_string(args.size());
      });
      return fmt::format("select m.id, m.size from {} m where m.folder_id = {} and ({}) order by m.id", smsg,
                         folderId(srcPrefix, 1), cond);
    }
    // Numbers are given in the inner select over the whole folder, before the condition applies:
    // m.num = 2 is the folder's second message, not the second match. A condition on m.id alone
    // spares the numbering of the folder.
    return req.setCondList.find("m.num") == std::string::npos
               ? fmt::format("select m.id, m.size from {} m where m.folder_id = {} and ({}) order by m.id", smsg,
                             folderId(srcPrefix, 1), req.setCondList)
               : fmt::format("select m.id, m.size from (select id, size, row_number() over (order by id) as num "
                             "from {} where folder_id = {}) m where ({}) order by m.id",
                             smsg, folderId(srcPrefix, 1), req.setCondList);
  };
  // uQuota switches the limit on for Trash as well: with uQuota 0 a copy into Trash is unlimited,
  // whatever trashQuota says.
  const bool limited = !req.dstShared && !req.dstRecovery && req.uQuota > 0;
  const int64_t limit = req.dstName == req.trashName ? req.trashQuota : req.uQuota;
  // Within one table set the flag ids are valid as they stand and no flag name has to be made,
  // which is what lets a single statement do it.
  if (srcPrefix == dstPrefix) return copyInOneStatement(ctx, db, *pool, srcPrefix, req, sourcesOf, limited, limit);
  int result = 0;
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    // Reset inside the body, so that a repeated run does not keep the 1 or 2 of an earlier one.
    result = 0;
    if (!req.owner.empty() &&
        !ORVO_TRY(oneInt(ORVO_TRY(tx.Query("select count(*) from mailboxes where email = $1", {req.owner})))))
      return commerr::Fail(ErrUnregistered());
    pg::Params args{req.srcName};
    // Must come before the query and stay a statement of its own: sourcesOf appends to args, which
    // the query then passes on.
    const std::string select = sourcesOf(args);
    auto rows = ORVO_TRY(tx.Query(select, args));
    // Leaving with Ok ends the transaction normally with nothing written; the answer travels in
    // result.
    if (req.expect >= 0 && rows.Count() != req.expect) {
      result = 2;
      return Ok();
    }
    if (rows.Count() == 0) return Ok();
    std::vector<int64_t> olds;
    int64_t bytes = 0;
    for (int i = 0; i < rows.Count(); ++i) {
      olds.push_back(ORVO_TRY(rows.Int(i, 0)));
      bytes += ORVO_TRY(rows.Int(i, 1));
    }
    // The bytes are summed first and divided once, as in the single statement. Three messages of
    // 600 bytes are 1800 bytes or 1 KiB: with a limit of 1000, usage 999 still fits and usage 1000
    // does not.
    if (limited && req.usage + bytes / 1024 > limit) {
      result = 1;
      return Ok();
    }
    return copyMessages(tx, srcPrefix, dstPrefix, olds, req.dstName, req.dstRecovery);
  }));
  return result;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
