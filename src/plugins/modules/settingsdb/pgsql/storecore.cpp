/*
 * Carries typed settings calls to the database: frame checks the context, ping tests the pool and
 * replaces it when needed, and the member's value function then runs on the pool that frame
 * returns. Open has to succeed first; it checks the parameters, migrates the schema, publishes the
 * pool and starts a thread that records when the node was last seen, through the same SetInt that
 * callers use. stateMu_ covers configuration and pool, runMu_ the thread, reconnectMutex_ the
 * reconnection. stateMu_ may be taken while reconnectMutex_ is held, never the other way round,
 * and it is free during migrations and value calls.
 */
#include "plugins/modules/settingsdb/pgsql/storecore.h"

#include <charconv>

#include "plugins/modules/settingsdb/pgsql/actions/actions.h"
#include "plugins/modules/settingsdb/pgsql/values.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

using util::pg::Pool;

namespace {

constexpr const char* kNotOpen = "settings database is not open";

// A decimal integer as the whole text; nullopt otherwise.
std::optional<int64_t> atoi64(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not part of the number, so the end pointer has
  // to be checked too: "5432" gives 5432, while "5432x" stops at the x and is refused. Leading
  // spaces and a plus sign are refused as well; a minus sign is accepted.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A missing key and an empty value both come back as "", so the checks in Open treat them alike.
std::string param(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The Pass row stays blank whatever c holds, so a form built from cfg_ does not reveal the
// password. The "check" command in Do makes up for this by putting the stored password back.
orvotypes::ParamRows formRows(const connParams& c) {
  return {
      {1, "Host", "Адрес сервера", c.Host},
      {3, "Port", "Порт сервера", c.Port},
      {1, "Db", "Имя базы данных", c.Db},
      {1, "User", "Имя пользователя", c.User},
      {2, "Pass", "Пароль", ""},
      {6, "MaxConn", "Максимальное количество одновременных подключений", c.MaxConn, 1},
  };
}


}  // namespace

bool IsNetTimeout(const Error& err) { return util::pg::IsConnectTimeout(err); }

// Pass is written as it stands, so a caller that hands the result out has to clear it first, as Do
// does for "get_config".
nlohmann::json ToJson(const connParams& c) {
  return nlohmann::json{{"Host", c.Host}, {"Port", c.Port}, {"Db", c.Db},
                        {"User", c.User}, {"Pass", c.Pass}, {"MaxConn", c.MaxConn}};
}

// The keep-alive thread works on this object, and destroying a std::thread that is still joinable
// ends the process, so the thread has to be joined before the members go.
StoreCore::~StoreCore() { stopRun(); }

// ---- identity and form ----

Result<std::string> StoreCore::GetName(const Context&) { return std::string(m_.name); }
Result<std::string> StoreCore::GetDesc(const Context&) { return std::string(m_.desc); }
Result<std::string> StoreCore::GetVersion(const Context&) { return std::string(m_.version); }
Result<int64_t> StoreCore::GetPType(const Context&) { return int64_t(orvotypes::kSettingsDb); }
bool StoreCore::IsShared(const Context&) { return true; }
bool StoreCore::WebExists(const Context&) { return false; }

Result<orvotypes::ParamRows> StoreCore::GetEmptySettings(const Context&) {
  // The port is the one default that depends on the member.
  return formRows(connParams{"localhost", m_.defaultPort, "orvo_settings", "postgres", "", 40});
}

Result<orvotypes::ParamRows> StoreCore::GetSettings(const Context&, const std::string&) {
  std::lock_guard lk(stateMu_);
  return formRows(cfg_);
}

// Reports success without storing anything; cfg_ changes only in Open.
Status StoreCore::SetSettings(const Context&, const std::string&, const orvotypes::FormParams&) { return Ok(); }

Status StoreCore::DelSettings(const Context&, const std::string&) { return commerr::Fail("not implemented"); }

Result<std::any> StoreCore::Web(const Context&, const std::string&, const std::string&,
                                     const orvotypes::FormParams&) {
  return commerr::Fail("not implemented");
}

Result<std::any> StoreCore::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  if (cmd == "get_config") {
    std::lock_guard lk(stateMu_);
    connParams c = cfg_;
    // Clears the copy only; cfg_ keeps the password, which "check" still needs.
    c.Pass.clear();
    return std::any(ToJson(c));
  }
  auto it = actions::ActionMap().find(cmd);
  if (it == actions::ActionMap().end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  // A copy, because args is const and "check" may have to add the password.
  auto callArgs = args;
  if (cmd == "check") {
    // The form never carries the stored password back: an empty one means
    // "unchanged" when the form names the opened database and user.
    auto text = [&](const char* k) {
      auto a = args.find(k);
      // The pointer form of any_cast yields null for another type instead of throwing. A Port
      // passed as a number therefore reads as "" and does not match a stored 5432, whereas the
      // text "5432" does.
      auto* s = a == args.end() ? nullptr : std::any_cast<std::string>(&a->second);
      return s ? *s : std::string();
    };
    std::lock_guard lk(stateMu_);
    // Host and Port must match as well, so the stored password is not tried against a different
    // server. The lock ends with this block, and the action below runs without it.
    if (text("Pass").empty() && !cfg_.Pass.empty() && text("Host") == cfg_.Host &&
        text("Port") == std::to_string(cfg_.Port) && text("Db") == cfg_.Db && text("User") == cfg_.User)
      callArgs["Pass"] = cfg_.Pass;
  }
  auto r = it->second(ctx, callArgs);
  if (!r) return commerr::Fail(r.error());
  return *r;
}

bool StoreCore::Init(const Context& ctx) {
  reconnectAfter_ = std::chrono::seconds(5);
  // Without context values nodeId_ keeps what it had. Init belongs before Open, since the
  // keep-alive thread uses the id in its first write, right after it starts.
  if (auto cv = ctx_funcs::FindCtxValues(ctx)) {
    std::lock_guard lk(stateMu_);
    nodeId_ = cv->NodeID;
  }
  return true;
}

// ---- open, close, keep-alive ----

util::pg::PoolConfig StoreCore::poolConfig() const {
  // Reads cfg_ without locking: the caller must already hold stateMu_, which is not recursive.
  return util::pg::PoolConfig{int(cfg_.MaxConn), std::chrono::seconds(10), std::chrono::seconds(5)};
}

Status StoreCore::Open(const Context& ctx, const std::map<std::string, std::string>& params) {
  // Ends the previous run before stateMu_ is taken. The old keep-alive thread may need that mutex
  // to finish, so joining it with the lock held would deadlock.
  stopRun();
  std::unique_lock lk(stateMu_);
  // cfg_ is reset and then filled field by field, so after a refused Open GetSettings shows the
  // values read up to that point. A bad Port, for example, leaves Host set and Port at 0.
  cfg_ = connParams{};
  if (params.empty()) return commerr::Fail("empty pgsql host");
  cfg_.Host = param(params, "Host");
  auto port = atoi64(param(params, "Port"));
  if (!port || *port == 0) return commerr::Fail("invalid pgsql port");
  cfg_.Port = *port;
  cfg_.Db = param(params, "Db");
  if (cfg_.Db.empty()) return commerr::Fail("empty pgsql db name");
  cfg_.User = param(params, "User");
  if (cfg_.User.empty()) return commerr::Fail("empty pgsql user name");
  cfg_.Pass = param(params, "Pass");
  if (cfg_.Pass.empty()) return commerr::Fail("empty pgsql password");
  auto maxConn = atoi64(param(params, "MaxConn"));
  if (!maxConn || *maxConn == 0) return commerr::Fail("invalid pgsql max conn number");
  cfg_.MaxConn = *maxConn;

  util::pg::ConnParams cp;
  cp.host = cfg_.Host;
  cp.port = int(cfg_.Port);
  cp.dbname = cfg_.Db;
  cp.user = cfg_.User;
  cp.password = cfg_.Pass;
  cp.sslmode = "prefer";
  cp.connect_timeout = 10;
  // Kept so that ping can later build a new pool with the same parameters.
  conn_ = cp;
  auto pool = ORVO_TRY(Pool::New(conn_, poolConfig()));
  // Must be released here: setPool locks the same mutex, and the migration should not block
  // readers of the state.
  lk.unlock();

  // The pool is still private to this call, so no typed operation can reach a schema that has not
  // been migrated. On failure it is closed and pool_ stays unset.
  if (auto st = m_.migrate(ctx, *pool); !st) {
    pool->Close();
    return commerr::Fail(st.error());
  }
  setPool(pool);

  std::lock_guard rk(runMu_);
  // The thread gets its own cancellable child of ctx, so stopRun can end it without cancelling the
  // caller's context.
  auto [kctx, cancel] = WithCancel(ctx);
  stopKeepAlive_ = cancel;
  keepAlive_ = std::thread([this, kctx = kctx] { keepAliveLoop(kctx); });
  return Ok();
}

// Can be called repeatedly: with no thread, no cancel function and no pool, each step does
// nothing. Open, Close and the destructor all rely on it.
void StoreCore::stopRun() {
  {
    std::lock_guard rk(runMu_);
    // Cancel before joining, or the join would wait for a loop that has no other reason to end
    // while its context lives.
    if (stopKeepAlive_) stopKeepAlive_();
    if (keepAlive_.joinable()) keepAlive_.join();
    keepAlive_ = std::thread();
    stopKeepAlive_ = nullptr;
  }
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lk(stateMu_);
    old.swap(pool_);
  }
  // Closed after the join, so the keep-alive thread is finished with it, and outside stateMu_, so
  // callers of CurrentPool do not wait for the closing.
  if (old) old->Close();
}

Status StoreCore::Close(const Context&) {
  stopRun();
  return Ok();
}

// Stores the current Unix time in seconds under a key for this node; id "n1" gives
// "node|lastSeen|n1". The id is copied and the lock released first, because SetInt reaches
// CurrentPool, which takes stateMu_ again.
Status StoreCore::setLastSeen(const Context& ctx) {
  std::string id;
  {
    std::lock_guard lk(stateMu_);
    id = nodeId_;
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ORVO_TRY(SetInt(ctx, fmt::format("node|lastSeen|{}", id), now));
  return Ok();
}

void StoreCore::keepAliveLoop(Context ctx) {
  for (;;) {
    // A failed write is logged and the loop goes on, so a lost connection gets another try in the
    // next round. Cancellation is the normal way to stop and is not logged.
    if (auto st = setLastSeen(ctx); !st && !commerr::Is(st.error(), ErrCanceled()))
      debugLog(ctx, commerr::Trace(st.error()));
    // The wait follows the write: the first record is made at once, later ones about every three
    // minutes. The end of the context cuts the wait short and ends the loop.
    if (ctx.WaitFor(std::chrono::seconds(180))) return;
  }
}

// ---- connection check ----

std::shared_ptr<Pool> StoreCore::CurrentPool() const {
  std::lock_guard lk(stateMu_);
  return pool_;
}

void StoreCore::setPool(std::shared_ptr<Pool> p) {
  {
    std::lock_guard lk(stateMu_);
    pool_.swap(p);
  }
  // The old pool goes here, outside the lock, unless a task still holds it.
}

// Call with reconnectMutex_ held, like the two methods below. The time is taken after the attempt
// has failed, so the pause counts from its end.
void StoreCore::setConnBad() {
  badConnection_ = true;
  badConnectionLastTime_ = std::chrono::steady_clock::now();
}

void StoreCore::setConnGood() { badConnection_ = false; }

bool StoreCore::waitingReconnectTimeout() const {
  // With a pause of 5 s, a call 3 s after a failure is turned away and one after 6 s may try
  // again. The steady clock keeps this independent of changes to the system time.
  return badConnection_ && std::chrono::steady_clock::now() - badConnectionLastTime_ < reconnectAfter_;
}

Status StoreCore::ping(const Context& ctx) {
  auto pool = CurrentPool();
  if (!pool) return commerr::Fail(kNotOpen);
  auto first = pool->Check(ctx);
  if (first) return Ok();
  // An ended context or a time-out is returned as it is; neither leads to a new pool or starts the
  // back-off.
  if (util::pg::IsContextEnd(first.error()) || IsNetTimeout(first.error())) return commerr::Fail(first.error());

  std::lock_guard lk(reconnectMutex_);
  if (waitingReconnectTimeout()) return commerr::Fail("previous reconnect attempt failed. waiting reconnect timeout");
  // The lambda gathers every early return of the attempt in st, so that whichever step fails,
  // setConnBad below still runs.
  auto st = [&]() -> Status {
    // Another task may have reconnected meanwhile.
    if (auto cur = CurrentPool(); cur && cur->Check(ctx)) return Ok();
    util::pg::ConnParams cp;
    util::pg::PoolConfig pc;
    {
      // Copies both under the lock, so that connecting and migrating run without it.
      std::lock_guard sk(stateMu_);
      cp = conn_;
      pc = poolConfig();
    }
    // The new pool replaces the current one only once it answered and was
    // migrated. The old one is not closed here: tasks may still hold it, and
    // it closes when the last of them lets it go.
    auto np = ORVO_TRY(Pool::New(cp, pc));
    // A nested lambda again, so that a failed ping or migration passes through the Close below
    // instead of leaving ping directly.
    auto ready = [&]() -> Status {
      ORVO_TRY(np->Ping(ctx));
      ORVO_TRY(m_.migrate(ctx, *np));
      return Ok();
    }();
    if (!ready) {
      np->Close();
      return commerr::Fail(ready.error());
    }
    setPool(np);
    return Ok();
  }();
  if (!st) {
    setConnBad();
    return commerr::Fail(st.error());
  }
  setConnGood();
  return Ok();
}

Result<std::shared_ptr<Pool>> StoreCore::frame(const Context& ctx) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  ORVO_TRY(ping(ctx));
  // Read again after ping, which may have swapped the pool; it can be null if Close ran in
  // between. The returned shared_ptr keeps the pool object alive for the whole operation, even if
  // a reconnection replaces it.
  auto pool = CurrentPool();
  if (!pool) return commerr::Fail(kNotOpen);
  return pool;
}

// ---- typed operations ----

#define CORE_WRITE(call)                  \
  auto pool = ORVO_TRY(frame(ctx));     \
  ORVO_TRY(call);                       \
  return Ok()

// CORE_WRITE declares the local pool that the call text refers to, and returns early if frame or
// the value function fails. Single values are written as a list of one element, so the scalar and
// list setters share one value function.
Status StoreCore::SetString(const Context& ctx, const std::string& name, const std::string& value) {
  CORE_WRITE(v().setStringValues(ctx, *pool, name, {value}));
}
Status StoreCore::SetStringList(const Context& ctx, const std::string& name,
                                     const std::vector<std::string>& values) {
  CORE_WRITE(v().setStringValues(ctx, *pool, name, values));
}
Status StoreCore::SetInt(const Context& ctx, const std::string& name, int64_t value) {
  CORE_WRITE(v().setIntValues(ctx, *pool, name, {value}));
}
Status StoreCore::SetIntList(const Context& ctx, const std::string& name, const std::vector<int64_t>& values) {
  CORE_WRITE(v().setIntValues(ctx, *pool, name, values));
}
Status StoreCore::SetFloat(const Context& ctx, const std::string& name, double value) {
  CORE_WRITE(v().setFloatValues(ctx, *pool, name, {value}));
}
Status StoreCore::SetFloatList(const Context& ctx, const std::string& name, const std::vector<double>& values) {
  CORE_WRITE(v().setFloatValues(ctx, *pool, name, values));
}
Status StoreCore::SetBool(const Context& ctx, const std::string& name, bool value) {
  CORE_WRITE(v().setBoolValue(ctx, *pool, name, value));
}
Status StoreCore::Del(const Context& ctx, const std::string& name) { CORE_WRITE(v().del(ctx, *pool, name)); }
Status StoreCore::StrListAppend(const Context& ctx, const std::string& name, const std::string& value) {
  CORE_WRITE(v().appendStringValue(ctx, *pool, name, value));
}
Status StoreCore::IntListAppend(const Context& ctx, const std::string& name, int64_t value) {
  CORE_WRITE(v().appendIntValue(ctx, *pool, name, value));
}
Status StoreCore::FloatListAppend(const Context& ctx, const std::string& name, double value) {
  CORE_WRITE(v().appendFloatValue(ctx, *pool, name, value));
}
Status StoreCore::StrListExclude(const Context& ctx, const std::string& name, const std::string& value) {
  CORE_WRITE(v().excludeStringValue(ctx, *pool, name, value));
}
Status StoreCore::IntListExclude(const Context& ctx, const std::string& name, int64_t value) {
  CORE_WRITE(v().excludeIntValue(ctx, *pool, name, value));
}
Status StoreCore::FloatListExclude(const Context& ctx, const std::string& name, double value) {
  CORE_WRITE(v().excludeFloatValue(ctx, *pool, name, value));
}
#undef CORE_WRITE

Result<std::string> StoreCore::GetString(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  auto list = ORVO_TRY(v().getStringValues(ctx, *pool, name));
  // An empty list becomes "", so the result alone does not tell it from a stored empty string. Of
  // several values the first is returned; GetInt and GetFloat follow the same rule, with 0 as the
  // fallback.
  return list.empty() ? std::string() : list.front();
}
Result<std::vector<std::string>> StoreCore::GetStringList(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(v().getStringValues(ctx, *pool, name));
}
Result<int64_t> StoreCore::GetInt(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  auto list = ORVO_TRY(v().getIntValues(ctx, *pool, name));
  return list.empty() ? 0 : list.front();
}
Result<std::vector<int64_t>> StoreCore::GetIntList(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(v().getIntValues(ctx, *pool, name));
}
Result<double> StoreCore::GetFloat(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  auto list = ORVO_TRY(v().getFloatValues(ctx, *pool, name));
  return list.empty() ? 0.0 : list.front();
}
Result<std::vector<double>> StoreCore::GetFloatList(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(v().getFloatValues(ctx, *pool, name));
}
Result<bool> StoreCore::GetBool(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(v().getBoolValues(ctx, *pool, name));
}
Result<bool> StoreCore::Has(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(v().hasValue(ctx, *pool, name));
}

// The plain bool has no room for an error: if frame fails, the error is logged and the answer is
// false, so false does not prove that the value is absent. The other two Contains methods behave
// the same.
bool StoreCore::StrListContains(const Context& ctx, const std::string& name, const std::string& value) {
  auto pool = frame(ctx);
  if (!pool) {
    debugLog(ctx, commerr::Trace(pool.error()));
    return false;
  }
  // The first star unwraps the Result, the second the shared_ptr.
  return v().stringListContains(ctx, **pool, name, value);
}
bool StoreCore::IntListContains(const Context& ctx, const std::string& name, int64_t value) {
  auto pool = frame(ctx);
  if (!pool) {
    debugLog(ctx, commerr::Trace(pool.error()));
    return false;
  }
  return v().intListContains(ctx, **pool, name, value);
}
bool StoreCore::FloatListContains(const Context& ctx, const std::string& name, double value) {
  auto pool = frame(ctx);
  if (!pool) {
    debugLog(ctx, commerr::Trace(pool.error()));
    return false;
  }
  return v().floatListContains(ctx, **pool, name, value);
}

std::shared_ptr<orvotypes::BanList> StoreCore::GetBanList(const Context&) {
  // Bypasses frame: no connection check takes place, and the pool passed on is the one current at
  // this moment, null if the store is not open. The same holds for GetFailedAuthList.
  return v().banList(CurrentPool());
}

std::shared_ptr<orvotypes::FailedAuthList> StoreCore::GetFailedAuthList(const Context&) {
  return v().failedAuthList(CurrentPool());
}

}  // namespace orvo::plugins::modules::settingsdb::pgsql
