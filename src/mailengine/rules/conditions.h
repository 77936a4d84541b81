// What every rule engine shares: the error values, the text operators, the
// combinators, compiling a condition record through an engine's table of
// condition words, and the header and body conditions over a parsed message.
//
// A predicate takes the context and the engine's own arguments (the delivery
// item and parsed message for incoming rules, the queue message for outgoing
// rules, the sender and recipients for address rules). Tables are built once
// and only read; compiled predicates belong to one processing call.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mailengine/rules/text_search/text_search.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/records.h"
#include "rules/structs/limits.h"

namespace orvo::mailengine::rules {

// Fixed-text error values; compare with commerr::Is.
const Error& errRulesNoArgs();        // "no arguments"
const Error& errRulesUnknownCond();   // "unknown condition"
const Error& errRulesUnknownOp();     // "unknown compare operator"
const Error& errRulesInvalidEmail();  // "invalid email"
const Error& errRulesNoRcpts();       // "rcpt list is empty"
const Error& errRulesTooManyConds();  // "too many conditions"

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

// Cuts a stored list to the first kMaxRulesPerList rules, which is all an
// engine runs of a list stored before the editors bounded it; the text of the
// warning line about the rest, or empty when nothing was cut.
template <class R>
std::string BoundList(std::vector<R>& rules) {
  constexpr std::size_t kMax = ::orvo::rules::structs::kMaxRulesPerList;
  if (rules.size() <= kMax) return {};
  std::string why =
      "Rules after the first " + std::to_string(kMax) + " skipped: the list holds " + std::to_string(rules.size()) + ".";
  rules.resize(kMax);
  return why;
}

// Lower-cased ASCII copy (condition and action words).
std::string LowerWord(std::string_view s);

// Compiles a condition record: rows without words skipped, the first word
// lower-cased and looked up ("unknown condition"), the constructor called
// with the other words; then the combinator. A null record is an error, and
// so is a record of more than kMaxConditionsPerRule rows.
template <class... A>
Result<Pred<A...>> CompileConditions(const Context& ctx, const orvotypes::RuleConditionStruct* cond,
                                     const CondTable<A...>& table) {
  if (!cond) return commerr::Fail("rule has no condition record");
  if (cond->Conditions.size() > ::orvo::rules::structs::kMaxConditionsPerRule)
    return commerr::Fail(errRulesTooManyConds());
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

// The header fields of one message as the header conditions compare them:
// the fields of a name, each decoded (RFC 2047) and lower-cased on the first
// condition that reads that name, then shared by every header condition that
// runs on the message. A null message has no fields. Belongs to one
// processing thread.
class HeaderText {
 public:
  explicit HeaderText(std::shared_ptr<orvotypes::ImapMessage> msg) : msg_(std::move(msg)) {}
  const std::vector<std::string>& Fields(const std::string& name);

 private:
  std::shared_ptr<orvotypes::ImapMessage> msg_;
  std::map<std::string, std::vector<std::string>> fields_;
};

// [header, name, op, value]: args are (name, op, value, ...); at least three
// ("no arguments"); the name upper-cased must be TO, FROM, SUBJECT or CC
// ("unknown condition", checked before the operator). The test compares the
// fields of that name with the value lower-cased; "!" and "!=" are the
// negations over all fields, true without the header.
using HeaderTest = std::function<bool(HeaderText& fields)>;
Result<HeaderTest> CompileHeaderCond(const std::vector<std::string>& args);

// The text of one message as the body conditions search it: its decoded
// text parts (orvofuncs::MsgDecodedTextParts), read by source and prepared
// for searching on the first search, then shared by every body condition of
// every rule that runs on the message. Belongs to one processing thread.
class BodyText {
 public:
  using Source = std::function<std::vector<std::string>()>;
  explicit BodyText(Source source) : source_(std::move(source)) {}
  const text_search::Text& Get();

 private:
  Source source_;
  std::unique_ptr<text_search::Text> text_;
};

// ctx carrying value under name for the message that key names (the address
// of what the predicates get of it); KeyedOf gives it back for that name and
// key, null for any other key or when ctx carries none.
template <class T>
struct Keyed {
  const void* key;
  std::shared_ptr<T> value;
};
template <class T>
Context WithKeyed(const Context& ctx, const char* name, const void* key, std::shared_ptr<T> value) {
  return WithValue(ctx, name, Keyed<T>{key, std::move(value)});
}
template <class T>
T* KeyedOf(const Context& ctx, const char* name, const void* key) {
  const std::any* v = ctx.Value(name);
  const auto* k = v ? std::any_cast<Keyed<T>>(v) : nullptr;
  return k && k->key == key ? k->value.get() : nullptr;
}

// The BodyText of the message that key names, carried as WithKeyed does.
Context WithBodyText(const Context& ctx, const void* key, std::shared_ptr<BodyText> text);
BodyText* BodyTextOf(const Context& ctx, const void* key);

// ctx carrying a HeaderText of msg for the header conditions that get msg;
// HeaderTest of a condition over msg: the shared fields when ctx carries
// them, else its own.
Context WithHeaderText(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg);
bool TestHeader(const Context& ctx, const HeaderTest& test, const std::shared_ptr<orvotypes::ImapMessage>& msg);

// [body, op, text]: args are (op, text, ...); at least two ("no arguments");
// op exactly "=" or "!". The test searches each text part with the
// word-sequence search of text_search.
using BodyTest = std::function<bool(BodyText& text)>;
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
