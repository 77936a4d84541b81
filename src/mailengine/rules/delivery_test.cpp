// The incoming rules as local delivery runs them, over a real maildir domain,
// the SQLite-files queue and the JSON-file user database: global rules from
// the storage's rule file, the user's rules through MBox, then Deliver.
#include <gtest/gtest.h>

#include "mailengine/rules/incoming.h"
#include "mailengine/rules/rules_testenv.h"
#include "plugins/actions/mailstorage/resources.h"

namespace orvo::mailengine::rules {
namespace {

using orvotypes::DeliveryItem;
using orvotypes::DeliveryState;
using orvotypes::RuleStruct;
using testenv::Queued;
using testenv::Rule;
using testenv::RulesEnv;
using testenv::Txt;
namespace ms = plugins::actions::mailstorage;

// What local delivery does with the rules.
Result<DeliveryState> Deliver(RulesEnv& env, const MBoxPtr& mb, DeliveryItem item) {
  auto [marked, body] = CheckAndDeleteReplyHeader(item.Body);
  item.Body = body;
  DeliveryState st;
  if (!marked) {
    st = ORVO_TRY(GlobalRulesProcess(env.ctx, "d.org", item));
    st = ORVO_TRY(Process(env.ctx, mb, item, st));
  }
  ORVO_TRY(mb->Deliver(env.ctx, item, st));
  return st;
}

DeliveryItem Item(const std::string& mid, const std::string& header) {
  DeliveryItem item;
  item.MID = mid;
  item.Sender = "alice@x.org";
  item.Rcpt = "bob@d.org";
  item.Body = "Return-Path: <alice@x.org>\r\nEnvelope-to: bob@d.org\r\nDelivery-date: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
              "From: Alice <alice@x.org>\r\n" +
              header + "\r\nhello there\r\n";
  return item;
}

uint64_t Count(RulesEnv& env, const MBoxPtr& mb, const std::string& folder, bool unseen = false) {
  auto st = mb->FolderStatus(env.ctx, folder, {"MESSAGES", "UNSEEN"});
  EXPECT_TRUE(st) << (st ? "" : Txt(st.error()));
  return st ? (unseen ? st->Unseen : st->Exists) : 999;
}

void SetUserRules(RulesEnv& env, const MBoxPtr& mb, const std::vector<RuleStruct>& rules) {
  mbox::Rules out;
  for (const auto& r : rules) out.push_back(std::make_shared<RuleStruct>(r));
  ASSERT_TRUE(mb->SaveRules(env.ctx, out));
}

TEST(IncomingRulesDelivery, GlobalAndUserRules) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  ASSERT_TRUE(mb->AddFolder(env.ctx, "Lists"));
  ASSERT_TRUE(AddGlobalRule(env.ctx, "d.org",
                            Rule("and", {{"header", "subject", "=", "invoice"}},
                                 {{"to_folder", "Archive"}, {"mark_as_seen", ""}, {"copy_to", "ext@remote.test"}})));
  // Stored without the editors' check, as an older console might have left it.
  RuleStruct broken = Rule("and", {{"size", ">=", "1"}}, {{"to_folder", "INBOX"}}, "broken");
  RuleStruct off = Rule("and", {{"nosuch"}}, {{"reject"}}, "off");
  off.Disabled = true;
  SetUserRules(env, mb,
               {off, broken,
                Rule("and", {{"from", "=", "ALICE"}}, {{"copy_to_folder", "Lists"}, {"reply_msg", "Away"}}, "mine")});

  auto item = Item("mid1@mx.d.org", "Subject: Invoice 42\r\n");
  auto st = Deliver(env, mb, item);
  ASSERT_TRUE(st) << Txt(st.error());
  EXPECT_EQ(st->DestDir, "Archive");
  EXPECT_EQ(st->CopyToDir, std::vector<std::string>{"Lists"});
  EXPECT_EQ(Count(env, mb, "Archive"), 1u);
  EXPECT_EQ(Count(env, mb, "Archive", true), 0u);
  EXPECT_EQ(Count(env, mb, "Lists"), 1u);
  EXPECT_EQ(Count(env, mb, "INBOX"), 0u);
  EXPECT_TRUE(env.sink.Has(4, "[Rules process MID=mid1@mx.d.org] (bob@d.org) Rule \"broken\" skipped: "
                              "unknown compare operator"));
  EXPECT_FALSE(env.sink.Contains("\"off\""));
  EXPECT_TRUE(env.sink.Has(6, "[Global rules process MID=mid1@mx.d.org] (bob@d.org) Mark message as seen."));
  EXPECT_TRUE(env.sink.Has(6, "[Rules process MID=mid1@mx.d.org] (bob@d.org) Copy message to folder \"Lists\"."));

  auto items = env.Items();
  ASSERT_EQ(items.size(), 2u);
  std::sort(items.begin(), items.end(), [](const Queued& a, const Queued& b) { return a.Rcpt < b.Rcpt; });
  // The reply to the sender, marked as automatic.
  EXPECT_EQ(items[0].Rcpt, "alice@x.org");
  EXPECT_EQ(items[0].Sender, "bob@d.org");
  auto reply = env.Parse(items[0].Body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetHeader()->Get("Auto-Submitted"), "auto-replied");
  EXPECT_EQ(reply->GetHeader()->Text("Subject").value_or(""), "Re: Invoice 42");
  EXPECT_NE(items[0].Body.find("\r\nX-Orvo-Reply-Msg: true\r\n\r\n"), std::string::npos);
  // The copy, without the delivery fields of the mailbox.
  EXPECT_EQ(items[1].Rcpt, "ext@remote.test");
  EXPECT_EQ(items[1].Sender, "bob@d.org");
  EXPECT_EQ(items[1].Body, item.Body.substr(item.Body.find("Delivery-date:")));

  // A retry of the same queue item queues neither again, and stores no
  // second copy.
  ASSERT_TRUE(Deliver(env, mb, item));
  EXPECT_EQ(env.Items().size(), 2u);
  EXPECT_EQ(Count(env, mb, "Archive"), 1u);

  // The reply, delivered to a local mailbox, runs no rules and loses its marker.
  DeliveryItem back = item;
  back.MID = "mid2@mx.d.org";
  back.Body = items[0].Body;
  auto bst = Deliver(env, mb, back);
  ASSERT_TRUE(bst) << Txt(bst.error());
  EXPECT_EQ(bst->DestDir, "INBOX");
  EXPECT_EQ(Count(env, mb, "INBOX"), 1u);
  EXPECT_EQ(Count(env, mb, "Lists"), 1u);
  EXPECT_EQ(env.Items().size(), 2u);
}

TEST(IncomingRulesDelivery, GlobalRejectAndStopEndTheUserRules) {
  struct Case {
    std::string word;
    bool stored;
  } cases[] = {{"reject", false}, {"stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    RulesEnv env;
    auto mb = env.Open();
    ASSERT_TRUE(mb);
    ASSERT_TRUE(AddGlobalRule(env.ctx, "d.org", Rule("and", {}, {{c.word}})));
    ASSERT_TRUE(AddRule(env.ctx, mb, Rule("and", {{"all"}}, {{"to_folder", "Archive"}, {"copy_to", "ann@d.org"}})));
    auto st = Deliver(env, mb, Item("m@mx.d.org", "Subject: s\r\n"));
    ASSERT_TRUE(st) << Txt(st.error());
    EXPECT_EQ(st->Store, c.stored);
    EXPECT_FALSE(st->Redirected);
    EXPECT_EQ(st->DestDir, "INBOX");
    EXPECT_EQ(Count(env, mb, "INBOX"), c.stored ? 1u : 0u);
    EXPECT_EQ(Count(env, mb, "Archive"), 0u);
    EXPECT_TRUE(env.Items().empty());
  }
}

TEST(IncomingRulesDelivery, RedirectStoresNothing) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  ASSERT_TRUE(AddRule(env.ctx, mb, Rule("or", {{"to", "==", "bob@d.org"}}, {{"redirect_to", "fwd@d.org"}})));
  ASSERT_TRUE(AddRule(env.ctx, mb, Rule("and", {}, {{"copy_to", "ann@d.org"}})));
  auto st = Deliver(env, mb, Item("m@mx.d.org", "Subject: s\r\n"));
  ASSERT_TRUE(st) << Txt(st.error());
  EXPECT_FALSE(st->Store);
  EXPECT_TRUE(st->Redirected);
  EXPECT_EQ(Count(env, mb, "INBOX"), 0u);
  auto items = env.Items();
  ASSERT_EQ(items.size(), 1u);  // the second rule does not run
  EXPECT_EQ(items[0].Rcpt, "ext@remote.test");
}

TEST(IncomingRulesDelivery, FaultsOfMessageRuleAndServer) {
  RulesEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  // A broken global rule and a score that does not read skip their rules only.
  ASSERT_TRUE(ms::SaveGlobalRules(env.ctx, "d.org",
                                  {Rule("and", {}, {{"explode"}}, "g1"),
                                   Rule("and", {{"spam_score", ">=", "5"}}, {{"reject"}}, "g2"),
                                   Rule("and", {}, {{"mark_as_flagged"}}, "g3")}));
  auto st = Deliver(env, mb, Item("m1@mx.d.org", "Subject: s\r\nX-Spam-Score: 5.0.1\r\n"));
  ASSERT_TRUE(st) << Txt(st.error());
  EXPECT_TRUE(st->Store);
  EXPECT_EQ(st->AddFlags, std::vector<std::string>{"\\Flagged"});
  EXPECT_TRUE(env.sink.Has(4, "[Rules process MID=m1@mx.d.org] (bob@d.org) Rule \"g1\" skipped: unknown action: explode"));
  EXPECT_TRUE(env.sink.Has(4, "[Rules process MID=m1@mx.d.org] (bob@d.org) Rule \"g2\" skipped: "
                              "invalid spam score: \"5.0.1\""));
  EXPECT_EQ(Count(env, mb, "INBOX"), 1u);

  // The spam-score setting that cannot be read fails the delivery.
  env.db->FailRead("SpamScoreMimeHeader");
  auto failed = Deliver(env, mb, Item("m2@mx.d.org", "Subject: s\r\nX-Spam-Score: 9\r\n"));
  EXPECT_FALSE(failed);
  env.db->ClearFailures();
  // So does a copy to a local address that nobody has, before anything is stored.
  ASSERT_TRUE(ms::SaveGlobalRules(env.ctx, "d.org", {}));
  ASSERT_TRUE(AddRule(env.ctx, mb, Rule("and", {}, {{"copy_to", "nobody@d.org"}})));
  auto noUser = Deliver(env, mb, Item("m3@mx.d.org", "Subject: s\r\n"));
  ASSERT_FALSE(noUser);
  EXPECT_NE(Txt(noUser.error()).find("no user with this email"), std::string::npos) << Txt(noUser.error());
  EXPECT_EQ(Count(env, mb, "INBOX"), 1u);
  EXPECT_TRUE(env.Items().empty());

  // Even without any rule the message must parse: without a queue store to
  // parse it both calls fail.
  ASSERT_TRUE(ms::SaveGlobalRules(env.ctx, "d.org", {}));
  ASSERT_TRUE(mb->SaveRules(env.ctx, {}));
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(env.ctx, {""}));
  auto item = Item("m4@mx.d.org", "Subject: s\r\n");
  EXPECT_FALSE(GlobalRulesProcess(env.ctx, "d.org", item));
  EXPECT_FALSE(Process(env.ctx, mb, item, DeliveryState{}));
  // A state that says stop reads nothing.
  DeliveryState stop;
  stop.StopProcess = true;
  EXPECT_TRUE(Process(env.ctx, mb, item, stop));
}

}  // namespace
}  // namespace orvo::mailengine::rules
