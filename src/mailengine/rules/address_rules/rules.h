// The address rules' tables, conditions and actions: compiling a rule's
// condition record, running its action rows, and validating a whole rule
// before it is stored or run.
//
// A predicate sees the envelope sender and the recipient list of one call;
// the actions rewrite an actionResult.
#pragma once

#include <string>
#include <vector>

#include "mailengine/rules/conditions.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::rules::address_rules {

// The addresses being rewritten by one call.
struct actionResult {
  std::string modifiedSender;
  std::vector<std::string> modifiedRecepients;
};

using AddrPred = Pred<const std::string&, const std::vector<std::string>&>;
using AddrCondTable = CondTable<const std::string&, const std::vector<std::string>&>;
using AddrActTable = ActTable<actionResult*>;

// "all", "from", "to", "from_group", "to_group".
const AddrCondTable& CondProc();
// "transform_from_address", "transform_to_address".
const AddrActTable& ActProc();

// A condition record compiled with CondProc; a null record is an error.
Result<AddrPred> rulesProcessConditions(const Context& ctx, const orvotypes::RuleConditionStruct* cond);
// Runs the action rows in order; the first error ends it.
Status rulesProcessActions(const Context& ctx, actionResult& res, const orvotypes::RuleActionStruct* acts);

// [transform_from_address, "pattern => replacement"] rewrites modifiedSender,
// [transform_to_address, ...] every entry of modifiedRecepients.
Status rulesActProcessTransformFromAddress(const Context& ctx, actionResult* res,
                                           const std::vector<std::string>& args);
Status rulesActProcessTransformToAddress(const Context& ctx, actionResult* res,
                                         const std::vector<std::string>& args);

// Whether every action row would run: a known word, an argument, a transform
// pattern that compiles. A null record is an error.
Status CheckActions(const orvotypes::RuleActionStruct* acts);

// Whether the rule compiles: its condition record and its action rows. The
// disabled flag is not looked at.
// A disabled rule is always accepted.
Status ValidateRule(const Context& ctx, const orvotypes::RuleStruct& rule);

}  // namespace orvo::mailengine::rules::address_rules
