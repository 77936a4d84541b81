// Storing a message (with its flags, header rows, text vector, ENVELOPE and
// body structures), delivery keys, and the per-message reads.
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/utf8/utf8.h"
#include "qaxlibs/journal/journal.h"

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

// The header rows of a message as parallel columns, in their order; an
// empty search text stands for none.
struct HeaderRows {
  std::vector<std::string> secs, names, raws, decs, searches;
};

HeaderRows headerRows(const NewMsg& m) {
  HeaderRows h;
  std::string sec;
  for (size_t i = 0; i < m.headerRoots.size() && i < m.headerItems.size(); ++i) {
    if (!sectionLiteral(m.headerRoots[i], sec)) continue;
    for (const auto& item : m.headerItems[i]) {
      if (item.size() < 3) continue;
      h.secs.push_back(sec);
      h.names.push_back(storable(item[0]));
      h.raws.push_back(storable(item[1]));
      h.decs.push_back(storable(item[2]));
      h.searches.push_back(item.size() > 3 ? storable(item[3]) : std::string());
    }
  }
  return h;
}

// The text parts as one text, for the message's text vector.
std::string textOf(const NewMsg& m) {
  std::string text;
  for (size_t i = 0; i < m.textParts.size(); ++i) {
    if (i) text += ' ';
    text += m.textParts[i];
  }
  return text;
}

Status addHeaders(pg::Tx& tx, const std::string& prefix, int64_t uid, const NewMsg& m) {
  auto [secs, names, raws, decs, searches] = headerRows(m);
  if (secs.empty()) return Ok();
  // All rows in one statement; when the text-search configuration refuses a
  // value, one row at a time, a refused value's row with an empty vector
  // (as the header procedure stores it).
  const std::string insert = fmt::format(
      "insert into {} (message_id, section, name, raw_value, ts_field, search_value) "
      "select $1::bigint, u.s::smallint[], u.n, u.r, to_tsvector('russian', u.d), nullif(u.v, '') "
      "from unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[]) with ordinality as u(s, n, r, d, v, o) "
      "order by u.o",
      Table(prefix, "message_header"));
  ORVO_TRY(tx.Exec("savepoint orvo_headers"));
  auto batch = tx.Exec(insert, {uid, secs, names, raws, decs, searches});
  if (batch) {
    ORVO_TRY(tx.Exec("release savepoint orvo_headers"));
    return Ok();
  }
  ORVO_TRY(tx.Exec("rollback to savepoint orvo_headers"));
  auto one = [&](size_t i, const std::string& dec) -> pg::Params {
    return {uid, std::vector<std::string>{secs[i]}, std::vector<std::string>{names[i]},
            std::vector<std::string>{raws[i]}, std::vector<std::string>{dec}, std::vector<std::string>{searches[i]}};
  };
  for (size_t i = 0; i < secs.size(); ++i) {
    ORVO_TRY(tx.Exec("savepoint orvo_header"));
    if (tx.Exec(insert, one(i, decs[i]))) {
      ORVO_TRY(tx.Exec("release savepoint orvo_header"));
      continue;
    }
    ORVO_TRY(tx.Exec("rollback to savepoint orvo_header"));
    ORVO_TRY(tx.Exec(insert, one(i, " ")));
    ORVO_TRY(tx.Exec("release savepoint orvo_header"));
  }
  ORVO_TRY(tx.Exec("release savepoint orvo_headers"));
  return Ok();
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Parameters of one statement, numbered as they are added.
struct Binds {
  pg::Params args;
  std::string operator()(pg::Param p) {
    args.push_back(std::move(p));
    return "$" + std::to_string(args.size());
  }
};

// How one store statement is made.
struct StoreShape {
  const std::string* owner = nullptr;  // the registration checked, when set
  const std::string* key = nullptr;    // the delivery key, when set
  bool headers = true;                 // the header rows in the same statement
  bool needKnownFlags = true;          // store only when every flag has its row
  bool forgetKeys = true;              // old delivery keys forgotten in the same statement
  bool seen = false;                   // the message row's seen set from the flags
};

// What one store statement found; uid 0 when it stored nothing.
struct StoreOutcome {
  bool registered = false;
  bool flagsKnown = false;
  bool folder = false;
  int64_t uid = 0;
};

// The store as one statement: the folder row is locked before the UID is
// drawn, so the stores of one folder commit in UID order (a client never sees
// a lower UID appear after a higher one), and its UIDNEXT follows the new UID.
// With a key, the key row is taken after that lock (a second delivery under
// the key waits for the first one's transaction, then finds the key taken)
// and a few keys older than a week are forgotten (indexed on time). Message,
// payload, flags (ids ascending, once each), ENVELOPE, body structures, text
// vector and, when asked, the header rows.
Result<StoreOutcome> storeStatement(const std::function<Result<pg::Rows>(const std::string&, const pg::Params&)>& run,
                                    const std::string& prefix, const std::string& folder, const NewMsg& m,
                                    const StoreShape& shape) {
  Binds b;
  auto fol = Table(prefix, "folder"), msg = Table(prefix, "message"), keys = Table(prefix, "delivery_key");
  const std::string name = b(folder), flags = b(m.flags);
  std::string q = "with r as (select ";
  q += shape.owner ? fmt::format("exists (select 1 from mailboxes where email = {}::text)", b(*shape.owner)) : "true";
  q += " as ok), ";
  q += fmt::format(
      "fx as (select coalesce(array_agg(fl.id order by fl.id), '{{}}') as ids, {} as known from {} fl "
      "where lower(fl.name) in (select lower(x) from unnest({}::text[]) x)), ",
      shape.needKnownFlags
          ? fmt::format("count(*) = (select count(distinct lower(x)) from unnest({}::text[]) x)", flags)
          : std::string("true"),
      Table(prefix, "flag"), flags);
  // The text vectors are made before the folder row is locked (the lock
  // takes the rows the join with them gives): the stores behind it wait for
  // the inserts and the commit, not for the text search's parse.
  HeaderRows h;
  if (shape.headers) h = headerRows(m);
  q += fmt::format("tv as materialized (select to_tsvector('russian', {}::text) as text, {} as headers), ",
                   b(storable(truncateString(textOf(m), kMaxTextVector))),
                   shape.headers ? fmt::format("array(select to_tsvector('russian', d.d) from unnest({}::text[]) "
                                               "with ordinality as d(d, o) order by d.o)",
                                               b(h.decs))
                                 : std::string("null::tsvector[]"));
  q += fmt::format("l as materialized (select f.id from {} f, r, fx, tv where f.name = {} and r.ok and fx.known "
                   "for update of f), ",
                   fol, name);
  const std::string date = b(m.date), size = b(m.size);
  const std::string offset = b(m.dateOffset ? pg::Param(int64_t{*m.dateOffset}) : pg::Param());
  // seen as the flag row's trigger would set it, so that it need not write
  // the new row again.
  const std::string seenCol = shape.seen ? ", seen" : "";
  const std::string seenVal =
      shape.seen ? fmt::format(", coalesce((select sf.id from {} sf where lower(sf.name) = '\\seen') = any(fx.ids), false)",
                               Table(prefix, "flag"))
                 : "";
  if (shape.key) {
    q += fmt::format(
        "k as (insert into {} (key, uid, time) select {}::text, nextval(pg_get_serial_sequence('{}', 'id')), {} "
        "from l on conflict (key) do nothing returning uid), "
        "m as (insert into {} (id, folder_id, date, date_offset, size{}) select k.uid, l.id, {}, {}::smallint, {}{} "
        "from k, l, fx returning id, folder_id), ",
        keys, b(*shape.key), msg, b(nowSeconds()), msg, seenCol, date, offset, size, seenVal);
  } else {
    q += fmt::format(
        "m as (insert into {} (folder_id, date, date_offset, size{}) select l.id, {}, {}::smallint, {}{} from l, fx "
        "returning id, folder_id), ",
        msg, seenCol, date, offset, size, seenVal);
  }
  q += fmt::format(
      "p as (insert into {} (message_id, data) select id, decode({}, 'hex') from m), "
      "hs as (insert into {} (message_id, data) select id, decode({}, 'hex') from m), "
      "f as (insert into {} (message_id, flags) select m.id, fx.ids from m, fx), "
      "e as (insert into {} (message_id, data) select id, {} from m), "
      "b as (insert into {} (message_id, struct, struct_ext) select id, {}, {} from m), "
      "u as (update {} fo set uidnext = greatest(fo.uidnext, m.id + 1) from m where fo.id = m.folder_id), ",
      Table(prefix, "message_payload"), b(hexBytes(m.body)), Table(prefix, "message_head"),
      b(hexBytes(helpers::HeaderSection(m.body))), Table(prefix, "message_flag"), Table(prefix, "envelope"),
      b(m.envelope), Table(prefix, "bodysrtucture"), b(m.bodyStruct), b(m.bodyStructExt), fol);
  if (shape.headers) {
    q += fmt::format(
        "h as (insert into {} (message_id, section, name, raw_value, ts_field, search_value) "
        "select m.id, hd.s::smallint[], hd.n, hd.r, tv.headers[hd.o::integer], nullif(hd.v, '') from m, tv, "
        "unnest({}::text[], {}::text[], {}::text[], {}::text[]) "
        "with ordinality as hd(s, n, r, v, o) order by hd.o), ",
        Table(prefix, "message_header"), b(h.secs), b(h.names), b(h.raws), b(h.searches));
  }
  if (shape.key && shape.forgetKeys)
    q += fmt::format("x as (delete from {0} where key in (select key from {0} where time < {1} "
                     "and exists (select 1 from m) limit {2})), ",
                     keys, b(nowSeconds() - kDeliveryKeyLife), kDeliveryKeysForgottenAtOnce);
  q += fmt::format(
      "t as (insert into {} (message_id, ts_field) select m.id, tv.text from m, tv) "
      "select r.ok, fx.known, exists (select 1 from l), (select id from m) from r, fx",
      Table(prefix, "message_part_tsvector"));
  auto rows = ORVO_TRY(run(q, b.args));
  if (rows.Count() != 1) return commerr::Fail(pg::ErrNoRows());
  StoreOutcome out;
  out.registered = ORVO_TRY(rows.Bool(0, 0));
  out.flagsKnown = ORVO_TRY(rows.Bool(0, 1));
  out.folder = ORVO_TRY(rows.Bool(0, 2));
  if (!rows.Null(0, 3)) out.uid = ORVO_TRY(rows.Int(0, 3));
  return out;
}

// The store of one message, owner's registration checked and key (when
// given) taken in the same transaction. Nearly every store is one statement
// outside an explicit transaction (its commit as durable as any); a message
// with a flag that has no row yet, or one the server refused in one piece
// (a header value the text-search configuration rejects), is stored again
// in a transaction of several statements: flags first, the header rows each
// on their own when the batch fails.
Result<StoreOutcome> store(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                           const std::string& folder, const NewMsg& m, const std::string* owner,
                           const std::string* key) {
  auto pool = ORVO_TRY(poolOf(ctx, db, domain));
  StoreShape shape{owner, key, true, true, !db.ServerTraits().oneChangePerTable, db.ServerTraits().seenColumn};
  // Nothing stored for want of a registration or a folder is an error.
  auto settled = [](const StoreOutcome& o) -> Status {
    if (!o.registered) return commerr::Fail(ErrUnregistered());
    if (!o.folder) return commerr::Fail(pg::ErrNoRows());
    return Ok();
  };
  auto once = Retried(db, ctx, [&] {
    return storeStatement([&](const std::string& q, const pg::Params& a) { return pool->Query(ctx, q, a); }, prefix,
                          folder, m, shape);
  });
  // Keys older than a week, forgotten a few at a time after a keyed store
  // when the store statement could not do it; the message is stored either
  // way, so a failure here is only a debug line.
  auto forget = [&](const StoreOutcome& o) -> Status {
    if (!key || shape.forgetKeys || o.uid == 0) return Ok();
    const std::string keys = Table(prefix, "delivery_key");
    const std::string q = fmt::format("delete from {0} where key in (select key from {0} where time < $1 limit {1})",
                                      keys, kDeliveryKeysForgottenAtOnce);
    auto st = Retried(db, ctx, [&] { return pool->Exec(ctx, q, {nowSeconds() - kDeliveryKeyLife}); });
    if (!st) journal::Debug(ctx, commerr::Trace(st.error()));
    return Ok();
  };
  if (once && (once->flagsKnown || !once->registered)) {
    ORVO_TRY(settled(*once));
    ORVO_TRY(forget(*once));
    return *once;
  }
  // A refusal by the server left nothing behind; anything else is the answer.
  if (!once) {
    const auto* pe = pg::AsPgError(once.error());
    if (!pe || pe->kind != pg::ErrKind::kServer) return commerr::Fail(once.error());
  }
  shape.headers = false;
  shape.needKnownFlags = false;
  StoreOutcome out;
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    out = StoreOutcome{};
    ORVO_TRY(ensureFlags(tx, prefix, m.flags));
    out = ORVO_TRY(storeStatement([&](const std::string& q, const pg::Params& a) { return tx.Query(q, a); }, prefix,
                                  folder, m, shape));
    ORVO_TRY(settled(out));
    if (out.uid != 0) ORVO_TRY(addHeaders(tx, prefix, out.uid, m));
    return Ok();
  }));
  ORVO_TRY(forget(out));
  return out;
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

const Error& ErrUnregistered() {
  static const Error e = commerr::New("mailbox not registered");
  return e;
}

Result<uint64_t> AddMsg(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                        const std::string& folder, const NewMsg& m, const std::string& owner) {
  auto out = ORVO_TRY(store(ctx, db, domain, prefix, folder, m, owner.empty() ? nullptr : &owner, nullptr));
  if (out.uid == 0) return commerr::Fail(pg::ErrNoRows());
  return uint64_t(out.uid);
}

Result<AddedOnce> AddMsgOnce(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                             const std::string& folder, const NewMsg& m, const std::string& key,
                             const std::string& owner) {
  auto out = ORVO_TRY(store(ctx, db, domain, prefix, folder, m, owner.empty() ? nullptr : &owner, &key));
  if (out.uid == 0) return AddedOnce{0, false};
  return AddedOnce{uint64_t(out.uid), true};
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
