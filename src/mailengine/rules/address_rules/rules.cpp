/*
 * Compiles and runs rules over one envelope sender and its recipient list. CondProc maps a
 * condition word to a constructor that checks its arguments once and returns a predicate holding
 * the parsed values; CompileConditions then joins the predicates. ActProc maps action words to
 * functions that change an actionResult in place, so a later row works on what earlier rows wrote.
 * ValidateRule goes through the same two tables without rewriting an address, which keeps the
 * accepted words and the runnable words in step.
 */
#include "mailengine/rules/address_rules/rules.h"

#include <algorithm>

#include "mailengine/rules/address_rules/rewrite.h"
#include "mailengine/rules/text_search/text_search.h"
#include "plugins/actions/userdb/groups.h"

namespace orvo::mailengine::rules::address_rules {

namespace {

using Args = std::vector<std::string>;
using Rcpts = std::vector<std::string>;

// Words after "all" are ignored, and the predicate holds even for an empty recipient list.
Result<AddrPred> allMessages(const Context&, const Args&) {
  return AddrPred([](const Context&, const std::string&, const Rcpts&) -> Result<bool> { return true; });
}

Result<AddrPred> rulesCondFromSmtpProcess(const Context&, const Args& args) {
  if (args.size() < 2) return commerr::Fail(errRulesNoArgs());
  // A bad operator is reported here, while the rule is compiled, and not when an address is
  // tested.
  TextOp op = ORVO_TRY(ParseTextOp(args[0]));
  std::string substring = text_search::LowerText(args[1]);
  return AddrPred([op, substring](const Context&, const std::string& sender, const Rcpts&) -> Result<bool> {
    return TestText(op, sender, substring);
  });
}

Result<AddrPred> rulesCondToSmtpProcess(const Context&, const Args& args) {
  if (args.size() < 2) return commerr::Fail(errRulesNoArgs());
  TextOp op = ORVO_TRY(ParseTextOp(args[0]));
  std::string substring = text_search::LowerText(args[1]);
  return AddrPred([op, substring](const Context&, const std::string&, const Rcpts& rcpts) -> Result<bool> {
    // One passing recipient is enough, also for the negated operators: "!=" with value "a" passes
    // for the recipients "a" and "b" because of "b". An empty list gives false.
    return std::any_of(rcpts.begin(), rcpts.end(), [&](const std::string& r) { return TestText(op, r, substring); });
  });
}

// The groups of the address; none when they cannot be obtained.
bool InGroup(const Context& ctx, const std::string& email, const std::string& group) {
  // Runs when the predicate is evaluated, not when the rule is compiled, so the context is that of
  // the evaluation.
  auto groups = plugins::actions::userdb::GetUserGroups(ctx, email);
  if (!groups) return false;
  return std::find(groups->begin(), groups->end(), group) != groups->end();
}

// [from_group|to_group, op, group] with op exactly "==" (member) or "!=".
Result<std::pair<bool, std::string>> GroupArgs(const Args& args) {
  if (args.size() < 2) return commerr::Fail(errRulesNoArgs());
  // ParseTextOp is not used because it would also let through "=", "!", "^" and "$", which do not
  // apply to membership.
  if (args[0] != "==" && args[0] != "!=") return commerr::Fail(errRulesUnknownOp());
  return std::pair{args[0] == "==", args[1]};
}

Result<AddrPred> rulesCondFromGroupProcess(const Context&, const Args& args) {
  auto [member, substring] = ORVO_TRY(GroupArgs(args));
  return AddrPred(
      [member, substring](const Context& ctx, const std::string& sender, const Rcpts&) -> Result<bool> {
        // One comparison serves both operators: for "!=" member is false, so a sender outside the
        // group gives false == false, which passes.
        return InGroup(ctx, sender, substring) == member;
      });
}

Result<AddrPred> rulesCondToGroupProcess(const Context&, const Args& args) {
  auto [member, substring] = ORVO_TRY(GroupArgs(args));
  return AddrPred([member, substring](const Context& ctx, const std::string&, const Rcpts& rcpts) -> Result<bool> {
    // Stops at the first recipient that passes, so the remaining ones are not looked up. With "!="
    // the question is whether some recipient is outside the group.
    return std::any_of(rcpts.begin(), rcpts.end(),
                       [&](const std::string& r) { return InGroup(ctx, r, substring) == member; });
  });
}

}  // namespace

const AddrCondTable& CondProc() {
  // Keys must be lower-case, because CompileConditions lower-cases the word of the row before it
  // looks it up.
  static const AddrCondTable table = {
      {"all", allMessages},
      {"from", rulesCondFromSmtpProcess},
      {"to", rulesCondToSmtpProcess},
      {"from_group", rulesCondFromGroupProcess},
      {"to_group", rulesCondToGroupProcess},
  };
  return table;
}

const AddrActTable& ActProc() {
  static const AddrActTable table = {
      {"transform_from_address", rulesActProcessTransformFromAddress},
      {"transform_to_address", rulesActProcessTransformToAddress},
  };
  return table;
}

Result<AddrPred> rulesProcessConditions(const Context& ctx, const orvotypes::RuleConditionStruct* cond) {
  return ORVO_TRY(CompileConditions(ctx, cond, CondProc()));
}

Status rulesProcessActions(const Context& ctx, actionResult& res, const orvotypes::RuleActionStruct* acts) {
  // Changes made by rows before a failing one stay in res; nothing is rolled back.
  ORVO_TRY(RunActions(ctx, acts, ActProc(), &res));
  return Ok();
}

Status rulesActProcessTransformFromAddress(const Context&, actionResult* res, const Args& args) {
  if (args.empty()) return commerr::Fail(errRulesNoArgs());
  // The field is both input and output, so two such rows chain. On an error the assignment is not
  // reached and the sender keeps its value.
  res->modifiedSender = ORVO_TRY(TransformAddress(args[0], res->modifiedSender));
  return Ok();
}

Status rulesActProcessTransformToAddress(const Context&, actionResult* res, const Args& args) {
  if (args.empty()) return commerr::Fail(errRulesNoArgs());
  // Entries are replaced one at a time: if the third fails, the first two keep their new text.
  // With no recipients the argument is not examined.
  for (auto& r : res->modifiedRecepients) r = ORVO_TRY(TransformAddress(args[0], r));
  return Ok();
}

Status CheckActions(const orvotypes::RuleActionStruct* acts) {
  if (!acts) return commerr::Fail("rule has no action record");
  for (const auto& row : acts->Actions) {
    // Skipping empty rows and lower-casing the word mirrors RunActions; the two must agree on
    // which rows count and which words are known.
    if (row.empty()) continue;
    if (!ActProc().contains(LowerWord(row[0]))) return commerr::Fail("unknown action: " + row[0]);
    // The row still includes the action word here, so two words equal the single argument that the
    // actions require.
    if (row.size() < 2) return commerr::Fail(errRulesNoArgs());
    ORVO_TRY(CheckTransformArg(row[1]));
  }
  return Ok();
}

Status ValidateRule(const Context& ctx, const orvotypes::RuleStruct& rule) {
  // A disabled rule is never compiled; it is checked when it is enabled.
  if (rule.Disabled) return Ok();
  // Called for its error only; the compiled predicate is dropped and no address is tested.
  ORVO_TRY(rulesProcessConditions(ctx, rule.Condition.get()));
  ORVO_TRY(CheckActions(rule.Action.get()));
  return Ok();
}

}  // namespace orvo::mailengine::rules::address_rules
