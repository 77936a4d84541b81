/*
 * Runs the checker against working parts instead of mocks: a SQLite settings file, a JSON user
 * database, a local DNS server and a milter filter in a child process. Every test has its own Env
 * with fresh settings, makes a checker, and compares both the result and the log lines caught by a
 * CaptureSink. The DNS server and the filter process are costly to start, so the tests of a suite
 * share them, and the HELO name picks the filter's scenario. Process-wide settings such as the
 * greylist clock and the DNS timeout are put back when a test ends.
 */
#include "mailengine/smtp/checker/checker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cfg/defaults/defaults.h"
#include "greylist/greylist.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "smtpacl/smtpacl.h"
#include "testing/dnstest/dnstest.h"
#include "testing/proc/proc.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/dns/resolver.h"

namespace orvo::mailengine::smtp::checker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strs = std::vector<std::string>;
namespace sdb = plugins::modules::settingsdb::sqlite;
namespace proc = testing::proc;

// Log levels given to sink.Has, so that a test checks the priority of a line along with its text.
constexpr int kInfo = 6, kWarn = 4;

// Lets the tests compare recipient sets without relying on the order in which Get returns them.
Strs Sorted(Strs v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A run over a real SQLite settings file with the default settings, the
// JSON-file user database serving x.org (a local domain) and the queue store
// that hands out the temporary message buffers.
struct Env {
  // Declared first and so destroyed last: the directory has to outlive the database whose file
  // lies in it.
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // cv must be declared above ctx, because this initializer fills it; in the other order cv's own
  // construction would come later.
  Context ctx = testing::CtxWithValues(&cv, true);
  std::shared_ptr<sdb::SqliteSettingsDb> db = std::make_shared<sdb::SqliteSettingsDb>();

  // The order matters. The database is opened and put in cv before the parameters are built over
  // cv, and InitSettings then writes the defaults through that ctx.
  Env() {
    EXPECT_TRUE(db->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = db;
    cv->DataDir = dir.path();
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(cfg::InitSettings(ctx));

    auto pool = std::make_shared<types::PluginPool>();
    auto udb = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
    cv->Plugins = pool;
    // The name registered here is the one the provider entry below refers to, and "s" in that
    // entry is the settings id passed to udb->SetSettings.
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, {"x.org", "maildirStorage", "x.org storage"}));
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(
        ctx, orvotypes::UserDBProvider{"local", "x.org", "jsonFileUserDB", "desc", "s", true}));
    const std::string udir = dir.path() + "/udb";
    EXPECT_TRUE(udb->SetSettings(ctx, "s", {{"Dir", udir}, {"MasterUsersGroup", "Team"}}));
    // An ofstream does not create directories, so the folder has to exist before the user file is
    // written.
    std::filesystem::create_directories(udir);
    // team@x.org is an alias of ann and bob.
    std::ofstream(udir + "/jsonUserDB_s.gob", std::ios::trunc) << R"({"Users":[
      {"Uid":"u1","Email":"ann@x.org"},{"Uid":"u2","Email":"bob@x.org"},{"Uid":"u3","Email":"dan@x.org"}],
     "Groups":[{"Gid":"g1","Name":"Team","Email":"team@x.org","MemberUsers":["u1","u2"]}]})";
    cv->Queue = std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
  }
  // Closes the database before the members go, since the temporary directory is destroyed with
  // them. The result is ignored because one test has already closed it.
  ~Env() { (void)db->Close(ctx); }
};

// ---------------------------------------------------------------- SPF

testing::dnstest::Server& Dns() {
  // A function-local static, so one server is made on first use and lives until the process ends.
  static testing::dnstest::Server s;
  return s;
}

class Spf : public ::testing::Test {
 protected:
  // The records are loaded only while the server is not running, so the first test of the suite
  // sets them up and later ones reuse them. The resolver settings are applied for each test.
  void SetUp() override {
    auto& dns = Dns();
    if (!dns.Running()) {
      dns.ClearRecords();
      dns.AddTXT("pass.test", "v=spf1 ip4:192.0.2.0/24 -all");
      dns.AddTXT("qall.test", "v=spf1 ?all");
      dns.AddTXT("nomatch.test", "v=spf1 ip4:192.0.2.10");
      dns.AddTXT("redir.test", "v=spf1 redirect=nomatch.test");
      dns.AddTXT("soft.test", "v=spf1 ~all");
      dns.AddTXT("perm.test", "v=spf1 foo");
      // %{h} stands for the HELO name, so "mx.good.example" leads to a lookup of
      // mx.good.example.ok.test, the address record added below. Another name finds nothing and
      // falls to "-all".
      dns.AddTXT("helo-macro.test", "v=spf1 exists:%{h}.ok.test -all");
      dns.AddA("mx.good.example.ok.test", "127.0.0.2");
      dns.AddTXT("xn--e1afmkfd.test", "v=spf1 ip4:192.0.2.0/24 -all");
      ORVO_DNSTEST_START(dns);
    }
    ASSERT_TRUE(util::dns::SetServers({dns.Address()}));
    util::dns::SetTimeout(1s);
  }
  // The timeout is global, so it is put back for the tests that follow.
  void TearDown() override { util::dns::SetTimeout(util::dns::kDefaultTimeout); }
};

// Checks in one table which SPF results pass, with and without allowNoneOrNeutral, and that a
// warning is logged exactly when the check fails.
TEST_F(Spf, ResultsAndWhatPasses) {
  struct Case {
    std::string domain, ip;
    bool allow;
    bool pass;
    std::string result;
    // The default is the HELO name that helo-macro.test accepts, so only the case that needs
    // another one names it.
    std::string helo = "mx.good.example";
  };
  // Rows that fail with allow set to true show that the flag does not soften a fail, softfail,
  // permerror or matched neutral. In the last row the address is not valid, so "-all" decides,
  // while the log still shows the text as given.
  const Case cases[] = {
      {"pass.test", "192.0.2.5", false, true, "pass"},
      {"pass.test", "198.51.100.1", true, false, "fail"},
      // No record: none, which passes only when allowed.
      {"nospf.test", "192.0.2.5", true, true, "none"},
      {"nospf.test", "192.0.2.5", false, false, "none"},
      // Neutral from a matching "?all" never passes.
      {"qall.test", "192.0.2.5", true, false, "neutral"},
      // Neutral by default at the end of the record, also through a redirect.
      {"nomatch.test", "192.0.2.99", true, true, "neutral"},
      {"nomatch.test", "192.0.2.99", false, false, "neutral"},
      {"redir.test", "192.0.2.99", true, true, "neutral"},
      {"soft.test", "192.0.2.5", true, false, "softfail"},
      {"perm.test", "192.0.2.5", true, false, "permerror"},
      // The HELO name goes into the evaluation.
      {"helo-macro.test", "192.0.2.5", false, true, "pass"},
      {"helo-macro.test", "192.0.2.5", false, false, "fail", "mx.other.example"},
      // Text that is no address matches no address mechanism.
      {"pass.test", "not-an-ip", true, false, "fail"},
  };
  Env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.ip + (c.allow ? " allow" : ""));
    // A new sink for each case keeps the lines of earlier cases out of the checks.
    journal::CaptureSink sink;
    checker ch{.sid = "S1", .ip = c.ip, .port = 2525, .helo = c.helo, .lp = "alice", .domain = c.domain};
    EXPECT_EQ(ch.SpfPass(env.ctx, c.allow), c.pass);
    // These domains are plain ASCII, so the sender appears in one form, without the bracketed
    // second one.
    const std::string sender = "(alice@" + c.domain + ")";
    EXPECT_TRUE(sink.Contains(fmt::format("[DEBUG] SPF check for host({}) and sender{}. Helo: ({}) result: {}",
                                          c.ip, sender, c.helo, c.result)));
    const std::string warn =
        fmt::format("[SMTP session SID=S1] SPF check failed. Host: ({}), sender: {}, helo: ({}), result: ({})", c.ip,
                    sender, c.helo, c.result);
    // Has is compared with !c.pass, so a warning after a pass is an error as much as a missing one
    // after a failure.
    EXPECT_EQ(sink.Has(kWarn, warn), !c.pass);
  }
}

// The DNS server holds this record under the xn-- name only, so the pass proves that the lookup
// used the converted domain.
TEST_F(Spf, InternationalDomainIsEvaluatedInAsciiForm) {
  Env env;
  journal::CaptureSink sink;
  checker ch{.sid = "S2", .ip = "192.0.2.7", .helo = "h.example", .lp = "ivan", .domain = "пример.test"};
  EXPECT_TRUE(ch.SpfPass(env.ctx, false));
  EXPECT_TRUE(sink.Contains("sender(ivan@пример.test [ivan@xn--e1afmkfd.test]). Helo: (h.example) result: pass"));

  ch.ip = "198.51.100.7";
  EXPECT_FALSE(ch.SpfPass(env.ctx, true));
  EXPECT_TRUE(sink.Has(kWarn,
                       "[SMTP session SID=S2] SPF check failed. Host: (198.51.100.7), sender: (ivan@пример.test "
                       "[ivan@xn--e1afmkfd.test]), helo: (h.example), result: (fail)"));
}

TEST_F(Spf, DomainWithoutAsciiFormFailsWithoutWarning) {
  Env env;
  journal::CaptureSink sink;
  // The byte 0xff cannot occur in UTF-8, so the conversion to ASCII fails and Spf returns before
  // any lookup.
  checker ch{.sid = "S3", .ip = "192.0.2.7", .helo = "h.example", .lp = "a", .domain = "bad\xff.test"};
  EXPECT_FALSE(ch.SpfPass(env.ctx, true));
  EXPECT_FALSE(sink.Contains("SPF check"));
  EXPECT_FALSE(sink.Contains("[SMTP session SID=S3]"));
  // The conversion error still leaves a debug line, which is the only trace of this refusal.
  EXPECT_TRUE(sink.Contains("[DEBUG] "));
}

// ---------------------------------------------------------------- lists

TEST(Lists, WhiteAndBlack) {
  // The two line fields hold the full expected log text, so a case also shows whether the IP or
  // the sender made the match.
  struct Case {
    std::string name, ip, lp, domain;
    bool white, black;
    std::string whiteLine, blackLine;  // "" : none
  };
  // The first case is on both lists at once, white by its IP and black by its sender. It shows
  // that the two checks do not influence each other.
  const Case cases[] = {
      {"ip in white prefix, sender black", "192.0.2.44", "spam", "bad.example", true, true,
       "[Whitelist SID=S] Sender server IP=192.0.2.44 whitelisted", "[Blacklist SID=S] Sender email=spam@bad.example blacklisted"},
      {"sender on white pattern", "203.0.113.9", "news", "partner.example", true, false,
       "[Whitelist SID=S] Sender email=news@partner.example whitelisted", ""},
      {"ip on black list", "198.51.100.66", "bob", "elsewhere.example", false, true, "",
       "[Blacklist SID=S] Sender server IP=198.51.100.66 blacklisted"},
      {"ipv6 in white prefix", "2001:db8::5", "x", "y.example", true, false,
       "[Whitelist SID=S] Sender server IP=2001:db8::5 whitelisted", ""},
      {"on no list", "203.0.113.10", "carol", "nowhere.example", false, false, "", ""},
  };
  // The list entries are written once and only read by the cases, so one Env serves the whole
  // table.
  Env env;
  ASSERT_TRUE(smtpacl::WhitelistIP(env.ctx, "192.0.2.0/24"));
  ASSERT_TRUE(smtpacl::WhitelistIP(env.ctx, "2001:db8::/32"));
  ASSERT_TRUE(smtpacl::WhitelistSender(env.ctx, "*@partner.example"));
  ASSERT_TRUE(smtpacl::BlacklistIP(env.ctx, "198.51.100.66"));
  ASSERT_TRUE(smtpacl::BlacklistSender(env.ctx, "spam@*"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal::CaptureSink sink;
    checker ch{.sid = "S", .ip = c.ip, .helo = "h", .lp = c.lp, .domain = c.domain};
    // The white check runs first, which fixes the order of the lines in want below.
    EXPECT_EQ(ch.InWhitelist(env.ctx), c.white);
    EXPECT_EQ(ch.InBlacklist(env.ctx), c.black);
    Strs want, got;
    if (!c.whiteLine.empty()) want.push_back(c.whiteLine);
    if (!c.blackLine.empty()) want.push_back(c.blackLine);
    for (const auto& l : sink.Lines())
      if (!l.msg.starts_with("[DEBUG]")) got.push_back(l.msg);
    // Compares the whole list without debug lines, so an extra or repeated list message fails the
    // case too.
    EXPECT_EQ(got, want);
    if (!c.whiteLine.empty()) {
      // The comparison above covers only the text; this one adds the level, information for white
      // and warning for black.
      EXPECT_TRUE(sink.Has(kInfo, c.whiteLine));
    }
    if (!c.blackLine.empty()) {
      EXPECT_TRUE(sink.Has(kWarn, c.blackLine));
    }
  }
}

// ---------------------------------------------------------------- greylisting

class Clock {
 public:
  // The greylist code calls back into this object, so the object must stay in place while the hook
  // is set.
  Clock() {
    greylist::SetClock([this] { return now.load(); });
  }
  // Removes the hook before now is gone; otherwise later calls would read a dead object.
  ~Clock() { greylist::SetClock({}); }
  // The time is fixed and moves only when a test adds to it, so stored timestamps can be compared
  // exactly.
  std::atomic<int64_t> now{1'800'000'000};
};

// Takes one pair through the three states with a clock under test control: refused at first,
// whitelisted one second later, and only refreshed an hour after that.
TEST(Greylisting, FirstRefusedSecondWhitelistsThirdRefreshes) {
  Clock clock;
  Env env;
  journal::CaptureSink sink;
  checker ch{.sid = "G1", .ip = "198.51.100.20", .helo = "h", .lp = "alice", .domain = "example.net"};
  // The key under which the store keeps this IP and sender pair, used below to read its timestamps
  // directly.
  const std::string entry = greylist::Entry(ch.ip, "alice@example.net");
  struct Step {
    int64_t after;  // seconds since the previous attempt
    bool refused;
    std::string line;  // "": no greylist line
  };
  const Step steps[] = {
      {0, true, "[Greylist SID=G1] Sender greylisted. alice@example.net [198.51.100.20]"},
      {1, false, "[Greylist SID=G1] Sender whitelisted. alice@example.net [198.51.100.20]"},
      {3600, false, ""},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(++n);
    // Each step is judged by its own lines only, so those of the previous attempt are cleared.
    sink.Clear();
    clock.now += s.after;
    auto r = ch.Greylisted(env.ctx);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, s.refused);
    // An empty line in the step means that no greylist message at all may appear, as when a white
    // entry is merely refreshed.
    EXPECT_EQ(sink.Contains("[Greylist SID=G1]"), !s.line.empty());
    if (!s.line.empty()) {
      EXPECT_TRUE(sink.Has(kInfo, s.line));
    }
  }
  // The third attempt moved the white entry's time on.
  EXPECT_EQ(env.db->GetInt(env.ctx, greylist::WhiteTimestampKey(entry)).value(), clock.now.load());
  // The second attempt moved the pair, so no grey entry may remain beside the white one.
  EXPECT_FALSE(env.db->Has(env.ctx, greylist::GreyTimestampKey(entry)).value());

  // Another sender from the same address is a new pair.
  checker other = ch;
  // The IP is the same and already has a white entry with alice, yet bob is refused, since the
  // sender is part of the key.
  other.lp = "bob";
  auto r = other.Greylisted(env.ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// A closed database must come back as an error rather than as either answer, and no decision may
// be logged.
TEST(Greylisting, StoreFailureIsReturned) {
  Clock clock;
  Env env;
  ASSERT_TRUE(env.db->Close(env.ctx));
  checker ch{.sid = "G2", .ip = "198.51.100.21", .helo = "h", .lp = "a", .domain = "example.net"};
  journal::CaptureSink sink;
  auto r = ch.Greylisted(env.ctx);
  // This tests the Result itself for an error, not the bool inside it.
  EXPECT_FALSE(r);
  EXPECT_FALSE(sink.Contains("[Greylist SID=G2]"));
}

// ---------------------------------------------------------------- milter

int FreePort() {
  // Leaves the port in the address at zero, so bind makes the kernel choose an unused one, and
  // getsockname tells which. The socket is closed again so that the filter can bind that number.
  // Returns -1 when a step fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Tells whether something is listening on the loopback port; the suite polls it to learn when the
// filter is up.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The received message: a real in-memory buffer that notes its destruction.
class Received : public orvotypes::MessageReaderWriter {
 public:
  // Hands the calls on to a memory buffer. The destroyed flag lets the tests see whether
  // MilterScan used up the received message or left it with the caller.
  explicit Received(const Context& ctx, std::string text) : rw_(helpers::NewBytesReaderWriter(ctx, std::move(text))) {}
  Status Close() override { return rw_->Close(); }
  Status Destroy() override {
    // The flag is set before the call is passed on, so it records the attempt even if the buffer
    // reports an error.
    destroyed = true;
    return rw_->Destroy();
  }
  std::string FileName() override { return rw_->FileName(); }
  std::vector<std::string> GetFlags() override { return rw_->GetFlags(); }
  std::string Name() override { return rw_->Name(); }
  std::map<std::string, std::any> Params() override { return rw_->Params(); }
  Status ReOpen() override { return rw_->ReOpen(); }
  Result<size_t> Read(char* buf, size_t n) override { return rw_->Read(buf, n); }
  Result<std::string> ReadAll() override { return rw_->ReadAll(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return rw_->Seek(offset, whence); }
  void SetFlags(std::vector<std::string> f) override { rw_->SetFlags(std::move(f)); }
  Result<int64_t> Size() override { return rw_->Size(); }
  Status Sync() override { return rw_->Sync(); }
  Result<size_t> Write(std::string_view b) override { return rw_->Write(b); }
  bool destroyed = false;

 private:
  std::unique_ptr<orvotypes::MessageReaderWriter> rw_;
};

const std::string kMessage =
    "From: Alice <alice@example.org>\r\n"
    "To: ann@x.org\r\n"
    "Subject: hello\r\n"
    "X-Dup: first\r\n"
    "X-Dup: second\r\n"
    "\r\n"
    "Hello.\r\n";

// The filter's list of modifications: pairs stay arrays (a bare list of
// pairs would become an object).
json Mods(const std::vector<std::pair<std::string, std::string>>& mods) {
  json out = json::array();
  for (const auto& [kind, arg] : mods) out.push_back(json::array({kind, arg}));
  return out;
}

// One scripted filter (libmilter through its Python bindings) for the suite;
// each test picks the filter's scenario by HELO name.
class Milter : public ::testing::Test {
 protected:
  // Starts the filter once for the suite. If Python lacks the Milter module, it returns with have_
  // still false, and SetUp then deals with that in each test.
  static void SetUpTestSuite() {
    if (std::system("/usr/bin/python3 -c 'import Milter' >/dev/null 2>&1") != 0) return;
    have_ = true;
    // Held by a plain pointer because the directory belongs to the suite; TearDownTestSuite
    // deletes it.
    tmp_ = new testing::TempDir();
    // Entries of three or four items keep this an array. The JSON library would turn a brace list
    // into an object only if each entry were a pair that starts with a string, the case Mods
    // exists for.
    json mods = {{"addheader", "X-Scan", "clean"},
                 {"chgheader", "X-Dup", 2, "second-new"},
                 {"chgheader", "Subject", 2, "appended"},
                 {"addheader", "X-Scan-2", "more"}};
    // Maps a HELO name to the filter's final answer and its modifications. The discard entry also
    // asks for a header, so that a test can see a refusal come back without a rebuilt message.
    json sc = {
        {"accept", {{"eom", "accept"}}},
        {"reject", {{"eom", "reject"}}},
        {"tempfail", {{"eom", "tempfail"}}},
        {"discard", {{"eom", "discard"}, {"mods", {{"addheader", "X-Never", "x"}}}}},
        {"replycode", {{"eom", "replycode"}, {"reply", {"554", "5.7.1", "Infected"}}}},
        {"del-headers",
         {{"eom", "accept"},
          {"mods", {{"chgheader", "X-Dup", 1, ""}, {"chgheader", "X-Missing", 1, ""}, {"chgheader", "Subject", 2, ""}}}}},
        {"rcpts-only", {{"eom", "accept"}, {"mods", Mods({{"delrcpt", "<carol@example.net>"}, {"addrcpt", "<dan@x.org>"}})}}},
        {"del-all", {{"eom", "accept"}, {"mods", Mods({{"delrcpt", "<ann@x.org>"}, {"delrcpt", "<carol@example.net>"}})}}},
        {"del-alias", {{"eom", "accept"}, {"mods", Mods({{"delrcpt", "<team@x.org>"}})}}},
        {"add-alias", {{"eom", "accept"}, {"mods", Mods({{"addrcpt", "<team@x.org>"}})}}},
        {"headers", {{"eom", "accept"}, {"mods", mods}}},
        {"body", {{"eom", "continue"}, {"mods", {{"addheader", "X-Scan", "clean"}, {"replacebody", "new body\r\n"}}}}},
    };
    // The scenarios and the output directory are in place before the filter starts, since it gets
    // both paths as arguments.
    std::ofstream(tmp_->path() + "/scenarios.json") << sc.dump();
    std::filesystem::create_directory(tmp_->path() + "/out");
    port_ = FreePort();
    log_ = tmp_->path() + "/milter.log";
    pid_ = proc::Spawn({"/usr/bin/python3", ORVO_CHECKER_MILTER, std::to_string(port_), tmp_->path() + "/scenarios.json",
                        tmp_->path() + "/out"},
                       log_, -1, true);
    // Waits for the filter to listen, at most 600 rounds of 50 ms, so about 30 seconds, and stops
    // early if the process has ended.
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      if (CanConnect(port_)) {
        ready_ = true;
        break;
      }
      // WNOHANG makes this a mere look. If the child has ended it is reaped here, and pid_ becomes
      // -1 so that the teardown does not signal a process that is gone.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  static void TearDownTestSuite() {
    // The filter is stopped and waited for before its directory is deleted, as it writes its
    // output there.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      proc::Wait(pid_);
      pid_ = -1;
    }
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    if (!have_) {
      ORVO_SKIP_OR_FAIL("python3-milter is not installed for /usr/bin/python3");
    }
    // A filter that did not start fails the test here, with the end of its log as the explanation.
    ASSERT_TRUE(ready_) << proc::Tail(log_);
    // Env is new for each test, so the milter settings have to be written each time, although the
    // filter is shared.
    ASSERT_TRUE(env_.db->SetBool(env_.ctx, "MilterScan", true));
    ASSERT_TRUE(env_.db->SetString(env_.ctx, "MilterHostPort", "127.0.0.1:" + std::to_string(port_)));
    ASSERT_TRUE(env_.db->SetInt(env_.ctx, "MilterNetTimeout", 30));
  }

  // Runs one scan with the HELO name as the scenario. lp and domain stay empty because MilterScan
  // takes the sender as an argument; ip and port are set because the filter is told them.
  Result<ScanResult> Scan(const std::string& helo, const std::shared_ptr<Received>& msg,
                          const Strs& rcpts = {"ann@x.org", "carol@example.net"}) {
    checker ch;
    ch.sid = "M1";
    ch.ip = "192.0.2.7";
    ch.port = 40123;
    return ch.MilterScan(env_.ctx, helo, "alice@example.org", msg, rcpts);
  }
  std::shared_ptr<Received> Msg(std::string text = kMessage) { return std::make_shared<Received>(env_.ctx, std::move(text)); }

  // The static members belong to the suite and its one filter process, while env_ is made anew for
  // each test.
  static inline testing::TempDir* tmp_ = nullptr;
  static inline std::string log_;
  static inline pid_t pid_ = -1;
  static inline int port_ = 0;
  static inline bool have_ = false, ready_ = false;
  Env env_;
};

// The recipients in this prefix are those passed to the scan. The log lines go on naming them even
// after the scanner has removed or added some.
const std::string kLinePrefix = "[Milter scanner] (from: [alice@example.org] to: [ann@x.org, carol@example.net]) ";

// Covers answers that leave the message alone. Whatever happens to the recipients, no new message
// may appear and the received one must not be destroyed.
TEST_F(Milter, RecipientChanges) {
  struct Case {
    std::string helo;
    bool accepted;
    Strs rcpts;
    Strs info;  // information lines after "response: "
    std::string warn;
  };
  const Case cases[] = {
      {"accept", true, {"ann@x.org", "carol@example.net"}, {}, ""},
      {"reject", false, {}, {}, "was not accepted."},
      // Only recipient changes: the received message stays.
      {"rcpts-only", true, {"ann@x.org", "dan@x.org"},
       {"del recipients: <carol@example.net>", "add recipients: <dan@x.org>"}, ""},
      {"del-all", false, {}, {"del recipients: <ann@x.org>, <carol@example.net>"}, "no recipients. msg was not accepted."},
      // A local alias stands for every address it expands to.
      {"del-alias", true, {"carol@example.net"}, {"del recipients: <team@x.org>"}, ""},
      {"add-alias", true, {"ann@x.org", "bob@x.org", "carol@example.net"}, {"add recipients: <team@x.org>"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helo);
    journal::CaptureSink sink;
    auto msg = Msg();
    auto r = Scan(c.helo, msg);
    ASSERT_TRUE(r) << r.error().Text() << "\n" << proc::Tail(log_);
    EXPECT_EQ(r->accepted, c.accepted);
    EXPECT_EQ(Sorted(r->rcpts.Get()), c.rcpts);
    EXPECT_EQ(r->message, nullptr);
    EXPECT_FALSE(msg->destroyed);
    // The response line comes first in each case and has no text after it in these scenarios.
    Strs want = {kLinePrefix + "response: "}, got;
    for (const auto& l : c.info) want.push_back(kLinePrefix + l);
    if (!c.warn.empty()) want.push_back(kLinePrefix + c.warn);
    for (const auto& l : sink.Lines())
      if (l.msg.starts_with("[Milter scanner]")) got.push_back(l.msg);
    // An exact comparison, so the order is checked as well: removals are logged before additions,
    // and a refusal comes last.
    EXPECT_EQ(got, want);
    if (!c.warn.empty()) {
      EXPECT_TRUE(sink.Has(kWarn, kLinePrefix + c.warn));
    }
  }
}

// Checks the rebuilt message byte for byte, with and without a header block, since the line ends
// between header and body are put together differently in each case.
TEST_F(Milter, HeaderAndBodyChangesMakeNewMessage) {
  struct Case {
    std::string helo, message, want;
    Strs info;
  };
  // In the first case X-Dup #2 exists and is replaced in place, while Subject #2 does not and is
  // appended. In the last one the only field goes, so the result starts with the blank line.
  const Case cases[] = {
      {"headers", kMessage,
       "From: Alice <alice@example.org>\r\nTo: ann@x.org\r\nSubject: hello\r\nX-Dup: first\r\nX-Dup: second-new"
       "\r\nX-Scan: clean\r\nX-Scan-2: more\r\nSubject: appended\r\n\r\nHello.\r\n",
       {"add headers: X-Scan, X-Scan-2", "change headers: X-Dup (#2), Subject (#2)"}},
      {"body", kMessage,
       "From: Alice <alice@example.org>\r\nTo: ann@x.org\r\nSubject: hello\r\nX-Dup: first\r\nX-Dup: second"
       "\r\nX-Scan: clean\r\n\r\nnew body\r\n",
       {"add headers: X-Scan", "body modified"}},
      // Without a header block the new fields become the header; the body stays whole.
      {"headers", "\r\nno header\r\n",
       "X-Scan: clean\r\nX-Scan-2: more\r\nX-Dup: second-new\r\nSubject: appended\r\n\r\nno header\r\n",
       {"change headers: X-Dup (#2), Subject (#2)"}},
      {"body", "\r\nno header\r\n", "X-Scan: clean\r\n\r\nnew body\r\n", {"body modified"}},
      // An empty value removes that field (with its folded lines); a field
      // that is missing, or has fewer occurrences, is not added.
      {"del-headers", "X-Dup: first\r\n  folded\r\nSubject: s\r\nX-Dup: second\r\n\r\nHello.\r\n",
       "Subject: s\r\nX-Dup: second\r\n\r\nHello.\r\n",
       {"change headers: X-Dup (#1), X-Missing (#1), Subject (#2)"}},
      {"del-headers", "To: ann@x.org\r\nX-Dup: only\r\n\r\nHello.\r\n", "To: ann@x.org\r\n\r\nHello.\r\n", {}},
      {"del-headers", "X-Dup: only\r\n\r\nHello.\r\n", "\r\nHello.\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helo + ": " + c.message);
    journal::CaptureSink sink;
    auto msg = Msg(c.message);
    auto r = Scan(c.helo, msg);
    ASSERT_TRUE(r) << r.error().Text() << "\n" << proc::Tail(log_);
    EXPECT_TRUE(r->accepted);
    EXPECT_EQ(Sorted(r->rcpts.Get()), (Strs{"ann@x.org", "carol@example.net"}));
    ASSERT_NE(r->message, nullptr);
    // Once a new message is handed back, the received one has been used up.
    EXPECT_TRUE(msg->destroyed);
    // Writing left the position at the end of the buffer, so it goes back to the start before
    // reading.
    ASSERT_TRUE(r->message->Seek(0, SEEK_SET));
    EXPECT_EQ(r->message->ReadAll().value(), c.want);
    // Looks for each listed line without asking for the full list, so a case may name just the
    // lines it cares about.
    for (const auto& l : c.info) EXPECT_TRUE(sink.Has(kInfo, kLinePrefix + l)) << l;
  }
}

// A refusal carries the scanner's letter (and its own reply); the scanner
// was told the SMTP client's address, not the address of our connection to it.
TEST_F(Milter, RefusalVerdicts) {
  struct Case {
    std::string helo;
    char verdict;
    Strs reply;
  };
  // One case for each letter a refusal can carry; only the filter's own reply also brings reply
  // lines.
  const Case cases[] = {
      {"reject", 'r', {}},
      {"tempfail", 't', {}},
      {"discard", 'd', {}},
      {"replycode", 'y', {"554 5.7.1 Infected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helo);
    auto msg = Msg();
    auto r = Scan(c.helo, msg);
    ASSERT_TRUE(r) << r.error().Text() << "\n" << proc::Tail(log_);
    EXPECT_FALSE(r->accepted);
    EXPECT_EQ(r->verdict, c.verdict);
    EXPECT_EQ(r->reply, c.reply);
    // Holds for discard too, although that scenario asks for a header: the refusal returns before
    // any change is applied.
    EXPECT_EQ(r->message, nullptr);
    EXPECT_EQ(r->rcpts.Len(), 0u);
    EXPECT_FALSE(msg->destroyed);
    // The filter leaves what it was told in a file named after the scenario, which shows the other
    // side of the exchange.
    std::ifstream seenFile(tmp_->path() + "/out/" + c.helo + ".json");
    json seen = json::parse(seenFile);
    // The host is given as the bracketed address because the checker passes an empty host name.
    // The port is the 40123 set in Scan.
    EXPECT_EQ(seen["connect"]["host"], "[192.0.2.7]");
    EXPECT_EQ(seen["connect"]["addr"], json::parse(R"(["192.0.2.7", 40123])"));
  }
}

TEST_F(Milter, OffOrUnreachableAcceptsUnchanged) {
  struct Case {
    std::string name;
    bool scan;
    std::string hostPort;  // "": the scripted filter
    bool debugLine;
  };
  // The second case takes a port that was bound and closed again, so the connection is refused.
  const Case cases[] = {
      {"scan off", false, "", false},
      {"nothing listening", true, "127.0.0.1:" + std::to_string(FreePort()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(env_.db->SetBool(env_.ctx, "MilterScan", c.scan));
    if (!c.hostPort.empty()) {
      ASSERT_TRUE(env_.db->SetString(env_.ctx, "MilterHostPort", c.hostPort));
    }
    journal::CaptureSink sink;
    auto msg = Msg();
    // The filter would reject this one.
    auto r = Scan("reject", msg, {"ann@x.org", "carol@example.net", "ann@x.org"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->accepted);
    EXPECT_EQ(Sorted(r->rcpts.Get()), (Strs{"ann@x.org", "carol@example.net"}));
    EXPECT_EQ(r->message, nullptr);
    EXPECT_FALSE(msg->destroyed);
    EXPECT_FALSE(sink.Contains("[Milter scanner]"));
    // Only the failed connection leaves a debug line; with the scan off the milter is not called
    // at all.
    EXPECT_EQ(sink.Contains("[DEBUG] milter engine failed: "), c.debugLine);
  }
}

// The headers scenario needs a buffer for the rebuilt message, so without a queue store the scan
// ends in an error instead of dropping the changes.
TEST_F(Milter, MissingTemporaryBufferIsAnError) {
  env_.cv->Queue = nullptr;
  auto r = Scan("headers", Msg());
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace orvo::mailengine::smtp::checker
