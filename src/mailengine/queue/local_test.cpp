// Local delivery through the queue pass: incoming rules, the reply marker,
// the quota checks with their notices.
#include <gtest/gtest.h>

#include <filesystem>

#include "mailengine/queue/queue_testenv.h"
#include "mailengine/rules/incoming.h"

namespace orvo::mailengine::queue {
namespace {

using testenv::QueueEnv;
using testenv::Txt;

// Builds a rule whose conditions are combined with "and". Each inner vector is one condition or
// one action: its name first, then its arguments.
orvotypes::RuleStruct Rule(std::vector<std::vector<std::string>> conds, std::vector<std::vector<std::string>> acts) {
  orvotypes::RuleStruct r;
  r.Name = "r";
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(orvotypes::RuleConditionStruct{"and", std::move(conds)});
  r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{std::move(acts)});
  return r;
}

// Lists file names rather than contents, because a maildir keeps a message's flags in its file
// name. A folder that was never created gives an empty list.
std::vector<std::string> Names(QueueEnv& env, const std::string& user, const std::string& folder) {
  std::vector<std::string> out;
  for (const char* sub : {"new", "cur"}) {
    auto d = std::filesystem::path(env.MailDir(user, folder)) / sub;
    if (!std::filesystem::exists(d)) continue;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
  }
  return out;
}

// Builds a message with optional extra header fields, each ending in CR LF, and a body padded by
// bodyKiB KiB. The Message-ID is made from both sizes, so differing calls give differing messages:
// Msg("", 960) has <m960.0@c> and Msg("X-N: 2\r\n") has <m0.8@c>.
std::string Msg(const std::string& extra = "", size_t bodyKiB = 0) {
  std::string body;
  // 1022 characters and CR LF make 1024 bytes, one KiB for each line.
  std::string line(1022, 'x');
  for (size_t i = 0; i < bodyKiB; ++i) body += line + "\r\n";
  return "From: ann@d.org\r\nTo: bob@d.org\r\nSubject: Invoice 7\r\nMessage-ID: <m" + std::to_string(bodyKiB) + "." +
         std::to_string(extra.size()) + "@c>\r\n" + extra + "\r\nhello\r\n" + body;
}

// Runs one rule per case, either the domain's or bob's own, and checks the log line, the queue,
// the folder and the flags. The same condition serves all cases, so the outcome depends on the
// action alone.
TEST(LocalDelivery, RulesDecideFolderFlagsRefusalAndRedirect) {
  struct Case {
    std::string name;
    bool global;
    std::vector<std::vector<std::string>> acts;
    std::string folder;  // where bob's copy lands; "-" for nowhere
    std::string flagMark;
    std::string line;
    std::string queuedTo;  // the one new queue item's recipient, or ""
  } cases[] = {
      {"global file and flag", true, {{"to_folder", "Archive"}, {"mark_as_flagged"}}, "Archive", "F",
       "=> bob@d.org local deliver OK", ""},
      {"user flag", false, {{"mark_as_seen"}}, "", "S", "=> bob@d.org local deliver OK", ""},
      {"user reject", false, {{"reject"}}, "-", "", "=> bob@d.org message rejected by rule", ""},
      {"global reject", true, {{"reject"}}, "-", "", "=> bob@d.org message rejected by rule", ""},
      {"user redirect", false, {{"redirect_to", "ext@remote.test"}}, "-", "", "=> bob@d.org message redirected by rule",
       "ext@remote.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case: rules, mail and queue items of one case must not show up in
    // the next.
    QueueEnv env;
    // Written in lower case while the message says "Invoice 7", so the match has to ignore case.
    auto rule = Rule({{"header", "subject", "=", "invoice 7"}}, c.acts);
    if (c.global) {
      ASSERT_TRUE(rules::AddGlobalRule(env.ctx, "d.org", rule));
    } else {
      auto mb = mbox::MBox::NewMBox(env.ctx, "bob@d.org");
      ASSERT_TRUE(mb) << Txt(mb.error());
      ASSERT_TRUE(rules::AddRule(env.ctx, *mb, rule));
      // The mailbox is closed before the pass opens it for the delivery.
      ASSERT_TRUE((*mb)->Close(env.ctx));
    }
    env.Queue("ann@d.org", {"bob@d.org"}, Msg());
    env.Pass();
    EXPECT_TRUE(env.sink.Contains(c.line));
    auto items = env.Items();
    ASSERT_EQ(items.size(), c.queuedTo.empty() ? 0u : 1u);  // a refusal sends no notice
    if (!c.queuedTo.empty()) {
      EXPECT_EQ(items[0].Rcpt, c.queuedTo);
    }
    // Counts the inbox and Archive together, so a second copy left in the other folder is noticed
    // too.
    size_t total = 0;
    for (const char* f : {"", "Archive"}) total += Names(env, "bob", f).size();
    if (c.folder == "-") {
      EXPECT_EQ(total, 0u);
      continue;
    }
    auto names = Names(env, "bob", c.folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(total, 1u);
    // The flags follow the ":2," mark: a name ending in ":2,FS" gives "FS". The + 3 skips the mark
    // itself.
    std::string flags = names[0].substr(names[0].rfind(":2,") + 3);
    EXPECT_NE(flags.find(c.flagMark), std::string::npos) << names[0];
  }
}

// The rule rejects all mail, so a stored message proves that the rules were skipped. With "true"
// the message is stored without the field; with "yes" the field does not count as the marker and
// the rule applies.
TEST(LocalDelivery, ReplyMarkerSkipsRulesOnlyWhenTrue) {
  struct Case {
    std::string field;
    bool stored;
    bool markerKept;
  } cases[] = {{"X-Orvo-Reply-Msg: true\r\n", true, false}, {"X-Orvo-Reply-Msg: yes\r\n", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    QueueEnv env;
    ASSERT_TRUE(rules::AddGlobalRule(env.ctx, "d.org", Rule({{"all"}}, {{"reject"}})));
    env.Queue("ann@d.org", {"bob@d.org"}, Msg(c.field));
    env.Pass();
    EXPECT_TRUE(env.Items().empty());
    auto mails = env.Mails("bob");
    ASSERT_EQ(mails.size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(mails[0].find("X-Orvo-Reply-Msg"), std::string::npos) << mails[0];
    }
  }
}

// Mail to the calendar address skips every rule and is stored nowhere: its
// calendar part (none here) is the calendar store's.
TEST(LocalDelivery, CalendarAddressMailIsNotStored) {
  // A maildir domain that claims the calendar features, as a storage with
  // calendars does.
  struct CalendarMaildir : plugins::modules::mailstorage::maildir::MaildirStorage {
    // Answers the one feature query itself and leaves other commands to the real maildir storage.
    Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override {
      if (cmd == "supports_cals_features") return std::any(true);
      return MaildirStorage::Do(ctx, cmd, args);
    }
  };
  QueueEnv env;
  auto pool = std::dynamic_pointer_cast<types::PluginPool>(env.cv->Plugins);
  ASSERT_TRUE(pool);
  // Takes the place of the maildir storage under its own name; it has to happen before the pass.
  ASSERT_TRUE(pool->Set(env.ctx, "maildirStorage", orvotypes::kMailstorage, std::make_shared<CalendarMaildir>()));
  ASSERT_TRUE(env.cv->Settings->SetString(env.ctx, "CalSenderLP", "bob"));
  // Would leave a "rejected by rule" line in the log if the rules were run after all.
  ASSERT_TRUE(rules::AddGlobalRule(env.ctx, "d.org", Rule({{"all"}}, {{"reject"}})));
  env.Queue("ann@d.org", {"bob@d.org"}, Msg());
  env.Pass();
  EXPECT_TRUE(env.Items().empty());
  EXPECT_EQ(env.Mails("bob").size(), 0u);
  // Delivered, but nothing was applied: no "OK" for it.
  EXPECT_TRUE(env.sink.Contains("=> bob@d.org calendar event reply ignored: no calendar part"));
  EXPECT_FALSE(env.sink.Contains("receive calendar event reply OK"));
  EXPECT_FALSE(env.sink.Contains("message rejected by rule"));
}

// carol's quota is 1 MB (1024 KiB), her threshold 90 %.
TEST(LocalDelivery, QuotaThresholdAndFullMailbox) {
  struct Case {
    std::string name;
    size_t firstKiB;
    bool full;
  } cases[] = {{"over the threshold", 960, false}, {"full", 1100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueEnv env;
    // Accepted whatever its size, even at 1100 KiB: the checks look at the usage before the
    // delivery, which is still zero, and not at the incoming message.
    env.Queue("ann@d.org", {"carol@d.org"}, Msg("", c.firstKiB));
    env.Pass();
    ASSERT_EQ(env.Mails("carol").size(), 1u);
    ASSERT_TRUE(env.Items().empty());
    // Drops the first delivery's log lines, so the checks below see those of the second.
    env.sink.Clear();

    env.Queue("ann@d.org", {"carol@d.org"}, Msg("X-N: 2\r\n"));
    env.Pass();
    EXPECT_TRUE(env.sink.Contains("** local deliver WARN. Destination malibox quota threshold reached."));
    EXPECT_EQ(env.sink.Contains("=> carol@d.org local deliver FAIL. Quota exceeded."), c.full);
    EXPECT_EQ(env.Mails("carol").size(), c.full ? 1u : 2u);
    std::vector<std::string> got;
    // Sender and recipient together tell the notices apart: the full mailbox is reported to ann,
    // the threshold to carol.
    for (const auto& it : env.Items()) got.push_back(it.Sender + " -> " + it.Rcpt);
    std::vector<std::string> want;
    if (c.full) want.push_back("delivery-daemon@d.org -> ann@d.org");
    // Expected in both cases, because a full mailbox is over the threshold as well. The order is
    // that of env.Items(); deliverMbox itself sends carol's notice first.
    want.push_back("delivery-daemon@d.org -> carol@d.org");
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace orvo::mailengine::queue
