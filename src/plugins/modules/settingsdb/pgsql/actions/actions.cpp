/*
 * Builds the console's check button row and runs a trial connection from the form's texts.
 * ActionMap hands a caller the handler for an action name. Both handlers work without the store's
 * own pool or saved settings, so they can also run while the store is not open.
 */
#include "plugins/modules/settingsdb/pgsql/actions/actions.h"

#include <charconv>

#include "pagekit/elements/elements.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::pgsql::actions {

namespace el = pagekit::elements;

namespace {

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so another type
// ends in the error below. A null C string reads as empty.
Result<std::string> textArg(const orvotypes::DoArgs& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end()) return std::string();
  if (auto* s = std::any_cast<std::string>(&it->second)) return *s;
  if (auto* c = std::any_cast<const char*>(&it->second)) return std::string(*c ? *c : "");
  return commerr::Fail(fmt::format("argument {} is not a text", key));
}

}  // namespace

const std::map<std::string, Handler>& ActionMap() {
  static const std::map<std::string, Handler> m = {
      {"get_check_block", getCheckBlock},
      {"check", check},
  };
  return m;
}

Result<std::any> getCheckBlock(const Context&, const orvotypes::DoArgs&) {
  return std::any(el::CheckButtonRow("Проверить подключение", "settingsdb_check"));
}

Result<std::any> check(const Context& ctx, const orvotypes::DoArgs& args) {
  util::pg::ConnParams p;
  p.host = ORVO_TRY(textArg(args, "Host"));
  std::string port = ORVO_TRY(textArg(args, "Port"));
  int portNum = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  // The whole text must be a number: "5432x" stops before its end and "" does not parse, so both
  // become port 0.
  if (ec != std::errc() || end != port.data() + port.size()) portNum = 0;
  p.port = portNum;
  if (portNum == 0) p.extra["port"] = "0";  // not the client's default port
  p.dbname = ORVO_TRY(textArg(args, "Db"));
  p.user = ORVO_TRY(textArg(args, "User"));
  p.password = ORVO_TRY(textArg(args, "Pass"));
  p.sslmode = "prefer";
  p.connect_timeout = 10;

  auto pool = ORVO_TRY(util::pg::Pool::New(p, util::pg::PoolConfig{1, std::chrono::seconds(10), std::chrono::seconds(5)}));
  auto st = util::pg::ProbeCreateTable(ctx, *pool);
  // The probe's status is held back so that the pool is closed on failure too.
  pool->Close();
  if (!st) return commerr::Fail(st.error());
  return std::any();
}

}  // namespace orvo::plugins::modules::settingsdb::pgsql::actions
