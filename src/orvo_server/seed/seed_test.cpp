/*
 * Tests the seeding of a data directory end to end: each run goes through Seed itself, and its
 * results are then read back through the INI reader, the system configuration file and the
 * settings, domain and user stores. Opts builds options with ports that were free a moment ago,
 * SeedFreePorts runs the seeding and draws new ports when one was lost meanwhile, and Opened
 * reopens the stores to see what was really written. Listener occupies ports on purpose, so that
 * refusals and upward moves can be provoked. The last test covers the argument parser alone and
 * touches no directory.
 */
#include "orvo_server/seed/seed.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cfg/cfg.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/actions/userdb/users.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/testctx.h"

namespace orvo::server::seed {
namespace {

namespace fs = std::filesystem;

// A TCP listener on every local address; port 0 takes a free one.
struct Listener {
  int fd = -1;
  int64_t port = 0;
  // Binds and listens at once, so a constructed Listener either holds the port until it is
  // destroyed or has found it unavailable; fd tells which.
  explicit Listener(int64_t want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address is INADDR_ANY, which makes the listener cover every local IPv4 address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(want));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      // Marks the socket as gone, so the destructor does not close the descriptor a second time.
      fd = -1;
      port = want;  // held by someone else: taken all the same
      return;
    }
    // With want 0 the kernel has picked the port during bind, so the real number has to be read
    // back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A free port below the kernel's ephemeral range (32768 and up), so that no
// outgoing connection of a test running beside this one can take it
// between this check and the seed's own.
int64_t FreePort() {
  // One generator for the whole process, seeded randomly, so that test processes running side by
  // side draw different sequences.
  static std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < 1000; ++i) {
    // Draws from 20000 to 31999. The probe listener closes when this iteration ends, so the
    // returned port is merely known to have been free, not reserved.
    Listener l(20000 + int64_t(rng() % 12000));
    if (l.fd >= 0) return l.port;
  }
  // After 1000 unlucky draws the kernel picks any free port, which may then lie in the ephemeral
  // range.
  return Listener().port;
}

// A file that cannot be opened yields an empty string, so a file that vanished shows up as a
// difference from its earlier content.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets each port explicitly, which turns off the search for a free console, control or DAV port; a
// test that wants the search resets that one field. An empty password asks Seed to generate one.
Options Opts(const std::string& dir, const std::string& password = "") {
  Options o;
  o.DataDir = dir;
  o.Password = password;
  o.SmtpPort = FreePort();
  o.SmtpsPort = FreePort();
  o.ImapPort = FreePort();
  o.ImapsPort = FreePort();
  o.HttpPort = FreePort();
  o.HttpsPort = FreePort();
  o.CtlPort = FreePort();
  o.DavPort = FreePort();
  o.DavsPort = FreePort();
  return o;
}

// Seed with the ports of o, chosen again (into o) when a test running beside
// this one took one of them between their choice and the seed's own check.
Result<Summary> SeedFreePorts(Options& o) {
  for (int attempt = 1;; ++attempt) {
    auto r = Seed(plugins::Registry(), o);
    // Returns on success, on the fifth attempt, or on any error other than a taken port, so real
    // failures are not hidden by retries.
    if (r || attempt == 5 || r.error().Text().find("is in use") == std::string::npos) return r;
    // Carries over the directory and the password; domain and user return to their defaults. The
    // caller's options are overwritten so that it can compare the stores with the ports actually
    // used.
    o = Opts(o.DataDir, o.Password);
  }
}

// The stores of a seeded directory, opened as the server opens them: from
// the system configuration file.
struct Opened {
  Context ctx = Context::Background();
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  explicit Opened(const std::string& dataDir) {
    auto sys = cfg::ReadCfgFile(dataDir + "/cfg.gob");
    EXPECT_TRUE(sys && sys->SettingsDB);
    cv = std::make_shared<orvotypes::CtxValuesStruct>();
    cv->DataDir = dataDir;
    // The context must carry the values before the plug-ins load and the database opens, since
    // both are handed this context.
    ctx = ctx_funcs::SetCtxValues(Context::Background(), cv);
    EXPECT_TRUE(plugins::LoadPlugins(ctx, plugins::Registry()));
    auto sdb = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
    EXPECT_EQ(sys->SettingsDB->PluginName, "sqliteSettingsDB");
    EXPECT_TRUE(sdb->Open(ctx, sys->SettingsDB->Params));
    cv->Settings = sdb;
    // Comes last because the typed settings are built on cv, whose Settings store has just been
    // filled in.
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
  ~Opened() { (void)cv->Settings->Close(ctx); }
  // An error and a refused password both give false.
  bool Auth(const std::string& email, const std::string& pw) {
    auto r = plugins::actions::userdb::Auth(ctx, email, pw, false);
    return r && *r;
  }
};

TEST(Seed, FreshDirectoryIsReadByTheServersOwnCode) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/orvo-data";  // created by Seed
  Options o = Opts(dir, "s3cret-given");
  auto sum = SeedFreePorts(o);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_FALSE(sum->AlreadySeeded);
  EXPECT_EQ(sum->Email, "alice@example.test");
  EXPECT_EQ(sum->Password, "s3cret-given");
  EXPECT_FALSE(sum->PasswordGenerated);

  auto ini = cfg::ReadIniFile(IniPath(sum->DataDir));
  ASSERT_TRUE(ini) << ini.error().Text();
  // The stored path is compared in canonical form, as the temporary directory may be reached
  // through a symbolic link.
  EXPECT_EQ(ini->DataDir, fs::canonical(dir).string());
  EXPECT_EQ(ini->HttpPort, *o.HttpPort);
  EXPECT_EQ(ini->HttpsPort, *o.HttpsPort);
  EXPECT_EQ(ini->CtlPort, *o.CtlPort);
  EXPECT_EQ(ini->AdminPassword, "");  // no built-in administrator password
  // Mode 0600: nobody but the owner may read or write the INI file.
  EXPECT_EQ(fs::status(IniPath(sum->DataDir)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // From here on the checks read the stores instead of the summary, so a value that was reported
  // but never written is caught.
  Opened s(sum->DataDir);
  auto st = ctx_funcs::GetCtxParams(s.ctx);
  EXPECT_EQ(st->SMTP->ListenIP->Get(s.ctx).value_or(""), "127.0.0.1");
  EXPECT_EQ(st->IMAP->ListenIP->Get(s.ctx).value_or(""), "127.0.0.1");
  // A failed read becomes 0, which can never equal a port picked by FreePort.
  EXPECT_EQ(st->SMTP->PlainListenPort->Get(s.ctx).value_or(0), o.SmtpPort);
  EXPECT_EQ(st->SMTP->SslListenPort->Get(s.ctx).value_or(0), o.SmtpsPort);
  EXPECT_EQ(st->IMAP->PlainListenPort->Get(s.ctx).value_or(0), o.ImapPort);
  EXPECT_EQ(st->IMAP->SslListenPort->Get(s.ctx).value_or(0), o.ImapsPort);
  EXPECT_EQ(st->HTTP->PlainPort->Get(s.ctx).value_or(0), *o.DavPort);
  EXPECT_EQ(st->HTTP->SslPort->Get(s.ctx).value_or(0), *o.DavsPort);
  // What the newcomer is told names every listener.
  const std::string told = Describe(*sum);
  for (const auto& want : {fmt::format("web console  http://localhost:{}/", *o.HttpPort),
                           fmt::format("(HTTPS {}, with a certificate)", *o.HttpsPort),
                           fmt::format("CalDAV       http://localhost:{}/", *o.DavPort),
                           fmt::format("(HTTPS {}, with a certificate)", *o.DavsPort)})
    EXPECT_NE(told.find(want), std::string::npos) << want << "\n" << told;
  EXPECT_NE(st->Srv->ServerName->Get(s.ctx).value_or(""), "");  // defaults written: the server keeps them
  auto domains = plugins::actions::mailstorage::GetLocalDomains(s.ctx);
  ASSERT_TRUE(domains);
  EXPECT_EQ(*domains, std::vector<std::string>{"example.test"});
  auto q = plugins::actions::smtpqueue::GetQueueNoOpen(s.ctx);
  // Two conditions: the lookup succeeded, and it returned a store rather than a null one.
  ASSERT_TRUE(q && *q) << (q ? "no queue store" : q.error().Text());
  EXPECT_TRUE(s.Auth("alice@example.test", "s3cret-given"));
  EXPECT_FALSE(s.Auth("alice@example.test", "wrong"));
}

TEST(Seed, SecondRunChangesNothing) {
  testing::TempDir tmp;
  // Mode 0750, chosen to differ from the owner-only mode of a private directory, so a changed mode
  // would be noticed.
  const auto mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  fs::permissions(tmp.path(), mode);
  Options firstOpts = Opts(tmp.path());
  auto first = SeedFreePorts(firstOpts);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(fs::status(tmp.path()).permissions(), mode);  // an existing directory keeps its mode
  ASSERT_TRUE(first->PasswordGenerated);
  EXPECT_GE(first->Password.size(), 16u);
  const std::vector<std::string> files{IniPath(first->DataDir), first->DataDir + "/cfg.gob"};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(Slurp(f));
  std::map<std::string, std::string> users;
  // Keyed by path, so that each user file can be read again after the second run and compared byte
  // for byte.
  for (const auto& e : fs::directory_iterator(first->DataDir + "/users")) users[e.path()] = Slurp(e.path());
  ASSERT_EQ(users.size(), 1u);

  // Password, domain and ports all differ from the first run, so any of them leaking into the
  // stores or the summary breaks a comparison below.
  Options again = Opts(tmp.path(), "another-password");
  again.Domain = "other.test";
  // Called without the retry helper: the directory is already seeded, so the ports in these
  // options are not to be used.
  auto second = Seed(plugins::Registry(), again);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->AlreadySeeded);
  EXPECT_EQ(second->Password, "");
  EXPECT_EQ(second->Email, first->Email);
  EXPECT_EQ(second->SmtpPort, first->SmtpPort);
  EXPECT_EQ(second->ImapPort, first->ImapPort);
  EXPECT_EQ(second->DavPort, first->DavPort);
  EXPECT_EQ(second->DavsPort, first->DavsPort);
  EXPECT_EQ(second->Ini, first->Ini);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(Slurp(files[i]), before[i]) << files[i];
  for (const auto& [path, text] : users) EXPECT_EQ(Slurp(path), text);

  Opened s(first->DataDir);
  EXPECT_TRUE(s.Auth(first->Email, first->Password));
  EXPECT_FALSE(s.Auth(first->Email, "another-password"));
}

// A run that stopped before the system configuration file was written is
// completed by the next one without duplicates, with the new password.
TEST(Seed, UnfinishedRunIsCompleted) {
  testing::TempDir tmp;
  Options firstOpts = Opts(tmp.path(), "old-password");
  auto first = SeedFreePorts(firstOpts);
  ASSERT_TRUE(first) << first.error().Text();
  // Recreates the state of an interrupted run: the system configuration file is written last, so
  // without it the directory counts as unseeded while the other stores are already filled.
  fs::remove(first->DataDir + "/cfg.gob");
  Options secondOpts = Opts(tmp.path(), "new-password");
  auto second = SeedFreePorts(secondOpts);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->AlreadySeeded);

  Opened s(first->DataDir);
  // A failed lookup counts as zero domains and fails the check as surely as a duplicate would.
  EXPECT_EQ(plugins::actions::mailstorage::GetLocalDomains(s.ctx).value_or(std::vector<std::string>{}).size(), 1u);
  auto providers = plugins::actions::userdb::GetProvidersByMailDomain(s.ctx, "example.test");
  ASSERT_TRUE(providers);
  EXPECT_EQ(providers->size(), 1u);
  EXPECT_TRUE(s.Auth("alice@example.test", "new-password"));
  EXPECT_FALSE(s.Auth("alice@example.test", "old-password"));
  // The address list must show the user once, although two runs have created it.
  auto gal = plugins::actions::userdb::GetGALObjects(s.ctx, "example.test");
  ASSERT_TRUE(gal);
  EXPECT_EQ(*gal, std::vector<std::string>{"alice@example.test"});
}

TEST(Seed, TakenPorts) {
  testing::TempDir tmp;
  {
    // A taken mail port stops the run before anything is written.
    Listener busy;
    // Each block seeds a subdirectory of its own, so one block's outcome cannot make a later one
    // look already seeded.
    Options o = Opts(tmp.path() + "/a");
    o.ImapPort = busy.port;
    // Seed is called directly, because SeedFreePorts would answer this very error by choosing new
    // ports.
    auto r = Seed(plugins::Registry(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), fmt::format("--imap-port: port {} is in use", busy.port));
    EXPECT_FALSE(fs::exists(tmp.path() + "/a/cfg.gob"));
    EXPECT_FALSE(fs::exists(tmp.path() + "/a/orvo.conf"));
  }
  {
    Listener busy;
    Options o = Opts(tmp.path() + "/b");
    // A control port that was given explicitly is refused when taken; moving up is reserved for a
    // port left unset.
    o.CtlPort = busy.port;
    auto r = Seed(plugins::Registry(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), fmt::format("--ctl-port: port {} is in use", busy.port));
  }
  {
    Options o = Opts(tmp.path() + "/c");
    // The shared port is itself free, so the run must fail on the repetition, and the error names
    // the later of the two options.
    o.SmtpsPort = o.SmtpPort;
    auto r = Seed(plugins::Registry(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), fmt::format("--smtps-port: port {} is given twice", o.SmtpPort));
  }
  {
    // A taken default console port moves up to a free one.
    Listener busy(cfg::Ini{}.HttpPort);
    Options o = Opts(tmp.path() + "/d");
    // Unset, so Seed starts from the INI default. That port is taken in either case: by busy, or
    // by whoever kept busy from binding it.
    o.HttpPort.reset();
    auto r = Seed(plugins::Registry(), o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_GT(r->Ini.HttpPort, cfg::Ini{}.HttpPort);
    // The upward search must also skip ports given for other services, which are still free at
    // that moment and would pass a plain check.
    EXPECT_NE(r->Ini.HttpPort, *o.HttpsPort);
    EXPECT_NE(r->Ini.HttpPort, *o.CtlPort);
    // The port that was moved to must be in the file, not just in the returned summary.
    EXPECT_EQ(cfg::ReadIniFile(IniPath(r->DataDir)).value().HttpPort, r->Ini.HttpPort);
  }
  {
    // So does the DAV port, into the settings the DAV server reads.
    Listener busy(Summary{}.DavPort);
    Options o = Opts(tmp.path() + "/e");
    // The DAV default comes from the settings rather than the INI file, so the result is checked
    // through the reopened settings database below.
    o.DavPort.reset();
    auto r = Seed(plugins::Registry(), o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_GT(r->DavPort, Summary{}.DavPort);
    EXPECT_NE(r->DavPort, *o.DavsPort);
    Opened s(r->DataDir);
    EXPECT_EQ(ctx_funcs::GetCtxParams(s.ctx)->HTTP->PlainPort->Get(s.ctx).value_or(0), r->DavPort);
  }
  {
    // A given DAV port must be free.
    Listener busy(FreePort());
    Options o = Opts(tmp.path() + "/f");
    o.DavPort = busy.port;
    auto r = Seed(plugins::Registry(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), fmt::format("--dav-port: port {} is in use", busy.port));
  }
}

TEST(Seed, ParseArgs) {
  // The nine ports run from 2600 to 2608 without repeats, so two options stored in each other's
  // field would be noticed.
  auto good = ParseArgs({"--data-dir", "d", "--domain", "Example.Net", "--user", "bob", "--password", "pw",
                         "--smtp-port", "2600", "--smtps-port", "2601", "--imap-port", "2602", "--imaps-port",
                         "2603", "--http-port", "2604", "--https-port", "2605", "--ctl-port", "2606", "--dav-port", "2607",
                         "--dav-https-port", "2608"});
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->DataDir, "d");
  // The domain is folded to lower case while parsing.
  EXPECT_EQ(good->Domain, "example.net");
  EXPECT_EQ(good->User, "bob");
  EXPECT_EQ(good->Password, "pw");
  EXPECT_EQ(std::vector<int64_t>({good->SmtpPort, good->SmtpsPort, good->ImapPort, good->ImapsPort, *good->HttpPort,
                                  *good->HttpsPort, *good->CtlPort, *good->DavPort, *good->DavsPort}),
            std::vector<int64_t>({2600, 2601, 2602, 2603, 2604, 2605, 2606, 2607, 2608}));
  auto defaults = ParseArgs({"--data-dir", "d"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->SmtpPort, 2525);
  EXPECT_EQ(defaults->ImapsPort, 2993);
  // Stays unset rather than taking the default number, which lets Seed tell a requested port from
  // one it may move.
  EXPECT_FALSE(defaults->HttpPort);
  EXPECT_EQ(defaults->Password, "");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Covers an option that is absent and one without its value, which share a message, and the
  // ports 0 and 65536, the nearest values outside 1..65535. "21x" shows that a numeric prefix is
  // not enough.
  for (const auto& c : std::vector<Case>{
           {{}, "--data-dir: missing value"},
           {{"--data-dir"}, "--data-dir: missing value"},
           {{"--data-dir", "d", "--bogus", "1"}, "unknown option \"--bogus\""},
           {{"--data-dir", "d", "--smtp-port", "0"}, "--smtp-port: not a port number: \"0\""},
           {{"--data-dir", "d", "--http-port", "65536"}, "--http-port: not a port number: \"65536\""},
           {{"--data-dir", "d", "--imap-port", "21x"}, "--imap-port: not a port number: \"21x\""},
           {{"--data-dir", "d", "--password", ""}, "--password: empty password"},
           {{"--data-dir", "d", "--domain", "a/b"}, "invalid domain: \"a/b\""},
           {{"--data-dir", "d", "--domain", ".."}, "invalid domain: \"..\""},
           {{"--data-dir", "d", "--user", "a@b"}, "invalid user name: \"a@b\""},
       }) {
    auto r = ParseArgs(c.args);
    // Stops at the first case that parses, since there would be no error to read; the expected
    // message identifies the case.
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), c.err);
  }
}

}  // namespace
}  // namespace orvo::server::seed
