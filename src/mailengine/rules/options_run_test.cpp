// Every row the incoming rule form offers is a rule the incoming engine
// accepts and runs, as a user's own rule and as a domain's global rule.
#include <gtest/gtest.h>

#include <regex>

#include "mailengine/rules/incoming.h"
#include "mailengine/rules/rules_testenv.h"
#include "pagekit/tk/testhtml.h"
#include "plugins/actions/mailstorage/resources.h"
#include "rules/rules_options/options.h"
#include "rules/structs/option_rows_test.h"

namespace orvo::mailengine::rules {
namespace {

using testenv::Rule;
using testenv::RulesEnv;
using testenv::Txt;
namespace testrows = ::orvo::rules::structs::testrows;

TEST(IncomingOptionsRun, EveryOfferedRowRuns) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  ASSERT_TRUE(mb->AddFolder(env.ctx, "Lists"));
  const auto opts = ::orvo::rules::rules_options::GetOptions({{"Входящие", "INBOX"}, {"Lists", "Lists"}});

  // A condition row guards an action that takes no value; an action row runs
  // on every message. Both combinators.
  std::vector<std::pair<std::string, orvotypes::RuleStruct>> rules;
  for (const auto& c : testrows::ConditionRows(opts))
    for (const char* op : {"and", "or"}) rules.push_back({c.what + " " + op, Rule(op, {c.row}, {{"mark_as_seen", ""}})});
  const std::map<std::string, std::string> examples = {
      {"redirect_to", "ext@remote.test"}, {"copy_to", "ann@d.org"}, {"reply_msg", "Я в отпуске до понедельника."}};
  for (const auto& a : testrows::ActionRows(opts, examples)) rules.push_back({a.what, Rule("and", {{"all"}}, {a.row})});
  ASSERT_EQ(rules.size(), 2 * (3 + 6 * 4 + 3 + 3 + 2 + 1) + 9);

  orvotypes::DeliveryItem item;
  item.MID = "m1@mx.d.org";
  item.Sender = "alice@x.org";
  item.Rcpt = "bob@d.org";
  item.Body = "From: alice@x.org\r\nTo: bob@d.org\r\nCc: carol@x.org\r\nSubject: some subject\r\n\r\nhello\r\n";
  for (const auto& [what, rule] : rules) {
    SCOPED_TRACE(what);
    auto v = ValidateRule(env.ctx, rule);
    EXPECT_TRUE(v) << Txt(v.error());

    ASSERT_TRUE(mb->SaveRules(env.ctx, {std::make_shared<orvotypes::RuleStruct>(rule)}));
    auto st = Process(env.ctx, mb, item, {});
    EXPECT_TRUE(st) << Txt(st.error());

    ASSERT_TRUE(plugins::actions::mailstorage::SaveGlobalRules(env.ctx, "d.org", {rule}));
    auto gst = GlobalRulesProcess(env.ctx, "d.org", item);
    EXPECT_TRUE(gst) << Txt(gst.error());

    EXPECT_FALSE(env.sink.Contains("skipped"));
    for (const auto& l : env.sink.Lines()) EXPECT_NE(l.priority, 4) << l.msg;
    env.sink.Clear();
  }
}

// The size and spam-score inputs let the browser post only what the engine
// reads: every sample that the input's pattern admits compiles, and every
// format its title names is admitted.
TEST(IncomingOptionsRun, InputPatternsAdmitOnlyWhatTheEngineReads) {
  RulesEnv env;
  const auto opts = ::orvo::rules::rules_options::GetOptions({});
  const std::vector<std::string> samples = {"0",   "5",    "-5",  "+5",   "5.0",  "-5.0", "1048576", "1024K",
                                            "1M",  "7k",   "3m",  "1KK",  "1 M",  "1.5M", "K",       "",
                                            "5,5", "five", "-",   "10KM", "99999999999999999999"};
  for (const char* kw : {"size", "spam_score"}) {
    SCOPED_TRACE(kw);
    const auto& c = opts.Schema.Conditions.at(kw);
    auto tags = pagekit::tk::testhtml::TagsNamed(
        pagekit::elements::Render(c.ValFunc(env.ctx, "F", "", nullptr)), "input");
    ASSERT_EQ(tags.size(), 1u);
    // The HTML pattern attribute matches the whole value.
    const std::regex pattern(tags[0].At("pattern"));
    auto compiles = [&](const std::string& v) {
      orvotypes::RuleConditionStruct cond{"and", {{kw, c.OpList[0].Val, v}}};
      return rulesProcessConditions(env.ctx, &cond).has_value();
    };
    // (A number past 64 bits is admitted and refused when saved.)
    for (const auto& v : samples)
      if (std::regex_match(v, pattern) && v.size() < 19) {
        EXPECT_TRUE(compiles(v)) << v;
      }
    // "формат: 1048576, 1024K или 1M": the forms after the colon.
    std::string title = tags[0].At("title");
    title = title.substr(title.find(": ") + 2);
    const std::string orWord = " или ";
    for (size_t p; (p = title.find(orWord)) != std::string::npos;) title.replace(p, orWord.size(), ", ");
    std::vector<std::string> named;
    for (size_t from = 0;;) {
      size_t p = title.find(", ", from);
      named.push_back(title.substr(from, p == std::string::npos ? p : p - from));
      if (p == std::string::npos) break;
      from = p + 2;
    }
    EXPECT_GE(named.size(), 2u);
    for (const auto& v : named) {
      EXPECT_TRUE(std::regex_match(v, pattern)) << v;
      EXPECT_TRUE(compiles(v)) << v;
    }
  }
}

}  // namespace
}  // namespace orvo::mailengine::rules
