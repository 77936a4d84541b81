// Every row the outgoing rule form offers is a rule the outgoing engine
// accepts and runs on a message of the domain.
#include <gtest/gtest.h>

#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "mailengine/rules/outgoing_rules/testenv_test.h"
#include "rules/outgoing_rules_options/outgoing_rules_options.h"
#include "rules/structs/option_rows_test.h"

namespace orvo::mailengine::rules::outgoing_rules {
namespace {

namespace testrows = ::orvo::rules::structs::testrows;

// Wraps one condition row and one action row into a complete rule, since validation refuses a rule
// without an action record.
orvotypes::RuleStruct Rule(const std::string& op, std::vector<std::string> cond, std::vector<std::string> act) {
  orvotypes::RuleStruct r;
  r.Name = "offered";
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(orvotypes::RuleConditionStruct{op, {std::move(cond)}});
  r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{{std::move(act)}});
  return r;
}

// Takes each offered row through the whole path of a real rule: validation, saving for the domain,
// loading and running.
TEST(OutgoingOptionsRun, EveryOfferedRowRuns) {
  testenv::Env env;
  // The domain's groups, as the pages read them from its user database.
  const auto opts = ::orvo::rules::outgoing_rules_options::GetOptions({"staff", "sales"}, {"staff@d.org", "sales@d.org"});

  std::vector<std::pair<std::string, orvotypes::RuleStruct>> rules;
  // The action takes no value, so a failure points at the condition row.
  for (const auto& c : testrows::ConditionRows(opts))
    for (const char* op : {"and", "or"}) rules.push_back({c.what + " " + op, Rule(op, c.row, {"reject_external", ""})});
  const std::map<std::string, std::string> examples = {
      {"transform_from_address", "@d.org => @e.org"}, {"transform_to_address", "@e.org => @d.org"},
      {"copy_to", "copy@e.org"},                      {"premoderation", "mod@d.org"},
      {"send_via_smart-host", "user:secret@relay.e.org:587"}};
  // "all" matches every message, so the action is really run and not only validated.
  for (const auto& a : testrows::ActionRows(opts, examples)) rules.push_back({a.what, Rule("and", {"all"}, a.row)});
  // 2 * 25 + 16 makes 66 rules. Without the exact count, a row dropped from the form would quietly
  // shrink the test.
  ASSERT_EQ(rules.size(), 2 * (6 + 6 + 6 + 2 + 2 + 2 + 1) + 16);

  const std::string msg = "From: ann@d.org\r\nTo: bob@d.org\r\nSubject: some subject\r\n\r\nhello\r\n";
  for (const auto& [what, rule] : rules) {
    SCOPED_TRACE(what);
    // Checked directly because the engine only logs and skips an invalid rule and still reports
    // success.
    auto v = ValidateRule(env.ctx, rule);
    EXPECT_TRUE(v) << testenv::Text(v.error());

    ASSERT_TRUE(plugins::actions::mailstorage::SaveOutgoingGlobalRules(env.ctx, "d.org", {rule}));
    // Built anew for each rule, as the run rewrites the sender and recipients in place.
    orvotypes::QueueMessage info;
    info.ID = "mid1@mx.d.org";
    info.SenderEmail = "ann@d.org";
    info.Recipients = {"bob@d.org", "out@x.net"};
    auto r = GlobalRulesProcess(env.ctx, "s1", "d.org", info, env.Parse(msg), "");
    EXPECT_TRUE(r) << testenv::Text(r.error());
    // A notice comes with a temporary buffer that its receiver has to release.
    if (r && r->response && r->response->ReaderWriter) (void)r->response->ReaderWriter->Destroy();
    EXPECT_FALSE(env.sink.Contains("skipped"));
    env.sink.Clear();
  }
}

}  // namespace
}  // namespace orvo::mailengine::rules::outgoing_rules
