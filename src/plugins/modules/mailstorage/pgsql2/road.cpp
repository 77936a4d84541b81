/*
 * Maps action names to handlers that the mail server calls with a context and a map of std::any
 * arguments. A handler first pulls its arguments out by exact type, then asks the domain's
 * database, the settings or the tools helpers, and wraps the answer in std::any, so the caller has
 * to cast to the very type put in. A missing argument or a failed call ends the handler with that
 * error, and the handlers that only write return an empty std::any. Global rules are kept as one
 * JSON text per row, selected by domain, while the sent counters sit in per-mailbox tables named
 * from a prefix derived from the address. The handlers keep no state between calls.
 */
#include "plugins/modules/mailstorage/pgsql2/road.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {

namespace {

using orvotypes::DoArgs;
using orvotypes::RuleStruct;
using orvotypes::TextArg;
using Rules = std::vector<RuleStruct>;

// An absent entry, one of another type and a null pointer all end in the same error. The pointer
// returned is borrowed: the shared_ptr inside args keeps the Dialect alive, so it must not be used
// after args is gone.
Result<ifaces::Dialect*> PoolsArg(const DoArgs& args) {
  auto it = args.find("pools");
  if (it != args.end())
    if (const auto* p = std::any_cast<std::shared_ptr<ifaces::Dialect>>(&it->second); p && *p) return p->get();
  return commerr::Fail("argument pools missing");
}

// std::any_cast matches the exact type only, so a count stored as a plain int needs its own
// attempt and is widened. Any other type, such as unsigned or text like "5", is refused.
Result<int64_t> CountArg(const DoArgs& args, const char* name) {
  auto it = args.find(name);
  if (it != args.end()) {
    if (const auto* v = std::any_cast<int64_t>(&it->second)) return *v;
    if (const auto* v = std::any_cast<int>(&it->second)) return int64_t(*v);
  }
  return commerr::Fail(commerr::Errorf("argument {} missing or not an integer", name));
}

// The arguments every action of one domain starts from.
struct DomainArgs {
  // Not owned; valid as long as the arguments it was taken from.
  ifaces::Dialect* db;
  std::string root, domain;
};

Result<DomainArgs> domainArgs(const DoArgs& args) {
  DomainArgs d;
  d.db = ORVO_TRY(PoolsArg(args));
  d.root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  d.domain = ORVO_TRY(TextArg(args, "mail_domain"));
  return d;
}

// ---- global rules (incoming: global_rules, outgoing: outgoing_global_rules)

Action getRules(const char* table) {
  // The lambda keeps only the pointer to the table name, so the name must outlive the action, as a
  // string literal does. It is pasted into the SQL because a table name cannot be a bound
  // parameter; the domain is bound.
  return [table](const Context& ctx, const DoArgs& args) -> Result<std::any> {
    auto d = ORVO_TRY(domainArgs(args));
    auto pool = ORVO_TRY(d.db->Get(ctx, d.domain));
    // Without the order by, PostgreSQL promises no row order.
    auto rows = ORVO_TRY(pool->Query(ctx, fmt::format("select rule from {} where domain = $1 order by id", table),
                                     {d.domain}));
    Rules out;
    for (int i = 0; i < rows.Count(); ++i) {
      // A row that is not valid JSON or does not fit RuleStruct is logged and skipped: of three
      // rows with a broken second one, the caller gets two rules and no error.
      try {
        out.push_back(nlohmann::json::parse(rows.Text(i, 0)).get<RuleStruct>());
      } catch (const nlohmann::json::exception& e) {
        journal::Debug(ctx, commerr::Trace(commerr::Errorf("{}: {}", table, e.what())));
      }
    }
    return std::any(std::move(out));
  };
}

Action saveRules(const char* table) {
  return [table](const Context& ctx, const DoArgs& args) -> Result<std::any> {
    auto d = ORVO_TRY(domainArgs(args));
    std::vector<std::string> encoded;
    // Replaces the whole list. Without a "rules" argument encoded stays empty and the domain's
    // rules are all deleted, just as with an empty list. A value of the wrong type fails here,
    // before the database is touched.
    if (auto it = args.find("rules"); it != args.end()) {
      const auto* rules = std::any_cast<Rules>(&it->second);
      if (!rules) return commerr::Fail("argument rules is not a list of rules");
      for (const auto& r : *rules) encoded.push_back(nlohmann::json(r).dump());
    }
    auto pool = ORVO_TRY(d.db->Get(ctx, d.domain));
    // Delete and inserts share one transaction, so other sessions do not see the domain without
    // its rules in between. A failing statement hands its error to InTx through the returned
    // Status.
    ORVO_TRY(d.db->InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
      ORVO_TRY(tx.Exec(fmt::format("delete from {} where domain = $1", table), {d.domain}));
      for (const auto& r : encoded)
        ORVO_TRY(tx.Exec(fmt::format("insert into {} (rule, domain) values ($1, $2)", table), {r, d.domain}));
      return Ok();
    }));
    return std::any();
  };
}

// ---- domain values

Result<std::any> getSystemFolders(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(TextArg(args, "mail_domain"));
  // INBOX comes first whatever the domain's settings say, and being plain ASCII it needs no
  // conversion. The other names go out in IMAP's modified UTF-7, where "Entwürfe" reads
  // "Entw&APw-rfe".
  std::vector<std::string> out{"INBOX"};
  for (const auto& [role, name] : ORVO_TRY(tools::GetDefDirs(ctx, root, domain)))
    out.push_back(helpers::ToImap4Utf7(name));
  return std::any(std::move(out));
}

Result<std::any> getQuotaThreshold(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(TextArg(args, "mail_domain"));
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  // Key parts are joined with "|": root "r" and domain "example.com" give
  // "r|example.com|QuotaNotifyThreshold".
  int64_t v = ORVO_TRY(cv->Settings->GetInt(ctx, fmt::format("{}|{}|QuotaNotifyThreshold", root, domain)));
  // A 0 is answered as 90, so 0 itself cannot serve as a threshold. Other values pass without a
  // range check: 75 stays 75.
  return std::any(v == 0 ? int64_t(90) : v);
}

Result<std::any> getSharedFolderRoot(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(TextArg(args, "mail_domain"));
  return std::any(ORVO_TRY(tools::GetSharedRoot(ctx, root, domain)));
}

Result<std::any> recoveryIsEnabled(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(TextArg(args, "mail_domain"));
  return std::any(ORVO_TRY(tools::IsRecoveryEnabled(ctx, root, domain)));
}

Result<std::any> recoveryGetName(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(TextArg(args, "mail_domain"));
  return std::any(ORVO_TRY(tools::GetRecoveryName(ctx, root, domain)));
}

Result<std::any> deletedMsgCount(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(PoolsArg(args));
  std::string domain = ORVO_TRY(TextArg(args, "mail_domain"));
  std::string lp = ORVO_TRY(TextArg(args, "local_part"));
  std::string path = ORVO_TRY(TextArg(args, "path"));
  std::string prefix = tools::GetPrefix(boxes::MailboxAddress(lp + "@" + domain));
  return std::any(ORVO_TRY(sql::GetDeletedCount(ctx, *db, domain, prefix, path)));
}

// ---- daily sent-message counters (the mailbox's one-row table)

Result<std::any> incDailySent(const Context& ctx, const DoArgs& args) {
  auto d = ORVO_TRY(domainArgs(args));
  // The email picks the table and mail_domain picks the pool, so both must describe the same
  // mailbox.
  std::string prefix = tools::GetPrefix(boxes::MailboxAddress(ORVO_TRY(TextArg(args, "email"))));
  int64_t in = ORVO_TRY(CountArg(args, "internal_count"));
  int64_t ex = ORVO_TRY(CountArg(args, "external_count"));
  auto pool = ORVO_TRY(d.db->Get(ctx, d.domain));
  // The sum is computed inside the update, so two deliveries at once do not lose a count: 7 plus 2
  // and then plus 1 gives 10. With no row in the table the update changes nothing, which
  // PostgreSQL does not treat as an error.
  ORVO_TRY(pool->Exec(ctx,
                      "update " + ifaces::Table(prefix, "daily_sent_msg_count") +
                          " set internal_count = $1 + internal_count, external_count = $2 + external_count",
                      {in, ex}));
  return std::any();
}

Result<std::any> getDailySent(const Context& ctx, const DoArgs& args) {
  auto d = ORVO_TRY(domainArgs(args));
  std::string prefix = tools::GetPrefix(boxes::MailboxAddress(ORVO_TRY(TextArg(args, "email"))));
  std::string type = ORVO_TRY(TextArg(args, "type"));
  // A column name cannot be bound either, so the type only selects one of two literals and its own
  // text stays out of the SQL. The comparison is case-sensitive.
  const char* column = type == "internal_count" ? "internal_count" : type == "external_count" ? "external_count" : nullptr;
  if (!column) return commerr::Fail(commerr::Errorf("unknown counter {}", type));
  auto pool = ORVO_TRY(d.db->Get(ctx, d.domain));
  auto rows = ORVO_TRY(
      pool->Query(ctx, fmt::format("select {} from {}", column, ifaces::Table(prefix, "daily_sent_msg_count"))));
  // An empty table is reported as an error, which keeps it distinct from a count of 0.
  if (rows.Count() == 0) return commerr::Fail(util::pg::ErrNoRows());
  return std::any(ORVO_TRY(rows.Int(0, 0)));
}

Result<std::any> resetDailySent(const Context& ctx, const DoArgs& args) {
  auto d = ORVO_TRY(domainArgs(args));
  auto page = ORVO_TRY(sql::GetMboxes(ctx, *d.db, d.domain, 0, 0, ""));
  auto pool = ORVO_TRY(d.db->Get(ctx, d.domain));
  for (const auto& mb : page.list) {
    // A mailbox without the counter table is passed over; updating a missing table would fail and
    // end the loop before the remaining mailboxes. The name is bound as a plain string value here,
    // so it has to equal the name under which the table was created.
    auto rows = ORVO_TRY(pool->Query(
        ctx, "select exists (select * from information_schema.tables where table_name = $1 )",
        {mb.Prefix + "_daily_sent_msg_count"}));
    if (!ORVO_TRY(rows.Bool(0, 0))) continue;
    // Each mailbox is updated by a statement of its own, so an error at the third leaves the first
    // two at zero. Running the action again is harmless to those, as it sets values rather than
    // subtracting.
    ORVO_TRY(pool->Exec(ctx, "update " + ifaces::Table(mb.Prefix, "daily_sent_msg_count") +
                                 " set internal_count = 0, external_count = 0"));
  }
  return std::any();
}

}  // namespace

const std::map<std::string, Action>& ActionMap() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. getRules and saveRules run at that moment only to fix the table name; the queries
  // run when an action is called.
  static const std::map<std::string, Action> table = {
      {"get_parsed_global_rules", getRules("global_rules")},
      {"save_global_rules", saveRules("global_rules")},
      {"get_parsed_outgoing_global_rules", getRules("outgoing_global_rules")},
      {"save_outgoing_global_rules", saveRules("outgoing_global_rules")},
      {"get_system_folders", getSystemFolders},
      {"get_quota_threshold_percents", getQuotaThreshold},
      {"get_shared_folder_root", getSharedFolderRoot},
      {"have_shared_folders", [](const Context&, const DoArgs&) -> Result<std::any> { return std::any(true); }},
      {"recovery_is_enabled", recoveryIsEnabled},
      {"recovery_get_name", recoveryGetName},
      {"get_deleted_msg_count", deletedMsgCount},
      {"inc_daily_sent_msg_count", incDailySent},
      {"get_daily_sent_msg_count", getDailySent},
      {"reset_daily_sent_msg_count", resetDailySent},
  };
  return table;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2
