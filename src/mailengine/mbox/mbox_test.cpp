/*
 * Checks opening, closing, quotas, rules and delivery of MBox against a storage kept in memory,
 * where single methods can be made to fail. A test fills env.box, calls the mailbox and then reads
 * env.box again: its messages, its log of calls and its count of open objects. An open mailbox
 * holds two objects, INBOX and the subscriptions, so a count of 2 after an operation means no
 * folder was left open, and 0 is expected after Close. Failures are planted under the method's
 * name, followed by the folder's where one folder is meant. The tables use a new Env for each
 * case, so no failure or log entry carries over.
 */
#include "mailengine/mbox/mbox.h"

#include <gtest/gtest.h>

#include "mailengine/mbox/env_test.h"
#include "mailengine/mbox/quota/quota.h"
#include "qaxlibs/journal/sink.h"

namespace orvo::mailengine::mbox {
namespace {

using memtest::Env;
using memtest::Txt;

TEST(MBoxOpen, SplitsTheAddressAndAsksTheDomainsStorage) {
  struct Case {
    std::string address, lp, dom;
  };
  // The address is trimmed and lower-cased, and what follows a second @ is dropped: the third case
  // still asks the storage of example.com.
  for (const auto& c : std::vector<Case>{{"bob@example.com", "bob", "example.com"},
                                         {" Bob@Example.COM ", "bob", "example.com"},
                                         {"bob@example.com@other", "bob", "example.com"}}) {
    SCOPED_TRACE(c.address);
    Env env;
    auto mb = env.Open(c.address);
    ASSERT_TRUE(mb);
    EXPECT_EQ(mb->Lp, c.lp);
    EXPECT_EQ(mb->Dom, c.dom);
    ASSERT_EQ(env.storage->CallsOf("GetInbox").size(), 1u);
    // The fake storage records the local part it was asked for in the action field.
    EXPECT_EQ(env.storage->CallsOf("GetInbox")[0].action, c.lp);
    EXPECT_EQ(env.box->openObjects, 2);  // INBOX and the subscriptions
    mb->Close(env.ctx);
    EXPECT_EQ(env.box->openObjects, 0);
  }
}

// A failed opening returns no mailbox and leaves nothing open.
TEST(MBoxOpen, FailureClosesWhatWasOpened) {
  struct Case {
    std::string name;
    std::function<void(Env&)> breakIt;
    std::string address = "bob@example.com";
    // False for the cases that fail before an INBOX exists, where there is nothing to count. The
    // last two cases fail later and must give the INBOX back.
    bool gotInbox = true;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown domain", [](Env&) {}, "bob@other.org", false},
           {"storage", [](Env& e) { e.storage->FailMethod("GetInbox", commerr::New("storage down")); },
            "bob@example.com", false},
           {"subscriptions", [](Env& e) { e.box->fail["GetSubscription"] = commerr::New("no subs"); }},
           {"separator setting", [](Env& e) { e.db->FailRead("IMAPPathSep", commerr::New("db down")); }},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    c.breakIt(env);
    auto mb = MBox::NewMBox(env.ctx, c.address);
    ASSERT_FALSE(mb);
    // The error must carry a trace whichever step failed.
    EXPECT_TRUE(commerr::IsTracedError(mb.error()));
    if (c.gotInbox) {
      EXPECT_EQ(env.box->openObjects, 0);
    }
  }
}

TEST(MBoxClose, ClosesEverythingAndAlwaysSucceeds) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    Env env;
    env.box->AddFolders({"Work"});
    auto mb = env.Open();
    // With Work selected there are three objects to close: the selection, the subscriptions and
    // the INBOX.
    ASSERT_TRUE(mb->SelectFolder(env.ctx, "Work", false));
    if (failing) {
      for (auto k : {"Close Work", "Sub.Close", "Close INBOX"}) env.box->fail[k] = commerr::New("close failed");
    }
    ::orvo::journal::CaptureSink sink;
    EXPECT_TRUE(mb->Close(env.ctx));
    // One entry for Work and one for INBOX. The counts are the same in the failing round, so one
    // failed close must not keep the others from being tried.
    EXPECT_EQ(env.box->Logged("Close").size(), 2u);
    EXPECT_EQ(env.box->Logged("Sub.Close").size(), 1u);
    EXPECT_FALSE(mb->Selected);
    EXPECT_FALSE(mb->Inbox);
    if (failing) {
      EXPECT_TRUE(sink.Contains("close failed"));
    } else {
      EXPECT_EQ(env.box->openObjects, 0);
    }
  }
  // A selected INBOX is the Inbox object: closed once.
  Env env;
  auto mb = env.Open();
  ASSERT_TRUE(mb->SelectFolder(env.ctx, "inbox", false));
  // The same object stands in both fields, and that is how Close knows to skip the selection.
  EXPECT_EQ(mb->Selected, mb->Inbox);
  mb->Close(env.ctx);
  EXPECT_EQ(env.box->Logged("Close INBOX").size(), 1u);
  EXPECT_EQ(env.box->openObjects, 0);
}

TEST(MBoxQuota, Arithmetic) {
  struct Case {
    std::string name;
    // Quotas go in as MB and usage as bytes, while quota, trash and usage are expected in KiB. A
    // userMB of -1 means the domain's default applies, and a usage of -1 means MbUsage is not
    // checked.
    int64_t userMB, defaultMB, trashMB;
    int64_t inboxBytes, workBytes, sharedBytes;
    int64_t quota, trash, usage;
    bool exceeded, reached;
    int64_t pct;
  };
  const int64_t K = 1024, M = 1024 * 1024;
  // Worked values: 1000 + 23 bytes are less than 1 KiB and give 0; 1023 of 1024 KiB is 99 percent,
  // reached but not exceeded; 2 MB with 50 MB extra for the trash is 52 * 1024 = 53248 KiB.
  for (const auto& c : std::vector<Case>{
           {"no limit", 0, 100, 0, 500 * M, 0, 0, 0, 0, -1, false, false, 0},
           {"domain default", -1, 100, 0, 0, 0, 0, 102400, 102400, 0, false, false, 0},
           {"usage equals quota", 1, 0, 0, 512 * K, 512 * K, 0, 1024, 1024, 1024, true, true, 100},
           {"one KiB below", 1, 0, 0, 512 * K, 511 * K, 0, 1024, 1024, 1023, false, true, 99},
           {"fraction dropped", 1, 0, 0, 1000, 23, 0, 1024, 1024, 0, false, false, 0},
           {"shared not counted", 1, 0, 0, 0, 0, 900 * M, 1024, 1024, 0, false, false, 0},
           {"below threshold", 1, 0, 0, 921 * K, 0, 0, 1024, 1024, 921, false, false, 89},
           {"at threshold", 1, 0, 0, 922 * K, 0, 0, 1024, 1024, 922, false, true, 90},
           {"trash on no limit", 0, 0, 50, 0, 0, 0, 0, 51200, -1, false, false, 0},
           {"trash added", 2, 0, 50, 0, 0, 0, 2048, 53248, 0, false, false, 0},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    env.udb->quotas["bob@example.com"] = c.userMB;
    env.storage->SetDefaultQuota(c.defaultMB);
    env.storage->SetTrashAdditionalQuota(c.trashMB);
    env.box->AddFolders({"Work", "Shared.Team"});
    env.box->Data("INBOX").usage = c.inboxBytes;
    env.box->Data("Work").usage = c.workBytes;
    env.box->Data("Shared.Team").usage = c.sharedBytes;
    // The flag takes the folder out of the sum, so 900 MB in it leave a quota of 1 MB untouched.
    env.box->Data("Shared.Team").shared = true;
    auto mb = env.Open();
    // No case expects -2, so a failed call shows up as a mismatch.
    EXPECT_EQ(mb->GetQuota(env.ctx).value_or(-2), c.quota);
    EXPECT_EQ(quota::GetUserTrashQuota(env.ctx, "bob@example.com").value_or(-2), c.trash);
    if (c.usage >= 0) {
      EXPECT_EQ(mb->MbUsage(env.ctx).value_or(-2), c.usage);
    }
    // MbUsage above has read the usage itself; without clearing the log, the check that an
    // unlimited mailbox reads none could not tell the calls apart.
    env.box->log.clear();
    auto ex = mb->IsQuotaExceeded(env.ctx);
    ASSERT_TRUE(ex);
    EXPECT_EQ(*ex, c.exceeded);
    // No limit: the usage is not read at all.
    if (c.quota == 0) {
      EXPECT_TRUE(env.box->Logged("GetUsage").empty());
    }
    auto th = mb->IsQuotaThresholdReached(env.ctx);
    ASSERT_TRUE(th);
    EXPECT_EQ(th->first, c.reached);
    EXPECT_EQ(th->second, c.pct);
    mb->Close(env.ctx);
    EXPECT_EQ(env.box->openObjects, 0);
  }
}

// A failing look-up never counts as within quota.
TEST(MBoxQuota, Errors) {
  struct Case {
    std::string name;
    std::function<void(Env&)> breakIt;
    std::string want;
  };
  // A failing user database gives the same text as an unknown user: the caller learns that there
  // is no quota to be had, not why.
  for (const auto& c : std::vector<Case>{
           {"unknown user", [](Env& e) { e.udb->quotas.clear(); }, "no user with this email"},
           {"user database", [](Env& e) { e.udb->fail = commerr::New("ldap down"); }, "no user with this email"},
           {"domain default", [](Env& e) {
              // The look-up goes on to the domain's default only for -1, so the planted failure
              // would not be met with the quota of 1 set below.
              e.udb->quotas["bob@example.com"] = -1;
              e.storage->FailMethod("GetDefaultQuota", commerr::New("no default"));
            }, "no default"},
           {"folder usage", [](Env& e) { e.box->fail["GetUsage Work"] = commerr::New("usage failed"); }, "usage failed"},
           {"folder close", [](Env& e) { e.box->fail["Close Work"] = commerr::New("close failed"); }, "close failed"},
           {"folder list", [](Env& e) { e.box->fail["ListFolders"] = commerr::New("list failed"); }, "list failed"},
           {"threshold", [](Env& e) { e.storage->FailAction("get_quota_threshold_percents", commerr::New("no threshold")); },
            "no threshold"},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    // Must not be 0: an unlimited mailbox returns before any folder is listed or read, and the
    // folder cases would pass through without an error.
    env.udb->quotas["bob@example.com"] = 1;
    env.box->AddFolders({"Work"});
    auto mb = env.Open();
    // Broken after the opening, so that the failure hits the quota calls and not NewMBox.
    c.breakIt(env);
    auto th = mb->IsQuotaThresholdReached(env.ctx);
    ASSERT_FALSE(th);
    EXPECT_EQ(Txt(th.error()), c.want);
    // IsQuotaExceeded does not ask for the threshold, so it would succeed in that case.
    if (c.name != "threshold") {
      auto ex = mb->IsQuotaExceeded(env.ctx);
      ASSERT_FALSE(ex);
      EXPECT_EQ(Txt(ex.error()), c.want);
    }
    // A folder whose usage failed is closed all the same.
    if (c.name == "folder usage") {
      // INBOX and the subscriptions remain; Work was closed on the error path.
      EXPECT_EQ(env.box->openObjects, 2);
    }
    mb->Close(env.ctx);
  }
}

// Builds a rule with a single condition, given as its list of words, and an action that moves the
// message to Work.
orvotypes::RuleStruct Rule(const std::string& name, std::vector<std::string> cond) {
  orvotypes::RuleStruct r;
  r.Name = name;
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>();
  r.Condition->Op = "and";
  r.Condition->Conditions = {std::move(cond)};
  r.Action = std::make_shared<orvotypes::RuleActionStruct>();
  r.Action->Actions = {{"move", "Work"}};
  return r;
}

TEST(MBoxRules, OldFormsAreRewrittenAndSavedOnce) {
  Env env;
  // Rule a uses the old four-word form with "header" in front, and rule b is already in the
  // present form. One old rule is enough for the whole list to be written back.
  env.box->rules = {std::make_shared<orvotypes::RuleStruct>(Rule("a", {"header", "From", "contains", "boss"})),
                    std::make_shared<orvotypes::RuleStruct>(Rule("b", {"subject", "contains", "x"}))};
  auto mb = env.Open();
  auto first = mb->GetParsedRules(env.ctx);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0]->Name, "a");
  // The word "header" is gone and the field name has become the lower-case first word; the other
  // words are kept.
  EXPECT_EQ((*first)[0]->Condition->Conditions[0], (std::vector<std::string>{"from", "contains", "boss"}));
  EXPECT_EQ((*first)[1]->Condition->Conditions[0], (std::vector<std::string>{"subject", "contains", "x"}));
  EXPECT_EQ(env.box->ruleSaves, 1);
  EXPECT_EQ(env.box->rules[0]->Condition->Conditions[0][0], "from");
  ASSERT_TRUE(mb->GetParsedRules(env.ctx));
  // The second reading finds the saved new forms, so nothing is rewritten and the count stays at
  // 1.
  EXPECT_EQ(env.box->ruleSaves, 1);

  // A list saved replaces the stored one.
  ASSERT_TRUE(mb->SaveRules(env.ctx, {(*first)[1]}));
  EXPECT_EQ(env.box->rules.size(), 1u);

  // The write-back failing gives its error and no list.
  env.box->rules = {std::make_shared<orvotypes::RuleStruct>(Rule("a", {"header", "To", "is", "me"}))};
  // This failure can only show because the rule just set is in the old form: a list that needs no
  // rewriting is not saved.
  env.box->fail["SaveRules"] = commerr::New("save failed");
  auto failed = mb->GetParsedRules(env.ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Txt(failed.error()), "save failed");

  mb->Close(env.ctx);
  // Close has dropped the INBOX, and both rule calls answer with an error instead of using it.
  EXPECT_EQ(Txt(mb->GetParsedRules(env.ctx).error()), "inbox is nil");
  EXPECT_EQ(Txt(mb->SaveRules(env.ctx, {}).error()), "inbox is null");
}

orvotypes::DeliveryItem Item() {
  orvotypes::DeliveryItem it;
  // With a MID each copy gets a delivery key, so these tests take the path that checks for copies
  // already stored.
  it.MID = "m1";
  it.Sender = "alice@example.org";
  it.Rcpt = "bob@example.com";
  it.Body = "Subject: hi\r\n\r\nhello\r\n";
  return it;
}

TEST(MBoxDeliver, FoldersCopiesAndFlags) {
  struct Case {
    std::string name;
    orvotypes::DeliveryState st;
    std::map<std::string, size_t> want;  // messages per folder afterwards
  };
  // Sets every field a case depends on, Store included, so that no case rests on a default.
  auto st = [](std::string dest, std::vector<std::string> copies, std::vector<std::string> flags, bool store) {
    orvotypes::DeliveryState s;
    s.DestDir = std::move(dest);
    s.CopyToDir = std::move(copies);
    s.AddFlags = std::move(flags);
    s.Store = store;
    return s;
  };
  for (const auto& c : std::vector<Case>{
           {"inbox", st("INBOX", {}, {}, true), {{"INBOX", 1}}},
           {"not stored", st("INBOX", {"A", "B", "C"}, {}, false), {{"INBOX", 0}}},
           {"new folder", st("Archive", {}, {"\\Seen"}, true), {{"INBOX", 0}, {"Archive", 1}}},
           {"copies", st("Work", {"INBOX", "Archive"}, {"\\Seen", "\\Flagged"}, true),
            {{"INBOX", 1}, {"Work", 1}, {"Archive", 1}}},
           // "inbox" in another letter case is a folder name of its own.
           {"letter case", st("inbox", {}, {}, true), {{"INBOX", 0}, {"inbox", 1}}},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    // Work alone is made beforehand; Archive and the lower-case inbox come into being through the
    // delivery.
    env.box->AddFolders({"Work"});
    auto mb = env.Open();
    ASSERT_TRUE(mb->Deliver(env.ctx, Item(), c.st));
    size_t total = 0;
    for (const auto& [folder, n] : c.want) {
      EXPECT_EQ(env.box->Data(folder).msgs.size(), n) << folder;
      total += n;
      for (const auto& m : env.box->Data(folder).msgs) {
        EXPECT_EQ(m.body, Item().Body);
        // The flags belong to the delivery as a whole, so the extra copies carry them just like
        // the main one.
        EXPECT_EQ(m.flags, c.st.AddFlags);
      }
    }
    if (!c.st.Store) {
      // The case names three extra folders, so a delivery that heeded Store for the main copy
      // alone would leave GetFolder entries here.
      EXPECT_TRUE(env.box->Logged("GetFolder").empty());
    }
    EXPECT_EQ(env.box->openObjects, 2) << "a folder was left open";
    mb->Close(env.ctx);
  }
}

// The main folder is stored first; once it holds the message a failing extra
// copy is logged and the delivery is done (the queue must not deliver again).
TEST(MBoxDeliver, Failures) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> fail;  // method[ folder] -> error text
    bool ok;
    std::string want;  // error text, or the logged text when ok
    std::map<std::string, size_t> stored;
    // How many new messages were thrown away. A message that could not be written or added must be
    // destroyed, or its data would stay behind.
    int destroyed;
  };
  // A failure on Work ends the delivery with its error, and A and B get nothing; a failure on A or
  // B leaves it successful, and the other copy is still made. When closing the new message fails,
  // nothing is destroyed, because the folder has already taken it.
  for (const auto& c : std::vector<Case>{
           {"main folder cannot be opened", {{"GetFolder Work", "open failed"}}, false, "open failed",
            {{"Work", 0}, {"A", 0}, {"B", 0}}, 0},
           {"no new message", {{"GetReaderWriterForNewMessage Work", "no file"}}, false, "no file", {{"Work", 0}}, 0},
           {"write fails", {{"RW.Write Work", "disk full"}}, false, "disk full", {{"Work", 0}}, 1},
           {"destroy fails too", {{"RW.Write Work", "disk full"}, {"RW.Destroy Work", "cannot remove"}}, false,
            "cannot remove", {{"Work", 0}}, 1},
           {"add fails", {{"AddMsg Work", "db locked"}}, false, "db locked", {{"Work", 0}, {"A", 0}}, 1},
           {"close of new message fails", {{"RW.Close Work", "close failed"}}, false, "close failed", {}, 0},
           {"second copy cannot be opened", {{"GetFolder B", "open failed"}}, true, "open failed",
            {{"Work", 1}, {"A", 1}, {"B", 0}}, 0},
           {"first copy cannot be added", {{"AddMsg A", "db locked"}}, true, "db locked",
            {{"Work", 1}, {"A", 0}, {"B", 1}}, 1},
           {"folder close only logged", {{"Close Work", "close failed"}}, true, "", {{"Work", 1}, {"A", 1}}, 0},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    env.box->AddFolders({"Work", "A", "B"});
    // None of the planted failures touches INBOX or the subscriptions, so the mailbox still opens.
    for (const auto& [k, v] : c.fail) env.box->fail[k] = commerr::New(v);
    auto mb = env.Open();
    ::orvo::journal::CaptureSink sink;
    orvotypes::DeliveryState st;
    st.DestDir = "Work";
    st.CopyToDir = {"A", "B"};
    auto s = mb->Deliver(env.ctx, Item(), st);
    EXPECT_EQ(bool(s), c.ok);
    if (!c.ok) {
      EXPECT_EQ(Txt(s.error()), c.want);
    }
    if (c.ok && !c.want.empty()) {
      // With a successful delivery the journal is the one place where a failed copy shows. The
      // folder close case has an empty text and is not looked up.
      EXPECT_TRUE(sink.Contains(c.want));
    }
    for (const auto& [folder, n] : c.stored) EXPECT_EQ(env.box->Data(folder).msgs.size(), n) << folder;
    EXPECT_EQ(env.box->destroyed, c.destroyed);
    // Left out when closing Work is made to fail, as the count then says nothing about a forgotten
    // folder.
    if (!c.fail.contains("Close Work")) {
      EXPECT_EQ(env.box->openObjects, 2) << "a folder was left open";
    }
    mb->Close(env.ctx);
  }
}

}  // namespace
}  // namespace orvo::mailengine::mbox
