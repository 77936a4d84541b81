// What every rule engine shares: the error values, the text operators, the
// combinators, compiling a condition record through an engine's table of
// condition words, and the header and body conditions over a parsed message.
//
// A predicate takes the context and the engine's own arguments (the delivery
// item and parsed message for incoming rules, the queue message for outgoing
// rules, the sender and recipients for address rules). Tables are built once
// and only read; compiled predicates belong to one processing call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::rules {

// Fixed-text error values; compare with commerr::Is.
const Error& errRulesNoArgs();        // "no arguments"
const Error& errRulesUnknownCond();   // "unknown condition"
const Error& errRulesUnknownOp();     // "unknown compare operator"
const Error& errRulesInvalidEmail();  // "invalid email"
const Error& errRulesNoRcpts();       // "rcpt list is empty"

// The six text operators: "=" contains, "!" does not contain, "^" begins
// with, "$" ends with, "==" equals, "!=" differs. Compared exactly.
enum class TextOp { Contains, NotContains, StartsWith, EndsWith, Equal, NotEqual };
Result<TextOp> ParseTextOp(const std::string& word);  // errRulesUnknownOp otherwise
bool TestText(TextOp op, std::string_view tested, std::string_view value);
// The positive form of a negated operator ("!" -> "=", "!=" -> "=="), else op.
TextOp Positive(TextOp op);
inline bool IsNegated(TextOp op) { return op == TextOp::NotContains || op == TextOp::NotEqual; }

// Decimal integer: an optional sign, then digits, nothing else.
Result<int64_t> ParseInt(const std::string& s);

template <class... A>
using Pred = std::function<Result<bool>(const Context&, A...)>;
template <class... A>
using CondCtor = std::function<Result<Pred<A...>>(const Context&, const std::vector<std::string>& args)>;
template <class... A>
using CondTable = std::map<std::string, CondCtor<A...>>;

// "and": true with no predicates, first false or error ends it; "or": false
// with no predicates, first true or error ends it. Any other word (after
// lower-casing) is an error. Later predicates are not evaluated.
template <class... A>
Result<Pred<A...>> Combine(const std::string& op, std::vector<Pred<A...>> preds);

// Lower-cased ASCII copy (condition and action words).
std::string LowerWord(std::string_view s);

// Compiles a condition record: rows without words skipped, the first word
// lower-cased and looked up ("unknown condition"), the constructor called
// with the other words; then the combinator. A null record is an error.
template <class... A>
Result<Pred<A...>> CompileConditions(const Context& ctx, const orvotypes::RuleConditionStruct* cond,
                                     const CondTable<A...>& table) {
  if (!cond) return commerr::Fail("rule has no condition record");
  std::vector<Pred<A...>> preds;
  for (const auto& row : cond->Conditions) {
    if (row.empty()) continue;
    auto it = table.find(LowerWord(row[0]));
    if (it == table.end()) return commerr::Fail(errRulesUnknownCond());
    std::vector<std::string> args(row.begin() + 1, row.end());
    preds.push_back(ORVO_TRY(it->second(ctx, args)));
  }
  return Combine<A...>(cond->Op, std::move(preds));
}

template <class... A>
Result<Pred<A...>> Combine(const std::string& op, std::vector<Pred<A...>> preds) {
  std::string w = LowerWord(op);
  if (w != "and" && w != "or") return commerr::Fail("unknown condition operator: " + op);
  bool isAnd = w == "and";
  return Pred<A...>([isAnd, preds = std::move(preds)](const Context& ctx, A... a) -> Result<bool> {
    for (const auto& p : preds) {
      bool v = ORVO_TRY(p(ctx, a...));
      if (isAnd && !v) return false;
      if (!isAnd && v) return true;
    }
    return isAnd;
  });
}

// [header, name, op, value]: args are (name, op, value, ...); at least three
// ("no arguments"); the name upper-cased must be TO, FROM, SUBJECT or CC
// ("unknown condition", checked before the operator). The test decodes each
// field of that name (RFC 2047), lower-cases it and the value; "!" and "!="
// are the negations over all fields, true without the header.
using HeaderTest = std::function<bool(const std::shared_ptr<orvotypes::ImapMessage>& msg)>;
Result<HeaderTest> CompileHeaderCond(const std::vector<std::string>& args);

// [body, op, text]: args are (op, text, ...); at least two ("no arguments");
// op exactly "=" or "!". The test gets the decoded text parts of the message
// (orvofuncs::MsgDecodedTextParts) and searches each with text_search::Match.
using BodyTest = std::function<bool(const std::vector<std::string>& textParts)>;
Result<BodyTest> CompileBodyCond(const std::vector<std::string>& args);

// Runs one action record: empty rows skipped, the first word lower-cased and
// looked up (an unknown word is an error), the others passed as arguments;
// the first error ends the record. A null record is an error.
template <class... A>
using ActFunc = std::function<Status(const Context&, A..., const std::vector<std::string>& args)>;
template <class... A>
using ActTable = std::map<std::string, ActFunc<A...>>;
template <class... A>
Status RunActions(const Context& ctx, const orvotypes::RuleActionStruct* acts,
                  const std::type_identity_t<ActTable<A...>>& table,
                  A... a) {
  if (!acts) return commerr::Fail("rule has no action record");
  for (const auto& row : acts->Actions) {
    if (row.empty()) continue;
    auto it = table.find(LowerWord(row[0]));
    if (it == table.end()) return commerr::Fail("unknown action: " + row[0]);
    std::vector<std::string> args(row.begin() + 1, row.end());
    ORVO_TRY(it->second(ctx, a..., args));
  }
  return Ok();
}

}  // namespace orvo::mailengine::rules
