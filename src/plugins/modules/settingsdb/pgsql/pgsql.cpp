#include "plugins/modules/settingsdb/pgsql/pgsql.h"

#include <charconv>

#include "plugins/modules/settingsdb/pgsql/actions/actions.h"
#include "plugins/modules/settingsdb/pgsql/banned.h"
#include "plugins/modules/settingsdb/pgsql/failed_auth.h"
#include "plugins/modules/settingsdb/pgsql/migrate/migrate.h"
#include "plugins/modules/settingsdb/pgsql/values.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

using util::pg::Pool;

namespace {

constexpr const char* kName = "pgsqlSettingsDB";
constexpr const char* kDesc = "PostgreSQL settings database";
constexpr const char* kVersion = "vx-1.1.0";

// A decimal integer as the whole text; nullopt otherwise.
std::optional<int64_t> atoi64(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string param(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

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

bool isContextEnd(const Error& err) {
  return commerr::Is(err, ErrCanceled()) || commerr::Is(err, ErrDeadlineExceeded());
}

bool isNetTimeout(const Error& err) {
  auto* p = util::pg::AsPgError(err);
  return p && p->kind == util::pg::ErrKind::kConnect && p->message.find("timeout expired") != std::string::npos;
}

}  // namespace

nlohmann::json ToJson(const connParams& c) {
  return nlohmann::json{{"Host", c.Host}, {"Port", c.Port}, {"Db", c.Db},
                        {"User", c.User}, {"Pass", c.Pass}, {"MaxConn", c.MaxConn}};
}

std::shared_ptr<pgsqlSetingsDb> New() { return std::make_shared<pgsqlSetingsDb>(); }

pgsqlSetingsDb::~pgsqlSetingsDb() { stopRun(); }

// ---- identity and form ----

Result<std::string> pgsqlSetingsDb::GetName(const Context&) { return std::string(kName); }
Result<std::string> pgsqlSetingsDb::GetDesc(const Context&) { return std::string(kDesc); }
Result<std::string> pgsqlSetingsDb::GetVersion(const Context&) { return std::string(kVersion); }
Result<int64_t> pgsqlSetingsDb::GetPType(const Context&) { return int64_t(orvotypes::kSettingsDb); }
bool pgsqlSetingsDb::IsShared(const Context&) { return true; }
bool pgsqlSetingsDb::WebExists(const Context&) { return false; }

Result<orvotypes::ParamRows> pgsqlSetingsDb::GetEmptySettings(const Context&) {
  return formRows(connParams{"localhost", 5432, "orvo_settings", "postgres", "", 40});
}

Result<orvotypes::ParamRows> pgsqlSetingsDb::GetSettings(const Context&, const std::string&) {
  std::lock_guard lk(stateMu_);
  return formRows(cfg_);
}

Status pgsqlSetingsDb::SetSettings(const Context&, const std::string&, const orvotypes::FormParams&) { return Ok(); }

Status pgsqlSetingsDb::DelSettings(const Context&, const std::string&) { return commerr::Fail("not implemented"); }

Result<std::any> pgsqlSetingsDb::Web(const Context&, const std::string&, const std::string&,
                                     const orvotypes::FormParams&) {
  return commerr::Fail("not implemented");
}

Result<std::any> pgsqlSetingsDb::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  if (cmd == "get_config") {
    std::lock_guard lk(stateMu_);
    connParams c = cfg_;
    c.Pass.clear();
    return std::any(ToJson(c));
  }
  auto it = actions::ActionMap().find(cmd);
  if (it == actions::ActionMap().end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  auto callArgs = args;
  if (cmd == "check") {
    // The form never carries the stored password back: an empty one means
    // "unchanged" when the form names the opened database and user.
    auto text = [&](const char* k) {
      auto a = args.find(k);
      auto* s = a == args.end() ? nullptr : std::any_cast<std::string>(&a->second);
      return s ? *s : std::string();
    };
    std::lock_guard lk(stateMu_);
    if (text("Pass").empty() && !cfg_.Pass.empty() && text("Host") == cfg_.Host &&
        text("Port") == std::to_string(cfg_.Port) && text("Db") == cfg_.Db && text("User") == cfg_.User)
      callArgs["Pass"] = cfg_.Pass;
  }
  auto r = it->second(ctx, callArgs);
  if (!r) return commerr::Fail(r.error());
  return *r;
}

bool pgsqlSetingsDb::Init(const Context& ctx) {
  reconnectAfter_ = std::chrono::seconds(5);
  if (auto cv = ctx_funcs::FindCtxValues(ctx)) {
    std::lock_guard lk(stateMu_);
    nodeId_ = cv->NodeID;
  }
  return true;
}

// ---- open, close, keep-alive ----

util::pg::PoolConfig pgsqlSetingsDb::poolConfig() const {
  return util::pg::PoolConfig{int(cfg_.MaxConn), std::chrono::seconds(10), std::chrono::seconds(5)};
}

Status pgsqlSetingsDb::Open(const Context& ctx, const std::map<std::string, std::string>& params) {
  stopRun();
  std::unique_lock lk(stateMu_);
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
  conn_ = cp;
  auto pool = ORVO_TRY(Pool::New(conn_, poolConfig()));
  lk.unlock();

  if (auto st = migrate::Migrate(ctx, *pool); !st) {
    pool->Close();
    return commerr::Fail(st.error());
  }
  setPool(pool);

  std::lock_guard rk(runMu_);
  auto [kctx, cancel] = WithCancel(ctx);
  stopKeepAlive_ = cancel;
  keepAlive_ = std::thread([this, kctx = kctx] { keepAliveLoop(kctx); });
  return Ok();
}

void pgsqlSetingsDb::stopRun() {
  {
    std::lock_guard rk(runMu_);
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
  if (old) old->Close();
}

Status pgsqlSetingsDb::Close(const Context&) {
  stopRun();
  return Ok();
}

Status pgsqlSetingsDb::setLastSeen(const Context& ctx) {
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

void pgsqlSetingsDb::keepAliveLoop(Context ctx) {
  for (;;) {
    if (auto st = setLastSeen(ctx); !st && !commerr::Is(st.error(), ErrCanceled()))
      debugLog(ctx, commerr::Trace(st.error()));
    if (ctx.WaitFor(std::chrono::seconds(180))) return;
  }
}

// ---- connection check ----

std::shared_ptr<Pool> pgsqlSetingsDb::CurrentPool() const {
  std::lock_guard lk(stateMu_);
  return pool_;
}

void pgsqlSetingsDb::setPool(std::shared_ptr<Pool> p) {
  std::lock_guard lk(stateMu_);
  pool_ = std::move(p);
}

void pgsqlSetingsDb::setConnBad() {
  badConnection_ = true;
  badConnectionLastTime_ = std::chrono::steady_clock::now();
}

void pgsqlSetingsDb::setConnGood() { badConnection_ = false; }

bool pgsqlSetingsDb::waitingReconnectTimeout() const {
  return badConnection_ && std::chrono::steady_clock::now() - badConnectionLastTime_ < reconnectAfter_;
}

Status pgsqlSetingsDb::ping(const Context& ctx) {
  auto pool = CurrentPool();
  if (!pool) return commerr::Fail("pgsql settings database is not open");
  auto first = pool->Check(ctx);
  if (first) return Ok();
  if (isContextEnd(first.error()) || isNetTimeout(first.error())) return commerr::Fail(first.error());

  std::lock_guard lk(reconnectMutex_);
  if (waitingReconnectTimeout()) return commerr::Fail("previous reconnect attempt failed. waiting reconnect timeout");
  auto st = [&]() -> Status {
    if (auto cur = CurrentPool()) {
      if (cur->Check(ctx)) return Ok();  // another task reconnected meanwhile
      cur->Close();
    }
    util::pg::ConnParams cp;
    util::pg::PoolConfig pc;
    {
      std::lock_guard sk(stateMu_);
      cp = conn_;
      pc = poolConfig();
    }
    auto np = ORVO_TRY(Pool::New(cp, pc));
    setPool(np);
    ORVO_TRY(np->Ping(ctx));
    ORVO_TRY(migrate::Migrate(ctx, *np));
    return Ok();
  }();
  if (!st) {
    setConnBad();
    return commerr::Fail(st.error());
  }
  setConnGood();
  return Ok();
}

Result<std::shared_ptr<Pool>> pgsqlSetingsDb::frame(const Context& ctx) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  ORVO_TRY(ping(ctx));
  auto pool = CurrentPool();
  if (!pool) return commerr::Fail("pgsql settings database is not open");
  return pool;
}

// ---- typed operations ----

#define PG_WRITE(call)                  \
  auto pool = ORVO_TRY(frame(ctx));     \
  ORVO_TRY(call);                       \
  return Ok()

Status pgsqlSetingsDb::SetString(const Context& ctx, const std::string& name, const std::string& value) {
  PG_WRITE(setStringValues(ctx, *pool, name, {value}));
}
Status pgsqlSetingsDb::SetStringList(const Context& ctx, const std::string& name,
                                     const std::vector<std::string>& values) {
  PG_WRITE(setStringValues(ctx, *pool, name, values));
}
Status pgsqlSetingsDb::SetInt(const Context& ctx, const std::string& name, int64_t value) {
  PG_WRITE(setIntValues(ctx, *pool, name, {value}));
}
Status pgsqlSetingsDb::SetIntList(const Context& ctx, const std::string& name, const std::vector<int64_t>& values) {
  PG_WRITE(setIntValues(ctx, *pool, name, values));
}
Status pgsqlSetingsDb::SetFloat(const Context& ctx, const std::string& name, double value) {
  PG_WRITE(setFloatValues(ctx, *pool, name, {value}));
}
Status pgsqlSetingsDb::SetFloatList(const Context& ctx, const std::string& name, const std::vector<double>& values) {
  PG_WRITE(setFloatValues(ctx, *pool, name, values));
}
Status pgsqlSetingsDb::SetBool(const Context& ctx, const std::string& name, bool value) {
  PG_WRITE(setBoolValue(ctx, *pool, name, value));
}
Status pgsqlSetingsDb::Del(const Context& ctx, const std::string& name) { PG_WRITE(del(ctx, *pool, name)); }
Status pgsqlSetingsDb::StrListAppend(const Context& ctx, const std::string& name, const std::string& value) {
  PG_WRITE(appendStringValue(ctx, *pool, name, value));
}
Status pgsqlSetingsDb::IntListAppend(const Context& ctx, const std::string& name, int64_t value) {
  PG_WRITE(appendIntValue(ctx, *pool, name, value));
}
Status pgsqlSetingsDb::FloatListAppend(const Context& ctx, const std::string& name, double value) {
  PG_WRITE(appendFloatValue(ctx, *pool, name, value));
}
Status pgsqlSetingsDb::StrListExclude(const Context& ctx, const std::string& name, const std::string& value) {
  PG_WRITE(excludeStringValue(ctx, *pool, name, value));
}
Status pgsqlSetingsDb::IntListExclude(const Context& ctx, const std::string& name, int64_t value) {
  PG_WRITE(excludeIntValue(ctx, *pool, name, value));
}
Status pgsqlSetingsDb::FloatListExclude(const Context& ctx, const std::string& name, double value) {
  PG_WRITE(excludeFloatValue(ctx, *pool, name, value));
}
#undef PG_WRITE

Result<std::string> pgsqlSetingsDb::GetString(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  auto v = ORVO_TRY(getStringValues(ctx, *pool, name));
  return v.empty() ? std::string() : v.front();
}
Result<std::vector<std::string>> pgsqlSetingsDb::GetStringList(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(getStringValues(ctx, *pool, name));
}
Result<int64_t> pgsqlSetingsDb::GetInt(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  auto v = ORVO_TRY(getIntValues(ctx, *pool, name));
  return v.empty() ? 0 : v.front();
}
Result<std::vector<int64_t>> pgsqlSetingsDb::GetIntList(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(getIntValues(ctx, *pool, name));
}
Result<double> pgsqlSetingsDb::GetFloat(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  auto v = ORVO_TRY(getFloatValues(ctx, *pool, name));
  return v.empty() ? 0.0 : v.front();
}
Result<std::vector<double>> pgsqlSetingsDb::GetFloatList(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(getFloatValues(ctx, *pool, name));
}
Result<bool> pgsqlSetingsDb::GetBool(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(getBoolValues(ctx, *pool, name));
}
Result<bool> pgsqlSetingsDb::Has(const Context& ctx, const std::string& name) {
  auto pool = ORVO_TRY(frame(ctx));
  return ORVO_TRY(hasValue(ctx, *pool, name));
}

bool pgsqlSetingsDb::StrListContains(const Context& ctx, const std::string& name, const std::string& value) {
  auto pool = frame(ctx);
  if (!pool) {
    debugLog(ctx, commerr::Trace(pool.error()));
    return false;
  }
  return stringListContains(ctx, **pool, name, value);
}
bool pgsqlSetingsDb::IntListContains(const Context& ctx, const std::string& name, int64_t value) {
  auto pool = frame(ctx);
  if (!pool) {
    debugLog(ctx, commerr::Trace(pool.error()));
    return false;
  }
  return intListContains(ctx, **pool, name, value);
}
bool pgsqlSetingsDb::FloatListContains(const Context& ctx, const std::string& name, double value) {
  auto pool = frame(ctx);
  if (!pool) {
    debugLog(ctx, commerr::Trace(pool.error()));
    return false;
  }
  return floatListContains(ctx, **pool, name, value);
}

std::shared_ptr<orvotypes::BanList> pgsqlSetingsDb::GetBanList(const Context&) {
  return std::make_shared<banList>(CurrentPool());
}

std::shared_ptr<orvotypes::FailedAuthList> pgsqlSetingsDb::GetFailedAuthList(const Context&) {
  return std::make_shared<failedAuthList>(CurrentPool());
}

}  // namespace orvo::plugins::modules::settingsdb::pgsql
