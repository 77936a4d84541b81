// Conditions of the incoming rules: compilation errors, evaluation of every
// word and operator, and the text search through "body".
#include <gtest/gtest.h>

#include "mailengine/rules/incoming.h"
#include "mailengine/rules/rules_testenv.h"

namespace orvo::mailengine::rules {
namespace {

using testenv::RulesEnv;
using testenv::Txt;
using Rows = std::vector<std::vector<std::string>>;

// Other gathers each failure that is none of the three named errors: an unknown combinator, an
// unreadable number or date, a missing condition record.
enum class Want { Ok, NoArgs, UnknownCond, UnknownOp, Other };

// Turns a compile result into one comparable word. Each named error is looked for with
// commerr::Is, and what matches none of them falls through to Other, so a new kind of error shows
// up as Other until it gets its own line here.
Want Kind(const Result<InPred>& r) {
  if (r) return Want::Ok;
  if (commerr::Is(r.error(), errRulesNoArgs())) return Want::NoArgs;
  if (commerr::Is(r.error(), errRulesUnknownCond())) return Want::UnknownCond;
  if (commerr::Is(r.error(), errRulesUnknownOp())) return Want::UnknownOp;
  return Want::Other;
}

// Only compiles, so no message is needed. The rows also pin the order of the checks: "size ? x"
// gives Other because the value is read before the operator, and "header Reply-To ? x" gives
// UnknownCond because the field name is judged before the operator. Text conditions ignore extra
// arguments, while size, date and spam_score demand an exact count.
TEST(IncomingConditions, Compile) {
  RulesEnv env;
  struct Case {
    std::string op;
    Rows rows;
    Want want;
  } cases[] = {
      {"and", {{"FROM", "==", "BOSS"}}, Want::Ok},
      {"AND", {{}, {"all", "ignored"}}, Want::Ok},
      {"Or", {}, Want::Ok},
      {"xor", {{"all"}}, Want::Other},
      {"", {}, Want::Other},
      {"and", {{"nosuch"}}, Want::UnknownCond},
      {"and", {{"from", "="}}, Want::NoArgs},
      {"and", {{"to", "="}}, Want::NoArgs},
      {"and", {{"from", "", "x"}}, Want::UnknownOp},
      {"and", {{"to", "===", "x"}}, Want::UnknownOp},
      {"and", {{"to", "$", "x", "extra"}}, Want::Ok},
      {"and", {{"header", "To", "="}}, Want::NoArgs},
      {"and", {{"header", "cC", "!=", "x"}}, Want::Ok},
      {"and", {{"header", "Reply-To", "=", "x"}}, Want::UnknownCond},
      {"and", {{"header", "Reply-To", "?", "x"}}, Want::UnknownCond},
      {"and", {{"header", "Subject", "?", "x"}}, Want::UnknownOp},
      {"and", {{"size", ">", "1M"}}, Want::Ok},
      {"and", {{"size", ">=", "10"}}, Want::UnknownOp},
      {"and", {{"size", "<=", "10"}}, Want::UnknownOp},
      {"and", {{"size", "?", "x"}}, Want::Other},
      {"and", {{"size", "<", "1k", "extra"}}, Want::NoArgs},
      {"and", {{"size", "<"}}, Want::NoArgs},
      {"and", {{"size", "<", ""}}, Want::Other},
      {"and", {{"size", "<", "1.5m"}}, Want::Other},
      {"and", {{"size", "<", "10 k"}}, Want::Other},
      {"and", {{"size", "<", "k"}}, Want::Other},
      {"and", {{"size", "<", "-2K"}}, Want::Ok},
      {"and", {{"date", "="}}, Want::NoArgs},
      {"and", {{"date", "=", "2024-03-05", "x"}}, Want::NoArgs},
      {"and", {{"date", "=", "2024-02-30"}}, Want::Other},
      {"and", {{"date", "=", "2024-02-29"}}, Want::Ok},
      {"and", {{"date", "=", "2023-02-29"}}, Want::Other},
      {"and", {{"date", "=", "2024-3-05"}}, Want::Other},
      {"and", {{"date", "=", "2024-03-05 "}}, Want::Other},
      {"and", {{"date", "=", "2024-03-5"}}, Want::Ok},
      {"and", {{"date", "=", "2024-03- 5"}}, Want::Ok},
      {"and", {{"date", "?", "2024-02-30"}}, Want::Other},
      {"and", {{"date", ">", "2024-03-05"}}, Want::UnknownOp},
      {"and", {{"body", "=="}}, Want::NoArgs},
      {"and", {{"body", "==", "x"}}, Want::UnknownOp},
      {"and", {{"body", "!", "x", "extra"}}, Want::Ok},
      {"and", {{"spam_score", ">=", "5"}}, Want::Ok},
      {"and", {{"spam_score", ">=", "5.0"}}, Want::Other},
      {"and", {{"spam_score", ">=", "5,5"}}, Want::Other},
      {"and", {{"spam_score", ">", "5"}}, Want::UnknownOp},
      {"and", {{"spam_score", "=", "5", "x"}}, Want::NoArgs},
      // The first failing row decides, and later rows are not compiled.
      {"and", {{"size", "<"}, {"nosuch"}}, Want::NoArgs},
  };
  for (const auto& c : cases) {
    // A case may have no rows, an empty first row or a row of fewer than three words. Each index
    // is guarded here, since reading past the end would break the test before the check itself
    // runs.
    SCOPED_TRACE(c.op + " " + (c.rows.empty() || c.rows[0].empty() ? "" : c.rows[0][0]) +
                 (c.rows.empty() || c.rows[0].size() < 3 ? "" : " " + c.rows[0][2]));
    orvotypes::RuleConditionStruct cond{c.op, c.rows};
    EXPECT_EQ(Kind(rulesProcessConditions(env.ctx, &cond)), c.want);
  }
  // A null condition record has to come back as an error, not as a condition that matches
  // everything.
  EXPECT_EQ(Kind(rulesProcessConditions(env.ctx, nullptr)), Want::Other);
}

// The clock of the date conditions. Evaluate sets it before it compiles and runs each row, so no
// result depends on the day the test is run.
int64_t fixedNow = 0;
int64_t FixedNow() { return fixedNow; }

// Keeps FixedNow installed for one scope. The destructor also runs when an ASSERT leaves the test
// early, so a failed row does not pass the fixed clock on to the tests that follow.
struct ClockGuard {
  ClockGuard() { SetNowFunc(FixedNow); }
  ~ClockGuard() { SetNowFunc(nullptr); }
};

// The date rows are offsets from this midnight: adding 86399 gives the last second of 5 March,
// adding 86400 the first second of 6 March, and subtracting 1 the last second of 4 March.
constexpr int64_t kMar5 = 1709596800;  // 2024-03-05T00:00:00Z

// Runs each condition against a small message built from the row. A sender, recipient, header or
// time that the row leaves empty or zero plays no part in the condition under test.
TEST(IncomingConditions, Evaluate) {
  RulesEnv env;
  ClockGuard clock;
  // Filler for the size rows, long enough that any header can be padded up to exactly 1 MiB.
  const std::string kBig(1048576, 'x');
  struct Case {
    std::string name;
    std::string op;
    Rows rows;
    std::string sender, rcpt, header;
    int64_t now;
    bool want;
  } cases[] = {
      {"from equal", "and", {{"FROM", "==", "BOSS"}}, "boss", "", "", 0, true},
      {"from equal other", "and", {{"from", "==", "boss"}}, "boss2", "", "", 0, false},
      {"from empty contains", "and", {{"from", "=", ""}}, "a@x.org", "", "", 0, true},
      {"from empty not contains", "and", {{"from", "!", ""}}, "a@x.org", "", "", 0, false},
      {"from begins", "and", {{"from", "^", "A@"}}, "a@x.org", "", "", 0, true},
      {"to ends", "and", {{"to", "$", "@D.org"}}, "", "bob@d.org", "", 0, true},
      {"to differs", "and", {{"to", "!=", "bob@d.org"}}, "", "bob@d.org", "", 0, false},
      {"subject absent !", "and", {{"header", "subject", "!", "x"}}, "", "", "From: a@x.org\r\n", 0, true},
      {"subject absent !=", "and", {{"header", "subject", "!=", "x"}}, "", "", "From: a@x.org\r\n", 0, true},
      {"subject absent =", "and", {{"header", "subject", "=", ""}}, "", "", "From: a@x.org\r\n", 0, false},
      {"empty subject ==", "and", {{"header", "Subject", "==", ""}}, "", "", "Subject:\r\nSubject: b\r\n", 0, true},
      {"encoded subject", "and", {{"header", "SUBJECT", "=", "ПРИВЕТ"}}, "", "",
       "Subject: =?utf-8?B?0J/RgNC40LLQtdGCLCDQvNC40YA=?=\r\n", 0, true},
      {"one of two To", "and", {{"header", "to", "==", "b@y.org"}}, "", "", "To: a@x.org\r\nTo: B@y.org\r\n", 0,
       true},
      {"!= over all fields", "and", {{"header", "to", "!=", "b@y.org"}}, "", "", "To: a@x.org\r\nTo: b@y.org\r\n", 0,
       false},
      {"address list as one text", "and", {{"header", "Cc", "$", "c@z.org"}}, "", "", "Cc: a@x.org, c@z.org\r\n", 0,
       true},
      {"size > 1M at 1M", "and", {{"size", ">", "1M"}}, "", "", "Subject: s\r\n", 0, false},
      {"size < 1M at 1M", "and", {{"size", "<", "1m"}}, "", "", "Subject: s\r\n", 0, false},
      {"size = 1024k", "and", {{"size", "=", "1024k"}}, "", "", "Subject: s\r\n", 0, true},
      {"size > 1048575", "and", {{"size", ">", "1048575"}}, "", "", "Subject: s\r\n", 0, true},
      {"date <= last second", "and", {{"date", "<=", "2024-03-05"}}, "", "", "", kMar5 + 86399, true},
      {"date <= next day", "and", {{"date", "<=", "2024-03-05"}}, "", "", "", kMar5 + 86400, false},
      {"date >= first second", "and", {{"date", ">=", "2024-03-05"}}, "", "", "", kMar5, true},
      {"date >= day before", "and", {{"date", ">=", "2024-03-05"}}, "", "", "", kMar5 - 1, false},
      {"date = blank day", "and", {{"date", "=", "2024-03- 5"}}, "", "", "", kMar5 + 43200, true},
      {"date = next day", "and", {{"date", "=", "2024-03-5"}}, "", "", "", kMar5 + 86400, false},
      {"spam 7.9 >= 8", "and", {{"spam_score", ">=", "8"}}, "", "", "X-Spam-Score: 7.9\r\n", 0, false},
      {"spam 7.9 = 7", "and", {{"spam_score", "=", "7"}}, "", "", "X-Spam-Score: 7.9\r\n", 0, true},
      {"spam last field counts", "and", {{"spam_score", ">=", "9"}}, "", "", "X-Spam-Score: 1\r\nx-spam-score: 9\r\n",
       0, true},
      {"spam kept runs", "and", {{"spam_score", "=", "5"}}, "", "", "X-Spam-Score: score 5.3 of 10\r\n", 0, true},
      {"spam toward zero", "and", {{"spam_score", "=", "-1"}}, "", "", "X-Spam-Score: -1.5\r\n", 0, true},
      {"spam absent is 0", "and", {{"spam_score", "<=", "0"}, {"spam_score", ">=", "0"}}, "", "", "Subject: s\r\n", 0,
       true},
      {"and without rows", "and", {}, "", "", "", 0, true},
      {"or without rows", "or", {}, "", "", "", 0, false},
      {"or one true", "or", {{"from", "==", "x"}, {"all"}}, "a", "", "", 0, true},
      {"and one false", "and", {{"all"}, {"from", "==", "x"}}, "a", "", "", 0, false},
      // The deciding row ends the evaluation: the unreadable score is never read.
      {"or stops at true", "or", {{"all"}, {"spam_score", "=", "1"}}, "", "", "X-Spam-Score: 1-2\r\n", 0, true},
      {"and stops at false", "and", {{"from", "==", "x"}, {"spam_score", "=", "1"}}, "a", "", "X-Spam-Score: 1-2\r\n",
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixedNow = c.now;
    orvotypes::RuleConditionStruct cond{c.op, c.rows};
    auto pred = rulesProcessConditions(env.ctx, &cond);
    // Stops the test here, because the predicate is dereferenced below and an error holds none.
    ASSERT_TRUE(pred) << Txt(pred.error());
    orvotypes::DeliveryItem item;
    item.Sender = c.sender;
    item.Rcpt = c.rcpt;
    // Each header line in the table ends with its own line break, so the extra one here makes the
    // blank line that closes the header block.
    item.Body = c.header + "\r\nbody\r\n";
    if (c.name.starts_with("size")) item.Body = c.header + "\r\n" + kBig.substr(0, 1048576 - c.header.size() - 2);
    auto msg = env.Parse(item.Body);
    auto got = (*pred)(env.ctx, item, msg);
    // An evaluation can fail as well as answer false. The two rows with the score "1-2" rely on
    // this line: if the engine read the score after the deciding row, they would end here with an
    // error.
    ASSERT_TRUE(got) << Txt(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

// Separates two kinds of failure that a caller has to tell apart, a score in the message that
// cannot be read and a setting that cannot be read, from the case where no score is configured at
// all.
TEST(IncomingConditions, SpamScoreFailures) {
  RulesEnv env;
  orvotypes::RuleConditionStruct cond{"and", {{"spam_score", ">=", "5"}}};
  auto pred = rulesProcessConditions(env.ctx, &cond);
  ASSERT_TRUE(pred);
  orvotypes::DeliveryItem item;
  // A field that does not read is a fault of the message.
  for (const std::string v : {"", "n/a", "5.35.0", "1-2", "-"}) {
    SCOPED_TRACE(v);
    item.Body = "X-Spam-Score: " + v + "\r\n\r\nbody\r\n";
    auto got = (*pred)(env.ctx, item, env.Parse(item.Body));
    ASSERT_FALSE(got);
    // The exact error matters, not just the failure, because it marks the message and not the
    // server as the cause.
    EXPECT_TRUE(commerr::Is(got.error(), errRulesBadSpamScore()));
  }
  // The setting that cannot be read is a fault of the server.
  item.Body = "X-Spam-Score: 6\r\n\r\nbody\r\n";
  // The message is parsed before the read failure is armed, so the error checked below comes from
  // running the predicate and not from preparing the message.
  auto msg = env.Parse(item.Body);
  env.db->FailRead("SpamScoreMimeHeader");
  auto got = (*pred)(env.ctx, item, msg);
  ASSERT_FALSE(got);
  EXPECT_FALSE(commerr::Is(got.error(), errRulesBadSpamScore()));
  // The next step needs the setting to be readable again, otherwise it would meet the same
  // failure.
  env.db->ClearFailures();
  // An empty setting means no score: 0.
  ASSERT_TRUE(env.db->SetString(env.ctx, "SpamScoreMimeHeader", ""));
  // The message still carries a score of 6, which would satisfy ">= 5". With the setting empty
  // that field is not consulted, the score counts as 0 and the answer is false.
  got = (*pred)(env.ctx, item, msg);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// The pattern is a run of words that must stand next to each other in the text: "счёт* оплат*"
// does not match "счёт и оплата", because "и" lies between them. A star works at the start or end
// of a word but not inside it, so "a*b" does not find "ab". A pattern without words finds nothing,
// and neither does "*" in a text without words.
TEST(IncomingConditions, BodyTextSearch) {
  RulesEnv env;
  // The charset is declared because several of the texts are Cyrillic and have to be decoded as
  // UTF-8 to match.
  auto plain = [](const std::string& text) {
    return "Subject: s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  };
  // Three parts with different expectations: the plain text is searched, the base64 html part is
  // searched in its decoded form, and the attachment is left out although it is text/plain too.
  const std::string multipart =
      "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfirst part\r\n"
      "--b1\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "PHA+c2Vjb25kIHBhcnQ8L3A+\r\n"
      "--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nattached words\r\n"
      "--b1--\r\n";
  struct Case {
    std::string body, op, pattern;
    bool want;
  } cases[] = {
      {plain("Просим оплатить счёт: оплата до пятницы"), "=", "счёт* оплат*", true},
      {plain("счёт и оплата"), "=", "счёт* оплат*", false},
      {plain("счёт и оплата"), "!", "счёт* оплат*", true},
      {plain("a a b"), "=", "a b", true},
      {plain("x a b"), "=", "a b c", false},
      {plain("Abc"), "=", "ab*", true},
      {plain("cab"), "=", "ab*", false},
      {plain("cab"), "=", "*ab", true},
      {plain("xaby"), "=", "*ab*", true},
      {plain("ab"), "=", "a*b", false},
      {plain("anything"), "=", "*", true},
      {plain("!!! ..."), "=", "*", false},
      {plain("text"), "=", "", false},
      {plain("text"), "=", "!!!", false},
      {plain(""), "=", "*", false},
      {plain("ГРОМКО"), "=", "громко", true},
      {multipart, "=", "first", true},
      {multipart, "=", "second part", true},
      {multipart, "=", "attached", false},
      {multipart, "!", "attached", true},
  };
  for (const auto& c : cases) {
    // Shows the end of the body, where the text stands, and not the headers. A body of 40 bytes or
    // less is shown whole, and the test on the size keeps the subtraction from wrapping round.
    SCOPED_TRACE(c.pattern + " in " + c.body.substr(c.body.size() > 40 ? c.body.size() - 40 : 0));
    orvotypes::RuleConditionStruct cond{"and", {{"body", c.op, c.pattern}}};
    auto pred = rulesProcessConditions(env.ctx, &cond);
    ASSERT_TRUE(pred);
    orvotypes::DeliveryItem item;
    item.Body = c.body;
    // The condition parses the body itself; the message handed in is not read.
    auto got = (*pred)(env.ctx, item, nullptr);
    ASSERT_TRUE(got) << Txt(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace orvo::mailengine::rules
