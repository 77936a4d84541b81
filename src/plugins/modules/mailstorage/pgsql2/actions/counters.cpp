// Daily sent-message counters: the one-row table "<prefix>_daily_sent_msg_count"
// of a mailbox, raised per sent message, read by the outgoing rules and set
// back to 0 for every mailbox of the domain by the daily job.
#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::actions {

namespace {

using orvotypes::DoArgs;

std::string counterTable(const std::string& prefix) { return ifaces::Table(prefix, "daily_sent_msg_count"); }

// The counter table of "email", named by the lower-cased address as the
// mailbox was opened.
Result<std::string> senderTable(const DoArgs& args) {
  std::string email = ORVO_TRY(Text(args, "email"));
  return counterTable(tools::GetPrefix(boxes::MailboxAddress(email)));
}

// The amounts travel as int64_t; a plain int is taken as well.
Result<int64_t> countArg(const DoArgs& args, const char* name) {
  if (auto v = Opt<int64_t>(args, name)) return *v;
  if (auto v = Opt<int>(args, name)) return int64_t(*v);
  return std::unexpected(BadArg(name));
}

// One update that adds in the statement, so concurrent increments add up.
Result<std::any> incDailySentMsgCount(const Context& ctx, const DoArgs& args) {
  auto* db = ORVO_TRY(Pools(args));
  std::string domain = ORVO_TRY(Text(args, "mail_domain"));
  std::string table = ORVO_TRY(senderTable(args));
  int64_t in = ORVO_TRY(countArg(args, "internal_count"));
  int64_t ex = ORVO_TRY(countArg(args, "external_count"));
  ORVO_TRY(sql::ExecQuery(ctx, *db, domain,
                          "update " + table +
                              " set internal_count = $1 + internal_count, external_count = $2 + external_count",
                          {in, ex}));
  return std::any();
}

// "type" names one of the two columns; the column text is one of the two
// fixed names, never the argument's.
Result<std::any> getDailySentMsgCount(const Context& ctx, const DoArgs& args) {
  auto* db = ORVO_TRY(Pools(args));
  std::string domain = ORVO_TRY(Text(args, "mail_domain"));
  std::string type = ORVO_TRY(Text(args, "type"));
  const char* column = type == "internal_count"   ? "internal_count"
                       : type == "external_count" ? "external_count"
                                                  : nullptr;
  if (!column) return commerr::Fail(commerr::Errorf("unknown counter type: ({})", type));
  std::string table = ORVO_TRY(senderTable(args));
  auto pool = ORVO_TRY(db->Get(ctx, domain));
  auto rows = ORVO_TRY(pool->Query(ctx, fmt::format("select {} from {}", column, table)));
  if (rows.Count() == 0) return commerr::Fail(util::pg::ErrNoRows());
  return std::any(ORVO_TRY(rows.Int(0, 0)));
}

Status resetOne(const Context& ctx, ifaces::Dialect& db, util::pg::Pool& pool, const sql::Mbox& mb) {
  auto rows = ORVO_TRY(pool.Query(ctx, "select exists (select * from information_schema.tables where table_name = $1 )",
                                  {mb.Prefix + "_daily_sent_msg_count"}));
  if (rows.Count() == 0 || !ORVO_TRY(rows.Bool(0, 0))) return Ok();
  const std::string q = "update " + counterTable(mb.Prefix) + " set internal_count = 0, external_count = 0";
  ORVO_TRY(ifaces::Retried(db, ctx, [&] { return pool.Exec(ctx, q); }));
  return Ok();
}

// Every registered mailbox of the domain, in address order. A mailbox whose
// reset fails does not keep the others from theirs: the failures are
// collected and reported together at the end. A mailbox without a counter
// table is skipped.
Result<std::any> resetDailySentMsgCount(const Context& ctx, const DoArgs& args) {
  auto* db = ORVO_TRY(Pools(args));
  std::string domain = ORVO_TRY(Text(args, "mail_domain"));
  auto page = ORVO_TRY(sql::GetMboxes(ctx, *db, domain, 0, 0, ""));
  if (page.list.empty()) return std::any();
  auto pool = ORVO_TRY(db->Get(ctx, domain));
  std::string failed;
  for (const auto& mb : page.list) {
    if (auto st = resetOne(ctx, *db, *pool, mb); !st)
      failed += fmt::format("{}{}: {}", failed.empty() ? "" : "; ", mb.Email, st.error().Text());
  }
  if (!failed.empty()) return commerr::Fail(commerr::Errorf("daily sent-message counters not reset: {}", failed));
  return std::any();
}

}  // namespace

void AddCounterActions(ActionTable& t) {
  t["inc_daily_sent_msg_count"] = incDailySentMsgCount;
  t["get_daily_sent_msg_count"] = getDailySentMsgCount;
  t["reset_daily_sent_msg_count"] = resetDailySentMsgCount;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions
