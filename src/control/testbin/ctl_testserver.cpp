// A control service over real stores for the client's end-to-end tests:
//   ctl_testserver PORT DIR [bare]
// serves on 127.0.0.1:PORT with a SQLite settings database in DIR, one mail
// domain whose storage has a smart host with a password, one JSON-file user
// database and the SQLite-files queue store ("bare": the settings database
// alone). Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "control/control.h"
#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memstorage/memstorage.h"
#include "types/plugin_pool.h"

using namespace orvo;

namespace {

// Ends the process with status 2 on the first failed setup step, so the lines in main can run in
// sequence without looking at results. The label tells which step failed.
void Check(const Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Text().c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ctl_testserver PORT DIR [bare]\n");
    return 2;
  }
  const int64_t port = std::atoll(argv[1]);
  const std::string dir = argv[2];
  const bool bare = argc > 3 && std::string(argv[3]) == "bare";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must come before any thread is started, because new threads inherit the mask. A thread with
  // these signals unblocked could receive SIGTERM and end the process by default action, and
  // sigwait below would not see it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
  cv->Debug = true;
  cv->Edition = "test";
  Context ctx = ctx_funcs::SetCtxValues(Context::Background(), cv);
  auto sdb = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  Check(sdb->Open(ctx, {{"DatabaseDir", dir}}), "open settings");
  // Set before the calls further down that receive only ctx, such as SetMailStorage, and have to
  // reach the settings store through it.
  cv->Settings = sdb;
  ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  Check(sdb->SetString(ctx, "ServerName", "mx.example.org"), "set");
  Check(sdb->SetIntList(ctx, "SMTPRetryStrategy", {60, 300, 3600}), "set");
  Check(sdb->SetStringList(ctx, "FullallowedHosts", {"127.0.0.1", "::1"}), "set");
  Check(sdb->SetString(ctx, "IMAPPathSep", "/"), "set");

  auto pool = std::make_shared<types::PluginPool>();
  auto storage = std::make_shared<testing::memstorage::MemStorage>("maildirStorage");
  auto udb = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
  // Both plug-ins are in the pool even in bare mode; with no domain or provider configured,
  // nothing refers to them there.
  Check(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage, storage), "pool");
  Check(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb), "pool");
  cv->Plugins = pool;
  if (!bare) {
    auto p = std::make_shared<plugins::modules::mailstorage::maildir::actions::MaildirParams>();
    p->MailDirRoot = dir + "/mail";
    p->DefaultUserQuota = 1000000;
    p->SmartHost = std::make_shared<orvotypes::SmartHost>(orvotypes::SmartHost{
        .Host = "relay.example", .Port = 587, .User = "relay-user", .Pass = "e2e-smarthost-secret"});
    // The storage answers with this record as it is, so MailDirRoot and the quota are only values
    // to report. The smart host password is there for the client to find blanked.
    storage->Answer("get_config", std::any(p));
    Check(orvofuncs::SetMailStorage(
              ctx, {.MailDomain = "example.org", .PluginName = "maildirStorage", .PluginDesc = "Maildir storage"}),
          "storage");
    const std::string& root = plugins::modules::userdb::jsonfile::SdbPluginRoot();
    // The id listed here, the key prefix of the next two settings and the provider's SourceID have
    // to be the same text.
    Check(sdb->StrListAppend(ctx, root + "|SourceIDs", "src1"), "udb");
    Check(sdb->SetString(ctx, root + "|src1|Dir", dir), "udb");
    Check(sdb->SetString(ctx, root + "|src1|MasterUsersGroup", "masters"), "udb");
    Check(orvofuncs::SetUserDBProvider(ctx, {.Name = "Local users",
                                             .MailDomain = "example.org",
                                             .PluginName = "jsonFileUserDB",
                                             .PluginDesc = "JSON file",
                                             .SourceID = "src1",
                                             .UseInGal = false}),
          "udb");
    // Left unset in bare mode, which is how a server without a queue store is shown.
    cv->Queue = std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
    Check(sdb->SetString(ctx, plugins::modules::smtpqueue::sqlitefiles::SettingsRoot() + "|SMTPQueueDir", dir + "/q"),
          "queue");
  }

  auto [run, cancel] = WithCancel(ctx);
  // Waits for one signal and cancels the context that the service runs on. It refers to set in
  // main's frame, which stays alive while main is inside StartRPCOn, and holds its own copy of
  // cancel.
  std::thread sig([&set, cancel = cancel] {
    int s = 0;
    sigwait(&set, &s);
    cancel();
  });
  // Detached because the thread may still be waiting for a signal when the service returns;
  // joining would then hang, and destroying a joinable thread terminates the program.
  sig.detach();
  // Blocks until run is cancelled, so a signal leads through sigwait and cancel to a return here
  // and exit status 0.
  control::StartRPCOn(run, port);
  return 0;
}
