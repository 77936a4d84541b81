/*
 * Drives RunLoop on a background thread against a temporary data directory and judges it from
 * outside: by exit status, captured journal lines, the console's HTTP answer and the counters of
 * the fake plug-ins. Harness sets the process-wide INI record and clears the choice of settings
 * database in its constructor, so a test that wants a run in normal mode makes its choice between
 * construction and Start. The run hook collects the context of each started run; WaitRun hands it
 * to the test, which changes settings or asks for a restart through it, and Stop ends the loop and
 * yields the status. DailyJob and StopSignal are also tested directly, without a loop.
 */
#include "orvo_server/runloop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "cfg/cfg.h"
#include "plugins/actions/settingsdb/settingsdb.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "plugins/modules/settingsdb/pgsql/pgsql.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/env.h"
#include "testing/memstorage/memstorage.h"
#include "types/plugin_pool.h"
#include "testing/pgtest/pgtest.h"
#include "testing/testctx.h"

namespace orvo::server {
namespace {

int FreePort() { return testing::FreeTcpPort(); }

// The status line of a GET / on the port, or "" when nothing answers.
std::string HttpStatusLine(int port, int attempts = 50) {
  // The run hook fires once the console's thread is started, which may be before it listens, hence
  // the retries: 50 attempts with 100 ms between them give it about five seconds. A caller that
  // expects a closed port passes 1 and does not wait.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt takes a new socket, because the state of a socket after a failed connect is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      (void)::write(fd, req.data(), req.size());
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      // A read that fails or meets the end at once gives an empty string, and so "" without
      // another attempt; only a refused connection is retried.
      std::string s(buf, n > 0 ? size_t(n) : 0);
      return s.substr(0, s.find("\r\n"));
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// A run loop on a thread of its own, with fake plug-ins for the kinds that
// are not under test and the real SQLite settings store.
struct Harness {
  testing::TempDir dir;
  int httpPort = FreePort();
  // The fakes are kept here as well as in the plug-in list, so that a test can read their
  // counters. All runs of one harness share these objects.
  std::shared_ptr<testing::FakeUserDB> udb = std::make_shared<testing::FakeUserDB>("jsonFileUserDB");
  std::shared_ptr<testing::FakeMailstorage> ms = std::make_shared<testing::FakeMailstorage>("maildirStorage");
  std::shared_ptr<testing::FakeSmtpQueue> q = std::make_shared<testing::FakeSmtpQueue>("sqliteFilesSmtpQueue");
  std::shared_ptr<orvotypes::Plugin> sqlite = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  StopSignal stop;
  std::mutex mu;
  std::condition_variable cv;
  // Contexts in the order the runs started, guarded by mu: run n is at index n - 1. They stay here
  // after their run has ended, so a test can still look at a stopped one.
  std::vector<Context> runs;
  // Declared last and so destroyed first: a future from std::async waits for its thread, which
  // keeps stop, mu and runs alive as long as the loop uses them. A loop that does not end by
  // itself therefore has to be stopped before the harness goes.
  std::future<int> rc;

  // Writes loopback mail ports of this test's own (0: any free one) into the
  // settings database that db opens with params, before a run uses it: the
  // normal-mode runs of tests running at once would otherwise all listen on
  // the default ports, and the later ones fail to.
  void PresetMailPorts(orvotypes::SettingsDbPlugin& db, const std::map<std::string, std::string>& params,
                       int64_t smtp = 0, int64_t imap = 0) {
    // A failed ASSERT in here leaves only this helper; the calling test goes on.
    Context ctx = testing::CtxWithValues();
    ASSERT_TRUE(db.Open(ctx, params));
    // ServerName is not written here. initTasks takes an empty ServerName as the sign that
    // defaults are due, so the run still fills in all other settings and leaves these stored ones
    // alone.
    for (const char* key : {"SMTPListenIP", "IMAPListenIP"}) ASSERT_TRUE(db.SetString(ctx, key, "127.0.0.1"));
    for (auto [key, port] : {std::pair{"SMTPListenPort", smtp}, std::pair{"SMTPSListenPort", int64_t(0)},
                             std::pair{"IMAPListenPort", imap}, std::pair{"IMAPSListenPort", int64_t(0)}})
      ASSERT_TRUE(db.SetInt(ctx, key, port));
    ASSERT_TRUE(db.Close(ctx));
  }
  // The same for the SQLite settings database in dir.
  void PresetMailPorts(int64_t smtp = 0, int64_t imap = 0) {
    plugins::modules::settingsdb::sqlite::SqliteSettingsDb db;
    PresetMailPorts(db, {{"DatabaseDir", dir.path()}}, smtp, imap);
  }

  explicit Harness(bool debug = true) {
    cfg::Ini ini;
    ini.DataDir = dir.path();
    ini.Debug = debug;
    ini.HttpPort = httpPort;
    ini.HttpsPort = FreePort();
    ini.CtlPort = FreePort();
    cfg::SetIni(ini);
    // The choice is process-wide, so one left by an earlier test is cleared. With none, the first
    // run is in first-run mode.
    cfg::SetSettingsDB(std::nullopt);
  }
  void Start(plugins::PluginList list = {}) {
    // An empty list stands for the default one, so a test with other plug-ins passes the complete
    // list.
    if (list.empty()) list = {udb, ms, q, sqlite};
    RunHooks hooks;
    // Called on the loop's thread, while the test may be waiting in WaitRun; hence the lock and
    // the notification.
    hooks.onRunStarted = [this](const Context& ctx) {
      std::lock_guard lk(mu);
      runs.push_back(ctx);
      cv.notify_all();
    };
    // RunLoop takes the list and the hooks by reference for its whole life, so the lambda owns
    // copies; Start returns long before the loop ends.
    rc = std::async(std::launch::async, [this, list, hooks] { return RunLoop(list, stop, hooks); });
  }
  // Waits until at least n runs have started, counting from 1. After a timeout the failure is
  // recorded and the background context returned, which keeps the index within runs. A started run
  // has its service threads, but its ports may not be listening yet.
  Context WaitRun(size_t n) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return runs.size() >= n; })) << "run " << n;
    return runs.size() >= n ? runs[n - 1] : Context::Background();
  }
  // The loop looks at the stop signal about every 100 ms, then shuts the run down before it
  // returns. A future gives its value only once, so a test that has already read rc itself must
  // not call this.
  int Stop() {
    stop.Raise(SIGTERM);
    EXPECT_EQ(rc.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return rc.get();
  }
};

// The error lines of the sink, one a line.
std::string Lines(const journal::CaptureSink& sink) {
  std::string all;
  // Debug lines also carry priority 4, as the daily job's skip line does, so the number alone does
  // not keep them out and the prefix is tested too.
  for (auto& l : sink.Lines())
    if (l.priority <= 4 && !l.msg.starts_with("[DEBUG]")) all += l.msg + "\n";
  return all;
}

// Both the priority and the whole text, prefix included, have to match.
int Count(const journal::CaptureSink& sink, int prio, const std::string& msg) {
  int n = 0;
  for (auto& l : sink.Lines())
    if (l.priority == prio && l.msg == msg) n++;
  return n;
}

TEST(RunLoop, FirstRunServesConsoleOnlySkipsTheDailyJobAndStopsCleanly) {
  journal::CaptureSink sink;
  Harness h;
  h.Start();
  Context ctx = h.WaitRun(1);
  ASSERT_EQ(ctx_funcs::GetCtxValues(ctx)->Settings, nullptr);
  // Midnight: with no settings database there is nothing to reset.
  DailyJob(ctx);
  EXPECT_TRUE(sink.Has(4, "[DEBUG] mailstorage daily reset skipped: no settings database is chosen"));
  // The console answers: a logged-out browser is sent to its login page.
  EXPECT_EQ(HttpStatusLine(h.httpPort), "HTTP/1.1 303 See Other");
  EXPECT_EQ(h.Stop(), kExitOK);
  // Each run that gets as far as its services logs the shutdown line once, while the exit line
  // comes only with a stop. The two counts together tell restarts from the end of the loop.
  EXPECT_EQ(Count(sink, 6, "[System] Shutting down"), 1);
  EXPECT_EQ(Count(sink, 6, "[System] System exit"), 1);
  // One attempt is enough: RunLoop joins the console's thread before it returns, so the port is
  // closed by now.
  EXPECT_EQ(HttpStatusLine(h.httpPort, 1), "");
}

TEST(RunLoop, ChosenDatabaseGetsDefaultsAndRestartReusesPlugins) {
  journal::CaptureSink sink;
  Harness h;
  // This fills the database file but does not choose it, so the first run still starts without a
  // settings database.
  h.PresetMailPorts();
  h.Start();
  Context first = h.WaitRun(1);
  // The console's choice of settings database, then its restart request.
  ASSERT_TRUE(plugins::actions::settingsdb::SaveSettingsDb(first, "sqliteSettingsDB",
                                                           {{"DatabaseDir", h.dir.path()}}));
  ASSERT_TRUE(ctx_funcs::GetCtxValues(first)->Restart->Request());
  Context second = h.WaitRun(2);
  // RunLoop cancels a run and joins its threads before it begins the next, so the first context is
  // done once the second run has started.
  EXPECT_TRUE(first.Done());
  auto cv2 = ctx_funcs::GetCtxValues(second);
  ASSERT_NE(cv2->Settings, nullptr);
  auto st = ctx_funcs::GetCtxParams(second);
  EXPECT_EQ(*st->Srv->ServerName->Get(second), "mail.example.com");
  EXPECT_EQ(*st->SMTP->MaxClients->Get(second), 100);
  EXPECT_EQ(*st->SMTP->PlainListenPort->Get(second), 0);  // stored before: no default over it
  // Every run loads the same plug-in objects again: two runs make two inits on one object, not one
  // on each of two.
  EXPECT_EQ(h.udb->counters.inits, 2);
  EXPECT_EQ(h.q->counters.inits, 2);
  EXPECT_EQ(Count(sink, 6, "[System] Shutting down"), 1);
  EXPECT_EQ(Count(sink, 6, "[System] System exit"), 0);

  // A stored value survives the next restart: defaults are not written again.
  const int64_t smtpPort = FreePort();
  ASSERT_TRUE(st->SMTP->PlainListenPort->Set(second, smtpPort));
  ASSERT_TRUE(cv2->Restart->Request());
  Context third = h.WaitRun(3);
  // ServerName is stored by now, so initTasks no longer calls InitSettings and nothing touches the
  // port.
  EXPECT_EQ(*ctx_funcs::GetCtxParams(third)->SMTP->PlainListenPort->Get(third), smtpPort);
  // Each run has a restart signal of its own, which RunLoop closes before it cancels the run. A
  // request through the old one can thus not restart the run that followed.
  EXPECT_FALSE(cv2->Restart->Request());  // a late request to a stopped run is dropped
  EXPECT_EQ(ctx_funcs::GetCtxValues(third)->Queue, nullptr);  // no queue store chosen yet

  // The queue store chosen in the console is opened by the next run and
  // closed at its shutdown.
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(third, {"sqliteFilesSmtpQueue"}));
  ASSERT_TRUE(ctx_funcs::GetCtxValues(third)->Restart->Request());
  Context fourth = h.WaitRun(4);
  EXPECT_EQ(ctx_funcs::GetCtxValues(fourth)->Queue.get(), h.q.get());
  // The three runs before had no queue store chosen, so only the fourth opened it.
  EXPECT_EQ(h.q->counters.opens, 1);
  EXPECT_EQ(h.Stop(), kExitOK);
  EXPECT_EQ(h.q->counters.closes, 1);
  // Three restarts and one stop make four shutdowns, but a single exit.
  EXPECT_EQ(Count(sink, 6, "[System] Shutting down"), 4);
  EXPECT_EQ(Count(sink, 6, "[System] System exit"), 1);
}

// Each run says which mode it is in, where the console is, and which mail
// services stay off for lack of configuration.
TEST(RunLoop, EveryRunLogsItsModeAndWhatStaysOff) {
  journal::CaptureSink sink;
  Harness h;
  h.PresetMailPorts();
  h.Start();
  Context first = h.WaitRun(1);
  const std::string console = fmt::format("http://localhost:{}/", h.httpPort);
  // The harness sets the INI record directly, without a file, so the text says "the INI file"
  // instead of a path; its empty AdminPassword brings in the last parenthesis.
  EXPECT_TRUE(sink.Has(6, fmt::format("[System] First-run mode: no settings database is chosen in {}/cfg.gob; only "
                                      "the web console starts, at {}, and no mail service listens (orvo_seed "
                                      "--data-dir DIR writes a first configuration) (adminPassword in [WEB] of "
                                      "the INI file is empty: set it to log in)",
                                      h.dir.path(), console)));
  EXPECT_FALSE(sink.Contains("Normal mode"));
  // Emptied so that the check for "First-run mode" further down sees the second run's lines alone.
  sink.Clear();
  ASSERT_TRUE(plugins::actions::settingsdb::SaveSettingsDb(first, "sqliteSettingsDB",
                                                           {{"DatabaseDir", h.dir.path()}}));
  ASSERT_TRUE(ctx_funcs::GetCtxValues(first)->Restart->Request());
  Context second = h.WaitRun(2);
  EXPECT_TRUE(sink.Has(6, "[System] Normal mode: settings database sqliteSettingsDB; web console at " + console));
  // The expected text takes the certificate and key settings from the run itself, so the test does
  // not depend on what their defaults are.
  auto st = ctx_funcs::GetCtxParams(second);
  EXPECT_TRUE(sink.Has(6, fmt::format("[System] No certificate and key ({}, {}): SMTPS, IMAPS and the console's HTTPS "
                                      "stay off",
                                      *st->TransportEnc->SslCert->Get(second), *st->TransportEnc->SslKey->Get(second))));
  // The loop's thread logs this before it calls the run hook, so the line is there as soon as
  // WaitRun returns.
  EXPECT_TRUE(sink.Has(6, "[System] No SMTP queue store is configured: SMTP, SMTPS and the queue tick stay off"));
  EXPECT_FALSE(sink.Contains("First-run mode"));
  EXPECT_EQ(h.Stop(), kExitOK);
}

// A port on 127.0.0.1 that a socket of the test listens on while it lives.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    // The bind was to port 0, for which the system picks a free port; getsockname tells which.
    // Unlike a number from FreePort, this port stays taken until the destructor closes the socket.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

// A process whose first run is in normal mode and whose mail listeners all
// fail to listen says why and stops; one whose listeners fail after a
// restart inside the process (the database chosen in the console) says so
// and serves on, its console answering.
TEST(RunLoop, NoMailListenerStopsTheProcessAtItsStartOnly) {
  HeldPort imap;
  // IMAP is the only listener these runs start: without a queue store there is no SMTP or SMTPS,
  // and without a certificate no IMAPS. One listener expected, one reported and none listening
  // makes NoneListens return this single reason.
  const std::string why = fmt::format("No mail service could listen: IMAP: listen tcp {}: Address already in use; ",
                                      imap.port);
  {
    SCOPED_TRACE("normal mode at the start");
    journal::CaptureSink sink;
    Harness h;
    h.PresetMailPorts(0, imap.port);
    // Has to come after the harness is built, which clears the choice, and before Start, so that
    // the very first run is in normal mode.
    cfg::SetSettingsDB(cfg::SettingsDBCfg{"sqliteSettingsDB", {{"DatabaseDir", h.dir.path()}}});
    h.Start();
    // This loop should end without a stop signal. If it does not, it is stopped here, as the
    // harness would otherwise wait for it without end.
    if (h.rc.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the run serves on without a mail listener";
      h.Stop();
      return;
    }
    EXPECT_EQ(h.rc.get(), kExitNoMailListener);
    EXPECT_EQ(Count(sink, 3, "[System error] " + why + "the server stops"), 1) << Lines(sink);
    EXPECT_EQ(Count(sink, 6, "[System] Shutting down"), 1);
    EXPECT_EQ(HttpStatusLine(h.httpPort, 1), "");
  }
  {
    SCOPED_TRACE("normal mode after a restart");
    journal::CaptureSink sink;
    Harness h;
    // Written but not chosen: the process starts in first-run mode, where no mail listener is
    // expected, and meets the taken port only in its second run.
    h.PresetMailPorts(0, imap.port);
    h.Start();
    Context first = h.WaitRun(1);
    ASSERT_TRUE(plugins::actions::settingsdb::SaveSettingsDb(first, "sqliteSettingsDB",
                                                             {{"DatabaseDir", h.dir.path()}}));
    ASSERT_TRUE(ctx_funcs::GetCtxValues(first)->Restart->Request());
    h.WaitRun(2);
    // The listener's thread reports its failure and the loop picks it up at its next 100 ms look,
    // which may be after the run hook. The test therefore waits for the line, up to 100 times 50
    // ms, or five seconds.
    for (int i = 0; i < 100 && !sink.Contains("No mail service"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Exactly one line, although the loop keeps looking: it stops asking the tally once it has
    // logged the failure.
    EXPECT_EQ(Count(sink, 3, "[System error] " + why + "the web console serves on"), 1) << Lines(sink);
    EXPECT_EQ(HttpStatusLine(h.httpPort), "HTTP/1.1 303 See Other");
    EXPECT_EQ(h.Stop(), kExitOK);
  }
}

TEST(RunLoop, UnusableSettingsDatabaseEndsWithErrorStatus) {
  struct Case {
    const char* plugin;
    std::function<std::string(const std::string&)> dir;
  } cases[] = {
      {"pgsqlSettingsDB", [](const std::string& d) { return d; }},  // not in this registry
      {"sqliteSettingsDB", [](const std::string& d) { return d + "/a-file/sub"; }},
  };
  for (auto& c : cases) {
    journal::CaptureSink sink;
    Harness h;
    { std::ofstream(h.dir.path() + "/a-file") << "x"; }
    // The second case goes through a-file, a regular file, so the database directory a-file/sub
    // cannot exist or be created.
    cfg::SetSettingsDB(cfg::SettingsDBCfg{c.plugin, {{"DatabaseDir", c.dir(h.dir.path())}}});
    h.Start();
    ASSERT_EQ(h.rc.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.plugin;
    EXPECT_EQ(h.rc.get(), kExitSettingsDb) << c.plugin;
    bool logged = false;
    // The reason differs from case to case, so only the priority and the prefix are compared.
    for (auto& l : sink.Lines())
      if (l.priority == 3 && l.msg.rfind("[System error] ", 0) == 0) logged = true;
    EXPECT_TRUE(logged) << c.plugin;
  }
}

TEST(RunLoop, PostgresSettingsDatabaseGetsDefaultsAndReopensAfterRestart) {
  ORVO_PGTEST_SERVER(srv);
  auto db = srv->CreateDatabase("runloop");
  ASSERT_TRUE(db) << db.error().Text();
  journal::CaptureSink sink;
  Harness h;
  auto pg = plugins::modules::settingsdb::pgsql::New();
  const std::map<std::string, std::string> params{
      {"Host", srv->Host()}, {"Port", std::to_string(srv->Port())}, {"Db", *db},
      {"User", testing::pgtest::Server::kUser}, {"Pass", testing::pgtest::Server::kPassword}, {"MaxConn", "4"}};
  // The ports are written through a plug-in object of their own, opened and closed here; pg is
  // first opened by the run.
  h.PresetMailPorts(*plugins::modules::settingsdb::pgsql::New(), params);
  cfg::SetSettingsDB(cfg::SettingsDBCfg{"pgsqlSettingsDB", params});
  h.Start({h.udb, h.ms, h.q, h.sqlite, pg});
  Context first = h.WaitRun(1);
  auto st = ctx_funcs::GetCtxParams(first);
  EXPECT_EQ(*st->Srv->ServerName->Get(first), "mail.example.com");
  EXPECT_EQ(*st->Queue->RetryStrategy->Get(first),
            (std::vector<int64_t>{300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800}));
  ASSERT_TRUE(st->Srv->MsgSizeLimit->Set(first, 50));
  ASSERT_TRUE(ctx_funcs::GetCtxValues(first)->Restart->Request());
  Context second = h.WaitRun(2);
  // The second run reads the value after the first one closed the database, so it comes from the
  // server and not from memory.
  EXPECT_EQ(*ctx_funcs::GetCtxParams(second)->Srv->MsgSizeLimit->Get(second), 50);
  EXPECT_EQ(h.Stop(), kExitOK);
  // The password is part of the connection parameters; no line of either run, debug lines
  // included, may show it.
  for (auto& l : sink.Lines()) EXPECT_EQ(l.msg.find(testing::pgtest::Server::kPassword), std::string::npos) << l.msg;
}

// A queue store that cannot be opened leaves the run without one, and the
// reason is an error line whatever the debug flag.
TEST(RunLoop, UnopenableQueueStoreIsLoggedAndSkipped) {
  struct BrokenQueue : testing::FakeSmtpQueue {
    // It bears the name of the store chosen below, so the choice leads to this object and its
    // failing Open.
    BrokenQueue() : FakeSmtpQueue("sqliteFilesSmtpQueue") {}
    Status Open(const Context&) override { return commerr::Fail("spool directory unusable"); }
  };
  for (bool realStore : {false, true}) {
    SCOPED_TRACE(realStore ? "corrupt SQLite queue database" : "store that fails to open");
    journal::CaptureSink sink;
    // Debug is off, so the reason has to arrive as an error line and not only as a debug one.
    Harness h(/*debug=*/false);
    auto broken = std::make_shared<BrokenQueue>();
    auto sqliteQueue = std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
    const std::string queueDir = h.dir.path() + "/queue";
    const std::string dbFile = queueDir + "/meta/smtp_queue.sqlite3";
    // The directory has to exist before the file can be written. A SQLite database begins with a
    // fixed header, which 8192 times "x" is not, so SQLite refuses the file.
    std::filesystem::create_directories(queueDir + "/meta");
    { std::ofstream(dbFile) << std::string(8192, 'x'); }
    h.PresetMailPorts();
    cfg::SetSettingsDB(cfg::SettingsDBCfg{"sqliteSettingsDB", {{"DatabaseDir", h.dir.path()}}});
    std::shared_ptr<orvotypes::Plugin> queue = broken;
    if (realStore) queue = sqliteQueue;
    h.Start({h.udb, h.ms, queue, h.sqlite});
    Context first = h.WaitRun(1);
    if (realStore) {
      // The queue directory is set before the restart, so that the second run's open meets the
      // corrupt file.
      ASSERT_TRUE(sqliteQueue->SetSettings(first, "", {{"SMTPQueueDir", queueDir}}));
    }
    ASSERT_TRUE(orvofuncs::SetSmtpQueue(first, {"sqliteFilesSmtpQueue"}));
    ASSERT_TRUE(ctx_funcs::GetCtxValues(first)->Restart->Request());
    Context second = h.WaitRun(2);
    EXPECT_EQ(ctx_funcs::GetCtxValues(second)->Queue, nullptr);
    const std::string want = realStore ? "queue database " + dbFile + ": file is not a database"
                                       : "spool directory unusable";
    // The first run has no queue store chosen and logs an information line instead, so the one
    // error line is the second run's.
    int lines = 0;
    for (const auto& l : sink.Lines())
      if (l.priority == 3 && l.msg.starts_with("[System error] The SMTP queue store cannot be opened") &&
          l.msg.find(want) != std::string::npos)
        ++lines;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(h.Stop(), kExitOK);
    // RunLoop closes only a queue store that it has put into the run's values, and one that failed
    // to open never gets there.
    EXPECT_EQ(broken->counters.closes, 0);
  }
}

TEST(DailyJob, ResetsEveryLocalDomainAndGoesOnAfterAFailure) {
  testing::memsettings::SettingsEnv env;
  auto& cv = env.cv;
  auto& ctx = env.ctx;
  // No LoadPlugins runs in this test, so it registers the storage itself.
  auto pool = std::make_shared<types::PluginPool>();
  auto store = std::make_shared<testing::memstorage::MemStorage>("memStorage");
  ASSERT_TRUE(pool->Set(ctx, "memStorage", orvotypes::kMailstorage, store));
  cv->Plugins = pool;
  for (const char* d : {"a.example", "b.example", "c.example"})
    ASSERT_TRUE(orvofuncs::SetMailStorage(ctx, {d, "memStorage", "in memory"}));
  // The handler fails for the middle domain only. That c.example is still asked for shows that the
  // job goes past a failure, and the error appears as a log line.
  store->On("reset_daily_sent_msg_count", [](const Context&, const orvotypes::DoArgs& args) -> Result<std::any> {
    if (testing::memstorage::Arg<std::string>(args, "mail_domain") == "b.example")
      return commerr::Fail("counter table locked");
    return std::any{};
  });
  journal::CaptureSink sink;
  DailyJob(ctx);
  std::vector<std::string> asked;
  for (auto& c : store->DoCalls("reset_daily_sent_msg_count"))
    asked.push_back(*testing::memstorage::Arg<std::string>(c.args, "mail_domain"));
  EXPECT_EQ(asked, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_TRUE(sink.Has(4, "[DEBUG] start mailstorage daily reset"));
  EXPECT_TRUE(sink.Contains("counter table locked"));
}

TEST(StopSignal, SecondSignalIsLoggedAndIgnored) {
  journal::CaptureSink sink;
  StopSignal stop;
  EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(1)));
  stop.Raise(SIGTERM);
  EXPECT_TRUE(stop.Raised());
  // The first signal logs nothing; only one that comes after it does.
  EXPECT_TRUE(sink.Lines().empty());
  stop.Raise(SIGINT);
  EXPECT_TRUE(stop.Raised());
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_TRUE(sink.Contains("during shutdown ignored"));
}

TEST(RunLoop, MissingPluginKindStopsWithStatus2) {
  Harness h;
  // The queue plug-in is left out. LoadPlugins then fails before any service starts and the run
  // hook is never called, so the test waits for the status and not for a run.
  h.Start({h.udb, h.ms, h.sqlite});
  ASSERT_EQ(h.rc.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(h.rc.get(), kExitPlugins);
}

}  // namespace
}  // namespace orvo::server
