// Test setting of the queue pass over the real stores: settings in memory,
// the maildir storage serving d.org, the JSON-file user database (bob, ann,
// carol with a 1 MB quota, the redirect fwd@d.org to ext@remote.test) and
// the SQLite-files queue store opened for the run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mailengine/mbox/mbox.h"
#include "mailengine/queue/queue.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/util.h"

namespace orvo::mailengine::queue::testenv {

// Strips the trace wrapping first, so a failed check prints the error's own text.
inline std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

// A plain copy of one queue item taken at the time of the call, so it does not change when a later
// pass retries or removes that item.
struct Queued {
  std::string QId, Sender, Rcpt, Body;  // Body without the queue's own header lines
  int64_t RetryCount = 0;
};

// Every queued copy of queue, by recipient.
inline std::vector<Queued> QueuedItems(const Context& ctx,
                                       plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue& queue) {
  std::vector<Queued> out;
  auto items = queue.GetQueueItems(ctx);
  EXPECT_TRUE(items) << (items ? "" : Txt(items.error()));
  // EXPECT_TRUE records the failure but does not stop the function, so this return keeps the loop
  // from dereferencing an error result.
  if (!items) return out;
  for (const auto& it : *items) {
    auto rw = queue.GetQueueItemReaderWriter(ctx, it->QId);
    EXPECT_TRUE(rw && *rw);
    // Skips an item that failed the check above, which covers both an error result and a null
    // reader; the test is already marked as failed.
    if (!rw || !*rw) continue;
    // A failed read shows up as an empty Body, not as a failure of its own.
    std::string all = (*rw)->ReadAll().value_or("");
    (void)(*rw)->Close();
    const std::string mark = "X-Orvo-Moderated-Msg-Sender: ";
    size_t p = all.find(mark);
    // Cuts everything through the end of the marker line, so "A: 1\r\nX-Orvo-Moderated-Msg-Sender:
    // \r\nSubject: t" becomes "Subject: t". This relies on the marker being the last line the
    // queue puts in front; without a marker the text stays whole.
    if (p != std::string::npos) all = all.substr(all.find("\r\n", p) + 2);
    out.push_back({it->QId, it->SenderEmail, it->RcptEmail, all, it->RetryCount});
  }
  // Gives tests a fixed order to index by. Two copies for the same recipient compare equal, and
  // std::sort leaves their order unspecified.
  std::sort(out.begin(), out.end(), [](const Queued& a, const Queued& b) { return a.Rcpt < b.Rcpt; });
  return out;
}

// Each instance has its own temp directory, settings and stores, so tests share no mail or queue
// state. The usual course of a test is Queue, then Pass, then a look at the outcome through Items
// for what is still queued and Mails for what was delivered.
struct QueueEnv {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // Members initialise in declaration order, and this initialiser is given the address of cv, so
  // cv must stay declared above it.
  Context ctx = ::orvo::testing::CtxWithValues(&cv, true);
  std::shared_ptr<::orvo::testing::memsettings::MemSettings> db =
      std::make_shared<::orvo::testing::memsettings::MemSettings>();
  ::orvo::testing::TempDir tmp;
  // The same object is registered in the plugin pool and set as cv->Queue, so Items reads the very
  // store that ProcessQueue works on.
  std::shared_ptr<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue> queue =
      std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
  std::shared_ptr<orvosettings::Settings> params;
  journal::CaptureSink sink;

  // The steps build on each other: settings and params, then plugins, then the storage, user
  // database and queue that name those plugins. Checks are EXPECT because gtest's ASSERT macros
  // return from the function, which a constructor does not allow.
  QueueEnv() {
    cv->Settings = db;
    params = orvosettings::New(cv);
    // Replaces the first context with one that carries params; the calls below and the test
    // methods use this one.
    ctx = ctx_funcs::SetCtxParams(ctx, params);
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
                                                                          {"LMTPHost", "127.0.0.1"},
                                                                          {"SpamScoreMimeHeader", "X-Spam-Score"}})
      EXPECT_TRUE(db->SetString(ctx, k, v));
    EXPECT_TRUE(params->Queue->RetryStrategy->Set(ctx, {300, 600, 1800}));
    EXPECT_TRUE(params->Queue->ConcurrentJobs->Set(ctx, 4));
    EXPECT_TRUE(params->Reports->RetryBeforeNotify->Set(ctx, 2));
    EXPECT_TRUE(params->LMTP->Delivery->Set(ctx, false));
    EXPECT_TRUE(params->LMTP->Port->Set(ctx, 24));
    // MailDirRoot and the domain must agree with the path that MailDir builds, or Mails would look
    // in the wrong place and find nothing.
    auto s = plugins::actions::mailstorage::CreateStorage(
        ctx, "d.org", "maildirStorage",
        {{"MailDirRoot", tmp.path() + "/mail"}, {"dfArchive", "Archive"}, {"dfDrafts", "Drafts"},
         {"dfJunk", "Junk"}, {"dfSent", "Sent"}, {"dfTrash", "Trash"}, {"smart_host", ""},
         {"DefaultUserQuota", "0"}, {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
    EXPECT_TRUE(s) << Txt(s.error());

    // std::ofstream does not create missing directories, so the folder has to exist before the
    // user file is written below.
    std::filesystem::create_directories(tmp.path() + "/users");
    EXPECT_TRUE(udb->SetSettings(ctx, "s1", {{"Dir", tmp.path() + "/users"}, {"MasterUsersGroup", "masters"}}));
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(ctx, {.Name = "users",
                                                   .MailDomain = "d.org",
                                                   .PluginName = "jsonFileUserDB",
                                                   .PluginDesc = "u",
                                                   .SourceID = "s1"}));
    // The s1 in the file name is the SourceID registered above. The stream is a temporary, so the
    // file is flushed and closed at the end of this statement.
    std::ofstream(tmp.path() + "/users/jsonUserDB_s1.gob", std::ios::trunc)
        << R"({"Users":[{"Uid":"u1","Email":"bob@d.org","Quota":0},{"Uid":"u2","Email":"ann@d.org","Quota":0},)"
        << R"({"Uid":"u3","Email":"carol@d.org","Quota":1}],)"
        << R"("Groups":[],"Redirects":[{"Rid":"r1","Email":"fwd@d.org","Destinations":["ext@remote.test"]}]})";

    EXPECT_TRUE(db->SetString(ctx, plugins::modules::smtpqueue::sqlitefiles::SettingsRoot() + "|SMTPQueueDir",
                              tmp.path() + "/queue"));
    EXPECT_TRUE(orvofuncs::SetSmtpQueue(ctx, {"sqliteFilesSmtpQueue"}));
    auto q = plugins::actions::smtpqueue::GetQueue(ctx);
    // The result can fail in two ways, as an error or as a null queue; error() may be read only in
    // the first case, hence the conditional.
    EXPECT_TRUE(q && *q) << (q ? "" : Txt(q.error()));
    cv->Queue = queue;
  }
  // The body runs before members are destroyed, so the store is closed while its directory under
  // tmp still exists.
  ~QueueEnv() { (void)queue->Close(ctx); }

  // Queues body from sender to each recipient, as the SMTP service does.
  void Queue(const std::string& sender, const std::vector<std::string>& rcpts, const std::string& body,
             const std::string& smartHost = "", const std::string& moderated = "") {
    // A failed ASSERT leaves only this method and the calling test runs on, so later checks may
    // fail as a consequence.
    auto rw = queue->GetTempReaderWriter(ctx);
    ASSERT_TRUE(rw) << Txt(rw.error());
    ASSERT_TRUE((*rw)->Write(body));
    ASSERT_TRUE((*rw)->Sync());
    helpers::StringSet set;
    for (const auto& r : rcpts) set.Add(r);
    auto m = util::NewQueueMessage(ctx, *rw, "192.0.2.7", "client.example", sender, true, set, {});
    ASSERT_TRUE(m) << Txt(m.error());
    auto st = orvofuncs::AddToQueue(ctx, *m, smartHost, moderated);
    ASSERT_TRUE(st) << Txt(st.error());
  }

  void Pass() {
    auto st = ProcessQueue(ctx);
    ASSERT_TRUE(st) << Txt(st.error());
  }

  std::vector<Queued> Items() { return QueuedItems(ctx, *queue); }

  // The message files of a user's folder ("" is INBOX), oldest name first.
  std::vector<std::string> Mails(const std::string& user, const std::string& folder = "") {
    namespace fs = std::filesystem;
    // Pairs of file name and content, so that files from both subdirectories can be sorted
    // together by name.
    std::vector<std::pair<std::string, std::string>> found;
    std::string root = MailDir(user, folder);
    for (const char* sub : {"new", "cur"}) {
      fs::path d = fs::path(root) / sub;
      // A folder that was never created yields an empty list instead of an exception from
      // directory_iterator.
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::directory_iterator(d)) {
        std::ifstream in(e.path(), std::ios::binary);
        found.push_back({e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
      }
    }
    // Compares names as text, so the order by age holds as far as the names sort by time.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  // MailDir("bob", "Junk") ends in /mail/d.org/bob/.maildir/.Junk, while an empty folder gives the
  // .maildir directory itself. The domain is fixed, so user is the local part only.
  std::string MailDir(const std::string& user, const std::string& folder) {
    std::string base = tmp.path() + "/mail/d.org/" + user + "/.maildir";
    return folder.empty() ? base : base + "/." + folder;
  }
};

}  // namespace orvo::mailengine::queue::testenv

namespace orvo::mailengine::queue::testenv {

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

// The decoded Subject of a message.
std::string SubjectOf(QueueEnv& env, const std::string& body);

}  // namespace orvo::mailengine::queue::testenv
