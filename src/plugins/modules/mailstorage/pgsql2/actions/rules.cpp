// The global rule store: a domain's incoming (global_rules) and outgoing
// (outgoing_global_rules) lists, one rule per row as the JSON of its
// RuleStruct, in the order of the last save.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::actions {

namespace {

using orvotypes::DoArgs;
using orvotypes::RuleStruct;
using Rules = std::vector<RuleStruct>;

// A stored rule that does not decode is left out (and written to the debug
// journal); the row stays until the next save replaces the list.
Action getRules(const char* table) {
  return [table](const Context& ctx, const DoArgs& args) -> Result<std::any> {
    auto* db = ORVO_TRY(Pools(args));
    std::string domain = ORVO_TRY(Text(args, "mail_domain"));
    auto pool = ORVO_TRY(db->Get(ctx, domain));
    auto rows =
        ORVO_TRY(pool->Query(ctx, fmt::format("select rule from {} where domain = $1 order by id", table), {domain}));
    Rules out;
    for (int i = 0; i < rows.Count(); ++i) {
      try {
        out.push_back(nlohmann::json::parse(rows.Text(i, 0)).get<RuleStruct>());
      } catch (const nlohmann::json::exception& e) {
        journal::Debug(ctx, commerr::Trace(commerr::Errorf("{}: stored rule skipped: {}", table, e.what())));
      }
    }
    return std::any(std::move(out));
  };
}

// Replaces the domain's whole list in one transaction. Every rule is encoded
// before anything is written: one that cannot be (a text that is not UTF-8)
// fails the save, as does any failed statement; the stored list then stays.
Action saveRules(const char* table) {
  return [table](const Context& ctx, const DoArgs& args) -> Result<std::any> {
    auto* db = ORVO_TRY(Pools(args));
    std::string domain = ORVO_TRY(Text(args, "mail_domain"));
    const Rules* rules = nullptr;
    if (auto it = args.find("rules"); it != args.end()) rules = std::any_cast<Rules>(&it->second);
    if (!rules) return std::unexpected(BadArg("rules"));
    std::vector<std::string> encoded;
    for (const auto& r : *rules) {
      try {
        encoded.push_back(nlohmann::json(r).dump());
      } catch (const nlohmann::json::exception& e) {
        return commerr::Fail(commerr::Errorf("rule \"{}\" cannot be stored: {}", r.Name, e.what()));
      }
    }
    auto pool = ORVO_TRY(db->Get(ctx, domain));
    const std::string del = fmt::format("delete from {} where domain = $1", table);
    const std::string ins = fmt::format("insert into {} (rule, domain) values ($1, $2)", table);
    ORVO_TRY(db->InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
      ORVO_TRY(tx.Exec(del, {domain}));
      for (const auto& r : encoded) ORVO_TRY(tx.Exec(ins, {r, domain}));
      return Ok();
    }));
    return std::any();
  };
}

}  // namespace

void AddRuleActions(ActionTable& t) {
  t["get_parsed_global_rules"] = getRules("global_rules");
  t["save_global_rules"] = saveRules("global_rules");
  t["get_parsed_outgoing_global_rules"] = getRules("outgoing_global_rules");
  t["save_outgoing_global_rules"] = saveRules("outgoing_global_rules");
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions
