// Message-set copy inside the database, all or nothing under the quota.
#include <cctype>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

using namespace detail;

namespace {

// The condition is written into the statement: only the words, numbers and
// signs a message-set condition is made of pass.
bool conditionIsSafe(std::string_view c) {
  static constexpr std::string_view kWords[] = {"m.num", "m.id", "in", "and", "or", "not"};
  size_t i = 0;
  while (i < c.size()) {
    unsigned char ch = c[i];
    if (std::isspace(ch) || std::isdigit(ch) || ch == '(' || ch == ')' || ch == ',' || ch == '<' || ch == '>' ||
        ch == '=') {
      ++i;
      continue;
    }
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

bool selectsNothing(std::string_view c) {
  for (char ch : c)
    if (!std::isspace(static_cast<unsigned char>(ch)) && ch != '(' && ch != ')') return false;
  return true;
}

const char* kDeleted = "\\Deleted";

// Flags travel by name. First the names of the source messages' flags that
// the destination lacks are made there (before the destination folder is
// locked, in the order a message store takes its locks); the recovery copy
// leaves \Deleted out.
Status makeCopiedFlags(pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                       const std::vector<int64_t>& olds, bool dstRecovery) {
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

Status CopyMsgFlags(const Context&, pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                    int64_t srcUid, int64_t dstUid, bool dstRecovery) {
  ORVO_TRY(makeCopiedFlags(tx, srcPrefix, dstPrefix, {srcUid}, dstRecovery));
  ORVO_TRY(insertCopiedFlags(tx, srcPrefix, dstPrefix, {srcUid}, {dstUid}, dstRecovery));
  return Ok();
}

Status detail::copyMessages(pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                            const std::vector<int64_t>& olds, const std::string& dstName, bool dstRecovery) {
  if (olds.empty()) return Ok();
  auto smsg = Table(srcPrefix, "message");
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
  auto copied = ORVO_TRY(tx.Query(q, {olds, fid, Table(dstPrefix, "message")}));
  std::vector<int64_t> from, to;
  for (int i = 0; i < copied.Count(); ++i) {
    from.push_back(ORVO_TRY(copied.Int(i, 0)));
    to.push_back(ORVO_TRY(copied.Int(i, 1)));
  }
  ORVO_TRY(insertCopiedFlags(tx, srcPrefix, dstPrefix, from, to, dstRecovery));
  return Ok();
}

Result<int> ImapCopyMessageSet(const Context& ctx, Dialect& db, const std::string& domain,
                               const std::string& srcPrefix, const std::string& dstPrefix, const CopyRequest& req) {
  if (!conditionIsSafe(req.setCondList))
    return commerr::Fail(commerr::Errorf("pgsql2: refused message-set condition \"{}\"", req.setCondList));
  if (selectsNothing(req.setCondList)) return 0;
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto smsg = Table(srcPrefix, "message");
  // The source messages; sequence numbers only when the set uses them.
  std::string select =
      req.setCondList.find("m.num") == std::string::npos
          ? fmt::format("select m.id, m.size from {} m where m.folder_id = {} and ({}) order by m.id", smsg,
                        folderId(srcPrefix, 1), req.setCondList)
          : fmt::format("with m as (select id, size, row_number() over (order by id) as num from {} "
                        "where folder_id = {}) select m.id, m.size from m where ({}) order by m.id",
                        smsg, folderId(srcPrefix, 1), req.setCondList);
  int result = 0;
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    result = 0;
    auto rows = ORVO_TRY(tx.Query(select, {req.srcName}));
    if (rows.Count() == 0) return Ok();
    std::vector<int64_t> olds;
    int64_t bytes = 0;
    for (int i = 0; i < rows.Count(); ++i) {
      olds.push_back(ORVO_TRY(rows.Int(i, 0)));
      bytes += ORVO_TRY(rows.Int(i, 1));
    }
    if (!req.dstShared && !req.dstRecovery && req.uQuota > 0) {
      int64_t limit = req.dstName == req.trashName ? req.trashQuota : req.uQuota;
      if (req.usage + bytes / 1024 > limit) {
        result = 1;
        return Ok();
      }
    }
    return copyMessages(tx, srcPrefix, dstPrefix, olds, req.dstName, req.dstRecovery);
  }));
  return result;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
