/*
 * Tests the address rules in layers: compiling and evaluating conditions, validating a rule,
 * running action rows, and the whole pass over a stored list. The first three call the engine's
 * functions directly with records built by Cond, Acts and Rule. The pass tests save rules through
 * Env::Store, or write raw text under the AddressRules setting, and then call GlobalRulesProcess,
 * which reads it. Tests that need another list per case build a new Env inside the loop, so no
 * case sees the list of the one before.
 */
#include "mailengine/rules/address_rules/address_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "rules/address_rules_options/address_rules_options.h"
#include "rules/rules_options/inputs.h"
#include "rules/stored/stored.h"
#include "rules/structs/option_rows_test.h"
#include "testing/memsettings/env.h"
#include "types/plugin_pool.h"

namespace orvo::mailengine::rules::address_rules {
namespace {

using orvotypes::RuleStruct;
using Strings = std::vector<std::string>;
using Rows = std::vector<Strings>;

// ann@x.org is in group B and, through B, in A; bob@x.org is in none. y.org
// has no user database, so its addresses have no groups.
const char* kUsers = R"({"Users":[
  {"Uid":"u1","Email":"ann@x.org"},
  {"Uid":"u2","Email":"bob@x.org"}],
 "Groups":[
  {"Gid":"gA","Name":"A","Email":"a@x.org","MemberGroups":["gB"]},
  {"Gid":"gB","Name":"B","Email":"b@x.org","MemberUsers":["u1"]}]})";

// Settings in memory, the plug-in pool with the JSON-file user database
// serving x.org.
struct Env : testing::memsettings::SettingsEnv {
  orvo::testing::TempDir tmp;
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  std::shared_ptr<plugins::modules::userdb::jsonfile::JsonUserDB> udb =
      std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();

  // Two strings tie the database together: the provider entry repeats the name udb is registered
  // under, jsonFileUserDB, and the "s" that returns in SetSettings and in the file name
  // jsonUserDB_s.gob. Change them together, or the group cases lose their users.
  Env() {
    cv->Plugins = pool;
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(
        ctx, orvotypes::UserDBProvider{"local", "x.org", "jsonFileUserDB", "desc", "s", true}));
    const std::string dir = tmp.path() + "/udb";
    EXPECT_TRUE(udb->SetSettings(ctx, "s", {{"Dir", dir}, {"MasterUsersGroup", "A"}}));
    // An ofstream does not create directories; without this the open would fail and no users would
    // be written.
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/jsonUserDB_s.gob", std::ios::trunc) << kUsers;
  }
  // ASSERT_TRUE returns only from Store, not from the calling test, so after a failed save the
  // test is marked failed but goes on.
  void Store(const std::vector<RuleStruct>& rules) {
    ASSERT_TRUE(orvo::rules::stored::SaveAddressGlobalRules(ctx, rules));
  }
};

std::shared_ptr<orvotypes::RuleConditionStruct> Cond(std::string op, Rows rows) {
  return std::make_shared<orvotypes::RuleConditionStruct>(orvotypes::RuleConditionStruct{std::move(op), std::move(rows)});
}
std::shared_ptr<orvotypes::RuleActionStruct> Acts(Rows rows) {
  return std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{std::move(rows)});
}
// An omitted op is "and", under which an empty list of conditions matches every transaction; under
// "or" it would match none.
RuleStruct Rule(std::string name, Rows conds, Rows acts, std::string op = "and") {
  RuleStruct r;
  r.Name = std::move(name);
  r.Condition = Cond(std::move(op), std::move(conds));
  r.Action = Acts(std::move(acts));
  return r;
}

// Strips the trace, so that tests compare the bare message as the journal warnings show it.
std::string Text(const Error& e) { return commerr::UnTrace(e).Text(); }
Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}
helpers::StringSet Set(const Strings& v) {
  helpers::StringSet s;
  s.Extend(v);
  return s;
}

TEST(AddressConditions, Evaluation) {
  Env env;
  const Strings two = {"bob@x.org", "carl@y.org"};
  struct Case {
    std::string op;
    Rows conds;
    std::string sender;
    Strings rcpts;
    bool want;
  };
  const Case cases[] = {
      {"and", {}, "ann@x.org", two, true},
      {"or", {}, "ann@x.org", two, false},
      {"AND", {{"all"}}, "", {}, true},
      {"and", {{"ALL", "ignored"}}, "ann@x.org", two, true},
      // from: the six operators against the value lower-cased at compile time.
      {"and", {{"from", "=", "ANN"}}, "ann@x.org", two, true},
      {"and", {{"from", "!", "ann"}}, "ann@x.org", two, false},
      {"and", {{"from", "^", "ann@"}}, "ann@x.org", two, true},
      {"and", {{"from", "$", "@x.org"}}, "ann@x.org", two, true},
      {"and", {{"FROM", "==", "ANN@X.ORG", "extra"}}, "ann@x.org", two, true},
      {"and", {{"from", "!=", "ann@x.org"}}, "ann@x.org", two, false},
      {"and", {{"from", "=", ""}}, "", two, true},
      {"and", {{"from", "!", ""}}, "ann@x.org", two, false},
      // The sender is compared as the session holds it, capitals included.
      {"and", {{"from", "=", "Ann"}}, "Ann@x.org", two, false},
      // to: true when at least one recipient passes.
      {"and", {{"to", "==", "carl@y.org"}}, "", two, true},
      {"and", {{"to", "!=", "bob@x.org"}}, "", two, true},
      {"and", {{"to", "!=", "bob@x.org"}}, "", {"bob@x.org"}, false},
      {"and", {{"to", "!", "x.org"}}, "", two, true},
      {"and", {{"to", "!", ".org"}}, "", two, false},
      {"and", {{"to", "^", "dave"}}, "", two, false},
      {"and", {{"to", "$", "@Y.ORG"}}, "", two, true},
      {"and", {{"to", "!", "x"}}, "", {}, false},
      // Combinators over several rows.
      {"and", {{"from", "=", "ann"}, {"to", "=", "zed"}}, "ann@x.org", two, false},
      {"Or", {{"from", "=", "ann"}, {"to", "=", "zed"}}, "ann@x.org", two, true},
      {"or", {{"from", "=", "zed"}, {"to", "=", "zed"}}, "ann@x.org", two, false},
      // Groups, byte for byte; no groups for addresses no user database serves.
      {"and", {{"from_group", "==", "B"}}, "ann@x.org", two, true},
      {"and", {{"from_group", "==", "A"}}, "ann@x.org", two, true},
      {"and", {{"from_group", "==", "b"}}, "ann@x.org", two, false},
      {"and", {{"from_group", "!=", "B"}}, "ann@x.org", two, false},
      {"and", {{"from_group", "!=", "nosuch", "extra"}}, "ann@x.org", two, true},
      {"and", {{"from_group", "==", "B"}}, "bob@x.org", two, false},
      {"and", {{"from_group", "!=", "B"}}, "carl@y.org", two, true},
      {"and", {{"from_group", "!=", "B"}}, "", two, true},
      {"and", {{"to_group", "==", "B"}}, "ann@x.org", two, false},
      {"and", {{"to_group", "!=", "B"}}, "ann@x.org", two, true},
      {"and", {{"to_group", "==", "A"}}, "", {"carl@y.org", "ann@x.org"}, true},
      {"and", {{"to_group", "!=", "A"}}, "", {"ann@x.org"}, false},
      {"and", {{"to_group", "!=", "B"}}, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.op << " " << nlohmann::json(c.conds).dump() << " sender=" << c.sender
                                      << " rcpts=" << nlohmann::json(c.rcpts).dump());
    auto cond = Cond(c.op, c.conds);
    auto pred = rulesProcessConditions(env.ctx, cond.get());
    ASSERT_TRUE(pred) << Text(pred.error());
    auto got = (*pred)(env.ctx, c.sender, c.rcpts);
    ASSERT_TRUE(got) << Text(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

// The expected errors fix the order of the checks: the condition name first, then the number of
// words, then the operator. {"from_group", "?"} therefore reports missing arguments, not an
// unknown operator, and one bad row makes the whole record fail even after a valid {"all"}.
TEST(AddressConditions, CompileErrors) {
  Env env;
  struct Case {
    std::string op;
    Rows conds;
    const Error* want;  // null: some other error
  };
  const Case cases[] = {
      {"and", {{"nosuch"}}, &errRulesUnknownCond()},
      {"and", {{"header", "To", "=", "x"}}, &errRulesUnknownCond()},
      {"and", {{"body", "=", "x"}}, &errRulesUnknownCond()},
      {"and", {{"all"}, {"size", ">", "1"}}, &errRulesUnknownCond()},
      {"and", {{"from"}}, &errRulesNoArgs()},
      {"and", {{"from", "="}}, &errRulesNoArgs()},
      {"and", {{"to", "=="}}, &errRulesNoArgs()},
      {"and", {{"from_group", "=="}}, &errRulesNoArgs()},
      {"and", {{"to_group"}}, &errRulesNoArgs()},
      {"and", {{"from_group", "?"}}, &errRulesNoArgs()},
      {"and", {{"from", "===", "x"}}, &errRulesUnknownOp()},
      {"and", {{"from", "", "x"}}, &errRulesUnknownOp()},
      {"and", {{"to", "<", "x"}}, &errRulesUnknownOp()},
      {"and", {{"from_group", "=", "B"}}, &errRulesUnknownOp()},
      {"and", {{"to_group", "!", "B"}}, &errRulesUnknownOp()},
      {"and", {{"to_group", "^", "B"}}, &errRulesUnknownOp()},
      {"xor", {{"all"}}, nullptr},
      {"", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + nlohmann::json(c.conds).dump());
    auto cond = Cond(c.op, c.conds);
    auto pred = rulesProcessConditions(env.ctx, cond.get());
    ASSERT_FALSE(pred);
    EXPECT_TRUE(commerr::IsTracedError(pred.error()));
    // Rows with a null want, the bad combinators, are only required to fail; the last one shows
    // that the combinator is checked even with no rows to combine.
    if (c.want) {
      EXPECT_TRUE(commerr::Is(pred.error(), *c.want)) << Text(pred.error());
    }
  }
  EXPECT_FALSE(rulesProcessConditions(env.ctx, nullptr));
}

TEST(AddressRuleValidation, ConditionsAndActionRows) {
  Env env;
  struct Case {
    Rows acts;
    std::string err;  // empty: valid; else a part of the error text
  };
  // An argument without an arrow is valid because it does nothing. The last case puts the bad row
  // second: validation must go on past a good first row.
  const Case cases[] = {
      {{{"transform_to_address", "@a => @b"}}, ""},
      {{{"TRANSFORM_FROM_ADDRESS", "no arrow", "extra"}}, ""},
      {{{"transform_to_address", ""}}, ""},  // two words, the second empty
      {{{}, {"transform_from_address", "* => x"}}, ""},
      {{}, ""},
      {{{"transform_to_address"}}, "no arguments"},
      {{{"drop", ""}}, "unknown action"},
      {{{"transform_to_address", "( => x"}}, "missing )"},
      {{{"transform_to_address", "@a => @b"}, {"nosuch", "x"}}, "unknown action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.acts).dump());
    // The condition {"all"} is valid, so an error here can come only from the action rows.
    auto v = ValidateRule(env.ctx, Rule("r", {{"all"}}, c.acts));
    if (c.err.empty()) {
      EXPECT_TRUE(v) << Text(v.error());
    } else {
      ASSERT_FALSE(v);
      EXPECT_NE(Text(v.error()).find(c.err), std::string::npos) << Text(v.error());
    }
  }
  // The condition record is checked too; null records are errors.
  EXPECT_TRUE(commerr::Is(ValidateRule(env.ctx, Rule("r", {{"from", "=", "x"}, {"to", "="}}, {})).error(),
                          errRulesNoArgs()));
  RuleStruct noCond = Rule("r", {}, {});
  noCond.Condition.reset();
  EXPECT_FALSE(ValidateRule(env.ctx, noCond));
  RuleStruct noAct = Rule("r", {}, {});
  noAct.Action.reset();
  EXPECT_FALSE(ValidateRule(env.ctx, noAct));
  // A disabled rule can be stored (so a broken one can be switched off); it
  // is checked when it is enabled again.
  noAct.Disabled = true;
  EXPECT_TRUE(ValidateRule(env.ctx, noAct));
}

TEST(AddressActions, RewriteSenderAndEveryRecipient) {
  Env env;
  actionResult res{"bob@old", {"o@old", "x", "bob@new"}};
  // Each row acts on one side only. The first turns the sender bob@old into bob@new; the third
  // replaces each o in every recipient, so o@old becomes 0@0ld and bob@new becomes b0b@new, while
  // the sender keeps its o. The empty row between them does nothing.
  auto acts = Acts({{"transform_from_address", "@old => @new"}, {}, {"Transform_To_Address", "o => 0", "ignored"}});
  ASSERT_TRUE(rulesProcessActions(env.ctx, res, acts.get()));
  EXPECT_EQ(res.modifiedSender, "bob@new");
  EXPECT_EQ(res.modifiedRecepients, (Strings{"0@0ld", "x", "b0b@new"}));

  // One bad pattern fails the call even after a valid row; what res holds afterwards is not
  // checked.
  auto bad = Acts({{"transform_to_address", "@old => @x"}, {"transform_to_address", "( => x"}});
  EXPECT_FALSE(rulesProcessActions(env.ctx, res, bad.get()));
  EXPECT_TRUE(commerr::Is(rulesProcessActions(env.ctx, res, Acts({{"transform_from_address"}}).get()).error(),
                          errRulesNoArgs()));
}

TEST(GlobalRulesProcess, LaterRulesSeeRewrittenRecipientsAndTheOriginalSender) {
  Env env;
  // Rule 1 makes a@old into a@new, which lets rule 2 match and set the sender to seen@new. Rule 3
  // still matches s@old and gives a@third. If conditions saw the rewritten sender, rule 3 would
  // not match, rule 4 would, and the result would be never@x.
  env.Store({
      Rule("old to new", {{"to", "==", "a@old"}}, {{"transform_to_address", "@old => @new"}}),
      // Sees the recipient rule 1 rewrote; rewrites the sender.
      Rule("seen new", {{"to", "==", "a@new"}}, {{"transform_from_address", "* => seen@new"}}),
      // Still sees the sender as it came.
      Rule("old sender", {{"from", "==", "s@old"}}, {{"transform_to_address", "@new => @third"}}),
      Rule("new sender", {{"from", "==", "seen@new"}}, {{"transform_to_address", "* => never@x"}}),
  });
  std::string sender = "s@old";
  auto rcpts = Set({"a@old"});
  ASSERT_TRUE(GlobalRulesProcess(env.ctx, sender, rcpts));
  EXPECT_EQ(sender, "seen@new");
  EXPECT_EQ(rcpts.Get(), Strings{"a@third"});
}

TEST(GlobalRulesProcess, RecipientsRewrittenToOneAddressBecomeOne) {
  Env env;
  env.Store({Rule("dom", {{"all"}}, {{"transform_to_address", "@old => @new"}})});
  std::string sender = "";
  // a@old becomes a@new, which is already there, and b@old becomes b@new, so three recipients end
  // as two.
  auto rcpts = Set({"a@old", "a@new", "b@old"});
  ASSERT_TRUE(GlobalRulesProcess(env.ctx, sender, rcpts));
  EXPECT_EQ(Sorted(rcpts.Get()), (Strings{"a@new", "b@new"}));
  EXPECT_EQ(sender, "");
}

TEST(GlobalRulesProcess, NullSenderIsNeverRewritten) {
  struct Case {
    std::string sender, want;
  };
  // The pattern * becomes .* and would match even an empty address, so it is the explicit check
  // for an empty address in TransformAddress that keeps the null sender. With s@old the whole
  // address matches and is replaced.
  const Case cases[] = {{"", ""}, {"s@old", "postmaster@new"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("sender <" + c.sender + ">");
    Env env;
    env.Store({
        Rule("any sender", {{"all"}}, {{"transform_from_address", "* => postmaster@new"}}),
        Rule("domain", {{"all"}}, {{"transform_to_address", "@old => @new"}}),
    });
    std::string sender = c.sender;
    auto rcpts = Set({"a@old"});
    ASSERT_TRUE(GlobalRulesProcess(env.ctx, sender, rcpts));
    EXPECT_EQ(sender, c.want);
    EXPECT_EQ(rcpts.Get(), Strings{"a@new"});  // the recipients are rewritten all the same
  }
}

TEST(GlobalRulesProcess, NoStoredRules) {
  // The cast gives the list one element type; a bare nullptr would have its own type and the loop
  // would not compile. Null leaves the setting unset, and all four forms must read as an empty
  // list.
  for (const char* value : {(const char*)nullptr, "", "[]", "null"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    Env env;
    if (value) {
      ASSERT_TRUE(env.db->SetString(env.ctx, "AddressRules", value));
    }
    std::string sender = "Bob@Old";
    auto rcpts = Set({"a@old", "b@old"});
    ASSERT_TRUE(GlobalRulesProcess(env.ctx, sender, rcpts));
    EXPECT_EQ(sender, "Bob@Old");
    EXPECT_EQ(Sorted(rcpts.Get()), (Strings{"a@old", "b@old"}));
  }
}

TEST(GlobalRulesProcess, BrokenRulesAreSkippedWithAWarning) {
  Env env;
  journal::CaptureSink log;
  RuleStruct nullCond = Rule("null condition", {}, {{"transform_to_address", "* => lost@x"}});
  nullCond.Condition.reset();
  // Its operator ? would not compile, so the missing warning further down shows that Disabled is
  // tested before the conditions are compiled.
  RuleStruct off = Rule("off", {{"from", "?", "x"}}, {{"transform_to_address", "* => lost@x"}});
  off.Disabled = true;
  // Saving does not reject broken rules, so they reach the engine. The rules "bad pattern" and
  // "bad action" start with a valid sender rewrite; if it ran before all rows were checked, the
  // sender would become first@x. The good rule comes last to show that the pass goes on after a
  // skip.
  env.Store({
      Rule("bad op", {{"from", "===", "x"}}, {{"transform_to_address", "* => lost@x"}}),
      Rule("bad pattern", {{"all"}}, {{"transform_from_address", "* => first@x"}, {"transform_to_address", "( => x"}}),
      Rule("bad action", {{"all"}}, {{"transform_from_address", "* => first@x"}, {"redirect_to", "a@b"}}),
      nullCond,
      off,
      Rule("good", {{"to", "$", "@old"}}, {{"transform_to_address", "@old => @new"}}),
  });
  std::string sender = "s@old";
  auto rcpts = Set({"a@old"});
  ASSERT_TRUE(GlobalRulesProcess(env.ctx, sender, rcpts));
  EXPECT_EQ(sender, "s@old");  // no action of a skipped rule ran
  EXPECT_EQ(rcpts.Get(), Strings{"a@new"});

  EXPECT_TRUE(log.Has(4, "[Address rules] Rule \"bad op\" skipped: unknown compare operator"));
  EXPECT_TRUE(log.Has(4, "[Address rules] Rule \"bad pattern\" skipped: pattern \"(\" does not compile: missing ): ("));
  EXPECT_TRUE(log.Has(4, "[Address rules] Rule \"bad action\" skipped: unknown action: redirect_to"));
  EXPECT_TRUE(log.Contains("[Address rules] Rule \"null condition\" skipped: "));
  EXPECT_FALSE(log.Contains("\"off\""));
  EXPECT_FALSE(log.Contains("\"good\""));
  // Covers all captured lines, not only those expected above: each has priority 4 and none shows a
  // trace, which Skipped removes with UnTrace.
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.priority, 4) << l.msg;
    EXPECT_EQ(l.msg.find("TRACE"), std::string::npos) << l.msg;
  }
}

TEST(GlobalRulesProcess, UnreadableListFailsAndChangesNothing) {
  struct Case {
    std::optional<std::string> value;  // nullopt: the read fails
  };
  // In turn: a failing read, text that is not JSON, an object instead of a list, a list element
  // that is not an object, and a number as a condition word. Unlike a rule that does not compile,
  // these fail the whole call.
  const Case cases[] = {{std::nullopt}, {"{not json"}, {R"({"Name":"x"})"}, {"[1]"}, {R"([{"Condition":{"Conditions":[[1]]}}])"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(read error)"));
    Env env;
    // This valid rule would turn a@old into x@y. In the first case it stays stored and only the
    // read fails; in the others the raw text replaces it.
    env.Store({Rule("all", {{"all"}}, {{"transform_to_address", "* => x@y"}})});
    if (c.value)
      ASSERT_TRUE(env.db->SetString(env.ctx, "AddressRules", *c.value));
    else
      env.db->FailRead("AddressRules");
    std::string sender = "s@old";
    auto rcpts = Set({"a@old"});
    auto r = GlobalRulesProcess(env.ctx, sender, rcpts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::IsTracedError(r.error()));
    EXPECT_EQ(sender, "s@old");
    EXPECT_EQ(rcpts.Get(), Strings{"a@old"});
  }
}

// Every row the address rule form offers is a rule this engine accepts and
// runs on a transaction.
TEST(GlobalRulesProcess, EveryOfferedRowRuns) {
  namespace testrows = ::orvo::rules::structs::testrows;
  const auto opts = ::orvo::rules::address_rules_options::GetOptions();
  std::vector<std::pair<std::string, RuleStruct>> rules;
  for (const auto& c : testrows::ConditionRows(opts))
    for (const char* op : {"and", "or"})
      rules.push_back({c.what + " " + op, Rule("offered", {c.row}, {{"transform_to_address", "@old => @new"}}, op)});
  // The rewrite the input shows as its example, which does what it says.
  const std::string example = ::orvo::rules::rules_options::kExampleRewrite;
  auto moved = TransformAddress(example, "bob@old.example.com");
  ASSERT_TRUE(moved) << Text(moved.error());
  EXPECT_EQ(*moved, "bob@new.example.com");
  const std::map<std::string, std::string> examples = {{"transform_from_address", example},
                                                       {"transform_to_address", example}};
  for (const auto& a : testrows::ActionRows(opts, examples)) rules.push_back({a.what, Rule("offered", {{"all"}}, {a.row})});
  // Six operators each for from and to, two for each group condition and one row for all make 17;
  // doubled for "and" and "or" that is 34, and two actions make 36. The count also fails the test
  // when the form gains or loses a row, or offers none.
  ASSERT_EQ(rules.size(), 2 * (6 + 6 + 2 + 2 + 1) + 2);
  for (const auto& [what, rule] : rules) {
    SCOPED_TRACE(what);
    Env env;
    journal::CaptureSink log;
    auto v = ValidateRule(env.ctx, rule);
    EXPECT_TRUE(v) << Text(v.error());
    env.Store({rule});
    std::string sender = "ann@x.org";
    auto rcpts = Set({"bob@old"});
    auto r = GlobalRulesProcess(env.ctx, sender, rcpts);
    EXPECT_TRUE(r) << Text(r.error());
    // A rule that does not compile is skipped and the call still succeeds, so only the journal
    // shows that the pass really accepted the offered row.
    EXPECT_FALSE(log.Contains("skipped"));
  }
}

}  // namespace
}  // namespace orvo::mailengine::rules::address_rules
