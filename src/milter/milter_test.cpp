#include "milter/milter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "dkim/dkim.h"
#include "milter/client.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/journal/sink.h"
#include "testing/memsettings/env.h"
#include "testing/proc/proc.h"
#include "testing/testctx.h"

namespace orvo::milter {
namespace {

using nlohmann::json;
using testing::memsettings::SettingsEnv;
namespace proc = testing::proc;

const std::string kTestData = ORVO_MILTER_TESTDATA;

// A port that was free a moment ago on the loopback address of the family.
int FreePort(int family) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool CanConnect(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(uint16_t(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(uint16_t(port));
    len = sizeof *a;
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A peer process on a loopback port, stopped by the destructor.
class Peer {
 public:
  Peer(std::vector<std::string> argv, int family, int port, const std::string& log) : family_(family), port_(port) {
    pid_ = proc::Spawn(argv, log, -1, true);
    log_ = log;
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      proc::Wait(pid_);
    }
  }
  // Waits until the peer accepts connections (or has exited).
  bool Ready() {
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      if (CanConnect(family_, port_)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Log() const { return proc::Tail(log_); }

 private:
  pid_t pid_ = -1;
  int family_, port_;
  std::string log_;
};

bool HavePyMilter() { return std::system("/usr/bin/python3 -c 'import Milter' >/dev/null 2>&1") == 0; }

void SkipOrFail(const std::string& why) {
  ORVO_SKIP_OR_FAIL(why);
}

SettingsEnv MilterEnv(const std::string& hostPort, int64_t timeout = 30) {
  SettingsEnv env;
  EXPECT_TRUE(env.db->SetString(env.ctx, "MilterHostPort", hostPort));
  EXPECT_TRUE(env.db->SetInt(env.ctx, "MilterNetTimeout", timeout));
  EXPECT_TRUE(env.db->SetString(env.ctx, "ServerName", "mx.example.org"));
  return env;
}

std::shared_ptr<orvotypes::MessageReaderWriter> Msg(const Context& ctx, std::string text) {
  return helpers::NewBytesReaderWriter(ctx, std::move(text));
}

// The SMTP client the connect step names.
const Client kClient{"client.example.net", "192.0.2.7", 40123};

const std::string kMessage =
    "From: Alice <alice@example.org>\r\n"
    "To: bob@example.net\r\n"
    "Subject: hello\r\n"
    "X-Dup: first\r\n"
    "X-Dup: second\r\n"
    "\r\n"
    "Hello Bob.\r\n";

// One scripted filter (libmilter through its Python bindings) for the whole
// suite; each test picks its scenario by HELO name.
class ScriptedMilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HavePyMilter()) return;
    tmp_ = new testing::TempDir();
    json sc = {
        {"accept", {{"eom", "accept"}}},
        {"continue", {{"eom", "continue"}}},
        {"reject", {{"eom", "reject"}}},
        {"tempfail", {{"eom", "tempfail"}}},
        {"discard", {{"eom", "discard"}}},
        {"replycode", {{"eom", "replycode"}, {"reply", {"550", "5.7.1", "Rejected by test"}}}},
        {"replycode-ml", {{"eom", "replycode"}, {"reply", {"451", "4.7.1", "Busy", "come back later"}}}},
        {"rcpt-reject", {{"rcpt", "reject"}, {"eom", "accept"}}},
        {"body-reject", {{"body", "reject"}, {"mods", {{"addheader", "X-Never", "x"}}}}},
        {"helo-accept", {{"helo", "accept"}, {"mods", {{"addheader", "X-Never", "x"}}}}},
        {"mail-tempfail", {{"mail", "tempfail"}}},
        {"mods",
         {{"eom", "accept"},
          {"mods",
           {{"addheader", "X-Scan", "clean"},
            {"replacebody", "part one\r\n"},
            {"chgheader", "X-Dup", 2, "second-new"},
            {"addrcpt", "<extra@example.org>"},
            {"delrcpt", "<bob@example.net>"},
            {"insheader", "X-Ins", "inserted", 0},
            {"replacebody", "part two\r\n"},
            {"addheader", "X-Scan-2", "more"}}}}},
    };
    std::ofstream(tmp_->path() + "/scenarios.json") << sc.dump();
    std::filesystem::create_directory(tmp_->path() + "/out");
    port_ = FreePort(AF_INET);
    peer_ = new Peer({"/usr/bin/python3", kTestData + "/scripted_milter.py", std::to_string(port_),
                      tmp_->path() + "/scenarios.json", tmp_->path() + "/out"},
                     AF_INET, port_, tmp_->path() + "/milter.log");
    ready_ = peer_->Ready();
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete tmp_;
    peer_ = nullptr;
    tmp_ = nullptr;
  }
  void SetUp() override {
    if (!HavePyMilter()) return SkipOrFail("python3-milter is not installed for /usr/bin/python3");
    ASSERT_TRUE(ready_) << peer_->Log();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the filter was sent in the conversation with this HELO name.
  json Seen(const std::string& helo) const {
    return json::parse(ReadFile(tmp_->path() + "/out/" + helo + ".json"));
  }

  static inline testing::TempDir* tmp_ = nullptr;
  static inline Peer* peer_ = nullptr;
  static inline int port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(ScriptedMilter, Verdicts) {
  using L = std::vector<std::string>;
  struct Case {
    std::string helo;
    bool accept;
    char final;
    std::string resMessage;
    L reply;
    L delRcpts;
    size_t rcptSteps = 2;
    bool eom = true;
  };
  const Case cases[] = {
      {"accept", true, 'a', "", {}, {}},
      {"continue", true, 'c', "", {}, {}},
      {"reject", false, 'r', "", {}, {}},
      {"tempfail", false, 't', "", {}, {}},
      {"discard", false, 'd', "", {}, {}},
      {"replycode", false, 'y', "550 5.7.1 Rejected by test", {"550 5.7.1 Rejected by test"}, {}},
      {"replycode-ml", false, 'y', "451 4.7.1 Busy\r\n451 4.7.1 come back later",
       {"451-4.7.1 Busy", "451 4.7.1 come back later"}, {}},
      // A reject at RCPT refuses that recipient; the end of the message decides the rest.
      {"rcpt-reject", true, 'a', "", {}, {"bob@example.net", "carol@example.net"}},
      // A reply other than continue before the end is the verdict, without
      // modifications, and the filter is sent no further step.
      {"helo-accept", true, 'a', "", {}, {}, 0, false},
      {"mail-tempfail", false, 't', "", {}, {}, 0, false},
      {"body-reject", false, 'r', "", {}, {}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helo);
    auto env = MilterEnv(HostPort());
    auto v = CheckMsg(env.ctx, c.helo, "alice@example.org", {"bob@example.net", "carol@example.net"},
                      Msg(env.ctx, kMessage), kClient);
    ASSERT_TRUE(v) << v.error().Text() << "\n" << peer_->Log();
    EXPECT_EQ(v->Accept, c.accept);
    EXPECT_EQ(v->Final, c.final);
    EXPECT_EQ(v->ResMessage, c.resMessage);
    EXPECT_EQ(v->Reply, c.reply);
    EXPECT_TRUE(v->AddHeaders.empty());
    EXPECT_TRUE(v->ChangeHeaders.empty());
    EXPECT_TRUE(v->AddRcpts.empty());
    EXPECT_EQ(v->DelRcpts, c.delRcpts);
    EXPECT_TRUE(v->Body.empty());
    EXPECT_TRUE(v->Subject.empty());
    json seen = Seen(c.helo);
    EXPECT_EQ(seen["rcpt"].size(), c.rcptSteps);
    EXPECT_EQ(seen.contains("eom"), c.eom);
  }
}

TEST_F(ScriptedMilter, Modifications) {
  auto env = MilterEnv(HostPort());
  journal::CaptureSink sink;
  auto v = CheckMsg(env.ctx, "mods", "alice@example.org", {"bob@example.net"}, Msg(env.ctx, kMessage), kClient);
  ASSERT_TRUE(v) << v.error().Text() << "\n" << peer_->Log();
  EXPECT_TRUE(v->Accept);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(v->AddHeaders, (std::vector<P>{{"X-Scan", "clean"}, {"X-Scan-2", "more"}}));
  EXPECT_EQ(v->ChangeHeaders, (std::vector<ChangeHeader>{{"X-Dup", 2, "second-new"}}));
  EXPECT_EQ(v->AddRcpts, std::vector<std::string>{"<extra@example.org>"});
  EXPECT_EQ(v->DelRcpts, std::vector<std::string>{"<bob@example.net>"});
  EXPECT_EQ(v->Body, "part one\r\npart two\r\n");
  EXPECT_TRUE(v->Subject.empty());
  // The insert-header action is not applied, only noted.
  bool noted = false;
  for (const auto& l : sink.Lines())
    if (l.msg.starts_with("[DEBUG] unsupported milter modification action. CMD: 'i', DATA: ") &&
        l.msg.find("X-Ins inserted") != std::string::npos)
      noted = true;
  EXPECT_TRUE(noted);
}

// What the filter is told: the SMTP client, the envelope,
// the header fields in order and the body in pieces that fit one packet.
TEST_F(ScriptedMilter, ConversationContent) {
  std::string body;
  for (int i = 0; body.size() < 150000; ++i) body += "line " + std::to_string(i) + " of a long body\r\n";
  struct Case {
    std::string name, message;
    std::vector<std::vector<std::string>> headers;
    std::string body;
  };
  const Case cases[] = {
      {"with header",
       "From: alice@example.org\r\nSubject: long\r\n  folded\r\nX-Dup: 1\r\nX-Dup: 2\r\n\r\n" + body,
       {{"From", "alice@example.org"}, {"Subject", "long folded"}, {"X-Dup", "1"}, {"X-Dup", "2"}},
       body},
      {"without header", "\r\njust a body\r\n", {}, "just a body\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = MilterEnv(HostPort());
    auto msg = Msg(env.ctx, c.message);
    char skip[7];
    ASSERT_TRUE(msg->Read(skip, sizeof skip));  // CheckMsg reads from the start whatever the position
    std::string helo = "accept";
    auto v = CheckMsg(env.ctx, helo, "alice@example.org", {"bob@example.net", "carol@example.net"}, msg, kClient);
    ASSERT_TRUE(v) << v.error().Text() << "\n" << peer_->Log();
    EXPECT_TRUE(v->Accept);
    json seen = Seen(helo);
    EXPECT_EQ(seen["connect"]["host"], "client.example.net");
    EXPECT_EQ(seen["connect"]["family"], AF_INET);
    EXPECT_EQ(seen["connect"]["addr"], json::parse(R"(["192.0.2.7", 40123])"));
    EXPECT_EQ(seen["helo"], "accept");
    EXPECT_EQ(seen["mail"], json::array({"<alice@example.org>"}));
    EXPECT_EQ(seen["rcpt"], json::parse(R"([["bob@example.net"],["carol@example.net"]])"));
    json headers = json::array();
    for (const auto& h : c.headers) headers.push_back(h);
    EXPECT_EQ(seen["headers"], headers);
    EXPECT_EQ(seen["eoh"].get<bool>(), !c.headers.empty());
    std::string joined;
    for (const auto& chunk : seen["body_chunks"]) {
      EXPECT_LE(chunk.get<std::string>().size(), kMaxBodyChunk);
      joined += chunk.get<std::string>();
    }
    EXPECT_EQ(joined, c.body);
    if (c.body.size() > kMaxBodyChunk) {
      EXPECT_GE(seen["body_chunks"].size(), 3u);
    }
  }
}

TEST(MilterConnect, NoScannerReachable) {
  int closed = FreePort(AF_INET);
  const std::string cases[] = {"", "127.0.0.1", "[::1", "127.0.0.1:" + std::to_string(closed)};
  for (const auto& hp : cases) {
    SCOPED_TRACE(hp);
    auto env = MilterEnv(hp, 5);
    auto v = CheckMsg(env.ctx, "accept", "alice@example.org", {"bob@example.net"}, Msg(env.ctx, kMessage), kClient);
    EXPECT_FALSE(v);
  }
  auto env = MilterEnv("127.0.0.1:" + std::to_string(closed), 5);
  env.db->FailRead("MilterNetTimeout");
  auto v = CheckMsg(env.ctx, "accept", "alice@example.org", {"bob@example.net"}, Msg(env.ctx, kMessage), kClient);
  ASSERT_FALSE(v);
  EXPECT_TRUE(commerr::Is(v.error(), testing::memsettings::ErrInjected()));
}

// Replies no library filter sends, from a hand-written peer.
class RawMilter : public ::testing::Test {
 protected:
  struct Run {
    Result<lastAction> verdict;
    json packets;  // [letter, hex data] of every packet the peer received
    std::string log;
  };
  Run Check(const std::string& mode, int family, int64_t timeout, const std::string& message = kMessage,
            const Client& client = kClient) {
    testing::TempDir tmp;
    int port = FreePort(family);
    std::string host = family == AF_INET6 ? "::1" : "127.0.0.1";
    std::string out = tmp.path() + "/got.json";
    Peer peer({"/usr/bin/python3", kTestData + "/raw_milter.py", host, std::to_string(port), mode, out}, family,
              port, tmp.path() + "/peer.log");
    if (!peer.Ready()) return {commerr::Fail("peer did not start"), {}, peer.Log()};
    auto env = MilterEnv(family == AF_INET6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port),
                         timeout);
    Run r{CheckMsg(env.ctx, "helo.example", "alice@example.org", {"bob@example.net"}, Msg(env.ctx, message), client), {}, ""};
    if (std::filesystem::exists(out)) r.packets = json::parse(ReadFile(out));
    r.log = peer.Log();
    return r;
  }
  static std::string Hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
    return o;
  }
};

// The connect step names the SMTP client (host, family, port, address), also
// over a connection to the scanner of the other family.
TEST_F(RawMilter, ConnectNamesTheClient) {
  const bool v6 = FreePort(AF_INET6) >= 0;
  auto port = [](uint16_t p) { return Hex(std::string{char(p >> 8), char(p & 0xff)}); };
  struct Case {
    int scannerFamily;
    Client client;
    std::string want;  // hex of the connect packet's data
  };
  const Case cases[] = {
      {AF_INET6, kClient,
       Hex(std::string("client.example.net\0" "4", 20)) + port(40123) + Hex(std::string("192.0.2.7\0", 10))},
      {AF_INET, {"v6.example.net", "2001:db8::5", 2525},
       Hex(std::string("v6.example.net\0" "6", 16)) + port(2525) + Hex(std::string("2001:db8::5\0", 12))},
      // A client without a known name is named by its address in brackets;
      // an IPv4-mapped address is sent as IPv4.
      {AF_INET, {"", "::ffff:198.51.100.9", 1234},
       Hex(std::string("[198.51.100.9]\0" "4", 16)) + port(1234) + Hex(std::string("198.51.100.9\0", 13))},
      // No address: the unknown family, without port and address.
      {AF_INET, {"local", "", 0}, Hex(std::string("local\0" "U", 7))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.host + " " + c.client.addr);
    if (c.scannerFamily == AF_INET6 && !v6) continue;
    auto r = Check("record", c.scannerFamily, 30, kMessage, c.client);
    ASSERT_TRUE(r.verdict) << r.verdict.error().Text() << r.log;
    EXPECT_TRUE(r.verdict->Accept);
    ASSERT_GE(r.packets.size(), 2u);
    EXPECT_EQ(r.packets[0][0], "O");
    EXPECT_EQ(r.packets[0][1], "000000060000001f00000000");
    EXPECT_EQ(r.packets[1][0], "C");
    EXPECT_EQ(r.packets[1][1], c.want);
  }
}

// The scanner's own reply: only 4xx and 5xx codes, the same code on every
// line; a broken one fails the scan (and so lets the message pass).
TEST_F(RawMilter, ReplyCodes) {
  using L = std::vector<std::string>;
  struct Case {
    std::string data;
    bool ok;
    L lines;
  };
  const Case cases[] = {
      {"554 5.7.1 Virus found", true, {"554 5.7.1 Virus found"}},
      {"421", true, {"421"}},
      {"550-5.7.1 first\\r\\n550 5.7.1 second", true, {"550-5.7.1 first", "550 5.7.1 second"}},
      {"250 2.0.0 fine", false, {}},
      {"550-one\\r\\n451 two", false, {}},
      {"5x0 nope", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = Check("reply=" + c.data, AF_INET, 30);
    ASSERT_EQ(bool(r.verdict), c.ok) << (r.verdict ? "" : r.verdict.error().Text()) << r.log;
    if (!c.ok) continue;
    EXPECT_FALSE(r.verdict->Accept);
    EXPECT_EQ(r.verdict->Final, 'y');
    EXPECT_EQ(r.verdict->Reply, c.lines);
  }
}

// The packets the scanner gets: a skip reply ends the body after its first
// piece; steps negotiated away are not sent, unanswered ones not waited for.
TEST_F(RawMilter, StepsSent) {
  std::string body(3 * kMaxBodyChunk, 'x');
  struct Case {
    std::string mode, letters;
  };
  const Case cases[] = {
      {"skip", "OCHMRLNBE"},
      {"declines", "OCMRNBBBE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = Check(c.mode, AF_INET, 5, "Subject: s\r\n\r\n" + body);
    ASSERT_TRUE(r.verdict) << r.verdict.error().Text() << r.log;
    EXPECT_TRUE(r.verdict->Accept);
    std::string letters;
    for (const auto& p : r.packets) letters += p[0].get<std::string>();
    if (letters.ends_with('Q')) letters.pop_back();  // the record may be the one made at quit
    EXPECT_EQ(letters, c.letters);
  }
}

// With MilterNetTimeout 0 nothing times out; ending the run context still
// ends a conversation that waits on a silent scanner.
TEST_F(RawMilter, CancelEndsWaitWithoutTimeout) {
  testing::TempDir tmp;
  int port = FreePort(AF_INET);
  Peer peer({"/usr/bin/python3", kTestData + "/raw_milter.py", "127.0.0.1", std::to_string(port), "silent",
             tmp.path() + "/got.json"},
            AF_INET, port, tmp.path() + "/peer.log");
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  auto env = MilterEnv("127.0.0.1:" + std::to_string(port), 0);
  auto [ctx, cancel] = WithCancel(env.ctx);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto v = CheckMsg(ctx, "helo.example", "alice@example.org", {"bob@example.net"}, Msg(ctx, kMessage), kClient);
  canceller.join();
  ASSERT_FALSE(v);
  EXPECT_TRUE(commerr::Is(v.error(), ErrCanceled())) << v.error().Text();
}

TEST_F(RawMilter, BrokenConversations) {
  struct Case {
    std::string mode;
    int64_t timeout;
    std::string text;  // part of the error text
  };
  const Case cases[] = {
      {"badletter", 30, "not accept/reject response"},
      {"huge", 30, "too large"},
      {"silent", 1, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = Check(c.mode, AF_INET, c.timeout);
    ASSERT_FALSE(r.verdict) << r.log;
    EXPECT_NE(r.verdict.error().Text().find(c.text), std::string::npos) << r.verdict.error().Text();
  }
}


// A real milter daemon: a private opendkim in signing mode with a key made by
// the key store. Its verdict carries the signature it adds.
TEST(OpendkimMilter, SignsWithStoredKey) {
  if (::access("/usr/sbin/opendkim", X_OK) != 0) return SkipOrFail("opendkim is not installed");
  // opendkim refuses files below a directory that others may write, such as /tmp.
  struct PrivateDir {
    std::string p;
    PrivateDir() {
      std::string t = std::string(ORVO_MILTER_PRIVATE_PARENT) + "/opendkim-XXXXXX";
      if (::mkdtemp(t.data())) p = t;
    }
    ~PrivateDir() {
      std::error_code ec;
      if (!p.empty()) std::filesystem::remove_all(p, ec);
    }
    const std::string& path() const { return p; }
  } tmp;
  ASSERT_FALSE(tmp.path().empty());
  auto env = MilterEnv("", 30);
  ASSERT_TRUE(dkim::GenereateNewDkimKeyForDomain(env.ctx, "example.org", "mail", 1024));
  auto stored = dkim::GetPrivKeySelector(env.ctx, "example.org");
  ASSERT_TRUE(stored);
  auto pem = dkim::EncodePkcs1Pem(stored->key.get());
  ASSERT_TRUE(pem && !pem->empty());
  std::string keyFile = tmp.path() + "/mail.private";
  std::ofstream(keyFile) << *pem;
  std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int port = FreePort(AF_INET);
  std::string conf = tmp.path() + "/opendkim.conf";
  std::ofstream(conf) << "Mode s\n"
                      << "Socket inet:" << port << "@127.0.0.1\n"
                      << "Domain example.org\n"
                      << "Selector mail\n"
                      << "KeyFile " << keyFile << "\n"
                      << "Canonicalization relaxed/relaxed\n"
                      << "Background no\n"
                      << "Syslog no\n"
                      << "InternalHosts 127.0.0.1\n"
                      // No DNS leaves the machine: look-ups fail at once.
                      << "Nameservers 127.0.0.1\n"
                      // The test directory may lie below a world-writable one (/tmp).
                      << "RequireSafeKeys no\n"
                      << "PidFile " << tmp.path() << "/opendkim.pid\n";
  Peer peer({"/usr/sbin/opendkim", "-f", "-x", conf}, AF_INET, port, tmp.path() + "/opendkim.log");
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  ASSERT_TRUE(env.db->SetString(env.ctx, "MilterHostPort", "127.0.0.1:" + std::to_string(port)));
  journal::CaptureSink sink;
  // opendkim signs only for its internal hosts: what it is told about the
  // SMTP client decides, not the address of our own connection to it.
  struct SignCase {
    Client client;
    bool signs;
  };
  const SignCase signCases[] = {
      {{"client.example.org", "127.0.0.1", 40000}, true},
      {{"[192.0.2.7]", "192.0.2.7", 40123}, false},
  };
  for (const auto& c : signCases) {
    SCOPED_TRACE(c.client.addr);
    journal::CaptureSink sink;
    auto v = CheckMsg(env.ctx, "client.example.org", "alice@example.org", {"bob@example.net"},
                      Msg(env.ctx, kMessage), c.client);
    ASSERT_TRUE(v) << v.error().Text() << "\n" << peer.Log();
    EXPECT_TRUE(v->Accept);
    // opendkim places its signature with an insert-header action, which the
    // verdict does not take: it is only noted.
    EXPECT_TRUE(v->AddHeaders.empty());
    EXPECT_EQ(sink.Contains("unsupported milter modification action. CMD: 'i', DATA: "), c.signs);
    EXPECT_EQ(sink.Contains("DKIM-Signature"), c.signs);
  }

  // The same conversation at the protocol layer: the signature opendkim made
  // from what it was sent verifies against the published TXT record.
  auto s = Session::Dial(env.ctx, "127.0.0.1:" + std::to_string(port), Options{});
  ASSERT_TRUE(s) << s.error().Text();
  Session& ses = **s;
  ASSERT_TRUE(ses.Connect("mx.example.org", '4', ses.LocalPort(), ses.LocalIP()));
  ASSERT_TRUE(ses.Helo("client.example.org"));
  ASSERT_TRUE(ses.Mail({"<alice@example.org>"}));
  ASSERT_TRUE(ses.Rcpt({"bob@example.net"}));
  size_t split = kMessage.find("\r\n\r\n");
  std::istringstream hdr(kMessage.substr(0, split + 2));
  for (std::string line; std::getline(hdr, line);) {
    line.pop_back();  // CR
    auto colon = line.find(':');
    ASSERT_TRUE(ses.Header(line.substr(0, colon), line.substr(colon + 2)));
  }
  ASSERT_TRUE(ses.HeaderEnd());
  ASSERT_TRUE(ses.BodyChunk(kMessage.substr(split + 4)));
  auto end = ses.End();
  ASSERT_TRUE(end) << end.error().Text();
  ses.Close();
  EXPECT_EQ(end->final.code, 'a');
  std::string sig;
  for (const auto& m : end->modifications)
    if (m.code == 'i' && m.data.substr(4).starts_with(std::string("DKIM-Signature\0", 15)))
      sig = m.data.substr(4 + 15);
  while (!sig.empty() && sig.back() == '\0') sig.pop_back();
  ASSERT_FALSE(sig.empty()) << peer.Log();
  EXPECT_NE(sig.find("d=example.org"), std::string::npos) << sig;
  EXPECT_NE(sig.find("s=mail"), std::string::npos) << sig;
  // Folded with LF by opendkim; a message on the wire uses CRLF.
  std::string wire;
  for (char ch : sig) wire += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::ofstream(tmp.path() + "/signed.eml", std::ios::binary) << "DKIM-Signature: " << wire << "\r\n" << kMessage;
  auto txt = dkim::GetDnsTxt(env.ctx, "example.org");
  ASSERT_TRUE(txt);
  auto value = dkim::DnsTxtValue(*txt);
  ASSERT_TRUE(value);
  std::string record = *value;
  std::string cmd = "/usr/bin/python3 " + kTestData + "/dkim_verify.py " + tmp.path() + "/signed.eml '" + record + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace orvo::milter
