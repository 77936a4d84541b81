// Actions of the incoming rules over the real stores: folder and flag actions
// for user and global rules, the actions that queue mail, the reply marker,
// rule validation and the stored-rule operations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mailengine/rules/incoming.h"
#include "mailengine/rules/rules_testenv.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "testing/memstorage/memstorage.h"
#include "util/util.h"

namespace orvo::mailengine::rules {
namespace {

using orvotypes::DeliveryItem;
using orvotypes::DeliveryState;
using testenv::Queued;
using testenv::Rule;
using testenv::RulesEnv;
using testenv::Txt;
using Rows = std::vector<std::vector<std::string>>;

// The CRLF pairs matter: the empty line splits the header from the body, and the From address
// equals the default sender of Item, so the message and its envelope agree.
const std::string kMsg = "From: alice@x.org\r\nSubject: hello\r\n\r\nbody\r\n";

// MID and Rcpt are fixed, so two items built here stand for the same queue item. A test that needs
// a new delivery changes one of them: CopyAndRedirect sets another Rcpt and ReplyMsg numbers the
// MID.
DeliveryItem Item(const std::string& body = kMsg, const std::string& sender = "alice@x.org") {
  DeliveryItem item;
  item.MID = "m1@mx.d.org";
  item.Sender = sender;
  item.Rcpt = "bob@d.org";
  item.Body = body;
  return item;
}

// A null mailbox runs the rows as global rules, a mailbox runs them as rules of its user. The
// message is parsed from item.Body on each call, and st is changed in place, so several calls with
// one state build on each other. The context is env.ctx without WithDelivery; the test of the
// recipient bound needs that and calls rulesProcessActions itself.
Status Act(RulesEnv& env, mbox::MBox* mb, const DeliveryItem& item, DeliveryState& st, const Rows& acts) {
  orvotypes::RuleActionStruct a{acts};
  auto msg = env.Parse(item.Body);
  return rulesProcessActions(env.ctx, mb, item, msg, st, &a);
}

// The prefix repeats the MID and Rcpt that Item sets, so these lines match only for items that
// keep both values.
std::string UserLine(const std::string& text) { return "[Rules process MID=m1@mx.d.org] (bob@d.org) " + text; }
std::string GlobalLine(const std::string& text) {
  return "[Global rules process MID=m1@mx.d.org] (bob@d.org) " + text;
}

TEST(IncomingActions, FolderActionsOfUserRules) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  ASSERT_TRUE(mb->AddFolder(env.ctx, "Lists"));
  // The mailbox is addressed by the modified UTF-7 name, while the log line is expected to show
  // the readable one. The "display name decoded" case needs both forms.
  const std::string kSent = helpers::ToImap4Utf7("Отправленные");
  ASSERT_TRUE(mb->AddFolder(env.ctx, kSent));
  auto sub = mb->AddFolder(env.ctx, "INBOX.Sub");
  ASSERT_TRUE(sub) << Txt(sub.error());
  // dest and copies are the whole expected DestDir and CopyToDir. In "copy once, then destination"
  // the first row adds Lists to the copies, the second finds it there and adds neither entry nor
  // line, and the third still moves the destination to Lists, which ends with one copy and two
  // lines.
  struct Case {
    std::string name;
    Rows acts;
    std::string dest;
    std::vector<std::string> copies;
    std::vector<std::string> lines;  // information lines, in order
  } cases[] = {
      {"unknown folder", {{"to_folder", "Nowhere"}}, "INBOX", {}, {}},
      {"separators trimmed", {{"to_folder", ".Lists."}}, "Lists", {}, {"Destination folder changed to \"Lists\"."}},
      {"case-sensitive", {{"to_folder", "lists"}}, "INBOX", {}, {}},
      {"current destination", {{"to_folder", "INBOX"}}, "INBOX", {}, {}},
      {"inbox level normalised", {{"to_folder", "inbox.Sub"}}, "INBOX.Sub", {},
       {"Destination folder changed to \"INBOX.Sub\"."}},
      {"inbox normalised", {{"to_folder", "Lists"}, {"to_folder", "inbox"}}, "INBOX", {},
       {"Destination folder changed to \"Lists\".", "Destination folder changed to \"Inbox\"."}},
      {"display name decoded", {{"to_folder", kSent}}, kSent, {},
       {"Destination folder changed to \"Отправленные\"."}},
      {"copy to current destination", {{"copy_to_folder", "INBOX"}}, "INBOX", {}, {}},
      {"copy once, then destination",
       {{"copy_to_folder", "Lists"}, {"copy_to_folder", "Lists"}, {"to_folder", "Lists"}},
       "Lists",
       {"Lists"},
       {"Copy message to folder \"Lists\".", "Destination folder changed to \"Lists\"."}},
      {"extra words ignored", {{"COPY_TO_FOLDER", "Archive", "x"}}, "INBOX", {"Archive"},
       {"Copy message to folder \"Archive\"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink gathers lines across calls, so it is emptied here to leave only those of the
    // current case.
    env.sink.Clear();
    // A new state starts with INBOX as destination, which the cases without any change rely on.
    DeliveryState st;
    auto item = Item();
    // Success is required for the unknown folder too: a folder that does not exist leaves the
    // destination alone and does not fail the rule.
    ASSERT_TRUE(Act(env, mb.get(), item, st, c.acts));
    EXPECT_EQ(st.DestDir, c.dest);
    EXPECT_EQ(st.CopyToDir, c.copies);
    std::vector<std::string> lines;
    // Only information lines with the user-rule prefix are compared. Lines of another priority or
    // from other code do not break a case, and a case with an empty list says nothing about them.
    for (const auto& l : env.sink.Lines())
      if (l.msg.starts_with("[Rules process") && l.priority == 6) lines.push_back(l.msg);
    std::vector<std::string> want;
    for (const auto& l : c.lines) want.push_back(UserLine(l));
    EXPECT_EQ(lines, want);
  }
  // A folder action needs its folder; the setting for INBOX's name must read.
  DeliveryState st;
  auto item = Item();
  auto noArg = Act(env, mb.get(), item, st, {{"to_folder"}});
  ASSERT_FALSE(noArg);
  EXPECT_TRUE(commerr::Is(noArg.error(), errRulesNoArgs()));
  // The read fault is set last because the cases above need the setting. The action must fail even
  // though INBOX is already the destination.
  env.db->FailRead("WebInboxCn");
  EXPECT_FALSE(Act(env, mb.get(), item, st, {{"to_folder", "INBOX"}}));
}

// With no mailbox the folder is looked up among the system folders of the recipient's domain.
// Quotes around the name and separators at its ends are dropped before the lookup, so
// "\"Archive\"" becomes Archive and ".Junk" becomes Junk.
TEST(IncomingActions, FolderActionsOfGlobalRules) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  ASSERT_TRUE(mb->AddFolder(env.ctx, "Lists"));
  struct Case {
    Rows acts;
    std::string dest;
  } cases[] = {
      {{{"to_folder", "\"Archive\""}}, "Archive"},
      {{{"to_folder", ".Junk"}}, "Junk"},
      {{{"to_folder", "Lists"}}, "INBOX"},  // a user's folder is no system folder
      {{{"to_folder", "Junk"}, {"to_folder", "\"inbox\""}}, "INBOX"},
  };
  for (const auto& c : cases) {
    // The trace is named after the first folder argument, so the first row of each case needs at
    // least two words.
    SCOPED_TRACE(c.acts[0][1]);
    DeliveryState st;
    // The call succeeds for Lists as well: a name outside the system folders is passed over and
    // the destination stays INBOX.
    ASSERT_TRUE(Act(env, nullptr, Item(), st, c.acts));
    EXPECT_EQ(st.DestDir, c.dest);
  }
  env.sink.Clear();
  DeliveryState st;
  ASSERT_TRUE(Act(env, nullptr, Item(), st, {{"to_folder", "Archive"}, {"mark_as_seen"}}));
  EXPECT_TRUE(env.sink.Has(6, GlobalLine("Destination folder changed to \"Archive\".")));
  EXPECT_TRUE(env.sink.Has(6, GlobalLine("Mark message as seen.")));
}

// A domain whose storage has shared folders: their root is never a target.
TEST(IncomingActions, SharedFolderRootOfGlobalRules) {
  RulesEnv env;
  auto storage = std::make_shared<::orvo::testing::memstorage::MemStorage>();
  // The cast gives null if the environment holds another kind of pool, hence the check before the
  // pool is used.
  auto pool = std::dynamic_pointer_cast<types::PluginPool>(env.cv->Plugins);
  ASSERT_TRUE(pool);
  // The plugin is registered before the storage of m.org is created, since that storage refers to
  // it by the name memStorage.
  ASSERT_TRUE(pool->Set(env.ctx, "memStorage", orvotypes::kMailstorage, storage));
  ASSERT_TRUE(plugins::actions::mailstorage::CreateStorage(env.ctx, "m.org", "memStorage", {}));
  const std::string root = helpers::ToImap4Utf7("Общие");
  // The root is listed as a system folder on purpose, so membership in the list alone would accept
  // it. The list holds the encoded name and get_shared_folder_root answers the readable one, so
  // the two match only after a conversion.
  storage->Answer("get_system_folders", std::vector<std::string>{"INBOX", root, "Junk"});
  storage->Answer("have_shared_folders", true);
  storage->Answer("get_shared_folder_root", std::string("Общие"));
  auto item = Item();
  item.Rcpt = "carol@m.org";
  DeliveryState st;
  ASSERT_TRUE(Act(env, nullptr, item, st, {{"to_folder", root}, {"copy_to_folder", root}}));
  EXPECT_EQ(st.DestDir, "INBOX");
  EXPECT_TRUE(st.CopyToDir.empty());
  // The same state and storage accept Junk, which shows that the empty copy list above came from
  // the root and not from a lookup that refuses everything.
  ASSERT_TRUE(Act(env, nullptr, item, st, {{"copy_to_folder", "Junk"}}));
  EXPECT_EQ(st.CopyToDir, std::vector<std::string>{"Junk"});
  // A storage that cannot list its system folders fails the action.
  storage->FailAction("get_system_folders", commerr::New("storage down"));
  EXPECT_FALSE(Act(env, nullptr, item, st, {{"to_folder", "Junk"}}));
}

TEST(IncomingActions, FlagsRejectStopAndErrors) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  DeliveryState st;
  auto item = Item();
  // Three row forms in one rule: a bare word, an empty row that is skipped, and a word in mixed
  // case with an empty second word. Action words are matched without regard to case.
  ASSERT_TRUE(Act(env, nullptr, item, st, {{"mark_as_seen"}, {}, {"Mark_As_Flagged", ""}}));
  // The state already carries both flags from the global rules, so the user's rows add no
  // duplicate and log nothing. That is why two flags and two lines are expected after four flag
  // rows.
  ASSERT_TRUE(Act(env, mb.get(), item, st, {{"mark_as_seen"}, {"mark_as_flagged"}}));
  EXPECT_EQ(st.AddFlags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(env.sink.Lines().size(), 2u);  // only the global lines that changed something
  EXPECT_TRUE(st.Store);
  EXPECT_FALSE(st.StopProcess);

  // Every row of a rule runs, also after reject.
  ASSERT_TRUE(Act(env, mb.get(), item, st, {{"reject"}, {"stop"}, {"to_folder", "Archive"}}));
  EXPECT_FALSE(st.Store);
  EXPECT_TRUE(st.StopProcess);
  EXPECT_FALSE(st.Redirected);
  EXPECT_EQ(st.DestDir, "Archive");
  EXPECT_TRUE(env.sink.Has(6, UserLine("Message rejected.")));
  EXPECT_TRUE(env.sink.Has(6, UserLine("Process rules finished.")));

  // An unknown word is an error, the rows before it have run.
  DeliveryState st2;
  // Rows take effect one by one with no rollback: stop has already set StopProcess when explode
  // fails the call.
  EXPECT_FALSE(Act(env, mb.get(), item, st2, {{"stop"}, {"explode"}}));
  EXPECT_TRUE(st2.StopProcess);
  // Each of these words needs an argument, and a row with the word alone gives the same error for
  // all of them.
  for (const auto* w : {"to_folder", "copy_to_folder", "redirect_to", "copy_to", "reply_msg"}) {
    SCOPED_TRACE(w);
    auto r = Act(env, mb.get(), item, st2, {{w}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), errRulesNoArgs()));
  }
  // A missing action struct is an error, unlike a struct with no rows. The typed variable makes
  // the argument a RuleActionStruct pointer.
  orvotypes::RuleActionStruct* none = nullptr;
  EXPECT_FALSE(rulesProcessActions(env.ctx, mb.get(), item, env.Parse(kMsg), st2, none));
}

// Validation covers the combinator, the conditions and the action rows. An unused empty second
// word is accepted, as in {"stop", ""}, while "x@ " is refused because a blank after the at sign
// is no domain.
TEST(IncomingActions, ValidateRule) {
  RulesEnv env;
  struct Case {
    std::string name;
    orvotypes::RuleStruct rule;
    bool ok;
  } cases[] = {
      {"console rows of two words",
       Rule("and", {{"all", ""}}, {{"mark_as_seen", ""}, {"stop", ""}, {"to_folder", "Junk"}, {"copy_to", "a@b.c"}}),
       true},
      {"reply text", Rule("or", {{"from", "=", "x"}}, {{"reply_msg", "away"}}), true},
      {"bad condition", Rule("and", {{"size", ">=", "1"}}, {{"stop"}}), false},
      {"bad combinator", Rule("nand", {}, {{"stop"}}), false},
      {"unknown action", Rule("and", {}, {{"delete"}}), false},
      {"folder without name", Rule("and", {}, {{"to_folder"}}), false},
      {"reply without text", Rule("and", {}, {{"reply_msg"}}), false},
      {"address without at", Rule("and", {}, {{"copy_to", "nobody"}}), false},
      {"address without domain", Rule("and", {}, {{"redirect_to", "x@ "}}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ValidateRule(env.ctx, c.rule);
    // The error text is added only when there is an error, since a successful result has none to
    // read.
    EXPECT_EQ(bool(v), c.ok) << (v ? "" : Txt(v.error()));
  }
  // Rule fills in both parts, so each is reset in turn to show that an enabled rule needs its
  // condition and its action, even if they would be empty.
  orvotypes::RuleStruct noCond = Rule("and", {}, {});
  noCond.Condition.reset();
  EXPECT_FALSE(ValidateRule(env.ctx, noCond));
  orvotypes::RuleStruct noAct = Rule("and", {}, {});
  noAct.Action.reset();
  EXPECT_FALSE(ValidateRule(env.ctx, noAct));
  auto inv = ValidateRule(env.ctx, Rule("and", {}, {{"copy_to", "nobody"}}));
  EXPECT_TRUE(commerr::Is(inv.error(), errRulesInvalidEmail()));
  // The rule refused just above passes once it is disabled, so a disabled rule may be stored
  // without an action.
  noAct.Disabled = true;
  EXPECT_TRUE(ValidateRule(env.ctx, noAct));
}

// The order of the list is kept, so comparing names also checks the positions that the index
// operations work on.
std::vector<std::string> Names(const std::vector<orvotypes::RuleStruct>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.Name);
  return out;
}

TEST(IncomingActions, StoredRules) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  // The same operations on a user's list and on a domain's list.
  struct Ops {
    std::string name;
    std::function<Result<orvotypes::RuleStruct>(int64_t)> get;
    std::function<Status(const orvotypes::RuleStruct&)> add;
    std::function<Status(const orvotypes::RuleStruct&, int64_t)> update;
    std::function<Status(int64_t)> remove;
    std::function<std::vector<std::string>()> names;
  };
  const Context ctx = env.ctx;
  // The lambdas capture ctx and mb by reference; both are declared before ops and outlive it.
  std::vector<Ops> ops = {
      {"user", [&](int64_t i) { return GetRule(ctx, mb, i); },
       [&](const orvotypes::RuleStruct& r) { return AddRule(ctx, mb, r); },
       [&](const orvotypes::RuleStruct& r, int64_t i) { return UpdateRule(ctx, mb, r, i); },
       [&](int64_t i) { return RemoveRule(ctx, mb, i); },
       [&] {
         std::vector<orvotypes::RuleStruct> v;
         // A failed read turns into an empty list here, so it shows up as a mismatch of names and
         // not as an error. The parsed rules are held through pointers and copied for Names.
         for (const auto& r : mb->GetParsedRules(ctx).value_or(mbox::Rules{})) v.push_back(*r);
         return Names(v);
       }},
      {"global", [&](int64_t i) { return GetGlobalRule(ctx, "d.org", i); },
       [&](const orvotypes::RuleStruct& r) { return AddGlobalRule(ctx, "d.org", r); },
       [&](const orvotypes::RuleStruct& r, int64_t i) { return UpdateGlobalRule(ctx, "d.org", r, i); },
       [&](int64_t i) { return RemoveGlobalRule(ctx, "d.org", i); },
       [&] {
         return Names(plugins::actions::mailstorage::GetParsedGlobalRules(ctx, "d.org")
                          .value_or(std::vector<orvotypes::RuleStruct>{}));
       }},
  };
  // The error is recognised by its text, so the storage has to return exactly kNoRuleWithIndex for
  // both kinds of list.
  auto noIndex = [](const Error& e) { return Txt(e) == plugins::actions::mailstorage::kNoRuleWithIndex; };
  for (auto& o : ops) {
    SCOPED_TRACE(o.name);
    for (const auto* n : {"a", "b", "c"}) ASSERT_TRUE(o.add(Rule("and", {{"all"}}, {{"stop"}}, n)));
    EXPECT_EQ(o.names(), (std::vector<std::string>{"a", "b", "c"}));
    auto got = o.get(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, "b");
    ASSERT_TRUE(got->Action);
    EXPECT_EQ(got->Action->Actions, (Rows{{"stop"}}));
    // Indexes count from zero: with three rules, 3 is the first one past the end and -1 lies below
    // the start. Get, update and remove must all refuse both.
    for (int64_t bad : {int64_t(3), int64_t(-1)}) {
      EXPECT_TRUE(noIndex(o.get(bad).error()));
      EXPECT_TRUE(noIndex(o.update(Rule("and", {}, {}, "x"), bad).error()));
      EXPECT_TRUE(noIndex(o.remove(bad).error()));
    }
    // Update replaces in place and remove closes the gap: a, b, c becomes a, B, c and then B, c,
    // so the rule at index 1 moves to 0.
    ASSERT_TRUE(o.update(Rule("or", {}, {{"reject"}}, "B"), 1));
    ASSERT_TRUE(o.remove(0));
    EXPECT_EQ(o.names(), (std::vector<std::string>{"B", "c"}));
    // A rule that does not validate is refused and nothing is saved.
    auto refused = o.add(Rule("and", {{"size", ">=", "1"}}, {{"stop"}}, "bad"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(commerr::Is(refused.error(), errRulesUnknownOp()));
    EXPECT_FALSE(o.update(Rule("and", {}, {{"copy_to", "nobody"}}, "bad"), 0));
    // A redirect row takes a single address; a list joined by a comma does not validate.
    EXPECT_FALSE(o.update(Rule("and", {}, {{"redirect_to", "a@x.test,b@y.test"}}, "bad"), 0));
    EXPECT_EQ(o.names(), (std::vector<std::string>{"B", "c"}));
    // A full list takes no more rules.
    for (size_t n = 2; n < ::orvo::rules::structs::kMaxRulesPerList; ++n) ASSERT_TRUE(o.add(Rule("and", {}, {}, "f")));
    // The loop started at 2 because B and c were left, so the list now holds exactly
    // kMaxRulesPerList. The extra rule is valid in itself, which leaves the length as the only
    // ground for refusal.
    auto full = o.add(Rule("and", {}, {}, "one more"));
    ASSERT_FALSE(full);
    EXPECT_TRUE(commerr::Is(full.error(), errRulesTooManyRules()));
    EXPECT_EQ(o.names().size(), ::orvo::rules::structs::kMaxRulesPerList);
  }
}

TEST(IncomingActions, CopyAndRedirect) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  // The header holds a folded Envelope-to, whose second line must go with the first, and a second
  // return-path in lower case. The last body line looks like such a field and must stay, as must
  // Delivery-date.
  const std::string body =
      "Return-Path: <alice@x.org>\r\nEnvelope-to: bob@d.org,\r\n\tother@d.org\r\nDelivery-date: Mon, 1 Jan 2024\r\n"
      "From: alice@x.org\r\nreturn-path: <again@x.org>\r\nSubject: hello\r\n\r\nbody\r\nReturn-Path: stays\r\n";
  const std::string copied =
      "Delivery-date: Mon, 1 Jan 2024\r\nFrom: alice@x.org\r\nSubject: hello\r\n\r\nbody\r\nReturn-Path: stays\r\n";

  // A copy to a remote address: one item, sent by the recipient under
  // delivery, without the delivery fields.
  DeliveryState st;
  auto item = Item(body);
  ASSERT_TRUE(Act(env, mb.get(), item, st, {{"copy_to", "Ext@Remote.test"}}));
  auto items = env.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Sender, "bob@d.org");
  // The queued recipient is in lower case, while the log line below keeps the spelling of the
  // rule.
  EXPECT_EQ(items[0].Rcpt, "ext@remote.test");
  EXPECT_EQ(items[0].Body, copied);
  EXPECT_TRUE(st.Store);
  bool logged = false;
  // Only the start of the line is compared, because the ID of the new message follows it and is
  // not known here.
  for (const auto& l : env.sink.Lines())
    logged |= l.priority == 6 && l.msg.starts_with(UserLine("Message copy Ext@Remote.test queued. New Meesage-ID: "));
  EXPECT_TRUE(logged);

  // The same queue item again: nothing more is queued.
  ASSERT_TRUE(Act(env, mb.get(), item, st, {{"copy_to", "Ext@Remote.test"}}));
  EXPECT_EQ(env.Items().size(), 1u);

  // A redirect to a local group: one item per member; the state says redirected.
  DeliveryState rst;
  ASSERT_TRUE(Act(env, nullptr, item, rst, {{"redirect_to", "team@d.org"}}));
  std::vector<std::string> rcpts;
  for (const auto& q : env.Items()) rcpts.push_back(q.Rcpt);
  // Sorting keeps the check independent of the order in which the queue returns its items.
  std::sort(rcpts.begin(), rcpts.end());
  EXPECT_EQ(rcpts, (std::vector<std::string>{"ann@d.org", "bob@d.org", "ext@remote.test"}));
  EXPECT_FALSE(rst.Store);
  EXPECT_TRUE(rst.Redirected);
  EXPECT_TRUE(rst.StopProcess);
  // Retried: not queued again, and the state change still applies.
  DeliveryState again;
  ASSERT_TRUE(Act(env, nullptr, item, again, {{"redirect_to", "team@d.org"}}));
  EXPECT_EQ(env.Items().size(), 3u);
  EXPECT_TRUE(again.Redirected);
  EXPECT_FALSE(again.Store);
  // Another queue item of the same message is a new delivery.
  auto other = item;
  other.Rcpt = "ann@d.org";
  DeliveryState ost;
  ASSERT_TRUE(Act(env, nullptr, other, ost, {{"copy_to", "fwd@d.org"}}));
  auto all = env.Items();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Queued& q) { return q.Sender == "ann@d.org"; }), 1);

  // To the recipient itself: nothing at all.
  env.sink.Clear();
  DeliveryState self;
  // The comparison with the recipient ignores case. A redirect to oneself must leave Store set and
  // processing running, otherwise the message would be neither queued nor stored.
  ASSERT_TRUE(Act(env, mb.get(), Item(kMsg), self, {{"redirect_to", "BOB@D.ORG"}}));
  EXPECT_TRUE(self.Store);
  EXPECT_FALSE(self.StopProcess);
  EXPECT_TRUE(env.sink.Lines().empty());
  EXPECT_EQ(env.Items().size(), 4u);

  // Errors of the rule's address and of the user database.
  struct Case {
    std::string address;
    // The third address is well formed but has no user in the local domain d.org, so its error
    // comes from the lookup and its kind is left open.
    Error want;  // empty: any error
  } errs[] = {{"nobody", errRulesInvalidEmail()}, {"x@", errRulesInvalidEmail()}, {"nobody@d.org", {}}};
  for (const auto& c : errs) {
    SCOPED_TRACE(c.address);
    DeliveryState s;
    auto r = Act(env, mb.get(), Item(kMsg), s, {{"copy_to", c.address}});
    ASSERT_FALSE(r);
    if (c.want) {
      EXPECT_TRUE(commerr::Is(r.error(), c.want)) << Txt(r.error());
    }
  }
  EXPECT_EQ(env.Items().size(), 4u);
}

// The copies and redirects of one delivery take at most the recipients of
// one message, counted after alias expansion, over all the actions that run
// under its context.
TEST(IncomingActions, CopiesOfOneDeliveryAreBounded) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  auto item = Item(kMsg);
  // The recipient count belongs to this context, so every call that should share the bound has to
  // use it.
  const Context ctx = WithDelivery(env.ctx, item);
  auto msg = env.Parse(item.Body);
  DeliveryState st;
  // Act would run under env.ctx, so this lambda does the same work with the delivery context and
  // one message parsed beforehand.
  auto act = [&](const Rows& rows) {
    orvotypes::RuleActionStruct a{rows};
    return rulesProcessActions(ctx, mb.get(), item, msg, st, &a);
  };
  const size_t max = orvofuncs::kMaxMessageRecipients;
  Rows copies;
  // The condition leaves exactly one place free: c0 up to c(max-2) are max - 1 different
  // addresses. They must differ, since a repeated one would not be queued again.
  for (size_t i = 0; i + 1 < max; ++i) copies.push_back({"copy_to", fmt::format("c{}@remote.test", i)});
  ASSERT_TRUE(act(copies));
  ASSERT_EQ(env.Items().size(), max - 1);
  // The group's two members would pass the bound: neither is queued, and a
  // redirect not queued leaves the message to be stored.
  ASSERT_TRUE(act({{"copy_to", "team@d.org"}, {"redirect_to", "team@d.org"}}));
  EXPECT_EQ(env.Items().size(), max - 1);
  EXPECT_TRUE(st.Store);
  EXPECT_FALSE(st.Redirected);
  // One more single address fits, the next does not.
  ASSERT_TRUE(act({{"redirect_to", "last@remote.test"}}));
  EXPECT_EQ(env.Items().size(), max);
  EXPECT_TRUE(st.Redirected);
  // Redirected is still set from the redirect that fitted, so a new state is needed to see that
  // this one changes nothing.
  st = DeliveryState{};
  ASSERT_TRUE(act({{"redirect_to", "over@remote.test"}}));
  EXPECT_EQ(env.Items().size(), max);
  EXPECT_TRUE(st.Store);
  // The same delivery retried (a new context, the seen-records kept) is
  // bounded the same way: the copies queued before count again.
  const Context again = WithDelivery(env.ctx, item);
  // The max - 1 copies are not queued again but still count, so the two group members would reach
  // max + 1 and are refused. If repeats did not count, both would fit and the queue would grow.
  Rows retried = copies;
  retried.push_back({"copy_to", "team@d.org"});
  orvotypes::RuleActionStruct a{retried};
  ASSERT_TRUE(rulesProcessActions(again, mb.get(), item, msg, st, &a));
  EXPECT_EQ(env.Items().size(), max);
}

// The rows show two rules. The subject gets "Re: " unless it already starts with exactly that, so
// "RE: x" becomes "Re: RE: x". Replies are held back for an empty, placeholder or daemon sender,
// for Auto-Submitted other than no, and for Precedence bulk, list or junk, with case, comments and
// parameters ignored.
TEST(IncomingActions, ReplyMsg) {
  RulesEnv env;
  struct Case {
    std::string name, sender, header;
    bool replied;
    std::string subject;
  } cases[] = {
      {"plain", "alice@x.org", "Subject: hello\r\n", true, "Re: hello"},
      {"re kept", "alice@x.org", "Subject: Re: hello\r\n", true, "Re: hello"},
      {"quotes stripped", "alice@x.org", "Subject: \"quoted\"\r\n", true, "Re: quoted"},
      {"capitals", "alice@x.org", "Subject: RE: x\r\n", true, "Re: RE: x"},
      {"no subject", "alice@x.org", "From: alice@x.org\r\n", true, "Re:"},  // "Re: ", read back trimmed
      {"auto-submitted no", "alice@x.org", "Auto-Submitted: No (human)\r\nSubject: s\r\n", true, "Re: s"},
      {"auto-submitted no with params", "alice@x.org", "Auto-Submitted: no; x=auto\r\nSubject: s\r\n", true,
       "Re: s"},
      {"precedence first-class", "alice@x.org", "Precedence: first-class\r\nSubject: s\r\n", true, "Re: s"},
      {"null sender", "", "Subject: s\r\n", false, ""},
      {"placeholder sender", "Empty-Sender@not-exist.invalid", "Subject: s\r\n", false, ""},
      {"delivery daemon", "Delivery-Daemon@d.org", "Subject: s\r\n", false, ""},
      {"auto-generated", "alice@x.org", "Auto-Submitted: auto-generated\r\nSubject: s\r\n", false, ""},
      {"auto-replied with params", "alice@x.org", "Auto-Submitted:  Auto-Replied; owner=x\r\n", false, ""},
      {"precedence bulk", "alice@x.org", "Precedence: Bulk\r\n", false, ""},
      {"precedence list comment", "alice@x.org", "Precedence: (mailing) list \r\n", false, ""},
      {"precedence junk", "alice@x.org", "Precedence: junk\r\n", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = Item(c.header + "\r\nbody\r\n", c.sender);
    // Each case gets its own MID, so its reply is not taken for a repeat of an earlier queue item.
    item.MID = "m" + std::to_string(++n) + "@mx.d.org";
    DeliveryState st;
    size_t before = env.Items().size();
    // The text is unique to the case, which lets the loop below find this reply among all those
    // queued so far.
    const std::string text = "I am away: " + c.name;
    ASSERT_TRUE(Act(env, nullptr, item, st, {{"reply_msg", text}}));
    auto items = env.Items();
    ASSERT_EQ(items.size(), before + (c.replied ? 1 : 0));
    EXPECT_TRUE(st.Store);
    if (!c.replied) continue;
    Queued q;
    // The reply is found by its decoded text and not by position. If none matches, q stays empty
    // and the sender check fails.
    for (const auto& i : items)
      if (auto m = env.Parse(i.Body); m && m->GetDecodedText().value_or("") == text) q = i;
    EXPECT_EQ(q.Sender, "bob@d.org");
    EXPECT_EQ(q.Rcpt, c.sender);
    auto m = env.Parse(q.Body);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetHeader()->Text("Subject").value_or("?"), c.subject);
    EXPECT_EQ(m->GetHeader()->Get("Auto-Submitted"), "auto-replied");

    // The header is cut before its last line break, so the marker must be the very last field for
    // ends_with to match.
    std::string hdr = q.Body.substr(0, q.Body.find("\r\n\r\n"));
    EXPECT_TRUE(hdr.ends_with("\r\nX-Orvo-Reply-Msg: true")) << hdr;
    // The same queue item again: no second reply.
    ASSERT_TRUE(Act(env, nullptr, item, st, {{"reply_msg", text}}));
    EXPECT_EQ(env.Items().size(), before + 1);
  }
}

// The failure comes after the row has been inserted and the other steps pass, so the queue has to
// undo a started insert for the item count to stay the same.
Status FailRow(plugins::modules::smtpqueue::sqlitefiles::AddStep step) {
  if (step == plugins::modules::smtpqueue::sqlitefiles::AddStep::kRowInserted) return commerr::Fail("disk full");
  return Ok();
}

// A queue that refuses the new message: the warning line, the action fails,
// the state stays, and nothing is recorded, so the retry queues it.
TEST(IncomingActions, QueueFailure) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  namespace sf = plugins::modules::smtpqueue::sqlitefiles;
  struct Case {
    std::string word, arg, line;
  } cases[] = {
      {"copy_to", "ext@remote.test", "Message copy to ext@remote.test queue failed."},
      {"redirect_to", "Ext@remote.test", "Message redirect to Ext@remote.test failed."},
      {"reply_msg", "away", "Reply message to sender failed to queue."},
  };
  size_t queued = 0;
  // All three cases use the same queue item. The redirect goes to the address the copy already
  // reached and must still be queued, so a recorded copy does not stand in for a redirect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    DeliveryState st;
    auto item = Item();
    sf::addStepHook.store(FailRow);
    auto r = Act(env, mb.get(), item, st, {{c.word, c.arg}});
    // The hook is cleared before the first assertion, because a failing ASSERT leaves the test at
    // once and would keep the fault active for later code.
    sf::addStepHook.store(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(env.sink.Has(4, UserLine(c.line)));
    EXPECT_TRUE(st.Store);
    EXPECT_FALSE(st.Redirected);
    EXPECT_EQ(env.Items().size(), queued);
    // The retry uses the same item and state. Had the failed attempt been recorded, it would count
    // as done and the queue would not grow.
    ASSERT_TRUE(Act(env, mb.get(), item, st, {{c.word, c.arg}}));
    EXPECT_EQ(env.Items().size(), ++queued);
  }
}

// The first marker field in the header decides: its name is matched in any case, its value is
// trimmed and must be exactly "true". If it is, every marker field is removed from the header; if
// not, the text comes back unchanged. A marker in the body, or in a text with no empty line after
// the header, does not count.
TEST(IncomingActions, CheckAndDeleteReplyHeader) {
  struct Case {
    std::string in;
    bool marked;
    std::string out;
  } cases[] = {
      {"A: 1\r\nX-Orvo-Reply-Msg: true\r\nB: 2\r\n\r\nbody", true, "A: 1\r\nB: 2\r\n\r\nbody"},
      {"x-orvo-reply-msg:  true \r\nA: 1\r\nX-Orvo-Reply-Msg: no\r\n\r\nX-Orvo-Reply-Msg: true", true,
       "A: 1\r\n\r\nX-Orvo-Reply-Msg: true"},
      {"A: 1\r\nX-Orvo-Reply-Msg: True\r\n\r\nbody", false, "A: 1\r\nX-Orvo-Reply-Msg: True\r\n\r\nbody"},
      {"X-Orvo-Reply-Msg: yes\r\nX-Orvo-Reply-Msg: true\r\n\r\nb", false,
       "X-Orvo-Reply-Msg: yes\r\nX-Orvo-Reply-Msg: true\r\n\r\nb"},
      {"A: 1\r\n\r\nX-Orvo-Reply-Msg: true\r\n", false, "A: 1\r\n\r\nX-Orvo-Reply-Msg: true\r\n"},
      {"\r\n\r\nX-Orvo-Reply-Msg: true", false, "\r\n\r\nX-Orvo-Reply-Msg: true"},
      {"X-Orvo-Reply-Msg: true", false, "X-Orvo-Reply-Msg: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [marked, out] = CheckAndDeleteReplyHeader(c.in);
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace orvo::mailengine::rules
