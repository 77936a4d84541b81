/*
 * Sends messages through SmtpSendMsg to real SMTP servers on loopback addresses and compares the
 * outcome, the log lines, the notices to the sender and what each server recorded. A typical test
 * builds an Env (settings, storage, queue), starts Peers or Sinks, points the MX port at them,
 * sends, stops the servers and then reads their records. Certificates and the DNS server are built
 * once and shared, while the MX port, the smart-host roots and the connection pool are
 * process-wide state, so tests in one process must run one after another. The last tests exercise
 * the pool limits, Postfix's smtp-sink and the small text helpers.
 */
#include "mailengine/queue/remote.h"

#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dkim/dkim.h"
#include "mailengine/queue/connpool.h"
#include "mailengine/queue/dkimsign.h"
#include "mailengine/queue/errors.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/dnstest/dnstest.h"
#include "testing/memsettings/env.h"
#include "testing/memstorage/memstorage.h"
#include "testing/proc/proc.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/dns/resolver.h"
#include "util/idna.h"

// Script texts keyed by file name. Certs writes two of them to disk and looks them up with at(),
// which throws when a name is missing.
const std::map<std::string, std::string_view>& RemoteTestFiles();

namespace orvo::mailengine::queue {
namespace {

using nlohmann::json;
namespace sq = plugins::modules::smtpqueue::sqlitefiles;

// The parentheses make a subshell, so the redirection covers the whole && chain and a cd inside it
// does not move the test process. True needs exit status 0; a command that could not be started
// gives false as well.
bool Sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

// A file that does not exist reads as an empty string, so a log can be polled before its writer
// has created it.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Test CA, a certificate it signed for localhost (smart hosts), shared by the suite.
struct Certs {
  testing::TempDir dir;
  // Stays false when any of the openssl steps fails; REQUIRE_PEERS checks it before a test uses
  // the certificate.
  bool ok = false;
  Certs() {
    std::string d = dir.path();
    // Three steps joined by &&: a self-signed CA, a key with its signing request, and the
    // certificate signed by that CA. The name it carries is localhost and no IP address is listed,
    // so a smart host dialled by address fails verification; a case in SmartHostRoute relies on
    // this.
    ok = Sh(fmt::format("cd {} && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA "
                        "-keyout ca.key -out ca.pem && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost "
                        "-keyout key.pem -out req.pem && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
                        "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                        "-extfile ext.cnf -out cert.pem",
                        d));
    // Written next to the certificates so that Path() finds both. The temporary stream is
    // destroyed at the end of the statement, which flushes and closes the file before Python reads
    // it.
    for (const char* f : {"remote_test_peers.py", "remote_test_dkim_verify.py"})
      std::ofstream(d + "/" + f) << RemoteTestFiles().at(f);
  }
  std::string Path(const std::string& f) const { return dir.path() + "/" + f; }
};
// Built on first use and kept until the process exits, so the RSA keys are generated once and not
// per test.
Certs& TheCerts() {
  static Certs c;
  return c;
}

// aiosmtpd receivers on loopback addresses sharing one port.
class Peers {
 public:
  // Covers the tests that leave early through a failed ASSERT: the Python process is still ended
  // and reaped.
  ~Peers() { Stop(); }
  // Returns an empty string once the servers listen, otherwise the reason, which callers show by
  // comparing the result with "". The child gets the read end of a pipe as its standard input, and
  // Stop() ends it by closing the write end.
  std::string Start(const json& servers) {
    const auto& c = TheCerts();
    std::string conf = dir_.path() + "/conf.json", log = dir_.path() + "/peers.log";
    out_ = dir_.path() + "/out.jsonl";
    std::ofstream(conf) << servers.dump();
    int in[2];
    // Close-on-exec keeps the write end out of spawned processes. A child holding a copy of it
    // would never see the end of its own input, and the wait in Stop() would not return.
    if (::pipe2(in, O_CLOEXEC)) return "pipe";
    pid_ = testing::proc::Spawn({"/usr/bin/python3", c.Path("remote_test_peers.py"), conf, out_, c.Path("cert.pem"),
                                 c.Path("key.pem")},
                                log, in[0]);
    ::close(in[0]);
    stdin_ = in[1];
    // Tested after stdin_ is set, so Stop() also closes the pipe when the launch failed.
    if (pid_ < 0) return "cannot start python";
    // The script prints "READY <port>" once every server listens.
    for (int i = 0; i < 400; ++i) {
      // One of at most 400 rounds with 50 ms between them, about 20 seconds in all. The whole log
      // is read again each time.
      std::string l = Slurp(log);
      // The line break after the number has to be there too: with the log written only as far as
      // "READY 25" of "READY 2525", the port would otherwise be taken as 25.
      if (auto p = l.find("READY "); p != std::string::npos && l.find('\n', p) != std::string::npos) {
        // "READY " is six characters long, so the number starts at p + 6; stoi stops at the line
        // break.
        port_ = std::stoi(l.substr(p + 6));
        return "";
      }
      // A script that died will never print READY, so its traceback is returned at once and ends
      // up in the assertion message instead of a bare timeout.
      if (l.find("Traceback") != std::string::npos) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "peers not ready: " + testing::proc::Tail(log);
  }
  // The pipe is closed before the wait because the end of input is what makes the script exit.
  // Both members go back to -1, so a second call, such as the destructor's after an explicit one,
  // does nothing. After it returns the script writes no more, which is why tests stop the servers
  // before comparing totals.
  void Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) testing::proc::Wait(pid_);
    pid_ = -1;
  }
  int Port() const { return port_; }
  // Reads the file anew on each call, one JSON object per line, so it can also be polled while the
  // servers are still running.
  std::vector<json> Events() const {
    std::vector<json> ev;
    std::istringstream in(Slurp(out_));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) ev.push_back(json::parse(l));
    return ev;
  }
  // The hosts that took a message, in order.
  std::vector<std::string> DataHosts() const {
    std::vector<std::string> h;
    // A "data" event stands for a message the server took, not for one the sender knows to be
    // delivered: the shutdown case in MxRoute expects a host here together with a temporary
    // outcome.
    for (const auto& e : Events())
      if (e["event"] == "data") h.push_back(e["host"]);
    return h;
  }
  // How many events of this kind, and over how many connections.
  std::pair<size_t, size_t> Count(const std::string& event) const {
    size_t n = 0;
    // A set, so several events on one connection count once: two messages over a kept connection
    // give {2, 1}, over two connections {2, 2}.
    std::set<int> conns;
    for (const auto& e : Events())
      if (e["event"] == event) {
        ++n;
        // An event without a connection number adds to the first count only.
        if (e.contains("conn")) conns.insert(e["conn"].get<int>());
      }
    return {n, conns.size()};
  }
  // Hosts that refused the recipient are included, which makes this the list of delivery attempts.
  // In the preference case it has four entries where DataHosts() has one.
  std::vector<std::string> RcptHosts() const {
    std::vector<std::string> h;
    for (const auto& e : Events())
      if (e["event"] == "rcpt") h.push_back(e["host"]);
    return h;
  }

 private:
  testing::TempDir dir_;
  std::string out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Asks the same interpreter path that Peers::Start() launches, so modules installed for some other
// Python do not count.
bool HavePython() {
  return Sh("/usr/bin/python3 -c 'import aiosmtpd, dkim, dns.resolver'") && Sh("openssl version");
}

// A macro so that ORVO_SKIP_OR_FAIL expands in the test body itself. The order of the two
// conditions matters: TheCerts() runs openssl, and it is reached only after HavePython() has found
// that program.
#define REQUIRE_PEERS()                                                                          \
  if (!HavePython() || !TheCerts().ok) {                                                          \
    ORVO_SKIP_OR_FAIL("python3-aiosmtpd, python3-dkim, python3-dnspython or openssl missing");    \
  }

// Local domain example.com on an in-memory storage, the real queue store
// (notices land there) and the test DNS server.
struct Env {
  testing::memsettings::SettingsEnv s;
  testing::TempDir tmp;
  std::shared_ptr<sq::SqliteFilesQueue> queue = std::make_shared<sq::SqliteFilesQueue>();
  std::shared_ptr<testing::memstorage::MemStorage> storage =
      std::make_shared<testing::memstorage::MemStorage>("memStorage");
  // The storage is registered as "memStorage" before SetMailStorage refers to it by that name, and
  // the queue directory is set before the queue is opened. The checks are EXPECT because an ASSERT
  // returns from the function, which a constructor does not allow.
  Env() {
    auto pool = std::make_shared<types::PluginPool>();
    EXPECT_TRUE(pool->Set(s.ctx, "memStorage", orvotypes::kMailstorage, storage));
    s.cv->Plugins = pool;
    EXPECT_TRUE(orvofuncs::SetMailStorage(s.ctx, {.MailDomain = "example.com", .PluginName = "memStorage",
                                                  .PluginDesc = "m"}));
    EXPECT_TRUE(s.db->SetString(s.ctx, "ServerName", "mx.example.com"));
    // A default that is generous for loopback; tests about deadlines overwrite it after building
    // the Env.
    EXPECT_TRUE(s.db->SetInt(s.ctx, "QueueSendTimeoutSec", 30));
    EXPECT_TRUE(s.db->SetString(s.ctx, sq::SettingsRoot() + "|SMTPQueueDir", tmp.path()));
    EXPECT_TRUE(queue->Open(s.ctx));
    // The same queue object is shared with the context the sender runs on, so Notices() can read
    // back what a permanent failure stored.
    s.cv->Queue = queue;
  }
  // Leaves the process-wide state as the next test expects it: no kept connections and the normal
  // MX port. The queue is closed explicitly while tmp still exists, because s holds another
  // reference to it and, as the first member, is destroyed last.
  ~Env() {
    SmtpConnPool().CloseAll();
    (void)queue->Close(s.ctx);
    SetMxPortForTesting(0);
  }
  // (sender, recipient, message) of every queued notice.
  std::vector<std::tuple<std::string, std::string, std::string>> Notices() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    auto items = queue->GetQueueItems(s.ctx);
    // A queue that cannot be listed counts as having no notices; a case that expects one then
    // fails on the count.
    if (!items) return out;
    for (const auto& it : *items) {
      auto rw = queue->GetQueueItemReaderWriter(s.ctx, it->QId);
      // An entry whose reader cannot be opened is still reported, with an empty message, so the
      // number of notices stays right.
      std::string msg = rw && *rw ? *(*rw)->ReadAll() : "";
      if (rw && *rw) (void)(*rw)->Close();
      out.emplace_back(it->SenderEmail, it->RcptEmail, msg);
    }
    return out;
  }
};

// The last line starts with a dot on purpose: SMTP sends it as "..dot line", and the receiver must
// turn it back into ".dot line". Every test that compares the received text with this constant
// therefore checks dot-stuffing too.
const char kMessage[] =
    "From: Alice <alice@example.com>\r\nTo: bob@dest.test\r\nSubject: Hello there\r\n"
    "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m1@example.com>\r\n\r\nBody line\r\n.dot line\r\n";

// The MID reappears as "MID=mid1" in the expected log lines. The sender belongs to Env's local
// domain, so that domain's smart host and DKIM key apply where a test sets them; without a key the
// body is expected to arrive unchanged.
orvotypes::DeliveryItem Item(const std::string& rcpt) {
  orvotypes::DeliveryItem item;
  item.MID = "mid1";
  item.Sender = "alice@example.com";
  item.Rcpt = rcpt;
  item.Body = kMessage;
  return item;
}

// Goes into failure messages, so that a missing log line shows what was logged instead.
std::string Dump(const journal::CaptureSink& sink) {
  std::string out;
  for (const auto& l : sink.Lines()) out += fmt::format("{} {}\n", l.priority, l.msg);
  return out;
}

// Reduces a Status to the three results the queue tells apart. Everything that is not the
// permanent error is temporary, including a passed deadline and a cancelled context.
std::string Outcome(const Status& st) {
  if (st) return "ok";
  if (commerr::Is(st.error(), ErrQueueSendmailPermanentError())) return "permanent";
  return "temporary";
}

// The DNS server of the suite: one zone per MX case.
struct Dns {
  testing::dnstest::Server srv;
  std::string idn;  // ASCII form of the non-ASCII test domain
  Dns() {
    // The non-ASCII letter is given as its two UTF-8 bytes. The zone is stored under the ASCII
    // form because DNS is queried with that name, while the recipient address in the tests keeps
    // the original spelling.
    idn = *util::IdnaToASCII("d\xc3\xa9st.test");
    // The address records decide which loopback address a delivery dials, so they must agree with
    // the "host" values of the servers a test starts.
    srv.AddMX("dest.test", "mx1.dest.test", 10).AddA("mx1.dest.test", "127.0.0.2");
    // 20, 10, 10: both 10s before the 20; mxb has two addresses.
    srv.AddMX("pref.test", "mxc.pref.test", 20).AddMX("pref.test", "mxa.pref.test", 10)
        .AddMX("pref.test", "mxb.pref.test", 10);
    srv.AddA("mxa.pref.test", "127.0.0.3").AddA("mxb.pref.test", "127.0.0.4").AddA("mxb.pref.test", "127.0.0.5")
        .AddA("mxc.pref.test", "127.0.0.6");
    // A null MX is a single record with "." as its host; it says that the domain takes no mail.
    srv.AddMX("nullmx.test", ".", 0);
    // No MX here, only an address, which leads to the fallback on the domain itself.
    srv.AddA("nomx.test", "127.0.0.2");
    // The MX lookup succeeds but its host has no address record, so this case fails one step later
    // than a domain without any records.
    srv.AddMX("unresolved.test", "ghost.unresolved.test", 10);
    srv.AddMX(idn, "mx1.dest.test", 10);
    // A migration server is resolved by its own name, so it needs an address record and no MX.
    srv.AddA("peer.test", "127.0.0.7");
    // Two addresses behind one host, so a test can show that the second is left alone once the
    // first has taken the message.
    srv.AddMX("sink.test", "mx.sink.test", 10).AddA("mx.sink.test", "127.0.0.8").AddA("mx.sink.test", "127.0.0.9");
  }
};
// One server for all tests; START_DNS starts it when it is not yet running.
Dns& TheDns() {
  static Dns d;
  return d;
}

// Leaves dns_ in scope of the test, which the DKIM test uses to add a record. The server is
// started only when needed, but the resolver is pointed at it in each test.
#define START_DNS()                                                   \
  auto& dns_ = TheDns();                                              \
  if (!dns_.srv.Running()) {                                          \
    ORVO_DNSTEST_START(dns_.srv);                                     \
  }                                                                   \
  ASSERT_TRUE(util::dns::SetServers({dns_.srv.Address()}));

// Each case gets its own Env, servers and log capture, and sends one message without a smart host.
// Several views must then agree: the outcome, the hosts that saw the recipient, the hosts that
// took the message, the log, the text received and the notices.
TEST(RemoteDelivery, MxRoute) {
  REQUIRE_PEERS();
  START_DNS();
  const std::string idnRcpt = "bob@d\xc3\xa9st.test";
  struct Case {
    std::string name;
    // One object per server the script starts. Besides the host, optional keys change its
    // behaviour, for instance "rcpt" replaces the reply to RCPT and "quit" the one to QUIT.
    json servers;
    std::string rcpt;
    // Value for SmtpAllowPlainForDomains; when empty, the setting is left unset.
    std::vector<std::string> allowPlain;
    std::string want;                      // ok, permanent, temporary
    std::vector<std::string> wantRcptAt;   // hosts that saw RCPT, in order ("*" any of the 10s)
    std::vector<std::string> wantDataAt;   // hosts that took the message
    std::string wantLog;                   // an exact info line, or empty
    std::string wantDebug;                 // text in some debug line, or empty
    // From here on the fields have defaults that most cases leave out. The initialisers are
    // positional, so a case that sets timeoutSec must also spell out wantTls and sender.
    bool wantTls = false;
    std::string sender = "alice@example.com";
    int timeoutSec = 30;     // QueueSendTimeoutSec
    int cancelAfterMs = 0;   // the run is cancelled this long after the start (0: never)
  };
  // For pref.test the last address tried decides: three 550 replies and then a 250 give "ok",
  // three 550 replies and then a 452 give "temporary". In the timing cases the deadline is one
  // second. A reply to the end of data held back beyond it still counts as delivered, but a stall
  // before the end of data runs into the deadline. A cancelled run ends even the wait for that
  // last reply, hence "temporary" although the server has the message.
  const std::vector<Case> cases = {
      {"plaintext without STARTTLS", json::array({{{"host", "127.0.0.2"}}}), "bob@dest.test", {}, "ok",
       {"127.0.0.2"}, {"127.0.0.2"},
       "[SMTP queue MID=mid1] => bob@dest.test to mx1.dest.test(127.0.0.2) OK. Remote server answer: OK queued as "
       "Q127.0.0.2",
       "MX (mx1.dest.test) resolved to: 127.0.0.2"},
      {"STARTTLS when offered", json::array({{{"host", "127.0.0.2"}, {"tls", "ok"}}}), "bob@dest.test", {}, "ok",
       {"127.0.0.2"}, {"127.0.0.2"}, "", "", true},
      {"550 to RCPT is permanent", json::array({{{"host", "127.0.0.2"}, {"rcpt", "550 5.1.1 no such user"}}}),
       "bob@dest.test", {}, "permanent", {"127.0.0.2"}, {},
       "[SMTP queue MID=mid1] => bob@dest.test to mx1.dest.test [127.0.0.2] PERMANENT ERROR: 5.1.1 no such user", ""},
      {"451 to RCPT is temporary", json::array({{{"host", "127.0.0.2"}, {"rcpt", "451 4.3.0 later"}}}),
       "bob@dest.test", {}, "temporary", {"127.0.0.2"}, {},
       "[SMTP queue MID=mid1] => bob@dest.test to mx1.dest.test [127.0.0.2] FAIL: 451 4.3.0 later", ""},
      {"preferences 10, 10 before 20; every address tried; last one decides",
       json::array({{{"host", "127.0.0.3"}, {"rcpt", "550 no"}},
                    {{"host", "127.0.0.4"}, {"rcpt", "550 no"}},
                    {{"host", "127.0.0.5"}, {"rcpt", "550 no"}},
                    {{"host", "127.0.0.6"}}}),
       "bob@pref.test", {}, "ok", {"*", "*", "*", "127.0.0.6"}, {"127.0.0.6"}, "", ""},
      {"a permanent refusal followed by a temporary one is temporary",
       json::array({{{"host", "127.0.0.3"}, {"rcpt", "550 no"}},
                    {{"host", "127.0.0.4"}, {"rcpt", "550 no"}},
                    {{"host", "127.0.0.5"}, {"rcpt", "550 no"}},
                    {{"host", "127.0.0.6"}, {"rcpt", "452 full"}}}),
       "bob@pref.test", {}, "temporary", {"*", "*", "*", "127.0.0.6"}, {}, "", ""},
      {"dropped QUIT after 250: delivered once, no other address tried",
       json::array({{{"host", "127.0.0.3"}, {"quit", "drop"}},
                    {{"host", "127.0.0.4"}, {"quit", "drop"}},
                    {{"host", "127.0.0.5"}, {"quit", "drop"}},
                    {{"host", "127.0.0.6"}, {"quit", "drop"}}}),
       "bob@pref.test", {}, "ok", {"*"}, {"*"}, "", ""},
      {"5xx to QUIT after 250: delivered, no notice",
       json::array({{{"host", "127.0.0.2"}, {"quit", "554 5.0.0 go away"}}}), "bob@dest.test", {}, "ok",
       {"127.0.0.2"}, {"127.0.0.2"},
       "[SMTP queue MID=mid1] => bob@dest.test to mx1.dest.test(127.0.0.2) OK. Remote server answer: OK queued as "
       "Q127.0.0.2",
       ""},
      {"failed STARTTLS, domain not listed: no plaintext",
       json::array({{{"host", "127.0.0.2"}, {"tls", "fail"}}}), "bob@dest.test", {"other.test"}, "temporary", {},
       {}, "", ""},
      {"failed STARTTLS, domain listed: plaintext on a new connection",
       json::array({{{"host", "127.0.0.2"}, {"tls", "fail"}}}), "bob@dest.test", {"dest.test"}, "ok",
       {"127.0.0.2"}, {"127.0.0.2"}, "", "STARTTLS failed. Trying to send in plaintext mode."},
      {"null MX: refused for good at once, with a notice", json::array({{{"host", "127.0.0.2"}}}),
       "bob@nullmx.test", {}, "permanent", {}, {},
       "[SMTP queue MID=mid1] => bob@nullmx.test to nullmx.test [null MX] PERMANENT ERROR: 5.1.10 Recipient "
       "address has null MX",
       "no MX-records for domains nullmx.test"},
      {"no MX: the domain's own address", json::array({{{"host", "127.0.0.2"}}}), "bob@nomx.test", {}, "ok",
       {"127.0.0.2"}, {"127.0.0.2"},
       "[SMTP queue MID=mid1] => bob@nomx.test to nomx.test(127.0.0.2) OK. Remote server answer: OK queued as "
       "Q127.0.0.2",
       ""},
      {"neither MX nor address", json::array({{{"host", "127.0.0.2"}}}), "bob@nothing.test", {}, "temporary", {},
       {}, "[SMTP queue MID=mid1] => bob@nothing.test FAIL: failed to get mx records for domain: nothing.test", ""},
      {"sender of no local domain (an allowed relay client) goes by MX",
       json::array({{{"host", "127.0.0.2"}}}), "bob@dest.test", {}, "ok", {"127.0.0.2"}, {"127.0.0.2"}, "", "",
       false, "relay@outside.test"},
      {"MX host without addresses", json::array({{{"host", "127.0.0.2"}}}), "bob@unresolved.test", {},
       "temporary", {}, {}, "", "failed to resolve hostname: ghost.unresolved.test"},
      {"SMTPUTF8 announced: address unchanged", json::array({{{"host", "127.0.0.2"}, {"utf8", true}}}), idnRcpt,
       {}, "ok", {"127.0.0.2"}, {"127.0.0.2"}, "", ""},
      {"no SMTPUTF8: ASCII form", json::array({{{"host", "127.0.0.2"}}}), idnRcpt, {}, "ok", {"127.0.0.2"},
       {"127.0.0.2"}, "", ""},
      // The send deadline does not cover the wait for the reply to the end of
      // data: giving up there would send the message again elsewhere or later.
      {"250 to the end of data after the send deadline: delivered once, no other address tried",
       json::array({{{"host", "127.0.0.3"}, {"data_delay", 4}},
                    {{"host", "127.0.0.4"}, {"data_delay", 4}},
                    {{"host", "127.0.0.5"}, {"data_delay", 4}},
                    {{"host", "127.0.0.6"}, {"data_delay", 4}}}),
       "bob@pref.test", {}, "ok", {"*"}, {"*"}, "", "", false, "alice@example.com", 1},
      {"stall before the end of data: the send deadline holds",
       json::array({{{"host", "127.0.0.2"}, {"data_stall", 4}}}), "bob@dest.test", {}, "temporary",
       {"127.0.0.2"}, {},
       "[SMTP queue MID=mid1] => bob@dest.test to mx1.dest.test [127.0.0.2] FAIL: context deadline exceeded", "",
       false, "alice@example.com", 1},
      {"shutdown ends the wait for the reply to the end of data",
       json::array({{{"host", "127.0.0.2"}, {"data_delay", 4}}}), "bob@dest.test", {}, "temporary",
       {"127.0.0.2"}, {"127.0.0.2"},
       "[SMTP queue MID=mid1] => bob@dest.test to mx1.dest.test [127.0.0.2] FAIL: context canceled", "", false,
       "alice@example.com", 30, 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // New for each case, so a line logged by an earlier one cannot satisfy this one's expectation.
    journal::CaptureSink sink;
    Env e;
    if (!tc.allowPlain.empty()) {
      ASSERT_TRUE(e.s.db->SetStringList(e.s.ctx, "SmtpAllowPlainForDomains", tc.allowPlain));
    }
    ASSERT_TRUE(e.s.db->SetInt(e.s.ctx, "QueueSendTimeoutSec", tc.timeoutSec));
    Peers peers;
    ASSERT_EQ(peers.Start(tc.servers), "");
    // The port is known only after Start() has read it from the script's output.
    SetMxPortForTesting(peers.Port());
    auto item = Item(tc.rcpt);
    item.Sender = tc.sender;
    // Only the send runs on the cancellable context. e.s.ctx stays usable, so the notices can
    // still be read after a cancelled run.
    auto [runCtx, cancelRun] = WithCancel(e.s.ctx);
    std::thread canceller;
    // Stays an empty, unjoinable thread in cases without cancellation. The cancel function is
    // copied into the lambda under its own name because a structured binding cannot be captured
    // directly before C++20.
    if (tc.cancelAfterMs > 0)
      canceller = std::thread([&, cancel = cancelRun] {
        std::this_thread::sleep_for(std::chrono::milliseconds(tc.cancelAfterMs));
        cancel();
      });
    auto st = SmtpSendMsg(runCtx, item, std::nullopt);
    // Destroying a joinable std::thread terminates the program. For that reason no ASSERT, which
    // would return from the test, may be placed between the thread's start and this line.
    if (canceller.joinable()) canceller.join();
    cancelRun();
    peers.Stop();
    EXPECT_EQ(Outcome(st), tc.want) << (st ? "" : st.error().Text());
    // "*" accepts any host at its position, as hosts of equal preference may be tried in either
    // order. The lengths must be equal, so one attempt or one delivery too many fails the case.
    auto match = [](std::vector<std::string> got, const std::vector<std::string>& want) {
      if (got.size() != want.size()) return false;
      for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != "*" && want[i] != got[i]) return false;
      return true;
    };
    auto rh = peers.RcptHosts(), dh = peers.DataHosts();
    EXPECT_TRUE(match(rh, tc.wantRcptAt)) << fmt::format("{}", fmt::join(rh, ","));
    EXPECT_TRUE(match(dh, tc.wantDataAt)) << fmt::format("{}", fmt::join(dh, ","));
    if (tc.wantRcptAt.size() == 4) {
      // The two preference-10 hosts (three addresses) come first in either order.
      std::vector<std::string> first(rh.begin(), rh.begin() + 3);
      // The wildcards alone would also accept the same host three times; the sorted comparison
      // demands each of the three addresses exactly once.
      std::sort(first.begin(), first.end());
      EXPECT_EQ(first, (std::vector<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.5"}));
    }
    if (!tc.wantLog.empty()) {
      EXPECT_TRUE(sink.Has(6, tc.wantLog)) << Dump(sink);
    }
    if (!tc.wantDebug.empty()) {
      EXPECT_TRUE(sink.Contains(tc.wantDebug)) << Dump(sink);
    }
    for (const auto& ev : peers.Events()) {
      if (ev["event"] != "data") continue;
      EXPECT_EQ(ev["tls"].get<bool>(), tc.wantTls);
      // Only a server that announces SMTPUTF8 gets the address as written. For the others the
      // domain is converted and the local part "bob" stays as it is.
      std::string want = tc.rcpt == idnRcpt ? (tc.servers[0].contains("utf8") ? idnRcpt : "bob@" + TheDns().idn)
                                            : tc.rcpt;
      EXPECT_EQ(ev["rcpt"][0], want);
      // Equality of the whole text also shows that no header was added and that dot-stuffing was
      // undone on arrival.
      EXPECT_EQ(testing::DecodeBase64(ev["content"].get<std::string>()), kMessage);
    }
    // Only a permanent failure notifies the sender.
    auto notices = e.Notices();
    EXPECT_EQ(notices.size(), tc.want == "permanent" ? 1u : 0u);
    if (tc.want == "permanent" && !notices.empty()) {
      // The notice goes back to the sender of the message. The fixed address holds because the
      // permanent cases all keep the default sender.
      EXPECT_EQ(std::get<1>(notices[0]), "alice@example.com");
    }
  }
}


// The recipient's domain has an MX as well, so a delivery that ignored the smart host would have
// another way to go. The smart host comes either with the queued message or from the sender's
// domain.
TEST(RemoteDelivery, SmartHostRoute) {
  REQUIRE_PEERS();
  START_DNS();
  // The server's certificate is signed by the test CA, which the system does not know, so the
  // roots must be replaced before the first send. The setting is process-wide and is emptied again
  // at the end of the test.
  SetSmartHostRootsForTesting(TheCerts().Path("ca.pem"));
  struct Case {
    std::string name;
    json server;
    std::string host, user, pass;
    // True: the host is stored as the smart host of the sender's domain and SmtpSendMsg is given
    // none. False: it is passed along as the one named by the queued message.
    bool fromStorage;
    std::string want;
    std::string wantLog;  // exact info line; %s: the answer's host
    bool wantAuth;
  };
  // Both user and password must be set before a login is attempted: with a user alone the message
  // goes out without AUTH and is "ok". With both set, a server that offers no AUTH gives a
  // temporary failure and the message is not sent without a login. The case dialled by IP address
  // fails since the certificate names localhost only.
  const std::vector<Case> cases = {
      {"verified certificate and AUTH PLAIN", {{"host", "127.0.0.1"}, {"tls", "ok"}, {"auth", true}}, "localhost",
       "user", "s3cret", false, "ok",
       "[SMTP queue MID=mid1] => bob@dest.test over smarthost [localhost] OK. SmartHost answer: OK queued as "
       "Q127.0.0.1",
       true},
      {"the domain's smart host, only a user: no AUTH", {{"host", "127.0.0.1"}, {"tls", "ok"}, {"auth", true}},
       "localhost", "user", "", true, "ok", "", false},
      {"credentials but no AUTH announced", {{"host", "127.0.0.1"}, {"tls", "ok"}}, "localhost", "user", "s3cret",
       false, "temporary",
       "[SMTP queue MID=mid1] => bob@dest.test over smarthost [localhost] FAIL: smtp: server doesn't support AUTH",
       false},
      {"certificate not for the dialled name", {{"host", "127.0.0.1"}, {"tls", "ok"}}, "127.0.0.1", "", "", false,
       "temporary", "", false},
      {"550 is permanent", {{"host", "127.0.0.1"}, {"tls", "ok"}, {"rcpt", "550 no relay"}}, "localhost", "", "",
       false, "permanent",
       "[SMTP queue MID=mid1] => bob@dest.test over smarthost [localhost] PERMANENT ERROR: no relay", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    journal::CaptureSink sink;
    Env e;
    Peers peers;
    ASSERT_EQ(peers.Start(json::array({tc.server})), "");
    // Created after Start() because the port is not known earlier.
    orvotypes::SmartHost sh{.Host = tc.host, .Port = peers.Port(), .User = tc.user, .Pass = tc.pass};
    std::optional<orvotypes::SmartHost> queued;
    if (tc.fromStorage) {
      e.storage->SetSmartHost(std::make_shared<orvotypes::SmartHost>(sh));
    } else {
      queued = sh;
    }
    auto item = Item("bob@dest.test");
    auto st = SmtpSendMsg(e.s.ctx, item, queued);
    peers.Stop();
    EXPECT_EQ(Outcome(st), tc.want) << (st ? "" : st.error().Text());
    if (!tc.wantLog.empty()) {
      EXPECT_TRUE(sink.Has(6, tc.wantLog)) << Dump(sink);
    }
    // Both stay false when the server recorded no such event. The TLS flag comes from the "data"
    // event, so it is compared only in cases where a message was taken.
    bool authed = false, tls = false;
    for (const auto& ev : peers.Events()) {
      if (ev["event"] == "auth") authed = ev["ok"].get<bool>();
      if (ev["event"] == "data") tls = ev["tls"].get<bool>();
    }
    EXPECT_EQ(authed, tc.wantAuth);
    if (tc.want == "ok") {
      EXPECT_TRUE(tls);
    }
    // The MX route was not taken.
    EXPECT_EQ(peers.DataHosts().size(), tc.want == "ok" ? 1u : 0u);
    auto notices = e.Notices();
    EXPECT_EQ(notices.size(), tc.want == "permanent" ? 1u : 0u);
    if (tc.want == "permanent" && !notices.empty()) {
      EXPECT_EQ(std::get<1>(notices[0]), "alice@example.com");
    }
  }
  SetSmartHostRootsForTesting("");
}

// The first stored server has no address, so delivery must move on to the second, which takes the
// message. The port is part of each entry, so the MX port is not set here.
TEST(RemoteDelivery, MigrationPeersInStoredOrder) {
  REQUIRE_PEERS();
  START_DNS();
  journal::CaptureSink sink;
  Env e;
  Peers peers;
  ASSERT_EQ(peers.Start(json::array({{{"host", "127.0.0.7"}, {"tls", "ok"}}})), "");
  // Two switches are set, the general one and the one of the recipient's domain.
  ASSERT_TRUE(e.s.db->SetBool(e.s.ctx, "MigrationMode", true));
  ASSERT_TRUE(e.s.db->SetBool(e.s.ctx, "MigrationMode|dest.test|Enabled", true));
  std::string port = std::to_string(peers.Port());
  ASSERT_TRUE(e.s.db->SetStringList(e.s.ctx, "MigrationMode|dest.test|OtherServers",
                                    {"ghost.test:" + port, "peer.test:" + port}));
  // A smart host is ignored on this route.
  orvotypes::SmartHost sh{.Host = "localhost", .Port = 1, .User = "", .Pass = ""};
  auto item = Item("bob@dest.test");
  // The smart host passed here points to port 1, where none of the test's servers listens; a
  // delivery that used it would not reach the peer checked below.
  auto st = SmtpSendMsg(e.s.ctx, item, sh);
  peers.Stop();
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  EXPECT_EQ(peers.DataHosts(), (std::vector<std::string>{"127.0.0.7"}));
  EXPECT_TRUE(sink.Has(6, "[SMTP queue MID=mid1] => bob@dest.test to peer.test(127.0.0.7) OK (migration mode). "
                          "Remote server answer: OK queued as Q127.0.0.7"))
      << Dump(sink);

  // Only unresolvable peers: temporary, with the last error.
  ASSERT_TRUE(e.s.db->SetStringList(e.s.ctx, "MigrationMode|dest.test|OtherServers", {"ghost.test"}));
  // Built anew because SmtpSendMsg takes the item by non-const reference and may have changed it.
  item = Item("bob@dest.test");
  st = SmtpSendMsg(e.s.ctx, item, std::nullopt);
  EXPECT_EQ(Outcome(st), "temporary");
  // The brackets are empty because the name could not be resolved, so there was no address to
  // report.
  EXPECT_TRUE(sink.Has(6, "[SMTP queue MID=mid1] => bob@dest.test to ghost.test [] FAIL: failed to resolve server "
                          "host: ghost.test"))
      << Dump(sink);
}

// Creates a key, publishes its record on the test DNS server, delivers a message and lets a
// separate Python verifier check the signature against that record. The same delivery covers the
// timeout of 0.
TEST(RemoteDelivery, DkimSignatureVerifiesAndTimeoutZeroReadsAsDefault) {
  REQUIRE_PEERS();
  START_DNS();
  journal::CaptureSink sink;
  Env e;
  ASSERT_TRUE(dkim::GenereateNewDkimKeyForDomain(e.s.ctx, "example.com", "s1", 2048));
  auto txt = dkim::GetDnsTxt(e.s.ctx, "example.com");
  ASSERT_TRUE(txt);
  auto value = dkim::DnsTxtValue(*txt);
  ASSERT_TRUE(value);
  dns_.srv.AddTXT("s1._domainkey.example.com", *value);
  // Invoked again after the record was added, so that the server offers it. verify() asks for the
  // port at each call and therefore uses the one valid after this start.
  ORVO_DNSTEST_START(dns_.srv);
  // Taken literally, 0 would end the attempt before it began, so the successful send below shows
  // that another value was used.
  ASSERT_TRUE(e.s.db->SetInt(e.s.ctx, "QueueSendTimeoutSec", 0));
  Peers peers;
  ASSERT_EQ(peers.Start(json::array({{{"host", "127.0.0.2"}}})), "");
  SetMxPortForTesting(peers.Port());
  auto item = Item("bob@dest.test");
  auto st = SmtpSendMsg(e.s.ctx, item, std::nullopt);
  peers.Stop();
  ASSERT_TRUE(st) << st.error().Text();
  std::string got;
  for (const auto& ev : peers.Events())
    if (ev["event"] == "data") got = testing::DecodeBase64(ev["content"].get<std::string>());
  // rfind with position 0 tests for a prefix: the signature must be the very first header.
  EXPECT_EQ(got.rfind("DKIM-Signature: ", 0), 0u) << got;
  EXPECT_NE(got.find("d=example.com"), std::string::npos);
  EXPECT_NE(got.find("c=relaxed/relaxed"), std::string::npos);
  EXPECT_NE(got.find("a=rsa-sha256"), std::string::npos);
  EXPECT_NE(got.find("s=s1"), std::string::npos);
  testing::TempDir d;
  std::string path = d.path() + "/msg.eml";
  // The statement closes the file before verify() hands it to Python. Binary mode keeps the CRLF
  // line ends, which belong to the signed data.
  std::ofstream(path, std::ios::binary) << got;
  // Standard error goes into the same file as the verdict, so a Python failure matches neither
  // "ok" nor "fail" and its text appears in the test output.
  auto verify = [&](const std::string& file) {
    std::string cmd = fmt::format("/usr/bin/python3 {} {} {} > {}/v.txt 2>&1", TheCerts().Path("remote_test_dkim_verify.py"), file,
                                  dns_.srv.Port(), d.path());
    (void)std::system(cmd.c_str());
    return Slurp(d.path() + "/v.txt");
  };
  EXPECT_EQ(verify(path), "ok\n");
  // A changed body no longer verifies.
  std::string tampered = got;
  // Only the case of four letters changes. Relaxed canonicalisation evens out white space but not
  // letter case, so the body hash no longer matches.
  tampered.replace(tampered.find("Body line"), 9, "Body LINE");
  std::ofstream(path, std::ios::binary) << tampered;
  EXPECT_EQ(verify(path), "fail\n");
  // 0 worked as 120 seconds and stays 0 in the settings.
  auto sec = e.s.db->GetInt(e.s.ctx, "QueueSendTimeoutSec");
  ASSERT_TRUE(sec);
  EXPECT_EQ(*sec, 0);
}

// Two messages in a row to one MX host: when the first connection carries
// the second transaction, and when a new one is dialled instead.
TEST(RemoteDelivery, ConnectionReuse) {
  REQUIRE_PEERS();
  START_DNS();
  struct Case {
    std::string name;
    json server;
    std::vector<std::string> allowPlain;
    int timeoutSec;
    std::string want;  // outcome of each message
    size_t wantConnects;  // connections that greeted
    size_t wantRsets;
    size_t wantDataConns;  // connections that carried the messages taken
  };
  // A reused connection gives 1 greeting, 1 RSET and 1 data connection. When RSET is answered with
  // 421, the first connection has greeted and seen RSET and a second one takes over: 2, 1, 2. A
  // hang-up noticed while idle costs no RSET: 2, 0, 2. With a failed STARTTLS each message needs
  // two connections, the failed one and the plaintext one, so two messages make 4 greetings, of
  // which 2 connections carry data.
  const std::vector<Case> cases = {
      {"second message over the first connection", {{"host", "127.0.0.2"}}, {}, 30, "ok", 1, 1, 1},
      {"kept TLS connection", {{"host", "127.0.0.2"}, {"tls", "ok"}}, {}, 30, "ok", 1, 1, 1},
      {"RSET answered 421: a new connection", {{"host", "127.0.0.2"}, {"rset", "421 4.3.2 busy"}}, {}, 30, "ok",
       2, 1, 2},
      {"RSET unanswered, hang-up: a new connection", {{"host", "127.0.0.2"}, {"rset", "drop"}}, {}, 30, "ok", 2,
       1, 2},
      {"hang-up while idle is seen before RSET", {{"host", "127.0.0.2"}, {"close_after_data", true}}, {}, 30,
       "ok", 2, 0, 2},
      {"refused recipient keeps the connection", {{"host", "127.0.0.2"}, {"rcpt", "550 5.1.1 no such user"}}, {},
       30, "permanent", 1, 1, 0},
      {"421 to RCPT: not kept", {{"host", "127.0.0.2"}, {"rcpt", "421 4.3.2 closing"}}, {}, 30, "temporary", 2, 0,
       0},
      {"timeout before DATA: not kept", {{"host", "127.0.0.2"}, {"data_stall", 2}}, {}, 1, "temporary", 2, 0, 0},
      {"plaintext after failed STARTTLS: not kept", {{"host", "127.0.0.2"}, {"tls", "fail"}}, {"dest.test"}, 30,
       "ok", 4, 0, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    journal::CaptureSink sink;
    Env e;
    if (!tc.allowPlain.empty()) {
      ASSERT_TRUE(e.s.db->SetStringList(e.s.ctx, "SmtpAllowPlainForDomains", tc.allowPlain));
    }
    ASSERT_TRUE(e.s.db->SetInt(e.s.ctx, "QueueSendTimeoutSec", tc.timeoutSec));
    Peers peers;
    ASSERT_EQ(peers.Start(json::array({tc.server})), "");
    SetMxPortForTesting(peers.Port());
    // Both messages use the same Env, since its destructor empties the pool and the second message
    // must find what the first left there.
    for (int i = 0; i < 2; ++i) {
      auto item = Item("bob@dest.test");
      auto st = SmtpSendMsg(e.s.ctx, item, std::nullopt);
      EXPECT_EQ(Outcome(st), tc.want) << i << ": " << (st ? "" : st.error().Text()) << Dump(sink);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a hang-up arrives
    }
    // Closes what the pool still keeps while the servers are running.
    SmtpConnPool().CloseAll();
    peers.Stop();
    // Counts connections, not greetings: after STARTTLS the client sends EHLO again, so a single
    // TLS connection can greet twice.
    EXPECT_EQ(peers.Count("ehlo").second, tc.wantConnects);
    EXPECT_EQ(peers.Count("rset").first, tc.wantRsets);
    auto [data, dataConns] = peers.Count("data");
    EXPECT_EQ(data, tc.want == "ok" ? 2u : 0u);
    EXPECT_EQ(dataConns, tc.wantDataConns);
    for (const auto& ev : peers.Events()) {
      if (ev["event"] == "data") {
        // False for "fail" as well as for no entry: after a failed STARTTLS the message has to
        // arrive in plaintext.
        EXPECT_EQ(ev["tls"].get<bool>(), tc.server.value("tls", "") == "ok");
        EXPECT_EQ(testing::DecodeBase64(ev["content"].get<std::string>()), kMessage);
      }
    }
  }
}

// One server reached as a smart host: a kept connection serves only what it
// was opened for (login, EHLO name, TLS floor), and several wait side by side.
TEST(RemoteDelivery, ConnectionReuseOnlyForTheSameDestination) {
  REQUIRE_PEERS();
  START_DNS();
  SetSmartHostRootsForTesting(TheCerts().Path("ca.pem"));
  journal::CaptureSink sink;
  Env e;
  Peers peers;
  ASSERT_EQ(peers.Start(json::array({{{"host", "127.0.0.1"}, {"tls", "ok"}, {"auth", true}}})), "");
  struct Step {
    std::string name;
    std::string user, pass, serverName, minVer;
    size_t wantConnects;  // after this message
  };
  // wantConnects is a running total: it rises when a step differs from all earlier ones in login,
  // EHLO name or TLS floor. The last step goes back to the first combination and must find that
  // connection still waiting, so the total stays 4.
  const std::vector<Step> steps = {
      {"first", "", "", "mx.example.com", "1.2", 1},
      {"same again", "", "", "mx.example.com", "1.2", 1},
      {"with a login", "user", "s3cret", "mx.example.com", "1.2", 2},
      {"same login again", "user", "s3cret", "mx.example.com", "1.2", 2},
      {"other EHLO name", "", "", "other.example.com", "1.2", 3},
      {"other TLS floor", "", "", "mx.example.com", "1.3", 4},
      {"first kind again", "", "", "mx.example.com", "1.2", 4},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // Changed between sends within one Env, so the steps also show that the new values apply to
    // the next message.
    ASSERT_TRUE(e.s.db->SetString(e.s.ctx, "ServerName", st.serverName));
    ASSERT_TRUE(e.s.db->SetString(e.s.ctx, "RemoteTLSMinVer", st.minVer));
    orvotypes::SmartHost sh{.Host = "localhost", .Port = peers.Port(), .User = st.user, .Pass = st.pass};
    auto item = Item("bob@dest.test");
    auto r = SmtpSendMsg(e.s.ctx, item, sh);
    ASSERT_TRUE(r) << r.error().Text() << Dump(sink);
    EXPECT_EQ(peers.Count("ehlo").second, st.wantConnects);
  }
  // One waiting connection per combination: plain, logged in, other EHLO name and other TLS floor.
  EXPECT_EQ(SmtpConnPool().Size(), 4u);
  SmtpConnPool().CloseAll();
  peers.Stop();
  SetSmartHostRootsForTesting("");
  // Each message went once, the logged-in ones over the logged-in connection.
  auto [data, conns] = peers.Count("data");
  EXPECT_EQ(data, steps.size());
  EXPECT_EQ(conns, 4u);
  std::set<int> loggedInConns;
  size_t loggedIn = 0;
  for (const auto& ev : peers.Events()) {
    if (ev["event"] == "auth") {
      EXPECT_TRUE(ev["ok"].get<bool>());
    }
    if (ev["event"] == "data" && ev["login"] == true) {
      ++loggedIn;
      loggedInConns.insert(ev["conn"].get<int>());
    }
  }
  // One login served two messages; the second went over a connection that was already
  // authenticated.
  EXPECT_EQ(peers.Count("auth").first, 1u);
  EXPECT_EQ(loggedIn, 2u);
  EXPECT_EQ(loggedInConns.size(), 1u);
}

// The pool itself: idle connections are closed with QUIT after the idle
// time, and what exceeds the limits is closed at once.
TEST(RemoteDelivery, ConnPoolLimitsAndIdleClose) {
  REQUIRE_PEERS();
  Peers peers;
  ASSERT_EQ(peers.Start(json::array({{{"host", "127.0.0.2"}}})), "");
  // Opens a connection and greets, as a connection would be after real use. Each call adds one to
  // the "ehlo" count checked at the end.
  auto dial = [&] {
    auto c = smtp::Dial(Context::Background(), fmt::format("127.0.0.2:{}", peers.Port()));
    EXPECT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(c->Hello("mx.example.com"));
    return std::move(*c);
  };
  auto quits = [&] { return peers.Count("quit").first; };
  // Waits up to two seconds (100 rounds of 20 ms) for the count to reach n, then returns the
  // current count, so the caller's comparison also shows a value that is too high.
  auto waitQuits = [&](size_t n) {
    for (int i = 0; i < 100 && quits() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return quits();
  };
  {
    // With two per key and three in all, the third "a" is closed at once. "b" then fills the pool,
    // and "c" is closed although its own key is empty.
    ConnPool pool({.idle = std::chrono::milliseconds(1000), .perKey = 2, .total = 3});
    pool.Put("a", dial());
    pool.Put("a", dial());
    pool.Put("a", dial());  // over the key's limit
    EXPECT_EQ(waitQuits(1), 1u);
    pool.Put("b", dial());
    pool.Put("c", dial());  // over the total
    EXPECT_EQ(waitQuits(2), 2u);
    EXPECT_EQ(pool.Size(), 3u);
    // The limit turned away the new connection and did not push out an older one of another key.
    EXPECT_FALSE(pool.Take("c"));
    auto c = pool.Take("a");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Idle());
    EXPECT_EQ(pool.Size(), 2u);
    // Longer than the idle time of 1000 ms by a margin that lets the reaper run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(pool.Size(), 0u);
    // Two were closed over the limits, then the waiting "a" and "b" after the idle time. The "a"
    // taken out above is not the pool's to close.
    EXPECT_EQ(waitQuits(4), 4u);
    // Emptied, the reaper has left; a new connection brings it back.
    pool.Put("a", std::move(*c));
    EXPECT_EQ(pool.Size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(pool.Size(), 0u);
    EXPECT_EQ(waitQuits(5), 5u);
    pool.Put("b", dial());
  }  // the pool's end closes what it keeps, without QUIT
  // Leaves time for a QUIT to be recorded if one were sent, so that the count of 5 below means
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  peers.Stop();
  EXPECT_EQ(quits(), 5u);
  // Three dials for "a", two for "b" and one for "c". The connection that was taken and put back
  // did not greet again.
  EXPECT_EQ(peers.Count("ehlo").second, 6u);
}

// Postfix's smtp-sink on each given loopback address, one port for all,
// dumping every message it takes into one directory.
class Sinks {
 public:
  static constexpr const char* kBinary = "/usr/sbin/smtp-sink";
  // The sink runs until it is signalled, unlike the Python servers, which end with their input.
  // The wait afterwards reaps the process.
  ~Sinks() {
    for (pid_t p : pids_) {
      ::kill(p, SIGTERM);
      testing::proc::Wait(p);
    }
  }
  // Returns an empty string on success, otherwise the reason, as Peers::Start() does. One port
  // serves all hosts because the sender dials a single MX port on every address.
  std::string Start(const std::vector<std::string>& hosts, const std::vector<std::string>& opts) {
    namespace fs = std::filesystem;
    dump_ = dir_.path() + "/dump";
    fs::create_directories(dump_);
    // When run as root the sink drops to nobody, who must reach the dump.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dump_, fs::perms::all);
    port_ = testing::FreeTcpPort();
    for (const auto& h : hosts) {
      std::vector<std::string> argv{kBinary};
      // Only root can switch to another user, so the option is left out for everyone else.
      if (::geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
      argv.insert(argv.end(), opts.begin(), opts.end());
      // The address and the listen backlog of 10 must follow the options. All sinks share the same
      // dump prefix, so a message taken twice by different hosts shows up as two files.
      argv.insert(argv.end(), {"-d", dump_ + "/m.", fmt::format("{}:{}", h, port_), "10"});
      pid_t p = testing::proc::Spawn(argv, dir_.path() + "/sink.log");
      if (p < 0) return "cannot start smtp-sink";
      // Recorded before the check below, so the destructor also ends a sink that never began to
      // listen.
      pids_.push_back(p);
      if (!Listening(h)) return "smtp-sink not listening: " + testing::proc::Tail(dir_.path() + "/sink.log");
    }
    return "";
  }
  int Port() const { return port_; }
  std::vector<std::string> Dumps() const {
    std::vector<std::string> out;
    // A refused transaction may leave an empty file behind.
    for (const auto& e : std::filesystem::directory_iterator(dump_))
      if (std::string d = Slurp(e.path()); !d.empty()) out.push_back(std::move(d));
    return out;
  }

 private:
  // Tries to connect up to 100 times, 50 ms apart, so about five seconds. The probe sends nothing,
  // hence leaves no message in the dump.
  bool Listening(const std::string& host) const {
    for (int i = 0; i < 100; ++i) {
      // A new socket for each try, since the state of a socket after a failed connect is
      // unspecified.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port_));
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  testing::TempDir dir_;
  std::string dump_;
  std::vector<pid_t> pids_;
  int port_ = 0;
};

// Delivery over MX from the test DNS server to Postfix's smtp-sink on the
// two addresses of mx.sink.test: what the sink dumps is what arrived.
TEST(RemoteDelivery, PostfixSinkOverMx) {
  // Checked instead of REQUIRE_PEERS: this test needs neither Python nor the certificates.
  if (!std::filesystem::exists(Sinks::kBinary)) {
    ORVO_SKIP_OR_FAIL("postfix (smtp-sink) missing");
  }
  START_DNS();
  struct Case {
    std::string name;
    // Given to both sinks alike, so it does not matter which of the two addresses is tried first
    // or last.
    std::vector<std::string> opts;  // smtp-sink options
    std::string want;               // ok, permanent, temporary
    // Counted over both addresses: a second delivery after a lost reply to QUIT would make it 2.
    size_t wantDumps;
  } cases[] = {
      {"accepted", {}, "ok", 1},
      // Hang-up instead of the reply to QUIT: delivered, the second address
      // is not tried.
      {"no reply to QUIT", {"-q", "quit"}, "ok", 1},
      {"5xx to RCPT", {"-f", "rcpt"}, "permanent", 0},
      {"4xx to RCPT", {"-r", "rcpt"}, "temporary", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    journal::CaptureSink sink;
    Env e;
    Sinks sinks;
    ASSERT_EQ(sinks.Start({"127.0.0.8", "127.0.0.9"}, tc.opts), "");
    SetMxPortForTesting(sinks.Port());
    auto item = Item("bob@sink.test");
    auto st = SmtpSendMsg(e.s.ctx, item, std::nullopt);
    EXPECT_EQ(Outcome(st), tc.want) << (st ? "" : st.error().Text()) << Dump(sink);
    auto dumps = sinks.Dumps();
    ASSERT_EQ(dumps.size(), tc.wantDumps) << (dumps.empty() ? "" : dumps[0]);
    for (const auto& d : dumps) {
      // The sink writes the envelope in front of the message, so this checks the MAIL and RCPT
      // arguments and not the From and To headers.
      EXPECT_NE(d.find("X-Mail-Args: <alice@example.com>"), std::string::npos) << d;
      EXPECT_NE(d.find("X-Rcpt-Args: <bob@sink.test>"), std::string::npos) << d;
      // The message as sent, after the sink's own lines (dot-stuffing undone).
      std::string body(kMessage);
      // The dump has plain line feeds, so the expected text is converted to match. Each
      // replacement removes one CRLF, which makes the loop end.
      for (size_t p; (p = body.find("\r\n")) != std::string::npos;) body.replace(p, 2, "\n");
      EXPECT_NE(d.find(body), std::string::npos) << d;
    }
    auto notices = e.Notices();
    EXPECT_EQ(notices.size(), tc.want == "permanent" ? 1u : 0u);
  }
}

// Pure text conversions, so no server is started.
TEST(RemoteDelivery, TlsVersionTableAndPeerEntries) {
  struct V {
    std::string text;
    int want;
  } versions[] = {{"", TLS1_2_VERSION}, {"1.0", TLS1_VERSION}, {"1.1", 0},
                  {"1.2", TLS1_2_VERSION}, {"1.3", TLS1_3_VERSION}, {"tls1.3", 0}};
  // "1.1" and "tls1.3" are not in the table and give 0, which leaves the choice to OpenSSL,
  // whereas an empty text gives TLS 1.2.
  for (const auto& v : versions) EXPECT_EQ(TlsMinVersion(v.text), v.want) << v.text;
  struct P {
    std::string entry, host, port;
  } peers[] = {{"old.example", "old.example", "25"},
               {"old.example:2525", "old.example", "2525"},
               {"192.0.2.1:26", "192.0.2.1", "26"},
               {"[2001:db8::1]:2525", "[2001:db8::1]", "2525"},
               {"[2001:db8::1]", "[2001:db8::1]", "25"}};
  // The colons inside the brackets of an IPv6 address must not be taken for the port separator.
  // The brackets stay in the host, so host and port can be joined again with a colon.
  for (const auto& p : peers) EXPECT_EQ(SplitPeer(p.entry), std::make_pair(p.host, p.port)) << p.entry;
  // A smart host queued without a port is reached on the SMTP port.
  EXPECT_EQ(SmartHostAddress({.Host = "relay.example", .Port = 0, .User = "", .Pass = ""}), "relay.example:25");
  EXPECT_EQ(SmartHostAddress({.Host = "relay.example", .Port = 2525, .User = "", .Pass = ""}), "relay.example:2525");
}

}  // namespace
}  // namespace orvo::mailengine::queue
