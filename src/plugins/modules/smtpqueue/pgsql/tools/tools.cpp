#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::tools {

namespace {

Result<std::shared_ptr<orvotypes::SettingsDbPlugin>> settingsDb(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  return cv->Settings;
}

std::string formValue(const orvotypes::FormParams& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

Result<int64_t> parseInt(const std::string& key, const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return commerr::Fail(commerr::Errorf("{}: invalid integer \"{}\"", key, s));
  return v;
}

}  // namespace

std::string SettingsRoot(const std::string& pluginName) {
  return fmt::format("plugins|{}|{}", int64_t(orvotypes::kSmtpQueue), pluginName);
}

Result<structs::ConnParams> GetSettings(const Context& ctx, const std::string& root) {
  auto db = ORVO_TRY(settingsDb(ctx));
  structs::ConnParams p;
  p.Host = ORVO_TRY(db->GetString(ctx, root + "|Host"));
  p.Port = ORVO_TRY(db->GetInt(ctx, root + "|Port"));
  p.Db = ORVO_TRY(db->GetString(ctx, root + "|Db"));
  p.User = ORVO_TRY(db->GetString(ctx, root + "|User"));
  p.Pass = ORVO_TRY(db->GetString(ctx, root + "|Pass"));
  p.MaxConn = ORVO_TRY(db->GetInt(ctx, root + "|MaxConn"));
  p.MaxQueueItems = ORVO_TRY(db->GetInt(ctx, root + "|MaxQueueItems"));
  return p;
}

Status SaveSettings(const Context& ctx, const std::string& root, const orvotypes::FormParams& form) {
  auto db = ORVO_TRY(settingsDb(ctx));
  ORVO_TRY(db->SetString(ctx, root + "|Host", formValue(form, "Host")));
  ORVO_TRY(db->SetInt(ctx, root + "|Port", ORVO_TRY(parseInt("Port", formValue(form, "Port")))));
  ORVO_TRY(db->SetString(ctx, root + "|Db", formValue(form, "Db")));
  ORVO_TRY(db->SetString(ctx, root + "|User", formValue(form, "User")));
  // The form never shows the stored password: empty means "unchanged".
  if (auto pass = formValue(form, "Pass"); !pass.empty()) ORVO_TRY(db->SetString(ctx, root + "|Pass", pass));
  int64_t maxConn = ORVO_TRY(parseInt("MaxConn", formValue(form, "MaxConn")));
  ORVO_TRY(db->SetInt(ctx, root + "|MaxConn", std::max(maxConn, kMinConns)));
  ORVO_TRY(db->SetInt(ctx, root + "|MaxQueueItems", ORVO_TRY(parseInt("MaxQueueItems", formValue(form, "MaxQueueItems")))));
  return Ok();
}

orvotypes::ParamRows FormRows(const structs::ConnParams& p) {
  return {
      {1, "Host", "Адрес сервера", p.Host},
      {3, "Port", "Порт сервера", p.Port},
      {1, "Db", "Имя базы данных", p.Db},
      {1, "User", "Имя пользователя", p.User},
      {2, "Pass", "Пароль", ""},
      {6, "MaxConn", "Максимальное количество одновременных подключений", p.MaxConn, kMinConns},
      {6, "MaxQueueItems", "Количество обрабатываемых писем за проход", p.MaxQueueItems, 20},
  };
}

structs::ConnParams EmptyForm() { return {"localhost", 5432, "orvo_smtp_queue", "postgres", "", 5, 20}; }

std::string SslMode(const char* env) {
  if (env) {
    std::string_view m(env);
    if (m == "require" || m == "verify-ca" || m == "verify-full") return std::string(m);
  }
  return "prefer";
}

util::pg::ConnParams Keywords(const structs::ConnParams& p) {
  util::pg::ConnParams c;
  c.host = p.Host;
  c.port = int(p.Port);
  c.dbname = p.Db;
  c.user = p.User;
  c.password = p.Pass;
  c.sslmode = SslMode(std::getenv("PGSSLMODE"));
  c.connect_timeout = 10;
  return c;
}

util::pg::PoolConfig PoolConfigFor(const structs::ConnParams& p) {
  return util::pg::PoolConfig{int(std::clamp<int64_t>(p.MaxConn, kMinConns, 10000)), std::chrono::seconds(10),
                              std::chrono::seconds(5)};
}

bool IsContextEnd(const Error& err) {
  return commerr::Is(err, ErrCanceled()) || commerr::Is(err, ErrDeadlineExceeded());
}

bool IsNetTimeout(const Error& err) {
  auto* p = util::pg::AsPgError(err);
  return p && p->kind == util::pg::ErrKind::kConnect && p->message.find("timeout expired") != std::string::npos;
}

Error AsUnavailable(const Error& err) {
  if (!util::pg::IsConnectionError(err)) return err;
  return commerr::Wrap(ErrUnavailable(), commerr::UnTrace(err).Text());
}

Status RunWrite(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) {
  ORVO_TRY(pool.InTx(ctx, fn));
  return Ok();
}

const Error& ErrNotImplemented() {
  static const Error e = commerr::New("not implemented yet");
  return e;
}

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::tools
