/*
 * Stores rule lists for the domain d.org, sends a message through them and checks the decision,
 * the rewritten envelope, the log lines and the notice. A test saves its rules with SetRules, then
 * calls Run, then reads both the returned ProcessResult and the fixture's info, because the call
 * under test rewrites info in place. Stored rules and captured log lines outlive a single run, so
 * the looped cases replace the rules each time and clear the sink wherever a later check could
 * match an old line. The later tests follow a held message through moderation and back, and check
 * that adding and updating stored rules goes through validation. The expectations rely on the
 * environment's own data: ann belongs to staff, bob to sales, and d.org and e.org count as local
 * while x.net does not.
 */
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"

#include <gtest/gtest.h>

#include "mailengine/rules/conditions.h"
#include "mailengine/rules/outgoing_rules/premoderation.h"
#include "mailengine/rules/outgoing_rules/storage.h"
#include "mailengine/rules/outgoing_rules/testenv_test.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/rawmessage/mimemessage.h"

namespace orvo::mailengine::rules::outgoing_rules {
namespace {

using testenv::Env;
using testenv::Text;
using Rows = std::vector<std::vector<std::string>>;
using Strings = std::vector<std::string>;
namespace ms = plugins::actions::mailstorage;

// Builds an enabled rule that has both records. Empty conds with the default op "and" give a rule
// that applies to all mail, which is why many action cases pass {} for the conditions. A test that
// needs a missing record has to reset the pointer itself.
orvotypes::RuleStruct Rule(std::string name, Rows conds, Rows acts, std::string op = "and") {
  orvotypes::RuleStruct r;
  r.Name = std::move(name);
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(orvotypes::RuleConditionStruct{op, conds});
  r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{acts});
  return r;
}

const std::string kMsg =
    "From: Bob <bob@d.org>\r\nTo: ann@d.org\r\nSubject: Hello World\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "Просим оплатить счёт: оплата до пятницы\r\n";

// Env is a base class, so its ctx, sink, db and queue are used as plain members. GoogleTest builds
// a new fixture object for each test, but cases looped inside one test share it.
struct Fixture : ::testing::Test, Env {
  orvotypes::QueueMessage info;

  // Replaces the whole stored list without validating it, which is how broken rules reach the
  // engine at run time. The ASSERT here returns only from this helper: after a failed save the
  // calling test goes on with whatever rules were stored before.
  void SetRules(const std::vector<orvotypes::RuleStruct>& rules) {
    auto s = ms::SaveOutgoingGlobalRules(ctx, "d.org", rules);
    ASSERT_TRUE(s) << Text(s.error());
  }
  // The rule domain is fixed to d.org whatever the sender is, so a test of another domain has to
  // call GlobalRulesProcess itself. Addresses are passed on as given, and must therefore be
  // written in lower case. The session id "s1" is what appears in the expected log lines.
  Result<ProcessResult> Run(std::string sender, Strings rcpts, std::string moderated = "",
                            const std::string& raw = kMsg) {
    // The previous run may have rewritten the sender and recipients, so info starts from empty and
    // shows only the outcome of this call.
    info = {};
    info.ID = "mid1@mx.d.org";
    info.SenderEmail = std::move(sender);
    info.Recipients = std::move(rcpts);
    return GlobalRulesProcess(ctx, "s1", "d.org", info, Parse(raw), moderated);
  }
};

// Collects six bits per character and emits a byte once eight are there. For "YQ==", Y is 24 and Q
// is 16, so buf becomes 24 * 64 + 16 = 1552 with 12 bits; 1552 >> 4 is 97, the letter "a", and the
// 4 bits left over are dropped at the end.
std::string Base64Decode(std::string_view in) {
  static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    auto p = kAlpha.find(c);
    if (p == std::string::npos) continue;  // line ends and padding
    // buf is never masked. At most 12 of its low bits are still needed, and an unsigned shift
    // simply drops the older bits at the top, so long input does no harm.
    buf = (buf << 6) | unsigned(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// Each condition record guards [reject_any]: the message is discarded exactly
// when the condition holds.
TEST_F(Fixture, ConditionTable) {
  struct Case {
    Rows conds;
    std::string op;
    Strings rcpts;
    bool want;
  };
  const Strings one = {"ann@d.org"};
  const Case cases[] = {
      {{{"all"}}, "and", one, true},
      {{}, "and", one, true},  // no rows: every message
      {{}, "or", one, false},  // no rows: none
      {{{"ALL", "ignored"}}, "AND", one, true},
      {{{"from", "==", "Bob@D.org"}}, "and", one, true},  // the value is lower-cased
      {{{"from", "=", "d.org"}}, "and", one, true},
      {{{"from", "^", "bob"}}, "and", one, true},
      {{{"from", "$", "@x.net"}}, "and", one, false},
      {{{"from", "!", "bob"}}, "and", one, false},
      {{{"from", "!=", "bob@d.org", "extra"}}, "and", one, false},
      {{{"to", "==", "a@x.net"}}, "and", {"a@x.net", "b@y.net"}, true},
      {{{"to", "!=", "a@x.net"}}, "and", {"a@x.net", "b@y.net"}, true},
      {{{"to", "!=", "a@x.net"}}, "and", {"a@x.net"}, false},
      {{{"to", "!", "x.net"}}, "and", {"a@x.net"}, false},
      {{{"to", "!", "x.net"}}, "and", {"a@x.net", "b@y.net"}, true},
      {{{"to", "^", "B"}}, "and", {"a@x.net", "b@y.net"}, true},
      {{{"header", "subject", "=", "hello"}}, "and", one, true},
      {{{"header", "Subject", "!", "HELLO"}}, "and", one, false},
      {{{"header", "cC", "!=", "z"}}, "and", one, true},  // no Cc field
      {{{"header", "From", "$", "bob@d.org>"}}, "and", one, true},
      {{{"body", "=", "счёт* оплат*"}}, "and", one, true},
      {{{"body", "!", "счёт* оплат*"}}, "and", one, false},
      {{{"body", "=", "счёт и"}}, "and", one, false},
      {{{"from_group", "==", "sales"}}, "and", one, true},
      {{{"from_group", "!=", "sales"}}, "and", one, false},
      {{{"from_group", "==", "Sales"}}, "and", one, false},  // byte for byte
      {{{"to_group", "==", "staff"}}, "and", one, true},
      {{{"to_group", "!=", "staff"}}, "and", one, false},
      // A recipient outside the local domains belongs to no group.
      {{{"to_group", "!=", "staff"}}, "and", {"ann@d.org", "out@x.net"}, true},
      {{{"to_group", "==", "staff"}}, "and", {"out@x.net"}, false},
      {{{"from", "==", "nobody@d.org"}, {"to", "^", "ann"}}, "or", one, true},
      {{{"all"}, {"from", "==", "nobody@d.org"}}, "and", one, false},
      {{{}, {"all"}}, "and", one, true},  // an empty row is skipped
  };
  for (const auto& c : cases) {
    SetRules({Rule("r", c.conds, {{"reject_any", ""}}, c.op)});
    auto r = Run("bob@d.org", c.rcpts);
    ASSERT_TRUE(r) << Text(r.error());
    // The label for a failed case is the first condition word and the last word of that row. The
    // emptiness tests come first because front and back elements of an empty row do not exist;
    // such cases are labelled by their operator.
    std::string what = c.conds.empty() || c.conds[0].empty() ? c.op : c.conds[0][0] + " " + c.conds[0].back();
    EXPECT_EQ(r->discard, c.want) << what;
    // The "Applied" line must appear exactly when the condition held, so a rule that did not match
    // leaves no such trace in the log.
    EXPECT_EQ(sink.Contains("Applied outgoing rule: r. Message ID: mid1@mx.d.org"), c.want) << what;
    // Without this, the line from an earlier matching case would still be found and a later case
    // that expects no match would fail.
    sink.Clear();
  }
}

// A rule that does not compile is refused by ValidateRule, and at run time it
// is skipped with a warning while the later rules still apply.
TEST_F(Fixture, BrokenRulesRefusedAndSkipped) {
  struct Case {
    orvotypes::RuleStruct rule;
    std::string err;  // the error's original text; "*" for any
  };
  // A valid action row, so that in the cases using it the condition, the operator or the missing
  // record is the only reason for refusal.
  auto acts = Rows{{"send_via_smart-host", "relay"}};
  auto nullCond = Rule("broken", {}, acts);
  nullCond.Condition = nullptr;
  auto nullAct = Rule("broken", {}, acts);
  nullAct.Action = nullptr;
  // An argument that is present but empty counts as missing for words that need one, so
  // {"copy_to", ""} fails just like {"copy_to"}. The NUL case passes the length 9 explicitly (5
  // letters, the NUL, then ":25"); built from the bare literal, the string would end at the NUL
  // and become the valid value "relay".
  const Case cases[] = {
      {Rule("broken", {{"size", ">", "1"}}, acts), "unknown condition"},
      {Rule("broken", {{"spam_score", ">=", "1"}}, acts), "unknown condition"},
      {Rule("broken", {{"from", "===", "x"}}, acts), "unknown compare operator"},
      {Rule("broken", {{"to", ""}}, acts), "no arguments"},
      {Rule("broken", {{"from", "=="}}, acts), "no arguments"},
      {Rule("broken", {{"header", "Reply-To", "=", "x"}}, acts), "unknown condition"},
      {Rule("broken", {{"header", "Subject", "="}}, acts), "no arguments"},
      {Rule("broken", {{"body", "==", "x"}}, acts), "unknown compare operator"},
      {Rule("broken", {{"body", "="}}, acts), "no arguments"},
      {Rule("broken", {{"from_group", "=", "staff"}}, acts), "unknown compare operator"},
      {Rule("broken", {{"to_group", "=="}}, acts), "no arguments"},
      {Rule("broken", {{"all"}}, acts, "xor"), "unknown condition operator: xor"},
      {nullCond, "rule has no condition record"},
      {nullAct, "rule has no action record"},
      {Rule("broken", {}, {{"stop", ""}}), "unknown action: stop"},
      {Rule("broken", {}, {{"copy_to"}}), "no arguments"},
      {Rule("broken", {}, {{"copy_to", ""}}), "no arguments"},
      {Rule("broken", {}, {{"copy_to", "nodomain"}}), "invalid email: nodomain"},
      {Rule("broken", {}, {{"premoderation", "mod@ "}}), "invalid email: mod@ "},
      {Rule("broken", {}, {{"send_response", ""}}), "no arguments"},
      {Rule("broken", {}, {{"send_via_smart-host"}}), "no arguments"},
      // Values that would break out of their queued header line.
      {Rule("broken", {}, {{"send_via_smart-host", "u:p@relay\r\nBcc: all@x.org"}}),
       "smart host value with a line break or NUL"},
      {Rule("broken", {}, {{"send_via_smart-host", "relay\n"}}), "smart host value with a line break or NUL"},
      {Rule("broken", {}, {{"send_via_smart-host", std::string("relay\0:25", 9)}}),
       "smart host value with a line break or NUL"},
      {Rule("broken", {}, {{"premoderation", "mod@d.org\r\nBcc: x@y.org"}}), "invalid email: line break or NUL"},
      {Rule("broken", {}, {{"copy_to", "c@e.org\r"}}), "invalid email: line break or NUL"},
      {Rule("broken", {}, {{"reject_groups", ""}}), "no arguments"},
      {Rule("broken", {}, {{"reject_in_group"}}), "no arguments"},
      {Rule("broken", {}, {{"reject_internal_count", "abc"}}), "invalid number: \"abc\""},
      {Rule("broken", {}, {{"reject_external_count", "1.5"}}), "invalid number: \"1.5\""},
      {Rule("broken", {}, {{"transform_from_address", "( => x"}}), "*"},
      {Rule("broken", {}, {{"reject_any", ""}, {"transform_to_address", "a(b => x"}}), "*"},
  };
  for (const auto& c : cases) {
    auto v = ValidateRule(ctx, c.rule);
    ASSERT_FALSE(v) << c.err;
    // UnTrace yields the original error text without the trace around it. The same text is
    // expected in the log line below, which ties the run-time skip to the reason ValidateRule
    // gives.
    std::string text = commerr::UnTrace(v.error()).Text();
    // With "*" the exact wording is left open, but the text must still be the one that the skip
    // warning repeats.
    if (c.err != "*") {
      EXPECT_EQ(text, c.err);
    }

    // The valid rule comes second on purpose: the message can reach it only if the broken rule
    // before it does not end the run.
    SetRules({c.rule, Rule("next", {{"all"}}, {{"reject_any", ""}})});
    auto r = Run("bob@d.org", {"ann@d.org"});
    ASSERT_TRUE(r) << c.err << ": " << Text(r.error());
    EXPECT_TRUE(r->discard) << c.err;
    EXPECT_TRUE(r->smarthost.empty()) << c.err;
    EXPECT_TRUE(sink.Has(4, "[SMTP session SID=s1] Rule \"broken\" skipped: " + text)) << text;
    sink.Clear();
  }

  // Accepted forms: value-less actions written with an empty second word, any
  // letter case of the words, a transform without exactly one "=>".
  const orvotypes::RuleStruct good[] = {
      Rule("ok", {{"all"}}, {{"reject_any", ""}, {"Allow_Any"}, {"transform_to_address", "no arrow"}}),
      Rule("ok", {{"FROM", "^", "x"}, {"header", "cc", "!=", ""}}, {{"reject_external_count", "-1"}}, "Or"),
      Rule("ok", {}, {{"copy_to", "Copy@Other.net"}, {"premoderation", "mod@d.org"}, {}}),
  };
  // An empty compare value is accepted when the word is there: {"header", "cc", "!=", ""} passes,
  // while {"header", "Subject", "="} above lacks the word and is refused. An empty action row
  // passes as well.
  for (const auto& g : good) {
    auto v = ValidateRule(ctx, g);
    EXPECT_TRUE(v) << Text(v.error());
  }
  // A disabled rule is not read at all.
  auto off = Rule("off", {{"size", ">", "1"}}, {{"reject_any", ""}});
  // The condition of this rule would not compile, so the absence of a "skipped" line shows that
  // the disabled flag is looked at before compiling.
  off.Disabled = true;
  SetRules({off});
  auto r = Run("bob@d.org", {"ann@d.org"});
  ASSERT_TRUE(r) << Text(r.error());
  EXPECT_FALSE(r->discard);
  EXPECT_FALSE(sink.Contains("skipped"));
}

// Reasons, their order across rules and rows, and the final recipient list.
TEST_F(Fixture, DecisionTable) {
  struct Case {
    std::string name;
    std::vector<orvotypes::RuleStruct> rules;
    Strings rcpts;
    bool discard;
    Strings final;  // recipients of info after the call (when not discarded)
    std::string sender = "bob@d.org";
  };
  const Rows all = {{"all"}};
  const Strings two = {"ann@d.org", "out@x.net"};
  const Case cases[] = {
      {"reject then allow", {Rule("a", all, {{"reject_any"}}), Rule("b", all, {{"allow_any"}})}, two, false, two},
      {"allow then reject", {Rule("a", all, {{"allow_any"}}), Rule("b", all, {{"reject_any"}})}, two, true, {}},
      {"allow_external does not lift any", {Rule("a", all, {{"reject_any"}, {"allow_external"}})}, two, true, {}},
      {"allow_groups does not lift any", {Rule("a", all, {{"reject_any"}, {"allow_groups", ""}})}, two, true, {}},
      {"external", {Rule("a", all, {{"reject_external", ""}})}, {"ann@d.org", "out@x.net", "c@e.org"}, false,
       {"ann@d.org", "c@e.org"}},
      {"external lifted", {Rule("a", all, {{"reject_external"}}), Rule("b", all, {{"allow_external"}})}, two,
       false, two},
      {"groups", {Rule("a", all, {{"reject_groups", "staff@d.org"}})}, {"staff@d.org", "ann@d.org"}, false,
       {"ann@d.org"}},
      {"in_group", {Rule("a", all, {{"reject_in_group", "staff"}})}, {"ann@d.org", "bob@d.org", "out@x.net"}, false,
       {"bob@d.org", "out@x.net"}},
      {"in_group lifted",
       {Rule("a", all, {{"reject_in_group", "staff"}}), Rule("b", all, {{"allow_in_group"}})}, {"ann@d.org"}, false,
       {"ann@d.org"}},
      // With a group the allow actions lift only that group's blocks: the
      // recipient that is the group address, the recipients in the group.
      {"allow_groups lifts only its group",
       {Rule("a", all, {{"reject_groups", "staff@d.org"}, {"reject_groups", "sales@d.org"}}),
        Rule("b", all, {{"allow_groups", "staff@d.org"}})},
       {"staff@d.org", "sales@d.org", "ann@d.org"}, false, {"staff@d.org", "ann@d.org"}},
      {"allow_groups without a group lifts every group block",
       {Rule("a", all, {{"reject_groups", "staff@d.org"}, {"reject_groups", "sales@d.org"}}),
        Rule("b", all, {{"allow_groups"}})},
       {"staff@d.org", "sales@d.org"}, false, {"staff@d.org", "sales@d.org"}},
      {"allow_in_group lifts only its members",
       {Rule("a", all, {{"reject_in_group", "staff"}, {"reject_in_group", "sales"}}),
        Rule("b", all, {{"allow_in_group", "sales"}})},
       {"ann@d.org", "bob@d.org", "out@x.net"}, false, {"bob@d.org", "out@x.net"}},
      {"allow_in_group of another group lifts nothing",
       {Rule("a", all, {{"reject_in_group", "staff"}}), Rule("b", all, {{"allow_in_group", "sales"}})},
       {"ann@d.org", "out@x.net"}, false, {"out@x.net"}},
      {"allow_groups does not lift in_group",
       {Rule("a", all, {{"reject_in_group", "staff"}}), Rule("b", all, {{"allow_groups", "staff@d.org"}})},
       {"ann@d.org", "bob@d.org"}, false, {"bob@d.org"}},
      {"all blocked beats copy_to", {Rule("a", all, {{"reject_any"}, {"copy_to", "c@e.org"}})}, two, true, {}},
      {"copy_to then transform",
       {Rule("a", all, {{"copy_to", "a@old.net"}}), Rule("b", all, {{"transform_to_address", "@old => @new"}})},
       {"ann@d.org"}, false, {"ann@d.org", "a@new.net"}},
      {"copy_to kept beside a blocked recipient",
       {Rule("a", all, {{"reject_external"}, {"copy_to", "Cc@X.net"}})}, two, false, {"ann@d.org", "Cc@X.net"}},
      // Predicates and reject_external see the recipients as received.
      {"transform not seen by later rules",
       {Rule("a", all, {{"transform_to_address", "@old.net => @d.org"}}),
        Rule("b", {{"to", "==", "bob@old.net"}}, {{"reject_external"}})},
       {"bob@old.net", "ann@d.org"}, false, {"ann@d.org"}},
      {"transform of a kept recipient", {Rule("a", all, {{"transform_to_address", "@old.net => @d.org"}})},
       {"bob@old.net"}, false, {"bob@d.org"}},
      {"false condition changes nothing", {Rule("a", {{"from", "==", "x@y"}}, {{"reject_any"}})}, two, false, two},
  };
  for (const auto& c : cases) {
    SetRules(c.rules);
    auto r = Run(c.sender, c.rcpts);
    ASSERT_TRUE(r) << c.name << ": " << Text(r.error());
    EXPECT_EQ(r->discard, c.discard) << c.name;
    // On discard the recipients are not compared, only the reason. The fixed "(any)" fits because
    // the discarding cases in this table all block through reject_any; a case that discards for
    // another kind needs its own expected reason.
    if (!c.discard) {
      EXPECT_EQ(info.Recipients, c.final) << c.name;
    } else {
      // The reason names the rule whose reject stood (b in "allow then reject").
      EXPECT_EQ(r->reason, std::string(c.name == "allow then reject" ? "b" : "a") + " (any)") << c.name;
    }
    // None of these rules has a send_response, relay or premoderation row, so the remaining result
    // fields must stay empty.
    EXPECT_EQ(r->response, nullptr) << c.name;
    EXPECT_TRUE(r->smarthost.empty() && r->moderatedMsgSenderHeaderValue.empty()) << c.name;
    sink.Clear();
  }

  // The blocked-recipient line names the rule and the reason, once per recipient.
  SetRules({Rule("no outside", all, {{"reject_external"}})});
  ASSERT_TRUE(Run("bob@d.org", two));
  const std::string line =
      "[SMTP session SID=s1] Recipient blocked by outgoing rules. Recipient: out@x.net, Rule: no outside, "
      "Reason: external, Message ID: mid1@mx.d.org";
  EXPECT_TRUE(sink.Has(6, line));
  int n = 0;
  // The comparison binds tighter than +=, so each matching line adds 1 and the others add 0.
  for (const auto& l : sink.Lines()) n += l.msg.find("Recipient blocked") != std::string::npos;
  EXPECT_EQ(n, 1);
}

TEST_F(Fixture, AddressRewritingAndSmartHost) {
  SetRules({Rule("rw", {{"all"}},
                 {{"transform_from_address", "*@(d.org) => e.org"},
                  {"transform_to_address", "o => 0"},
                  {"send_via_smart-host", "user:secret@relay.d.org:587"}}),
            // The predicates still see the sender as received.
            Rule("seen", {{"from", "==", "bob@d.org"}}, {{"copy_to", "x@y.net"}})});
  auto r = Run("bob@d.org", {"ann@d.org"});
  ASSERT_TRUE(r) << Text(r.error());
  EXPECT_FALSE(r->discard);
  EXPECT_EQ(info.SenderEmail, "bob@e.org");
  // The copy_to address is added after the transform ran, so it stays.
  EXPECT_EQ(info.Recipients, (Strings{"ann@d.0rg", "x@y.net"}));
  // The result carries the value with its credentials, since the relay header needs them, while
  // the log line gives just the part after the "@", here relay.d.org:587.
  EXPECT_EQ(r->smarthost, "user:secret@relay.d.org:587");
  EXPECT_TRUE(sink.Has(6, "[SMTP session SID=s1] Added smarthost from outgoing rules. Smarthost: relay.d.org:587, "
                          "Message ID: mid1@mx.d.org"));
  // Looks through all lines captured in this test so far, so the sink must not be cleared before
  // this point.
  EXPECT_FALSE(sink.Contains("secret"));

  // A pattern that does not compile is a broken rule: skipped, nothing changes.
  SetRules({Rule("bad", {{"all"}}, {{"transform_from_address", "( => x"}})});
  r = Run("bob@d.org", {"ann@d.org"});
  ASSERT_TRUE(r) << Text(r.error());
  EXPECT_EQ(info.SenderEmail, "bob@d.org");
  EXPECT_TRUE(sink.Contains("Rule \"bad\" skipped: "));
}

// The first half inspects one notice in full; the table after it settles when a notice is made at
// all. A send_response row alone gives none: some other action must have taken effect, and the
// message must not be an approved copy.
TEST_F(Fixture, Notice) {
  const std::string text = "Письмо не доставлено внешним адресатам";
  SetRules({Rule("ext", {{"all"}}, {{"reject_external"}, {"send_response", text}})});
  auto r = Run("bob@d.org", {"ann@d.org", "out@x.net"});
  ASSERT_TRUE(r) << Text(r.error());
  EXPECT_FALSE(r->discard);
  EXPECT_EQ(info.Recipients, Strings{"ann@d.org"});
  ASSERT_NE(r->response, nullptr);
  const auto& n = *r->response;
  // The envelope sender differs from the From field checked below, which names bob. The notice
  // also has an id of its own, and the log line links it to the id of the message that caused it.
  EXPECT_EQ(n.SenderEmail, "delivery-daemon@d.org");
  EXPECT_EQ(n.Recipients, Strings{"bob@d.org"});
  EXPECT_EQ(n.IP, "127.0.0.1");
  EXPECT_EQ(n.Helo, "mx.d.org");
  EXPECT_FALSE(n.TLS);
  EXPECT_TRUE(n.ID.ends_with("@mx.d.org"));
  EXPECT_NE(n.ID, info.ID);
  EXPECT_TRUE(sink.Has(6, "[SMTP session SID=s1] Created response by outgoing rules. Response ID: " + n.ID +
                              ", Message ID: mid1@mx.d.org"));
  ASSERT_TRUE(n.ReaderWriter);
  ASSERT_TRUE(n.ReaderWriter->Seek(0, 0));
  auto raw = n.ReaderWriter->ReadAll();
  ASSERT_TRUE(raw) << Text(raw.error());
  // The returned offset points at the "\r\n\r\n" that closes the header, so the body starts 4
  // bytes after it.
  auto [header, end] = mimemessage::GetHeaderBytesAndEndPtr(*raw);
  EXPECT_EQ(mimemessage::GetKeyFromHeader(header, "From"), Strings{"bob@d.org"});
  EXPECT_EQ(mimemessage::GetKeyFromHeader(header, "To"), Strings{"ann@d.org"});  // the first recipient as received
  auto parsed = Parse(*raw);
  ASSERT_TRUE(parsed);
  // The Cyrillic text travels as RFC 2047 encoded words, so the field has to be decoded before it
  // can be compared.
  EXPECT_EQ(helpers::DecodeRFC2047(parsed->GetHeader()->Get("Subject")), text);
  EXPECT_EQ(Base64Decode(raw->substr(end + 4)),
            text + "\n\nID письма: mid1@mx.d.org\nТема: Hello World\nОтправитель: bob@d.org\n"
                   "Получатель: ann@d.org, out@x.net\n");
  (void)n.ReaderWriter->Destroy();

  struct Case {
    std::string name;
    Rows acts;
    std::string moderated;
    bool notice;
    bool discard;
  };
  const Case cases[] = {
      {"nothing else took effect", {{"send_response", "t"}}, "", false, false},
      {"with a relay", {{"send_response", "t"}, {"send_via_smart-host", "relay"}}, "", true, false},
      {"all blocked", {{"reject_any"}, {"send_response", "t"}}, "", true, true},
      {"approved copy", {{"copy_to", "c@d.org"}, {"send_response", "t"}}, "bob@d.org", false, false},
      {"the last text counts", {{"send_response", "a"}, {"copy_to", "c@d.org"}, {"send_response", "t"}}, "", true,
       false},
  };
  for (const auto& c : cases) {
    SetRules({Rule("r", {{"all"}}, c.acts)});
    // For an approved copy the envelope sender is the moderator, and the user who wrote the
    // message is passed separately as the moderated sender.
    auto res = Run(c.moderated.empty() ? "bob@d.org" : "mod@d.org", {"ann@d.org"}, c.moderated);
    ASSERT_TRUE(res) << c.name << ": " << Text(res.error());
    EXPECT_EQ(res->discard, c.discard) << c.name;
    EXPECT_EQ(res->response != nullptr, c.notice) << c.name;
    if (res->response) {
      auto p = Parse(*res->response->ReaderWriter->ReadAll());
      // One fixed value is enough here because the last send_response text is "t" in each case
      // that expects a notice; the earlier text "a" must have been replaced.
      EXPECT_EQ(p->GetHeader()->Get("Subject"), "t") << c.name;
      (void)res->response->ReaderWriter->Destroy();
    }
  }
}

// The count limits read the real counters of the sender's mailbox.
TEST_F(Fixture, DailyCounts) {
  // Sets bob's counters to 2 internal and 5 external messages, the numbers that the limits below
  // are measured against.
  ASSERT_TRUE(ms::IncDailySentMsgCount(ctx, "d.org", "bob@d.org", 2, 5));
  struct Case {
    std::string word, n;
    bool discard;
  };
  // A limit blocks once the counter has reached it: with 5 external messages sent, 5 blocks and 6
  // does not. Signs are accepted, so "+4" means 4, and "-1" blocks at any count. The limit stops
  // all recipients and not just those of its kind: an external limit discards the message although
  // ann is local.
  const Case cases[] = {
      {"reject_external_count", "5", true},  {"reject_external_count", "6", false},
      {"reject_external_count", "+4", true}, {"reject_internal_count", "2", true},
      {"reject_internal_count", "3", false}, {"reject_internal_count", "-1", true},
  };
  for (const auto& c : cases) {
    SetRules({Rule("limit", {{"all"}}, {{c.word, c.n}})});
    auto r = Run("bob@d.org", {"ann@d.org", "out@x.net"});
    ASSERT_TRUE(r) << Text(r.error());
    EXPECT_EQ(r->discard, c.discard) << c.word << " " << c.n;
    if (c.discard) {
      // The reason is the action word without its first 7 characters, "reject_":
      // reject_external_count is logged as external_count.
      EXPECT_TRUE(sink.Contains("Reason: " + c.word.substr(7) + ", Message ID")) << c.word;
    }
    sink.Clear();
  }
  // Another sender has its own counters.
  SetRules({Rule("limit", {{"all"}}, {{"reject_external_count", "1"}})});
  auto r = Run("ann@d.org", {"out@x.net"});
  ASSERT_TRUE(r) << Text(r.error());
  EXPECT_FALSE(r->discard);

  // A count that cannot be read is an error, not 0: the sender's domain
  // (here an approved copy's moderated sender) has no storage.
  auto bad = Run("mod@d.org", {"out@x.net"}, "zed@nowhere.net");
  EXPECT_FALSE(bad);
}

// Each step breaks one thing the engine depends on: the rule storage, the server name, the queue
// database. The order matters, because the read failure is undone by ClearFailures but the queue
// is not opened again after Close, so that step has to stay last.
TEST_F(Fixture, EnvironmentErrorsFail) {
  // No storage serves the domain: its rule list cannot be read.
  info.ID = "m";
  info.SenderEmail = "a@nowhere.net";
  info.Recipients = {"b@d.org"};
  EXPECT_FALSE(GlobalRulesProcess(ctx, "s1", "nowhere.net", info, Parse(kMsg), ""));

  // The notice needs ServerName.
  SetRules({Rule("r", {{"all"}}, {{"copy_to", "c@d.org"}, {"send_response", "t"}})});
  // The rule also has a copy_to row, so a notice is due and the name is really read; with
  // send_response alone no notice would be made.
  db->FailRead("ServerName");
  auto r = Run("bob@d.org", {"ann@d.org"});
  EXPECT_FALSE(r);
  db->ClearFailures();

  // The moderation record cannot be stored: an error, the message is not
  // handed out with a dangling id.
  SetRules({Rule("m", {{"all"}}, {{"premoderation", "mod@d.org"}})});
  ASSERT_TRUE(queue->Close(ctx));
  r = Run("bob@d.org", {"ann@d.org"});
  ASSERT_FALSE(r);
  EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "queue database is not open");
  // The moderator has not taken the recipients' place, so a failed store leaves the envelope as it
  // was received.
  EXPECT_EQ(info.Recipients, Strings{"ann@d.org"});
}

// Premoderation: the moderator alone receives the message with its sender as
// received; the approved copy goes out under the moderated sender.
TEST_F(Fixture, PremoderationRoundTrip) {
  // Bob is in sales, so the rule holds his message. The same rule matches again on the approved
  // copy, because bob is put back as sender before conditions are judged; premoderation is then
  // passed over, and otherwise the message would be held again without end.
  SetRules({Rule("moderate", {{"from_group", "==", "sales"}},
                 {{"premoderation", "mod@d.org"},
                  {"copy_to", "c@d.org"},
                  {"transform_from_address", "bob => eve"},
                  {"send_via_smart-host", "relay"}})});
  auto held = Run("bob@d.org", {"ann@d.org", "out@x.net"});
  ASSERT_TRUE(held) << Text(held.error());
  EXPECT_FALSE(held->discard);
  EXPECT_EQ(info.Recipients, Strings{"mod@d.org"});
  EXPECT_EQ(info.SenderEmail, "bob@d.org");
  EXPECT_TRUE(held->smarthost.empty());
  // For a held message the header value is the decimal id of the stored record. In the approved
  // run the same field holds an address, and TransformModeratedMsgHeaders acts on that difference:
  // an id tags the Subject, an address replaces From and removes the tag.
  auto id = ParseInt(held->moderatedMsgSenderHeaderValue);
  ASSERT_TRUE(id) << held->moderatedMsgSenderHeaderValue;
  EXPECT_GT(*id, 0);

  // Delivery to the moderator tags the Subject; the moderator forwards it.
  std::string queued = std::string(kModeratedMsgSenderHeader) + ": " + held->moderatedMsgSenderHeaderValue +
                       "\r\nFrom: Bob <bob@d.org>\r\nSubject: Hello World";
  std::string delivered = TransformModeratedMsgHeaders(queued);
  EXPECT_EQ(delivered, "From: Bob <bob@d.org>\r\nSubject: Hello World [ORVO-MODERATION-ID: " +
                           std::to_string(*id) + "]");
  // The tag sits at the end of the Subject, so it survives the "Fwd: " that a mail program puts in
  // front, and the lookup can still find the id in it.
  auto fwdSubject = "Fwd: " + mimemessage::GetKeyFromHeader(delivered, "Subject")[0];
  auto fwd = Parse("From: mod@d.org\r\nSubject: " + fwdSubject + "\r\n\r\nok\r\n");
  // Found only for the moderator of the rule that held it.
  EXPECT_FALSE(TryGetModeratedMsgSender(ctx, fwd->GetHeader(), "ann@d.org"));
  // The failed attempt by ann before this does not use up the record, and a successful lookup does
  // not remove it either; deletion is a separate call.
  auto found = TryGetModeratedMsgSender(ctx, fwd->GetHeader(), "mod@d.org");
  ASSERT_TRUE(found) << Text(found.error());
  EXPECT_EQ(found->Id, *id);
  EXPECT_EQ(found->Sender, "bob@d.org");

  // The approved copy: the rules see the moderated sender, premoderation does
  // nothing, the other actions apply.
  auto approved = Run("mod@d.org", {"ann@d.org", "out@x.net"}, found->Sender);
  ASSERT_TRUE(approved) << Text(approved.error());
  EXPECT_FALSE(approved->discard);
  EXPECT_EQ(info.Recipients, (Strings{"ann@d.org", "out@x.net", "c@d.org"}));
  EXPECT_EQ(info.SenderEmail, "eve@d.org");
  EXPECT_EQ(approved->smarthost, "relay");
  EXPECT_EQ(approved->moderatedMsgSenderHeaderValue, "bob@d.org");
  EXPECT_EQ(approved->response, nullptr);

  // Delivery of the approved copy restores Subject and From.
  EXPECT_EQ(TransformModeratedMsgHeaders("Subject: " + fwdSubject + "\r\nFrom: mod@d.org\r\n" +
                                         std::string(kModeratedMsgSenderHeader) + ": bob@d.org"),
            "Subject: Fwd: Hello World\r\nFrom: bob@d.org");

  // Once the approved copy is queued the record goes; a second copy fails.
  ASSERT_TRUE(DeleteModeratedMsgSender(ctx, *id));
  EXPECT_FALSE(TryGetModeratedMsgSender(ctx, fwd->GetHeader(), "mod@d.org"));

  // Every recipient blocked: no premoderation, no record, no relay.
  SetRules({Rule("m", {{"all"}}, {{"reject_any"}, {"premoderation", "mod@d.org"}})});
  auto gone = Run("bob@d.org", {"ann@d.org"});
  ASSERT_TRUE(gone) << Text(gone.error());
  EXPECT_TRUE(gone->discard);
  // The input moderated sender was empty, so an empty value here means that no record id was
  // handed out for the discarded message.
  EXPECT_TRUE(gone->moderatedMsgSenderHeaderValue.empty());
}

// The stored list takes only rules that compile.
TEST_F(Fixture, StoredRulesAreValidated) {
  auto good = Rule("good", {{"all"}}, {{"reject_any", ""}});
  auto bad = Rule("bad", {{"size", ">", "1"}}, {{"reject_any", ""}});
  ASSERT_TRUE(AddOutgoingGlobalRule(ctx, "d.org", good));
  auto a = AddOutgoingGlobalRule(ctx, "d.org", bad);
  ASSERT_FALSE(a);
  EXPECT_TRUE(commerr::Is(a.error(), errRulesUnknownCond()));
  // Index 0 exists, so the address without a domain is the only reason for this refusal.
  auto u = UpdateOutgoingGlobalRule(ctx, "d.org", Rule("bad", {}, {{"copy_to", "x"}}), 0);
  ASSERT_FALSE(u);
  EXPECT_TRUE(commerr::Is(u.error(), errRulesInvalidEmail()));
  // The list holds one rule, so index 1 is the first one past its end. The rule itself is valid,
  // which leaves the index as the cause.
  auto far = UpdateOutgoingGlobalRule(ctx, "d.org", good, 1);
  ASSERT_FALSE(far);
  EXPECT_EQ(commerr::UnTrace(far.error()).Text(), "no rule with this index");
  // A relay value that would add header lines to every queued copy is not stored.
  auto relay = AddOutgoingGlobalRule(ctx, "d.org",
                                     Rule("relay", {{"all"}}, {{"send_via_smart-host", "relay\r\nBcc: all@x.org"}}));
  ASSERT_FALSE(relay);
  auto renamed = good;
  renamed.Name = "renamed";
  ASSERT_TRUE(UpdateOutgoingGlobalRule(ctx, "d.org", renamed, 0));
  auto list = ms::GetParsedOutgoingGlobalRules(ctx, "d.org");
  ASSERT_TRUE(list) << Text(list.error());
  // One entry shows that the refused rules left nothing behind and that the update replaced the
  // rule in its place instead of adding a second one.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "renamed");
}

}  // namespace
}  // namespace orvo::mailengine::rules::outgoing_rules
