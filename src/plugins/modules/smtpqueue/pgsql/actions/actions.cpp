/*
 * Carries out the named commands of the PostgreSQL queue store: queueing messages, keeping
 * moderated-message records, answering settings, testing a connection and removing stale
 * in-progress marks. DoActions maps each name to a function, which reads its typed arguments
 * through Arg and refuses missing or mistyped ones. Actions on stored data take the pool from the
 * store and make their changes inside store.write, while the connection test opens a pool of its
 * own. The two add actions differ only in their arguments and result, and share the message check,
 * body encoding and storing steps.
 */
#include "plugins/modules/smtpqueue/pgsql/actions/actions.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "pagekit/elements/elements.h"
#include "plugins/modules/smtpqueue/pgsql/console.h"
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::actions {

using util::pg::Param;
using util::pg::Pool;
using util::pg::Tx;

const Error& ErrInvalidArgument() {
  static const Error e = commerr::New("invalid argument");
  return e;
}

const Error& ErrParamNotSet() {
  static const Error e = commerr::New("global plugin parameter not set");
  return e;
}

// A mark must outlive both a single send and a whole pass, so the longer of the two counts, plus
// kMarkMargin. Settings of zero or below fall back to 120 seconds and 15 minutes: a send timeout
// of 0 with a TTL of 10 gives max(120, 600) = 600 plus the margin.
int64_t MarkLifetime(int64_t sendTimeoutSec, int64_t jobTtlMinutes) {
  const int64_t send = sendTimeoutSec > 0 ? sendTimeoutSec : 120;
  const int64_t pass = (jobTtlMinutes > 0 ? jobTtlMinutes : 15) * 60;
  return std::max(send, pass) + kMarkMargin;
}

namespace {

// The pointer form of any_cast returns null on a type mismatch instead of throwing, so a missing
// key and a wrong type look alike. The stored type must match T exactly; a const char* is not
// found as std::string. The result points into args and is valid only as long as they are.
template <class T>
const T* Arg(const orvotypes::DoArgs& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : std::any_cast<T>(&it->second);
}

// The shared pointer in the result keeps the pool alive while the caller works with it.
Result<std::shared_ptr<Pool>> CurrentPool(const Store& store) {
  auto p = store.pool();
  if (!p) return commerr::Fail("pgsql smtp queue is not open");
  return p;
}

// bytea input in hex form, for decode($n, 'hex').
void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  // Bytes are taken as unsigned so that values from 0x80 up do not become negative indexes: 0xAF
  // gives 10 and 15, that is "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

// The message to queue, checked: every value that fills a line of the
// queued header (here or in the caller's trace block) must stay on it.
Result<const orvotypes::QueueMessage*> MessageArg(const orvotypes::DoArgs& args) {
  const auto* mp = Arg<std::shared_ptr<orvotypes::QueueMessage>>(args, "message");
  // All three levels are checked here because BodyHex later uses ReaderWriter without a test of
  // its own.
  if (!mp || !*mp || !(*mp)->ReaderWriter) return commerr::Fail(ErrInvalidArgument());
  const orvotypes::QueueMessage& m = **mp;
  using helpers::HeaderValueSafe;
  bool safe = HeaderValueSafe(m.Helo) && HeaderValueSafe(m.SenderEmail) && HeaderValueSafe(m.IP) &&
              HeaderValueSafe(m.ID) && std::all_of(m.ListedAt.begin(), m.ListedAt.end(), HeaderValueSafe);
  if (!safe) return commerr::Fail(ErrInvalidArgument());
  // The message still belongs to the shared pointer inside args, so the returned pointer must not
  // outlive them.
  return &m;
}

// The part of every stored copy after its header, in hex: the
// X-Blacklisted-At line when the message is listed, then the whole message.
Result<std::string> BodyHex(const orvotypes::QueueMessage& m) {
  // The stream may have been read before, so it is rewound to take the message from its first
  // byte.
  ORVO_TRY(m.ReaderWriter->Seek(0, SEEK_SET));
  std::string body = ORVO_TRY(m.ReaderWriter->ReadAll());
  std::string out;
  if (!m.ListedAt.empty()) {
    std::string line = "X-Blacklisted-At: ";
    // Entries "a" and "b" give "X-Blacklisted-At: a, b". The line break added below separates it
    // from the message's own first line.
    for (size_t i = 0; i < m.ListedAt.size(); ++i) line += (i ? ", " : "") + m.ListedAt[i];
    AppendHex(out, line + "\r\n");
  }
  AppendHex(out, body);
  return out;
}

// One recipient's share of a message. rcpt and header point into the action's arguments, which
// must outlive the copy; id is filled in by StoreCopies and read back by the caller.
struct Copy {
  const std::string* rcpt;
  const std::vector<uint8_t>* header;
  std::string id;
};

// Stores the copies in one write unit: each an item and its stored message.
Status StoreCopies(const Context& ctx, const Store& store, const orvotypes::QueueMessage& m,
                   std::vector<Copy>& copies) {
  auto pool = ORVO_TRY(store.guard(ctx));
  // The body is the same for every recipient, so it is read and encoded once, before the write
  // begins.
  const std::string body = ORVO_TRY(BodyHex(m));
  for (auto& c : copies) c.id = ORVO_TRY(helpers::NewHexUUID());
  ORVO_TRY(store.write(ctx, *pool, [&](Tx& tx) -> Status {
    for (const auto& c : copies) {
      auto rows = ORVO_TRY(tx.Query(
          "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email)"
          " values ($1, $2, $3, $4, $5, $6, $7) returning id",
          {c.id, m.ID, m.Helo, m.IP, m.TLS, m.SenderEmail, *c.rcpt}));
      // The returned id proves that the row went in; an insert can succeed without storing a row,
      // for instance when a trigger suppresses it, and the payload would then belong to no item.
      if (rows.Count() != 1 || rows.Text(0, 0) != c.id)
        return commerr::Fail(commerr::Errorf("queue item {} not stored", c.id));
      std::string data;
      AppendHex(data, std::string_view(reinterpret_cast<const char*>(c.header->data()), c.header->size()));
      // Each byte is exactly two hex digits, so joining the two hex strings equals joining header
      // and body.
      data += body;
      ORVO_TRY(tx.Exec("insert into message_payload (smtp_queue_id, data) values ($1, decode($2, 'hex'))",
                       {c.id, std::move(data)}));
    }
    return Ok();
  }));
  return Ok();
}

Result<std::any> addMessageForRcpt(const Context& ctx, const Store& store, const orvotypes::DoArgs& args) {
  const auto* rcpt = Arg<std::string>(args, "rcpt");
  const auto* header = Arg<std::vector<uint8_t>>(args, "header");
  if (!rcpt || !header || !helpers::HeaderValueSafe(*rcpt)) return commerr::Fail(ErrInvalidArgument());
  const auto* m = ORVO_TRY(MessageArg(args));
  std::vector<Copy> copies{{rcpt, header, {}}};
  ORVO_TRY(StoreCopies(ctx, store, *m, copies));
  return std::any(copies[0].id);
}

// rcpts[i] belongs with headers[i], hence the equal sizes, and the ids are answered in the same
// order. An empty list gives an empty result without touching the store, but the message is still
// checked first.
Result<std::any> addMessageForRcpts(const Context& ctx, const Store& store, const orvotypes::DoArgs& args) {
  const auto* rcpts = Arg<std::vector<std::string>>(args, "rcpts");
  const auto* headers = Arg<std::vector<std::vector<uint8_t>>>(args, "headers");
  if (!rcpts || !headers || rcpts->size() != headers->size() ||
      !std::all_of(rcpts->begin(), rcpts->end(), helpers::HeaderValueSafe))
    return commerr::Fail(ErrInvalidArgument());
  const auto* m = ORVO_TRY(MessageArg(args));
  std::vector<Copy> copies;
  for (size_t i = 0; i < rcpts->size(); ++i) copies.push_back({&(*rcpts)[i], &(*headers)[i], {}});
  std::vector<std::string> ids;
  if (copies.empty()) return std::any(ids);
  ORVO_TRY(StoreCopies(ctx, store, *m, copies));
  for (auto& c : copies) ids.push_back(std::move(c.id));
  return std::any(std::move(ids));
}

// Settings are read from the plugin's stored configuration, not from the store, so the actions
// built on this work without an open pool.
Result<structs::ConnParams> StoredParams(const Context& ctx, const orvotypes::DoArgs& args) {
  const auto* root = Arg<std::string>(args, "sdb_plugin_root");
  if (!root) return commerr::Fail(ErrInvalidArgument());
  return ORVO_TRY(tools::GetSettings(ctx, *root));
}

Result<std::any> getConfig(const Context& ctx, const Store&, const orvotypes::DoArgs& args) {
  auto p = ORVO_TRY(StoredParams(ctx, args));
  // The caller gets the settings without the password.
  p.Pass.clear();
  return std::any(p);
}

Result<std::any> getHost(const Context& ctx, const Store&, const orvotypes::DoArgs& args) {
  auto p = ORVO_TRY(StoredParams(ctx, args));
  return std::any(p.Host);
}

Result<std::any> itemsCount(const Context& ctx, const Store& store, const orvotypes::DoArgs&) {
  auto pool = ORVO_TRY(store.guard(ctx));
  return std::any(ORVO_TRY(console::ItemsCount(ctx, *pool)));
}

Result<std::any> getCheckBlock(const Context&, const Store&, const orvotypes::DoArgs&) {
  return std::any(pagekit::elements::CheckButtonRow("Проверить доступность", "smtp_queue_check"));
}

// Proves the connection and the right to create tables with the settings
// form's values; the store's own pool is not used.
Result<std::any> check(const Context& ctx, const Store&, const orvotypes::DoArgs& args) {
  std::map<std::string, std::string> form;
  for (const char* key : {"User", "Pass", "Host", "Port", "Db", "MaxConn"}) {
    const auto* v = Arg<std::string>(args, key);
    // Only a missing or non-string value is refused here; an empty string passes and is judged
    // further down.
    if (!v) return std::unexpected(ErrParamNotSet());
    form[key] = *v;
  }
  int64_t maxConn = 0;
  const std::string& mc = form["MaxConn"];
  auto [end, ec] = std::from_chars(mc.data(), mc.data() + mc.size(), maxConn);
  if (mc.empty() || ec != std::errc() || end != mc.data() + mc.size())
    return commerr::Fail(commerr::Errorf("MaxConn: invalid integer \"{}\"", mc));

  // The form never carries the stored password back: an empty one means
  // "unchanged" when the form names the stored server, database and user.
  if (form["Pass"].empty()) {
    // The stored settings are needed only when the password is left empty, so "sdb_plugin_root" is
    // not required otherwise. If any of the four values differs, the password stays empty and the
    // stored one is not sent to another server.
    auto stored = ORVO_TRY(StoredParams(ctx, args));
    if (form["Host"] == stored.Host && form["Port"] == std::to_string(stored.Port) && form["Db"] == stored.Db &&
        form["User"] == stored.User)
      form["Pass"] = stored.Pass;
  }
  structs::ConnParams p{form["Host"], 0, form["Db"], form["User"], form["Pass"], maxConn, 0};
  auto kw = tools::Keywords(p);
  // The port as typed: libpq judges it.
  if (!form["Port"].empty()) kw.extra["port"] = form["Port"];
  auto pool = ORVO_TRY(Pool::New(kw, tools::PoolConfigFor(p)));
  auto st = util::pg::ProbeCreateTable(ctx, *pool);
  // The pool is closed before the outcome is looked at, so both success and failure release its
  // connections.
  pool->Close();
  if (!st) return commerr::Fail(st.error());
  return std::any();
}

Result<std::any> addModeratedMsg(const Context& ctx, const Store& store, const orvotypes::DoArgs& args) {
  auto pool = ORVO_TRY(store.guard(ctx));
  const auto* sender = Arg<std::string>(args, "sender");
  if (!sender) return commerr::Fail(ErrInvalidArgument());
  // The id is the current time in nanoseconds, which fits int64_t until the year 2262. It is the
  // caller's key for reading or deleting the record later.
  const int64_t id =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ORVO_TRY(store.write(ctx, *pool, [&](Tx& tx) -> Status {
    ORVO_TRY(tx.Exec("insert into moderated_messages (id, sender) values ($1, $2)", {id, *sender}));
    return Ok();
  }));
  return std::any(id);
}

Result<std::any> getModeratedMsg(const Context& ctx, const Store& store, const orvotypes::DoArgs& args) {
  auto pool = ORVO_TRY(store.guard(ctx));
  const auto* id = Arg<int64_t>(args, "id");
  if (!id) return commerr::Fail(ErrInvalidArgument());
  auto rows = ORVO_TRY(pool->Query(ctx, "select sender from moderated_messages where id = $1 limit 1", {*id}));
  // An unknown id is reported as ErrNoRows, distinct from the invalid argument error for a missing
  // or non-int64_t id.
  if (rows.Count() == 0) return commerr::Fail(util::pg::ErrNoRows());
  return std::any(std::string(rows.Text(0, 0)));
}

Result<std::any> deleteModeratedMsg(const Context& ctx, const Store& store, const orvotypes::DoArgs& args) {
  auto pool = ORVO_TRY(store.guard(ctx));
  const auto* id = Arg<int64_t>(args, "id");
  if (!id) return commerr::Fail(ErrInvalidArgument());
  ORVO_TRY(store.write(ctx, *pool, [&](Tx& tx) -> Status {
    // The number of deleted rows is not checked, so deleting an unknown id succeeds.
    ORVO_TRY(tx.Exec("delete from moderated_messages where id = $1", {*id}));
    return Ok();
  }));
  return std::any();
}

// Drops the marks that no delivery can still be working on; marks another
// node is dropping (locked rows) are skipped.
Result<std::any> finishProcess(const Context& ctx, const Store& store, const orvotypes::DoArgs&) {
  auto params = ctx_funcs::GetCtxParams(ctx);
  if (!params) return commerr::Fail("no settings");
  const int64_t send = ORVO_TRY(params->Queue->SendMessages->TimeoutSec->Get(ctx));
  const int64_t ttl = ORVO_TRY(params->Queue->JobTtlMinutes->Get(ctx));
  const int64_t lifetime = MarkLifetime(send, ttl);
  auto pool = ORVO_TRY(CurrentPool(store));
  ORVO_TRY(store.write(ctx, *pool, [&](Tx& tx) -> Status {
    // The age is measured by the database clock, so all nodes apply the same cut-off whatever
    // their own clocks say.
    auto rows = ORVO_TRY(tx.Query(
        "select message_id from in_progress where created_at < extract(epoch from now())::bigint - $1"
        " for update skip locked",
        {lifetime}));
    // One placeholder per id, in bounded statements.
    constexpr int kChunk = 1000;
    // PostgreSQL accepts at most 65535 parameters per statement, so the ids go in portions: 2500
    // rows make statements of 1000, 1000 and 500. All run in the transaction that selected the
    // rows, so their locks hold until the end.
    for (int from = 0; from < rows.Count(); from += kChunk) {
      const int to = std::min(rows.Count(), from + kChunk);
      std::string sql = "delete from in_progress where message_id in (";
      util::pg::Params ids;
      for (int i = from; i < to; ++i) {
        // Placeholder numbers restart at $1 in each statement, since ids is new as well: with from
        // = 1000, row 1000 becomes $1.
        sql += fmt::format("{}${}::char(32)", i == from ? "" : ", ", i - from + 1);
        ids.emplace_back(std::string(rows.Text(i, 0)));
      }
      sql += ")";
      ORVO_TRY(tx.Exec(sql, ids));
    }
    return Ok();
  }));
  return std::any();
}

}  // namespace

// The keys are the names callers use to request an action, and every function shares one
// signature. Those that leave the Store parameter unnamed, such as check and get_config, do not
// depend on the store's state.
const std::map<std::string, Action>& DoActions() {
  static const std::map<std::string, Action> table = {
      {"add_message_for_rcpt", addMessageForRcpt},
      {"add_message_for_rcpts", addMessageForRcpts},
      {"get_config", getConfig},
      {"get_host", getHost},
      {"items_count", itemsCount},
      {"get_check_block", getCheckBlock},
      {"check", check},
      {"add_moderated_msg", addModeratedMsg},
      {"get_moderated_msg", getModeratedMsg},
      {"delete_moderated_msg", deleteModeratedMsg},
      {"finish_process", finishProcess},
  };
  return table;
}

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::actions
