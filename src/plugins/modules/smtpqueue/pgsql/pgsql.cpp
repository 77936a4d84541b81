/*
 * Runs an SMTP queue on a PostgreSQL database, leaving the work on items, pages, settings and
 * actions to helper modules. Queue operations first call Guard, which returns a checked pool or
 * reconnects, and then pass that pool on, with a write function that leads to runWrite where they
 * change data. Open has to come first, since it reads the settings and makes the first pool.
 * stateMu_ is held briefly around the shared pool and its settings, reconnectMutex_ for a whole
 * reconnection; where both are held, reconnectMutex_ is taken first.
 */
#include "plugins/modules/smtpqueue/pgsql/pgsql.h"

#include <ctime>

#include "plugins/modules/smtpqueue/pgsql/actions/actions.h"
#include "plugins/modules/smtpqueue/pgsql/console.h"
#include "plugins/modules/smtpqueue/pgsql/items.h"
#include "plugins/modules/smtpqueue/pgsql/migrate/migrate.h"
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "plugins/modules/smtpqueue/view/view.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::smtpqueue::pgsql {

using util::pg::Pool;

namespace {
constexpr const char* kWaiting = "previous reconnect attempt failed. waiting reconnect timeout";
}

const std::string& SdbPluginRoot() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::string root = tools::SettingsRoot(kName);
  return root;
}

std::shared_ptr<pgsqlQ> New() { return std::make_shared<pgsqlQ>(); }

// ---- identity and settings ----

Result<std::string> pgsqlQ::GetName(const Context&) { return std::string(kName); }
Result<std::string> pgsqlQ::GetDesc(const Context&) { return std::string("PostgreSQL smtp queue"); }
Result<std::string> pgsqlQ::GetVersion(const Context&) { return std::string("vx-1.3.0"); }
Result<int64_t> pgsqlQ::GetPType(const Context&) { return int64_t(orvotypes::kSmtpQueue); }
bool pgsqlQ::IsShared(const Context&) { return true; }
bool pgsqlQ::WebExists(const Context&) { return true; }
Status pgsqlQ::DelSettings(const Context&, const std::string&) { return Ok(); }

Result<orvotypes::ParamRows> pgsqlQ::GetEmptySettings(const Context&) { return tools::FormRows(tools::EmptyForm()); }

// The id is ignored: the settings are kept once per root(), which a derived store can override.
Result<orvotypes::ParamRows> pgsqlQ::GetSettings(const Context& ctx, const std::string&) {
  return tools::FormRows(ORVO_TRY(tools::GetSettings(ctx, root())));
}

Status pgsqlQ::SetSettings(const Context& ctx, const std::string&, const orvotypes::FormParams& options) {
  ORVO_TRY(tools::SaveSettings(ctx, root(), options));
  return Ok();
}

bool pgsqlQ::Init(const Context& ctx) {
  std::string node;
  // Without context values the node id becomes empty, also when an earlier Init had set one.
  if (auto cv = ctx_funcs::FindCtxValues(ctx)) node = cv->NodeID;
  {
    std::lock_guard lk(stateMu_);
    nodeId_ = node;
  }
  // reconnectAfter_ belongs to the other mutex; stateMu_ is already released, so the two are not
  // nested here.
  std::lock_guard rk(reconnectMutex_);
  reconnectAfter_ = std::chrono::seconds(5);
  return true;
}

// ---- dispatch ----

Result<std::any> pgsqlQ::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  const auto& table = actions::DoActions();
  auto it = table.find(cmd);
  if (it == table.end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  orvotypes::DoArgs a = args;
  // Set after copying, so a value the caller passed under this key is replaced.
  a["sdb_plugin_root"] = root();
  // Actions reach the store through three functions: the checked pool, the current pool without a
  // check, and the write path. The last calls the virtual runWrite, so a derived store's version
  // applies to actions too.
  actions::Store store{[this](const Context& c) { return Guard(c); }, [this] { return CurrentPool(); },
                       [this](const Context& c, Pool& p, const std::function<Status(util::pg::Tx&)>& fn) {
                         return runWrite(c, p, fn);
                       }};
  return ORVO_TRY(it->second(ctx, store, a));
}

Result<std::any> pgsqlQ::Web(const Context& ctx, const std::string&, const std::string& action,
                             const orvotypes::FormParams& params) {
  // The connection check comes before the action is looked at, so without a database even an
  // unknown action answers the connection error.
  auto backend = consoleBackend(ORVO_TRY(Guard(ctx)));
  return ORVO_TRY(pages::Web(ctx, *backend, action, params));
}

std::unique_ptr<pages::Backend> pgsqlQ::consoleBackend(std::shared_ptr<Pool> pool) const {
  return console::NewBackend(std::move(pool), writer());
}

// ---- open, close, connection check ----

const std::string& pgsqlQ::root() const { return SdbPluginRoot(); }
util::pg::ConnParams pgsqlQ::keywords(const structs::ConnParams& p) const { return tools::Keywords(p); }
bool pgsqlQ::isNetTimeout(const Error& err) const { return util::pg::IsConnectTimeout(err); }
Status pgsqlQ::migrateSchema(const Context& ctx, const Pool& pool) const { return migrate::Migrate(ctx, pool); }

Status pgsqlQ::runWrite(const Context& ctx, Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) const {
  return tools::RunWrite(ctx, pool, fn);
}

std::string pgsqlQ::NodeId() const {
  std::lock_guard lk(stateMu_);
  return nodeId_;
}

Status pgsqlQ::Open(const Context& ctx) {
  auto p = ORVO_TRY(tools::GetSettings(ctx, root()));
  auto conn = keywords(p);
  auto cfg = tools::PoolConfigFor(p);
  std::shared_ptr<Pool> pool;
  {
    // Keeps a reconnection in Guard from running at the same time and replacing this pool with one
    // made from the previous settings.
    std::lock_guard rk(reconnectMutex_);
    // A failure returns before any member is assigned, so an earlier pool and its settings stay in
    // use.
    pool = ORVO_TRY(Pool::New(conn, cfg));
    std::lock_guard lk(stateMu_);
    conn_ = conn;
    poolCfg_ = cfg;
    opened_ = true;
    pool_ = pool;
  }
  // Runs without either lock and after the pool was published, so Guard can hand the pool out even
  // when this step fails.
  ORVO_TRY(migrateSchema(ctx, *pool));
  return Ok();
}

Status pgsqlQ::Close(const Context&) {
  // Before the first Open there is no pool, and closing succeeds without doing anything.
  if (auto p = CurrentPool()) p->Close();
  return Ok();
}

std::shared_ptr<Pool> pgsqlQ::CurrentPool() const {
  std::lock_guard lk(stateMu_);
  // The caller gets its own share of the pool, which keeps it alive when setPool swaps in another.
  return pool_;
}

void pgsqlQ::setPool(std::shared_ptr<Pool> p) {
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lk(stateMu_);
    old = std::exchange(pool_, std::move(p));
  }
  // old is released here, outside the lock: the last holder closes it.
}

bool pgsqlQ::waitingReconnectTimeout() const {
  // The caller must hold reconnectMutex_. With a 5 s delay, a failure at second 100 refuses a call
  // at 104 and lets one at 105 try again. The steady clock keeps changes of the system time from
  // altering the wait.
  return badConnection_ && std::chrono::steady_clock::now() - badConnectionLastTime_ < reconnectAfter_;
}

Result<std::shared_ptr<Pool>> pgsqlQ::Guard(const Context& ctx) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lk(stateMu_);
    // opened_ is set together with pool_ under this lock, so past this line the pool is not null.
    if (!opened_) return commerr::Fail("pgsql smtp queue is not open");
    pool = pool_;
  }
  // Runs without any lock: tasks whose pool still answers are not held up by a reconnection in
  // progress.
  auto first = pool->Check(ctx);
  if (first) return pool;
  // These failures leave badConnection_ alone, so they do not start the reconnect wait for other
  // tasks.
  if (util::pg::IsContextEnd(first.error()) || isNetTimeout(first.error()))
    return commerr::Fail(tools::AsUnavailable(first.error()));

  // Tasks that lost the connection pass here one at a time. After a failed attempt those behind it
  // are refused by the wait; after a successful one they find the new pool through CurrentPool().
  std::lock_guard rk(reconnectMutex_);
  if (waitingReconnectTimeout()) return commerr::Fail(commerr::Wrap(ErrUnavailable(), kWaiting));
  // The lambda turns each early return of ORVO_TRY into res, so a failure at any step is recorded
  // below before it is passed on.
  auto res = [&]() -> Result<std::shared_ptr<Pool>> {
    auto cur = CurrentPool();
    if (cur->Check(ctx)) return cur;  // another task reconnected meanwhile
    util::pg::ConnParams conn;
    util::pg::PoolConfig cfg;
    {
      // Open writes both values under this lock, so the copies come from the same Open.
      std::lock_guard lk(stateMu_);
      conn = conn_;
      cfg = poolCfg_;
    }
    // The new pool replaces the current one only once it answered and was
    // migrated: until then tasks keep the old one, and a pool that failed
    // either step is never handed out.
    auto np = ORVO_TRY(Pool::New(conn, cfg));
    auto ready = [&]() -> Status {
      ORVO_TRY(np->Ping(ctx));
      ORVO_TRY(migrateSchema(ctx, *np));
      return Ok();
    }();
    if (!ready) {
      np->Close();
      return commerr::Fail(ready.error());
    }
    setPool(np);
    return np;
  }();
  if (!res) {
    badConnection_ = true;
    // Taken after the attempt, so its duration does not shorten the wait: one that starts at
    // second 10 and fails at 13 blocks others until 18.
    badConnectionLastTime_ = std::chrono::steady_clock::now();
    return commerr::Fail(tools::AsUnavailable(res.error()));
  }
  badConnection_ = false;
  return *res;
}

// ---- queue operations ----

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> pgsqlQ::GetTempReaderWriter(const Context& ctx) {
  // Needs no pool and skips Guard, so it does not depend on the database being reachable.
  return std::shared_ptr<orvotypes::MessageReaderWriter>(helpers::NewBytesReaderWriter(ctx, std::string()));
}

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> pgsqlQ::GetNewMsgReaderWriter(const Context& ctx) {
  return GetTempReaderWriter(ctx);
}

Result<std::shared_ptr<orvotypes::ImapMessage>> pgsqlQ::GetAsImapMessage(const Context& ctx, std::string_view buf) {
  return view::GetAsImapMessage(ctx, buf);
}

items::WriteFn pgsqlQ::writer() const {
  // Captures this, so the returned function must not outlive the store.
  return [this](const Context& c, Pool& p, const std::function<Status(util::pg::Tx&)>& fn) {
    return runWrite(c, p, fn);
  };
}

Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>> pgsqlQ::GetQueueItems(const Context& ctx) {
  auto pool = ORVO_TRY(Guard(ctx));
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  // The retry strategy is read under a key without root(), unlike the item limit below. If either
  // read fails, the call ends before items are selected and marked.
  auto strategy = ORVO_TRY(cv->Settings->GetIntList(ctx, "SMTPRetryStrategy"));
  int64_t maxItems = ORVO_TRY(cv->Settings->GetInt(ctx, root() + "|MaxQueueItems"));
  return ORVO_TRY(items::SelectDue(ctx, *pool, writer(), strategy, maxItems));
}

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> pgsqlQ::GetQueueItemReaderWriter(const Context& ctx,
                                                                                        const std::string& qId) {
  auto pool = ORVO_TRY(Guard(ctx));
  return ORVO_TRY(items::ReadMessage(ctx, *pool, qId));
}

Status pgsqlQ::DeleteQueueItem(const Context& ctx, const std::string& qId) {
  auto pool = ORVO_TRY(Guard(ctx));
  ORVO_TRY(items::Delete(ctx, *pool, writer(), qId));
  return Ok();
}

Status pgsqlQ::UpdateQueueRetry(const Context& ctx, const std::string& qId, int64_t retryCount, int64_t lastTry) {
  auto pool = ORVO_TRY(Guard(ctx));
  ORVO_TRY(items::UpdateRetry(ctx, *pool, writer(), NodeId(), qId, retryCount, lastTry));
  return Ok();
}

Result<bool> pgsqlQ::IsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) {
  auto pool = ORVO_TRY(Guard(ctx));
  // The lookup takes the writer because it also deletes from id_rcpt_map. The time is this
  // server's clock in seconds, read after Guard so that a reconnection does not make it stale.
  return ORVO_TRY(items::IsSeen(ctx, *pool, writer(), mId, rcpt, std::time(nullptr)));
}

Status pgsqlQ::MarkAsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) {
  auto pool = ORVO_TRY(Guard(ctx));
  ORVO_TRY(items::MarkAsSeen(ctx, *pool, writer(), mId, rcpt, std::time(nullptr)));
  return Ok();
}

Status pgsqlQ::MarkAsSeenAndDelete(const Context& ctx, const std::string& mId, const std::string& rcpt,
                                   const std::string& qId) {
  auto pool = ORVO_TRY(Guard(ctx));
  // Calling MarkAsSeen and then DeleteQueueItem would be two separate writes, and a failure
  // between them would leave the message recorded as seen but still queued.
  ORVO_TRY(items::MarkAsSeenAndDelete(ctx, *pool, writer(), mId, rcpt, qId, std::time(nullptr)));
  return Ok();
}


}  // namespace orvo::plugins::modules::smtpqueue::pgsql
