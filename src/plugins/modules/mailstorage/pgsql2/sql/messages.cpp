// Storing a message (with its flags, header rows, text vector, ENVELOPE and
// body structures), delivery keys, and the per-message reads.
#include <chrono>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

using namespace detail;

namespace {

constexpr int64_t kMaxTextVector = 524288;
constexpr int64_t kDeliveryKeyLife = 7 * 24 * 3600;  // seconds
constexpr int kDeliveryKeysForgottenAtOnce = 100;

// Text the database can hold: valid UTF-8 without NUL. Derived search data
// only (header rows, text parts); the raw message is stored as bytes.
std::string storable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = helpers::utf8::DecodeRune(s);
    if (r.size == 0 || r.cp == 0) {
      helpers::utf8::AppendRune(out, helpers::utf8::kReplacement);
      s.remove_prefix(r.size == 0 ? 1 : r.size);
      continue;
    }
    out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

std::string hexBytes(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A section path as a smallint[] literal; false when an element does not
// fit (the part's header rows are not stored rather than misnumbered).
bool sectionLiteral(const std::vector<int>& path, std::string& out) {
  out = "{";
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] < -32768 || path[i] > 32767) return false;
    if (i) out += ',';
    out += std::to_string(path[i]);
  }
  out += '}';
  return true;
}

// Creates the flags of names that the table set lacks (the first spelling
// of each lower-cased name), in one statement.
Status ensureFlags(pg::Tx& tx, const std::string& prefix, const std::vector<std::string>& names) {
  if (names.empty()) return Ok();
  auto fl = Table(prefix, "flag");
  ORVO_TRY(tx.Exec(fmt::format("insert into {0} (name) select distinct on (lower(u.n)) u.n "
                               "from unnest($1::text[]) with ordinality as u(n, o) "
                               "where not exists (select 1 from {0} f where lower(f.name) = lower(u.n)) "
                               "order by lower(u.n), u.o on conflict do nothing",
                               fl),
                   {names}));
  return Ok();
}

Status addHeaders(pg::Tx& tx, const std::string& prefix, int64_t uid, const NewMsg& m) {
  std::vector<std::string> secs, names, raws, decs;
  std::string sec;
  for (size_t i = 0; i < m.headerRoots.size() && i < m.headerItems.size(); ++i) {
    if (!sectionLiteral(m.headerRoots[i], sec)) continue;
    for (const auto& h : m.headerItems[i]) {
      if (h.size() < 3) continue;
      secs.push_back(sec);
      names.push_back(storable(h[0]));
      raws.push_back(storable(h[1]));
      decs.push_back(storable(h[2]));
    }
  }
  if (secs.empty()) return Ok();
  // All rows in one statement, as the header procedure makes them; when the
  // text-search configuration refuses a value, the procedure stores that row
  // with an empty vector instead, one call per row.
  ORVO_TRY(tx.Exec("savepoint orvo_headers"));
  auto batch = tx.Exec(
      fmt::format("insert into {} (message_id, section, name, raw_value, ts_field) "
                  "select $1::bigint, u.s::smallint[], u.n, u.r, to_tsvector('russian', u.d) "
                  "from unnest($2::text[], $3::text[], $4::text[], $5::text[]) with ordinality as u(s, n, r, d, o) "
                  "order by u.o",
                  Table(prefix, "message_header")),
      {uid, secs, names, raws, decs});
  if (batch) {
    ORVO_TRY(tx.Exec("release savepoint orvo_headers"));
    return Ok();
  }
  ORVO_TRY(tx.Exec("rollback to savepoint orvo_headers"));
  auto call = fmt::format("call {}($1::bigint, $2::smallint[], $3::text, $4::text, $5::text)",
                          Table(prefix, "imap_add_headers"));
  for (size_t i = 0; i < secs.size(); ++i) ORVO_TRY(tx.Exec(call, {uid, secs[i], names[i], raws[i], decs[i]}));
  ORVO_TRY(tx.Exec("release savepoint orvo_headers"));
  return Ok();
}

// The whole store inside the caller's transaction; answers the new UID.
Result<int64_t> addMsgTx(pg::Tx& tx, const std::string& prefix, const std::string& folder, const NewMsg& m) {
  ORVO_TRY(ensureFlags(tx, prefix, m.flags));
  auto fol = Table(prefix, "folder");
  // Message, payload, flags (ids ascending, once each), ENVELOPE and body
  // structures in one statement; the folder's UIDNEXT follows the new UID.
  // The folder row is locked before the UID is drawn, so the stores of one
  // folder commit in UID order: a client never sees a lower UID appear
  // after a higher one.
  auto q = fmt::format(
      "with m as (insert into {msg} (folder_id, date, size) select id, $2, $3 from {fol} where name = $1 "
      "for update returning id), "
      "p as (insert into {pay} (message_id, data) select id, decode($4, 'hex') from m), "
      "h as (insert into {head} (message_id, data) select id, decode($9, 'hex') from m), "
      "f as (insert into {mf} (message_id, flags) select m.id, coalesce((select array_agg(fl.id order by fl.id) "
      "from {fl} fl where lower(fl.name) in (select lower(x) from unnest($5::text[]) x)), '{{}}') from m), "
      "e as (insert into {env} (message_id, data) select id, $6 from m), "
      "b as (insert into {bs} (message_id, struct, struct_ext) select id, $7, $8 from m), "
      "u as (update {fol} set uidnext = greatest(uidnext, (select id from m) + 1) where name = $1) "
      "select id from m",
      fmt::arg("msg", Table(prefix, "message")), fmt::arg("fol", fol), fmt::arg("pay", Table(prefix, "message_payload")),
      fmt::arg("head", Table(prefix, "message_head")), fmt::arg("mf", Table(prefix, "message_flag")), fmt::arg("fl", Table(prefix, "flag")),
      fmt::arg("env", Table(prefix, "envelope")), fmt::arg("bs", Table(prefix, "bodysrtucture")));
  auto rows = ORVO_TRY(tx.Query(q, {folder, m.date, m.size, hexBytes(m.body), m.flags, m.envelope, m.bodyStruct,
                                    m.bodyStructExt, hexBytes(helpers::HeaderSection(m.body))}));
  int64_t uid = ORVO_TRY(oneInt(rows));
  ORVO_TRY(addHeaders(tx, prefix, uid, m));
  std::string text;
  for (size_t i = 0; i < m.textParts.size(); ++i) {
    if (i) text += ' ';
    text += m.textParts[i];
  }
  ORVO_TRY(tx.Exec(fmt::format("call {}($1::bigint, $2::text)", Table(prefix, "imap_add_message_ts_part")),
                   {uid, storable(truncateString(text, kMaxTextVector))}));
  return uid;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string truncateString(const std::string& s, int64_t length) {
  if (length <= 0) return {};
  if (int64_t(s.size()) <= length) return s;
  std::string out;
  out.reserve(size_t(length));
  std::string_view rest = s;
  while (!rest.empty() && int64_t(out.size()) <= length - 4) {
    auto r = helpers::utf8::DecodeRune(rest);
    if (r.size == 0) {
      helpers::utf8::AppendRune(out, helpers::utf8::kReplacement);
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, r.size));
      rest.remove_prefix(r.size);
    }
  }
  return out;
}

Result<uint64_t> AddMsg(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                        const std::string& folder, const NewMsg& m) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  int64_t uid = 0;
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    uid = ORVO_TRY(addMsgTx(tx, prefix, folder, m));
    return Ok();
  }));
  return uint64_t(uid);
}

Result<AddedOnce> AddMsgOnce(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                             const std::string& folder, const NewMsg& m, const std::string& key) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto keys = Table(prefix, "delivery_key");
  AddedOnce out;
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    out = AddedOnce{};
    int64_t now = nowSeconds();
    // A second delivery under the key waits here for the first one's
    // transaction, then finds the key taken.
    int64_t fresh = ORVO_TRY(
        tx.Exec(fmt::format("insert into {} (key, uid, time) values ($1, 0, $2) on conflict (key) do nothing", keys),
                {key, now}));
    if (fresh == 0) {
      out.stored = false;
      return Ok();
    }
    int64_t uid = ORVO_TRY(addMsgTx(tx, prefix, folder, m));
    ORVO_TRY(tx.Exec(fmt::format("update {} set uid = $2 where key = $1", keys), {key, uid}));
    // Forget old keys a few at a time (indexed on time).
    ORVO_TRY(tx.Exec(fmt::format("delete from {0} where key in (select key from {0} where time < $1 limit {1})", keys,
                                 kDeliveryKeysForgottenAtOnce),
                     {now - kDeliveryKeyLife}));
    out.uid = uint64_t(uid);
    return Ok();
  }));
  return out;
}

Result<BodyStruct> GetMsgBodyStruct(const Context& ctx, Dialect& db, const std::string& domain,
                                    const std::string& prefix, uint64_t uid) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto rows = ORVO_TRY(pool->Query(
      ctx, fmt::format("select struct, struct_ext from {} where message_id = $1", Table(prefix, "bodysrtucture")),
      {int64_t(uid)}));
  BodyStruct bs;
  if (rows.Count() > 0) {
    bs.Struct = rows.Text(0, 0);
    bs.StructExt = rows.Text(0, 1);
  }
  return bs;
}

Result<std::string> GetMsgEnvel(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& prefix, uint64_t uid) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto rows = ORVO_TRY(pool->Query(
      ctx, fmt::format("select data from {} where message_id = $1", Table(prefix, "envelope")), {int64_t(uid)}));
  if (rows.Count() == 0) return commerr::Fail(pg::ErrNoRows());
  return std::string(rows.Text(0, 0));
}

Result<int64_t> GetMsgTimestamp(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& prefix, uint64_t uid) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  auto rows = ORVO_TRY(pool->Query(ctx, fmt::format("select date from {} where id = $1", Table(prefix, "message")),
                                   {int64_t(uid)}));
  return ORVO_TRY(oneInt(rows));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
