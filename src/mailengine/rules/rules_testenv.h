// Test setting of the incoming rules over the real stores: settings in
// memory, the maildir storage serving d.org, the JSON-file user database
// (bob, ann, the group team@d.org of both, the redirect fwd@d.org to
// ext@remote.test) and the SQLite-files queue store opened for the run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mailengine/mbox/mbox.h"
#include "mailengine/rules/incoming.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::mailengine::rules::testenv {

// The text of the innermost error.
inline std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

struct Queued {
  std::string Sender, Rcpt, Body;
};

// Declaration order matters here. Members are built from top to bottom, and the constructor body
// then uses them; they are destroyed from bottom to top after the destructor body, so the
// temporary directory outlives the Close call on the queue whose files lie in it.
struct RulesEnv {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // CtxWithValues fills cv through this pointer, so cv has to be declared above ctx; otherwise
  // cv's own initialization would run later and drop the values.
  Context ctx = ::orvo::testing::CtxWithValues(&cv, false);
  std::shared_ptr<::orvo::testing::memsettings::MemSettings> db =
      std::make_shared<::orvo::testing::memsettings::MemSettings>();
  ::orvo::testing::TempDir tmp;
  // One object in three roles: the plugin pool holds it under a name, cv->Queue gives it to the
  // rule actions, and Items() reads it back through its concrete type.
  std::shared_ptr<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue> queue =
      std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
  journal::CaptureSink sink;

  // The steps build on each other: settings first, then the plugin pool, then the storage, user
  // database and queue that are configured by plugin name. ASSERT macros cannot be used in a
  // constructor, so a failed EXPECT is recorded as a test failure and the later steps still run.
  RulesEnv() {
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    auto pool = std::make_shared<types::PluginPool>();
    auto udb = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    EXPECT_TRUE(pool->Set(ctx, "sqliteFilesSmtpQueue", orvotypes::kSmtpQueue, queue));
    cv->Plugins = pool;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"IMAPPathSep", "."},
                                                                          {"ServerName", "mx.d.org"},
                                                                          {"WebInboxCn", "Inbox"},
                                                                          {"SpamScoreMimeHeader", "X-Spam-Score"}})
      EXPECT_TRUE(db->SetString(ctx, k, v));
    auto s = plugins::actions::mailstorage::CreateStorage(
        ctx, "d.org", "maildirStorage",
        {{"MailDirRoot", tmp.path() + "/mail"}, {"dfArchive", "Archive"}, {"dfDrafts", "Drafts"},
         {"dfJunk", "Junk"}, {"dfSent", "Sent"}, {"dfTrash", "Trash"}, {"smart_host", ""},
         {"DefaultUserQuota", "0"}, {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
    EXPECT_TRUE(s) << Txt(s.error());

    // std::ofstream does not create directories, so this one has to exist before the user file is
    // written below.
    std::filesystem::create_directories(tmp.path() + "/users");
    // The id s1 ties three places together: these settings, SourceID of the provider and the file
    // name jsonUserDB_s1.gob.
    EXPECT_TRUE(udb->SetSettings(ctx, "s1", {{"Dir", tmp.path() + "/users"}, {"MasterUsersGroup", "masters"}}));
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(ctx, {.Name = "users",
                                                   .MailDomain = "d.org",
                                                   .PluginName = "jsonFileUserDB",
                                                   .PluginDesc = "u",
                                                   .SourceID = "s1"}));
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything later reads it. MemberUsers refers to the Uid values u1 and u2, not to addresses.
    std::ofstream(tmp.path() + "/users/jsonUserDB_s1.gob", std::ios::trunc)
        << R"({"Users":[{"Uid":"u1","Email":"bob@d.org","Quota":0},{"Uid":"u2","Email":"ann@d.org","Quota":0}],)"
        << R"("Groups":[{"Gid":"g1","Name":"Team","Email":"team@d.org","MemberUsers":["u1","u2"]}],)"
        << R"("Redirects":[{"Rid":"r1","Email":"fwd@d.org","Destinations":["ext@remote.test"]}]})";

    EXPECT_TRUE(db->SetString(ctx, plugins::modules::smtpqueue::sqlitefiles::SettingsRoot() + "|SMTPQueueDir",
                              tmp.path() + "/queue"));
    EXPECT_TRUE(orvofuncs::SetSmtpQueue(ctx, {"sqliteFilesSmtpQueue"}));
    auto q = plugins::actions::smtpqueue::GetQueue(ctx);
    // The check also covers a result that holds a null pointer. The error may be read only when q
    // itself failed, hence the inner choice.
    EXPECT_TRUE(q && *q) << (q ? "" : Txt(q.error()));
    // The send actions take the queue from cv->Queue and fail with ErrSmtpQueueNoQueue while it is
    // null.
    cv->Queue = queue;
  }
  ~RulesEnv() { (void)queue->Close(ctx); }

  MBoxPtr Open(const std::string& address = "bob@d.org") {
    auto mb = mbox::MBox::NewMBox(ctx, address);
    EXPECT_TRUE(mb) << (mb ? "" : Txt(mb.error()));
    return mb ? *mb : nullptr;
  }

  // Everything in the queue, in no fixed order; each body without the trace
  // header block that the queue put on top (up to and including the
  // X-Orvo-Moderated-Msg-Sender line).
  std::vector<Queued> Items() {
    std::vector<Queued> out;
    auto items = queue->GetQueueItems(ctx);
    EXPECT_TRUE(items) << (items ? "" : Txt(items.error()));
    // An empty list after a failed read looks like an empty queue, but the EXPECT above has
    // already failed the test.
    if (!items) return out;
    for (const auto& it : *items) {
      auto rw = queue->GetQueueItemReaderWriter(ctx, it->QId);
      EXPECT_TRUE(rw) << (rw ? "" : Txt(rw.error()));
      if (!rw) continue;
      std::string all = (*rw)->ReadAll().value_or("");
      (void)(*rw)->Close();
      const std::string mark = "X-Orvo-Moderated-Msg-Sender: ";
      size_t p = all.find(mark);
      // The cut goes behind the line break that ends the marker line: its offset plus 2 for CR and
      // LF. A body without the marker is kept whole.
      if (p != std::string::npos) all = all.substr(all.find("\r\n", p) + 2);
      out.push_back({it->SenderEmail, it->RcptEmail, all});
    }
    return out;
  }

  // Parses a message through the configured queue store.
  MsgPtr Parse(const std::string& body) {
    auto m = plugins::actions::smtpqueue::GetAsImapMessage(ctx, body);
    EXPECT_TRUE(m && *m) << (m ? "" : Txt(m.error()));
    return m ? *m : nullptr;
  }
};

inline orvotypes::RuleStruct Rule(const std::string& op, std::vector<std::vector<std::string>> conds,
                                  std::vector<std::vector<std::string>> acts, const std::string& name = "r") {
  orvotypes::RuleStruct r;
  r.Name = name;
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(orvotypes::RuleConditionStruct{op, std::move(conds)});
  r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{std::move(acts)});
  return r;
}

}  // namespace orvo::mailengine::rules::testenv
