// Test setting of the outgoing rules: in-memory settings with the settings
// tree, two local maildir domains (d.org, e.org) whose outgoing rules and
// daily counters live in real files, a JSON-file user database for d.org and
// the SQLite-and-files queue store, opened.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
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

namespace orvo::mailengine::rules::outgoing_rules::testenv {

namespace ms = plugins::actions::mailstorage;

// ann is in staff, bob in sales; staff@d.org is the address of staff.
inline const char* kUsers = R"({"Users":[
  {"Uid":"u1","Email":"ann@d.org"},
  {"Uid":"u2","Email":"bob@d.org"},
  {"Uid":"u3","Email":"mod@d.org"}],
 "Groups":[
  {"Gid":"g1","Name":"staff","Email":"staff@d.org","MemberUsers":["u1"]},
  {"Gid":"g2","Name":"sales","Email":"sales@d.org","MemberUsers":["u2"]}]})";

inline std::string Text(const Error& e) { return e.Text(); }

// One complete run for a test: the constructor builds settings, plugins, domains, users and queue
// in that order, and the destructor closes the queue. Tests pass ctx to the code under test and
// change the run through cv. Members are destroyed in reverse order, so tmp outlives the objects
// whose files lie under it.
struct Env {
  testing::TempDir tmp;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // Fills cv through the pointer, so cv must be declared before ctx.
  Context ctx = testing::CtxWithValues(&cv, false);
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  // Held by its concrete type so that tests can parse messages with it and put it back into cv
  // after clearing it there.
  std::shared_ptr<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue> queue =
      std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
  journal::CaptureSink sink;

  Env() {
    // The settings store goes into cv before the settings object is made from cv and before the
    // first value is written.
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(db->SetString(ctx, "ServerName", "mx.d.org"));
    EXPECT_TRUE(db->SetString(ctx, "IMAPPathSep", "."));
    // The names registered here are given again to CreateStorage and SetUserDBProvider below, so
    // they have to match.
    auto pool = std::make_shared<types::PluginPool>();
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    auto udb = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    cv->Plugins = pool;
    // Both domains share one mail root; only d.org gets a user database further down.
    for (const char* d : {"d.org", "e.org"}) {
      auto s = ms::CreateStorage(
          ctx, d, "maildirStorage",
          {{"MailDirRoot", tmp.path() + "/mail"}, {"dfArchive", "Archive"}, {"dfDrafts", "Drafts"},
           {"dfJunk", "Junk"}, {"dfSent", "Sent"}, {"dfTrash", "Trash"}, {"smart_host", ""},
           {"DefaultUserQuota", "0"}, {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
      // EXPECT and not ASSERT, since googletest's fatal assertions cannot be used in a
      // constructor. A failed step is recorded and the setup goes on.
      EXPECT_TRUE(s) << Text(s.error());
    }
    std::string udir = tmp.path() + "/udb";
    std::filesystem::create_directories(udir);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before SetSettings names its directory. The "s1" in the file name is also the source id
    // used in the two calls below.
    std::ofstream(udir + "/jsonUserDB_s1.gob") << kUsers;
    EXPECT_TRUE(udb->SetSettings(ctx, "s1", {{"Dir", udir}, {"MasterUsersGroup", "masters"}}));
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(
        ctx, {.Name = "users", .MailDomain = "d.org", .PluginName = "jsonFileUserDB", .PluginDesc = "u",
              .SourceID = "s1"}));
    // Has to precede Open, so that the queue's files go under the temporary directory.
    EXPECT_TRUE(db->SetString(ctx, plugins::modules::smtpqueue::sqlitefiles::SettingsRoot() + "|SMTPQueueDir",
                              tmp.path() + "/queue"));
    auto o = queue->Open(ctx);
    EXPECT_TRUE(o) << Text(o.error());
    // Until this line the run has no queue store.
    cv->Queue = queue;
  }
  // The result is dropped on purpose, as a destructor has no caller to report to.
  ~Env() { (void)queue->Close(ctx); }

  // Turns raw text into a message with the queue store's own parser. On failure it records the
  // error and returns null, so callers should check before using the result.
  std::shared_ptr<orvotypes::ImapMessage> Parse(const std::string& raw) {
    auto m = queue->GetAsImapMessage(ctx, raw);
    EXPECT_TRUE(m) << Text(m.error());
    return m ? *m : nullptr;
  }
};

}  // namespace orvo::mailengine::rules::outgoing_rules::testenv
