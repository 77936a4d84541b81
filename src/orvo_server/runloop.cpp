#include "orvo_server/runloop.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cfg/cfg.h"
#include "cfg/defaults/defaults.h"
#include "control/control.h"
#include "ctl_ng/router.h"
#include "dav/dav.h"
#include "dav/handlers.h"
#include "logutils/logutils.h"
#include "mailengine/imap/engine.h"
#include "mailengine/queue/queue.h"
#include "mailengine/smtp/engine.h"
#include "orvo_server/datadir_lock.h"
#include "orvo_server/services.h"
#include "security/security.h"
#include "util/netconn/netconn.h"
#include "util/tls.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/settingsdb/settingsdb.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/cron/cron.h"
#include "util/util.h"
#include "web/done.h"
#include "web/server.h"

namespace orvo::server {

namespace {

// Whether the TLS services start; kept across runs (a first-run mode run
// keeps the previous run's value).
std::atomic<bool> sslEnabled{false};

struct Run {
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  std::shared_ptr<orvosettings::Settings> settings;
};

Run newRun() {
  auto [runCtx, cancel] = WithCancel(Context::Background());
  auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
  const auto& ini = cfg::GetIni();
  cv->Debug = ini.Debug;
  cv->NodeID = cfg::NodeID();
  cv->DataDir = ini.DataDir;
  cv->Restart = std::make_shared<orvotypes::RestartSignal>();
  Context ctx = ctx_funcs::SetCtxValues(runCtx, cv);
  auto settings = orvosettings::New(cv);
  ctx = ctx_funcs::SetCtxParams(ctx, settings);
  return Run{ctx, cancel, cv, settings};
}

// What each console listener accepts: bodies up to 10 MiB, as the DAV listeners.
web::Limits consoleLimits(bool tls) {
  web::Limits l;
  l.MaxBodyBytes = dav::kMaxBodyBytes;
  l.Name = tls ? "Console HTTPS" : "Console";
  return l;
}

void startWebConsole(Context ctx, bool tls, std::shared_ptr<web::DoneSignal> done) {
  auto consoleDone = std::make_shared<web::DoneSignal>();
  std::vector<std::thread> servers;
  const auto& ini = cfg::GetIni();
  servers.emplace_back([ctx, port = ini.HttpPort, consoleDone] {
    web::StartServer(ctx, port, std::nullopt, ctl_ng::Router(ctx), consoleDone, consoleLimits(false), ctl_ng::Admit);
  });
  if (tls) {
    std::string cert, key;
    Error err = noerrors::PanicToError([&] {
      auto st = ctx_funcs::GetCtxParams(ctx);
      cert = st->TransportEnc->SslCert->MustGet(ctx);
      key = st->TransportEnc->SslKey->MustGet(ctx);
    });
    if (err) {
      journal::Debug(ctx, commerr::Trace(err));
    } else {
      servers.emplace_back([ctx, port = ini.HttpsPort, cert, key, consoleDone] {
        web::StartServer(ctx, port, web::SslParams{cert, key}, ctl_ng::Router(ctx), consoleDone, consoleLimits(true),
                         ctl_ng::Admit);
      });
    }
  }
  consoleDone->Wait();
  done->Report();
  // The servers end with the run context; their threads are joined here.
  for (auto& t : servers) t.join();
}


// Serves one admitted connection with the engine of its service.
void svcHandler(const Context& ctx, boost::asio::ip::tcp::socket sock, bool implicitTLS, const ConnClosed& closed,
                const std::string& name) {
  auto conn = util::netconn::Connection::New(std::move(sock));
  conn->OnClose(closed);
  if (ctx.Done()) {
    (void)conn->Close();
    return;
  }
  if (implicitTLS) {
    auto tls = util::GetTLSConfig(ctx);
    if (!tls) {
      journal::Debug(ctx, commerr::Trace(tls.error()));
      (void)conn->Close();
      return;
    }
    auto wrapped = util::netconn::Connection::ServerTLS(conn, *tls);
    if (!wrapped) {
      journal::Debug(ctx, commerr::Trace(wrapped.error()));
      (void)conn->Close();
      return;
    }
    conn = *wrapped;
  }
  Status r;
  if (name == "SMTP" || name == "SMTPS")
    r = mailengine::smtp::Engine(ctx, conn, implicitTLS);
  else
    r = mailengine::imap::Engine(ctx, conn, implicitTLS);
  if (!r) journal::Debug(ctx, commerr::Trace(r.error()));
}

// What the mail listeners of a run came to: each one started reports once
// whether it listens, or why it could not.
class ListenTally {
 public:
  // The place of one more listener, in the order they start.
  int Expect() {
    std::lock_guard lk(mu_);
    return expected_++;
  }
  void Report(int place, const std::string& name, const Status& listening) {
    std::lock_guard lk(mu_);
    ++reported_;
    if (listening)
      ++listening_;
    else
      failures_[place] = name + ": " + commerr::UnTrace(listening.error()).Text();
  }
  // Once every listener expected has reported and none listens, why each
  // could not, in the order they started; nullopt before, or when one
  // listens or none was expected.
  std::optional<std::string> NoneListens() {
    std::lock_guard lk(mu_);
    if (expected_ == 0 || reported_ < expected_ || listening_ > 0) return std::nullopt;
    std::string why;
    for (const auto& [place, failure] : failures_) why += (why.empty() ? "" : ", ") + failure;
    return why;
  }

 private:
  std::mutex mu_;
  int expected_ = 0, reported_ = 0, listening_ = 0;
  std::map<int, std::string> failures_;
};

// The mail services of a full-mode run and their done signals.
struct MailServices {
  std::vector<std::thread> threads;
  std::shared_ptr<web::DoneSignal> queueLoop, smtp, imap, smtps, imaps;
  std::shared_ptr<ListenTally> tally = std::make_shared<ListenTally>();

  void Start(const Context& ctx, bool haveQueue, bool tls) {
    auto st = ctx_funcs::GetCtxParams(ctx);
    std::string smtpIP, imapIP;
    int64_t smtpMax = 0, imapMax = 0, smtpPort = 0, smtpsPort = 0, imapPort = 0, imapsPort = 0;
    Error err = noerrors::PanicToError([&] {
      smtpIP = st->SMTP->ListenIP->MustGet(ctx);
      imapIP = st->IMAP->ListenIP->MustGet(ctx);
      smtpMax = st->SMTP->MaxClients->MustGet(ctx);
      imapMax = st->IMAP->MaxClients->MustGet(ctx);
      if (haveQueue) smtpPort = st->SMTP->PlainListenPort->MustGet(ctx);
      imapPort = st->IMAP->PlainListenPort->MustGet(ctx);
      if (haveQueue && tls) smtpsPort = st->SMTP->SslListenPort->MustGet(ctx);
      if (tls) imapsPort = st->IMAP->SslListenPort->MustGet(ctx);
    });
    if (err) {
      journal::Debug(ctx, commerr::Trace(err));
      // No mail listener starts.
      tally->Report(tally->Expect(), "the mail settings", commerr::Fail(commerr::UnTrace(err)));
      return;
    }
    auto listen = [&](std::shared_ptr<web::DoneSignal>& done, ListenerParams p) {
      done = std::make_shared<web::DoneSignal>();
      p.onListen = [tally = tally, place = tally->Expect(), name = p.name](const Status& listening) {
        tally->Report(place, name, listening);
      };
      threads.emplace_back([ctx, done, p] {
        Service(ctx, done, p,
                [name = p.name](const Context& c, boost::asio::ip::tcp::socket sock, bool implicitTLS,
                                const ConnClosed& closed) {
                  svcHandler(c, std::move(sock), implicitTLS, closed, name);
                },
                [](const Context& c, const std::string& ip) { return security::IsBanned(c, ip); });
      });
    };
    if (haveQueue) listen(smtp, {.name = "SMTP", .listenIP = smtpIP, .port = smtpPort, .maxConn = smtpMax});
    listen(imap, {.name = "IMAP", .listenIP = imapIP, .port = imapPort, .maxConn = imapMax});
    if (haveQueue && tls)
      listen(smtps, {.name = "SMTPS", .listenIP = smtpIP, .port = smtpsPort, .maxConn = smtpMax, .implicitTLS = true});
    if (tls)
      listen(imaps, {.name = "IMAPS", .listenIP = imapIP, .port = imapsPort, .maxConn = imapMax, .implicitTLS = true});
    if (haveQueue) {
      queueLoop = std::make_shared<web::DoneSignal>();
      threads.emplace_back([ctx, done = queueLoop] { QueueLoop(ctx, done, mailengine::queue::ProcessQueue); });
    }
  }
  static void Wait(const std::shared_ptr<web::DoneSignal>& d) {
    if (d) d->Wait();
  }
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// Settings database, default settings, TLS check, scheduler.
Status initTasks(const Context& ctx, const std::shared_ptr<orvotypes::CtxValuesStruct>& cv,
                 std::shared_ptr<util::cron::Scheduler>& scheduler) {
  cv->Settings = ORVO_TRY(plugins::actions::settingsdb::GetSettingsDb(ctx));
  if (cv->Settings) {
    auto st = ctx_funcs::GetCtxParams(ctx);
    auto name = ORVO_TRY(st->Srv->ServerName->Get(ctx));
    // Writes the defaults that are still absent; ServerName comes last.
    if (name.empty()) ORVO_TRY(cfg::InitSettings(ctx));
    sslEnabled = ORVO_TRY(util::CertKeyExists(ctx));
  }
  scheduler = std::make_shared<util::cron::Scheduler>();
  ORVO_TRY(scheduler->AddJob("@daily", [ctx] { DailyJob(ctx); }));
  scheduler->Start();
  return Ok();
}

// Says at the start of a run which mode it runs in and which parts stay off
// for lack of configuration, so that an operator can tell why a port is
// silent.
void logRunMode(const Context& ctx, bool fullMode, bool tls) {
  const auto& ini = cfg::GetIni();
  if (!fullMode) {
    std::string text = fmt::format(
        "First-run mode: no settings database is chosen in {}; only the web console starts, at http://localhost:{}/, "
        "and no mail service listens (orvo_seed --data-dir DIR writes a first configuration)",
        cfg::CfgPath(), ini.HttpPort);
    if (ini.AdminPassword.empty())
      text += fmt::format(" (adminPassword in [WEB] of {} is empty: set it to log in)",
                          cfg::IniPath().empty() ? std::string("the INI file") : cfg::IniPath());
    logutils::SystemInfo(text);
    return;
  }
  auto db = cfg::GetSettingsDB();
  logutils::SystemInfo(fmt::format("Normal mode: settings database {}; web console at http://localhost:{}/",
                                   db ? db->PluginName : std::string("?"), ini.HttpPort));
  if (!tls) {
    auto st = ctx_funcs::GetCtxParams(ctx);
    auto cert = st->TransportEnc->SslCert->Get(ctx), key = st->TransportEnc->SslKey->Get(ctx);
    logutils::SystemInfo(fmt::format("No certificate and key ({}, {}): SMTPS, IMAPS and the console's HTTPS stay off",
                                     cert.value_or("?"), key.value_or("?")));
  }
}

}  // namespace

void DailyJob(const Context& ctx) {
  // A run in first-run mode has no settings database, and so no domains.
  if (!ctx_funcs::GetCtxValues(ctx)->Settings) {
    journal::Debug(ctx, "mailstorage daily reset skipped: no settings database is chosen");
    return;
  }
  journal::Debug(ctx, "start mailstorage daily reset");
  namespace ms = plugins::actions::mailstorage;
  Error panic = noerrors::PanicToError([&] {
    auto domains = ms::GetLocalDomains(ctx);
    if (!domains) {
      journal::Debug(ctx, commerr::Trace(domains.error()));
      return;
    }
    for (const auto& d : *domains)
      if (auto r = ms::ResetDailySentMsgCount(ctx, d); !r) journal::Debug(ctx, commerr::Trace(r.error()));
  });
  if (panic) journal::Debug(ctx, commerr::Trace(panic));
}

int RunLoop(const plugins::PluginList& registry, StopSignal& stop, const RunHooks& hooks) {
  for (bool processStart = true;; processStart = false) {
    Run run = newRun();
    const Context& ctx = run.ctx;

    if (auto r = plugins::LoadPlugins(ctx, registry); !r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return kExitPlugins;
    }

    std::shared_ptr<util::cron::Scheduler> scheduler;
    if (auto r = initTasks(ctx, run.cv, scheduler); !r) {
      // A configured settings database that cannot be used ends the process
      // with an error status, whatever the debug flag.
      logutils::SystemError(commerr::Trace(r.error()).Text());
      run.cancel();
      if (run.cv->Settings) (void)run.cv->Settings->Close(ctx);
      return kExitSettingsDb;
    }
    bool fullMode = bool(run.cv->Settings);
    bool tls = sslEnabled.load();
    logRunMode(ctx, fullMode, tls);

    std::thread controlThread, davThread;
    auto davDone = std::make_shared<web::DoneSignal>();
    MailServices mail;
    auto webDone = std::make_shared<web::DoneSignal>();
    std::thread webThread([ctx, tls, webDone] { startWebConsole(ctx, tls, webDone); });

    if (fullMode) {
      // Without a usable queue store the run goes on without SMTP and the queue tick.
      if (auto q = plugins::actions::smtpqueue::GetQueue(ctx); q) {
        run.cv->Queue = *q;
        if (!*q) logutils::SystemInfo("No SMTP queue store is configured: SMTP, SMTPS and the queue tick stay off");
      } else {
        journal::Debug(ctx, commerr::Trace(q.error()));
        logutils::SystemError(fmt::format("The SMTP queue store cannot be opened: {}; SMTP, SMTPS and the queue tick "
                                          "stay off",
                                          commerr::UnTrace(q.error()).Text()));
      }
      // The storages' connections open beside the listeners' start.
      mail.threads.emplace_back([ctx] { plugins::actions::mailstorage::OpenStoragePools(ctx); });
      mail.Start(ctx, bool(run.cv->Queue), tls);
      davThread = std::thread(
          [ctx, tls, davDone] { dav::Start(ctx, ctx_funcs::GetCtxParams(ctx), tls, davDone, dav::ServerHandlers); });
      controlThread = std::thread([ctx] { control::StartRPC(ctx); });
    }

    if (hooks.onRunStarted) hooks.onRunStarted(ctx);

    // A server that serves no mail at its start stops, so that a second one
    // started on the ports of another does not stay on beside it. After a
    // restart inside the process (a change saved in the web console) the run
    // goes on: its console is where the ports are set right.
    bool noMailListener = false, tallied = !fullMode;
    while (!stop.Raised() && !run.cv->Restart->WaitFor(std::chrono::milliseconds(100))) {
      if (tallied) continue;
      auto failures = mail.tally->NoneListens();
      if (!failures) continue;
      tallied = true;
      if (processStart) {
        noMailListener = true;
        logutils::SystemError(fmt::format("No mail service could listen: {}; the server stops", *failures));
        break;
      }
      logutils::SystemError(
          fmt::format("No mail service could listen: {}; the web console serves on", *failures));
    }

    run.cv->Restart->Close();
    logutils::SystemInfo("Shutting down");
    run.cancel();
    scheduler->Stop();
    if (fullMode) {
      // The users of the queue store have stopped before it is closed.
      // SMTPS sessions queue mail too: both listeners end before the close.
      MailServices::Wait(mail.queueLoop);
      MailServices::Wait(mail.smtp);
      MailServices::Wait(mail.smtps);
      if (run.cv->Queue)
        if (auto r = run.cv->Queue->Close(ctx); !r) journal::Debug(ctx, commerr::Trace(r.error()));
      MailServices::Wait(mail.imap);
      MailServices::Wait(mail.imaps);
      davDone->Wait();
      davThread.join();
      mail.Join();
      if (auto r = run.cv->Settings->Close(ctx); !r) journal::Debug(ctx, commerr::Trace(r.error()));
    }
    webDone->Wait();
    webThread.join();
    // The control service ends with the run context; nothing waits for it before.
    if (controlThread.joinable()) controlThread.join();

    if (noMailListener) return kExitNoMailListener;
    if (stop.Raised()) {
      logutils::SystemInfo("System exit");
      return kExitOK;
    }
  }
}

int Main(const plugins::PluginList* registry, const RunHooks& hooks) {
  BlockStopSignals();
  cfg::InitIni();
  // A fresh installation has no data directory yet.
  if (const auto& dir = cfg::GetIni().DataDir; !dir.empty()) {
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      logutils::SystemInfo(fmt::format("Data directory {} did not exist: created it", dir));
    } else if (ec) {
      logutils::SystemError(fmt::format("Data directory {} cannot be created: {}", dir, ec.message()));
    }
  }
  // Two servers on one data directory would deliver its queue twice.
  if (auto r = LockDataDir(cfg::GetIni().DataDir); !r) {
    logutils::SystemError(commerr::UnTrace(r.error()).Text());
    return kExitDataDirLocked;
  }
  if (auto r = cfg::LoadCfg(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 2;
  }
  static StopSignal stop;
  StartSignalThread(stop);
  return RunLoop(registry ? *registry : plugins::Registry(), stop, hooks);
}

}  // namespace orvo::server
