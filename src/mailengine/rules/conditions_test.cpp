/*
 * Checks the shared building blocks of the rule engines: text operators, integer parsing,
 * combinators, compiling through a table, list cutting, and the header and body conditions.
 * Several tests walk a table of cases and print the case that failed. Simple predicates over an
 * int take the place of an engine's own arguments, and a call log or a read counter shows how
 * often something ran. The last test parses a raw message, so decoding and comparing are covered
 * together.
 */
#include "mailengine/rules/conditions.h"

#include <gtest/gtest.h>

#include "plugins/modules/smtpqueue/view/view.h"

namespace orvo::mailengine::rules {
namespace {

// The empty values pin the edge cases: they match for "=" and "$" and fail for "!". The pair "bob"
// and "Bob" shows that TestText itself does not fold case.
TEST(RulesCore, TextOperators) {
  struct Case {
    const char* op;
    const char* tested;
    const char* value;
    bool want;
  } cases[] = {
      {"=", "bob@x.org", "x.or", true},   {"=", "bob@x.org", "", true},     {"!", "bob@x.org", "y", true},
      {"!", "bob@x.org", "", false},      {"^", "bob@x.org", "bob", true},  {"^", "bob@x.org", "ob", false},
      {"$", "bob@x.org", ".org", true},   {"$", "bob@x.org", "", true},     {"==", "bob", "bob", true},
      {"==", "bob", "Bob", false},        {"!=", "bob", "bob", false},      {"!=", "bob", "bo", true},
  };
  for (const auto& c : cases) {
    auto op = ParseTextOp(c.op);
    // An assertion, not an expectation, because the next line dereferences op.
    ASSERT_TRUE(op) << c.op;
    EXPECT_EQ(TestText(*op, c.tested, c.value), c.want) << c.op << " " << c.tested << " " << c.value;
  }
  // Near misses of real operators: a longer word, swapped characters and a leading blank must not
  // be trimmed or read as a shorter operator.
  for (const char* bad : {"", "===", "<", "=!", " ="}) {
    auto op = ParseTextOp(bad);
    ASSERT_FALSE(op) << bad;
    EXPECT_TRUE(commerr::Is(op.error(), errRulesUnknownOp())) << bad;
  }
}

// The refused inputs cover a sign without digits, trailing characters, blanks on either side, a
// value beyond int64_t and a doubled sign.
TEST(RulesCore, ParseInt) {
  EXPECT_EQ(*ParseInt("42"), 42);
  EXPECT_EQ(*ParseInt("-7"), -7);
  EXPECT_EQ(*ParseInt("+3"), 3);
  for (const char* bad : {"", "-", "+", "5.0", "5,5", " 5", "5 ", "abc", "99999999999999999999", "+-1"})
    EXPECT_FALSE(ParseInt(bad)) << bad;
}

using P = Pred<int>;

// A predicate that records its calls.
P Rec(std::vector<int>& calls, int id, Result<bool> r) {
  // The log is captured by reference, so the vector must outlive the predicate; the result is a
  // copy and can be returned again. The call is logged before the result is given, so failing
  // predicates are recorded too.
  return [&calls, id, r](const Context&, int) -> Result<bool> {
    calls.push_back(id);
    return r;
  };
}

// The called column lists the predicates that must have run. For "AND" with true, false, fail it
// is 0 and 1: the false decides, and the error behind it must not surface. For "or" with fail,
// true it is 0 alone, since an error ends the evaluation even though a later predicate would pass.
TEST(RulesCore, CombinatorsStopAtTheDecidingPredicate) {
  Context ctx = Context::Background();
  std::vector<int> calls;
  auto fail = std::unexpected(commerr::New("boom"));
  struct Case {
    const char* op;
    std::vector<Result<bool>> results;
    Result<bool> want;
    std::vector<int> called;
  } cases[] = {
      {"and", {}, true, {}},
      {"or", {}, false, {}},
      {"AND", {true, false, fail}, false, {0, 1}},
      {"and", {true, true}, true, {0, 1}},
      {"and", {true, fail, false}, fail, {0, 1}},
      {"Or", {false, true, fail}, true, {0, 1}},
      {"or", {false, false}, false, {0, 1}},
      {"or", {fail, true}, fail, {0}},
  };
  for (const auto& c : cases) {
    // The log is shared by all cases, so it has to be emptied before each one.
    calls.clear();
    std::vector<P> preds;
    for (size_t i = 0; i < c.results.size(); ++i) preds.push_back(Rec(calls, int(i), c.results[i]));
    // Combining must succeed even when a predicate will fail: that error belongs to evaluation,
    // not to compiling.
    auto p = Combine<int>(c.op, preds);
    ASSERT_TRUE(p);
    auto r = (*p)(ctx, 0);
    // Whether there is a value is compared first, because the results can be dereferenced only
    // when both hold one.
    EXPECT_EQ(r.has_value(), c.want.has_value()) << c.op;
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want) << c.op;
    }
    EXPECT_EQ(calls, c.called) << c.op;
  }
  // An unknown or empty combinator is refused even with no predicates to join.
  EXPECT_FALSE(Combine<int>("xor", {}));
  EXPECT_FALSE(Combine<int>("", {}));
}

TEST(RulesCore, CompileConditionsThroughATable) {
  Context ctx = Context::Background();
  // The second constructor refuses missing arguments, which shows that its own error comes back
  // from CompileConditions unchanged.
  CondTable<int> table{
      {"even", [](const Context&, const std::vector<std::string>&) -> Result<P> {
         return P([](const Context&, int n) -> Result<bool> { return n % 2 == 0; });
       }},
      {"needsarg", [](const Context&, const std::vector<std::string>& a) -> Result<P> {
         if (a.empty()) return commerr::Fail(errRulesNoArgs());
         return P([](const Context&, int) -> Result<bool> { return true; });
       }},
  };
  // The empty row must be skipped and "EVEN" found in lower case. "needsarg" compiles only if "x"
  // reaches it without the condition word in front.
  orvotypes::RuleConditionStruct c{.Op = "and", .Conditions = {{}, {"EVEN"}, {"needsarg", "x"}}};
  auto p = CompileConditions<int>(ctx, &c, table);
  ASSERT_TRUE(p);
  // The double dereference unwraps the compiled predicate first and its boolean result second; 2
  // is even and passes, 3 does not.
  EXPECT_TRUE(*(*p)(ctx, 2));
  EXPECT_FALSE(*(*p)(ctx, 3));

  orvotypes::RuleConditionStruct unknown{.Op = "and", .Conditions = {{"odd"}}};
  auto u = CompileConditions<int>(ctx, &unknown, table);
  ASSERT_FALSE(u);
  EXPECT_TRUE(commerr::Is(u.error(), errRulesUnknownCond()));
  orvotypes::RuleConditionStruct noArgs{.Op = "and", .Conditions = {{"needsarg"}}};
  auto n = CompileConditions<int>(ctx, &noArgs, table);
  ASSERT_FALSE(n);
  EXPECT_TRUE(commerr::Is(n.error(), errRulesNoArgs()));
  EXPECT_FALSE(CompileConditions<int>(ctx, nullptr, table));
  // No row can fail here, so the error has to come from the combinator word.
  orvotypes::RuleConditionStruct badOp{.Op = "nand", .Conditions = {}};
  EXPECT_FALSE(CompileConditions<int>(ctx, &badOp, table));

  // A record of more rows than a rule may hold does not compile.
  orvotypes::RuleConditionStruct full{.Op = "or", .Conditions = {}};
  // Exactly the limit must compile and one row more must not, which pins the comparison as
  // strictly greater.
  full.Conditions.assign(::orvo::rules::structs::kMaxConditionsPerRule, {"even"});
  EXPECT_TRUE(CompileConditions<int>(ctx, &full, table)) << "at the bound";
  full.Conditions.push_back({"even"});
  auto over = CompileConditions<int>(ctx, &full, table);
  ASSERT_FALSE(over);
  EXPECT_TRUE(commerr::Is(over.error(), errRulesTooManyConds()));
}

TEST(RulesCore, BoundListKeepsTheFirstRules) {
  constexpr size_t kMax = ::orvo::rules::structs::kMaxRulesPerList;
  // One list is exactly full and the other two rules too long. Numbering the entries shows which
  // end is cut: the last one kept must hold kMax - 1.
  std::vector<size_t> at(kMax), over(kMax + 2);
  for (size_t i = 0; i < over.size(); ++i) over[i] = i;
  EXPECT_EQ(BoundList(at), "");
  EXPECT_EQ(at.size(), kMax);
  // The literal text ties the test to a limit of 100, with 102 as the size before cutting;
  // changing the limit means changing this line.
  EXPECT_EQ(BoundList(over), "Rules after the first 100 skipped: the list holds 102.");
  ASSERT_EQ(over.size(), kMax);
  EXPECT_EQ(over.back(), kMax - 1);
}

TEST(RulesCore, HeaderAndBodyConditions) {
  // The message has two Subject fields, an empty Cc and no To, so that repeated, empty and absent
  // fields can be told apart.
  std::string raw =
      "From: Bob <BOB@x.org>\r\nSubject: =?utf-8?B?0J/RgNC40LLQtdGC?= World\r\nSubject: second\r\n"
      "Cc: \r\n\r\nbody\r\n";
  auto msg = plugins::modules::smtpqueue::view::GetAsImapMessage(Context::Background(), raw);
  ASSERT_TRUE(msg) << msg.error().Text();
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"from", "=", "bob@X.ORG"}, true},
      {{"FROM", "==", "bob <bob@x.org>"}, true},
      {{"subject", "^", "привет"}, true},    // decoded, lower-cased
      {{"Subject", "==", "second"}, true},   // any field passes
      {{"subject", "!=", "second"}, false},  // negation over all fields
      {{"subject", "!", "zzz"}, true},
      {{"to", "!", "x"}, true},              // absent header
      {{"to", "=", ""}, false},
      {{"cc", "==", ""}, true},              // an empty field
      {{"subject", "$", "world"}, true},
  };
  // One HeaderText for all the cases, as for the conditions of one message;
  // a fresh one for each gives the same answers.
  HeaderText shared(*msg);
  for (const auto& c : cases) {
    auto t = CompileHeaderCond(c.args);
    ASSERT_TRUE(t) << c.args[0];
    HeaderText own(*msg);
    EXPECT_EQ((*t)(shared), c.want) << c.args[0] << " " << c.args[1] << " " << c.args[2];
    EXPECT_EQ((*t)(own), c.want) << c.args[0] << " " << c.args[1] << " " << c.args[2];
  }
  // A null message acts like one without the header, so the negated test passes.
  HeaderText noMsg(nullptr);
  EXPECT_TRUE((*CompileHeaderCond({"to", "!", "x"}))(noMsg));
  // Both the name and the operator are wrong here; the error tells which is checked first.
  auto e1 = CompileHeaderCond({"Reply-To", "?", "x"});
  ASSERT_FALSE(e1);
  EXPECT_TRUE(commerr::Is(e1.error(), errRulesUnknownCond()));  // the name is looked up first
  auto e2 = CompileHeaderCond({"To", "?", "x"});
  ASSERT_FALSE(e2);
  EXPECT_TRUE(commerr::Is(e2.error(), errRulesUnknownOp()));
  auto e3 = CompileHeaderCond({"To", "="});
  ASSERT_FALSE(e3);
  EXPECT_TRUE(commerr::Is(e3.error(), errRulesNoArgs()));

  // The pattern is expected to match the longer word in the second text part below, so the search
  // may not stop after the first part.
  auto b = CompileBodyCond({"=", "оплат*"});
  ASSERT_TRUE(b);
  auto nb = CompileBodyCond({"!", "оплат*"});
  ASSERT_TRUE(nb);
  // The text is read and prepared once for all the conditions that search it.
  int reads = 0;
  BodyText text([&] {
    ++reads;
    return std::vector<std::string>{"нет", "Просим оплатить"};
  });
  EXPECT_TRUE((*b)(text));
  EXPECT_FALSE((*nb)(text));
  // Repeated on purpose: the read counter must still be 1 after three searches.
  EXPECT_TRUE((*b)(text));
  EXPECT_EQ(reads, 1);
  // With no text parts nothing is found, so "=" fails and "!" passes.
  BodyText none([] { return std::vector<std::string>{}; });
  EXPECT_FALSE((*b)(none));
  EXPECT_TRUE((*nb)(none));
  // Both are valid text operators elsewhere, but a body condition takes only "=" and "!".
  for (const auto& bad : std::vector<std::vector<std::string>>{{"==", "x"}, {"^", "x"}}) {
    auto r = CompileBodyCond(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), errRulesUnknownOp()));
  }
  auto few = CompileBodyCond({"="});
  ASSERT_FALSE(few);
  EXPECT_TRUE(commerr::Is(few.error(), errRulesNoArgs()));
}

}  // namespace
}  // namespace orvo::mailengine::rules
