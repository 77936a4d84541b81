// The LMTP route of local delivery against a real LMTP server (aiosmtpd in
// LMTP mode) on loopback, and the client's data block.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mailengine/queue/lmtp.h"
#include "mailengine/queue/queue_testenv.h"

namespace orvo::mailengine::queue {
namespace {

using testenv::QueueEnv;

// The LMTP server script beside this file, run by the system Python.
struct LmtpPeer {
  ::orvo::testing::TempDir dir;
  pid_t pid = -1;
  int toChild = -1;
  // 0 means that the server did not start, which the test checks before it goes on.
  int port = 0;

  // Starts the script with both standard streams on pipes and blocks until it prints its port as
  // one line. If the script cannot run, its end of the pipe closes, the line stays empty and port
  // stays 0.
  LmtpPeer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::string script = (std::filesystem::path(__FILE__).parent_path() / "lmtp_test_server.py").string();
    pid = ::fork();
    // The child leaves through _exit when exec fails, so it does not run the exit handlers of the
    // test process it was copied from.
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir.path().c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Held open for the peer's lifetime: closing it is the signal to stop, given as end of input.
    toChild = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = line.empty() ? 0 : std::stoi(line);
  }
  ~LmtpPeer() {
    // Must come before waitpid, which would otherwise wait for a child that is still waiting for
    // its input to end.
    if (toChild >= 0) ::close(toChild);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

  // Reads the files the server saved into the shared directory, in no particular order.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream f(e.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return out;
  }
};

// Accepted, refused for good (550: deleted, the sender notified) and
// deferred (451: retried).
TEST(LmtpDelivery, AcceptedRefusedAndDeferredRecipients) {
  LmtpPeer peer;
  ASSERT_GT(peer.port, 0);
  QueueEnv env;
  ASSERT_TRUE(env.params->LMTP->Delivery->Set(env.ctx, true));
  ASSERT_TRUE(env.params->LMTP->Port->Set(env.ctx, peer.port));
  // The message carries the reply marker, which the mailbox route would strip, and a line that
  // begins with a dot.
  const std::string msg =
      "From: ann@d.org\r\nSubject: s\r\nMessage-ID: <l1@c>\r\nX-Orvo-Reply-Msg: true\r\n\r\n.dot line\r\nend\r\n";
  env.Queue("bob@d.org", {"bob@d.org", "ann@d.org", "carol@d.org"}, msg);
  env.Pass();

  auto got = peer.Received();
  ASSERT_EQ(got.size(), 1u);
  // The first line shows the envelope the server saw. The three fields after it are not in msg
  // either; they were put in front before the message was sent.
  EXPECT_TRUE(got[0].starts_with("FROM bob@d.org TO bob@d.org\nReturn-Path: <bob@d.org>\r\n"
                                 "Envelope-to: bob@d.org\r\nDelivery-date: "))
      << got[0];
  // The marker is still there, since DeliverMsg takes the LMTP route before the mailbox code that
  // removes it. The dot is single again after the transfer.
  EXPECT_NE(got[0].find("\r\nX-Orvo-Reply-Msg: true\r\n\r\n.dot line\r\nend\r\n"), std::string::npos) << got[0];
  EXPECT_TRUE(env.sink.Contains("=> bob@d.org local deliver OK"));

  auto items = env.Items();
  // Three recipients leave two items: bob's mail is delivered, ann's is replaced by a notice to
  // the sender, and carol's waits.
  ASSERT_EQ(items.size(), 2u);
  // 550: gone, and the sender has a notice naming the LMTP server's reply.
  EXPECT_EQ(items[0].Rcpt, "bob@d.org");
  EXPECT_EQ(items[0].Sender, "delivery-daemon@d.org");
  EXPECT_EQ(testenv::SubjectOf(env, items[0].Body), "Ошибка доставки письма. Ошибка сервера получателя.");
  EXPECT_TRUE(env.sink.Contains("=> ann@d.org local deliver FAIL. PERMANENT ERROR: 5.1.1 no such user"));
  // The step name and code come from Conn::Expect, whose error is logged in full.
  EXPECT_TRUE(env.sink.Contains("lmtp: RCPT TO: 550"));
  // 451: kept for the next try.
  EXPECT_EQ(items[1].Rcpt, "carol@d.org");
  EXPECT_EQ(items[1].RetryCount, 1);
  EXPECT_TRUE(env.sink.Contains("lmtp: RCPT TO: 451"));
  // With LMTP on, the local mailbox is not used at all.
  EXPECT_TRUE(env.Mails("bob").empty());
}

// A private dovecot serving LMTP on a loopback port: configuration, state
// and maildirs under a temporary directory. Its user list knows only the
// given addresses; others are refused with 550.
struct Dovecot {
  static constexpr const char* kBinary = "/usr/sbin/dovecot";
  ::orvo::testing::TempDir dir;
  pid_t pid = -1;
  // Chosen before the server starts, because the port has to be written into its configuration.
  int port = testenv::ClosedPort();

  // Writes the configuration, starts the server and waits until it accepts connections. Returns ""
  // on success, else the reason, so the test can print it.
  std::string Start(const std::vector<std::string>& users) {
    namespace fs = std::filesystem;
    const std::string d = dir.path();
    fs::create_directories(d + "/run");
    fs::create_directories(d + "/mail");
    // As root the mail belongs to nobody (dovecot refuses root), who must
    // reach the directory; else everything runs as the current user.
    std::string internal = "dovecot", login = "dovenull", mailUser = "nobody", mailGroup = "nogroup";
    if (::geteuid() != 0) {
      const char* me = ::getenv("USER");
      if (!me) return "USER not set";
      internal = login = mailUser = me;
      mailGroup = "";
    } else {
      // Has to give the directory to the same account that the configuration below names through
      // mailUser and mailGroup, or the server could not write mail there.
      if (::chown((d + "/mail").c_str(), 65534, 65534) != 0) return "chown";
    }
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
    std::ofstream u(d + "/users");
    // A passwd-file entry with all fields after the name left empty; uid, gid and home come from
    // default_fields in the configuration.
    for (const auto& name : users) u << name << "::::::\n";
    u.close();
    std::ofstream(d + "/dovecot.conf") << fmt::format(
        "base_dir = {0}/run\nstate_dir = {0}/run\nlog_path = {0}/dovecot.log\nprotocols = lmtp\n"
        "listen = 127.0.0.1\nssl = no\ndefault_internal_user = {1}\ndefault_login_user = {2}\n"
        "passdb {{\n  driver = static\n  args = nopassword=y\n}}\n"
        "userdb {{\n  driver = passwd-file\n  args = username_format=%u {0}/users\n"
        "  default_fields = uid={3} {4} home={0}/mail/%d/%n\n}}\n"
        "mail_location = maildir:~/Maildir\n"
        "service lmtp {{\n  inet_listener lmtp {{\n    address = 127.0.0.1\n    port = {5}\n  }}\n}}\n"
        "service anvil {{\n  chroot =\n}}\n",
        d, internal, login, mailUser, mailGroup.empty() ? "" : "gid=" + mailGroup, port);
    // -F keeps dovecot in the foreground, so pid is the server itself and the destructor's SIGTERM
    // reaches it.
    pid = ::fork();
    if (pid == 0) {
      ::execl(kBinary, kBinary, "-F", "-c", (d + "/dovecot.conf").c_str(), nullptr);
      ::_exit(127);
    }
    if (pid < 0) return "cannot start dovecot";
    // Up to 100 attempts with pauses of 50 ms, about 5 seconds in all. Each attempt needs a new
    // socket, as one whose connect failed is not reused.
    for (int i = 0; i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "dovecot not listening: " + Log();
  }
  ~Dovecot() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string Log() {
    std::ifstream f(dir.path() + "/dovecot.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The messages in the user's INBOX maildir.
  std::vector<std::string> Inbox(const std::string& domain, const std::string& user) {
    std::vector<std::string> out;
    // A maildir keeps new messages in "new" and those already seen by a client in "cur". A user
    // who never got mail has neither, which gives an empty list.
    for (const char* sub : {"new", "cur"}) {
      auto p = std::filesystem::path(dir.path()) / "mail" / domain / user / "Maildir" / sub;
      if (!std::filesystem::exists(p)) continue;
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        std::ifstream f(e.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
    }
    return out;
  }
};

// The queue pass hands mail to dovecot's LMTP server: a known user's mail
// lands in its maildir once; an unknown one is refused for good.
TEST(LmtpDelivery, DovecotLmtpServer) {
  if (!std::filesystem::exists(Dovecot::kBinary) || !std::filesystem::exists("/usr/lib/dovecot/lmtp")) {
    ORVO_SKIP_OR_FAIL("dovecot-lmtpd missing");
  }
  Dovecot dc;
  // Only bob is in the user list, so ann's address is the unknown one.
  ASSERT_EQ(dc.Start({"bob@d.org"}), "");
  QueueEnv env;
  ASSERT_TRUE(env.params->LMTP->Delivery->Set(env.ctx, true));
  ASSERT_TRUE(env.params->LMTP->Port->Set(env.ctx, dc.port));
  const std::string msg = "From: ann@d.org\r\nSubject: s\r\nMessage-ID: <dc1@c>\r\n\r\n.dot line\r\nend\r\n";
  env.Queue("carol@d.org", {"bob@d.org", "ann@d.org"}, msg);
  env.Pass();
  auto got = dc.Inbox("d.org", "bob");
  ASSERT_EQ(got.size(), 1u) << dc.Log();
  // Either line end is accepted, since a maildir file may hold LF where the transfer used CR LF.
  EXPECT_TRUE(got[0].find("Return-Path: <carol@d.org>\r\nEnvelope-to: bob@d.org\r\nDelivery-date: ") !=
                  std::string::npos ||
              got[0].find("Return-Path: <carol@d.org>\nEnvelope-to: bob@d.org\nDelivery-date: ") != std::string::npos)
      << got[0];
  EXPECT_NE(got[0].find(".dot line"), std::string::npos) << got[0];
  // A doubled dot here would mean that the dot added for the transfer was not taken off again.
  EXPECT_EQ(got[0].find("..dot line"), std::string::npos) << got[0];
  EXPECT_TRUE(dc.Inbox("d.org", "ann").empty());
  // Left in the queue: only the notice to carol about ann.
  auto items = env.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Rcpt, "carol@d.org");
  EXPECT_EQ(items[0].Sender, "delivery-daemon@d.org");
  EXPECT_TRUE(env.sink.Contains("=> ann@d.org local deliver FAIL. PERMANENT ERROR: "));
}

// The cases cover text already in wire form, leading dots against a dot at a line's end, bare LF,
// a missing last line end and an empty message.
TEST(LmtpDelivery, DataBlock) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {".x\r\n..y\r\nz.\r\n", "..x\r\n...y\r\nz.\r\n.\r\n"},
      {"bare\nlf\n.\n", "bare\r\nlf\r\n..\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(lmtp::DataBlock(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvo::mailengine::queue
