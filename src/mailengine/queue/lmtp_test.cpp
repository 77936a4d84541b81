// The LMTP route of local delivery against a real LMTP server (aiosmtpd in
// LMTP mode) on loopback, and the client's data block.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  int port = 0;

  LmtpPeer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::string script = (std::filesystem::path(__FILE__).parent_path() / "lmtp_test_server.py").string();
    pid = ::fork();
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
    toChild = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = line.empty() ? 0 : std::stoi(line);
  }
  ~LmtpPeer() {
    if (toChild >= 0) ::close(toChild);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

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

TEST(LmtpDelivery, AcceptedAndRefusedRecipients) {
  LmtpPeer peer;
  ASSERT_GT(peer.port, 0);
  QueueEnv env;
  ASSERT_TRUE(env.params->LMTP->Delivery->Set(env.ctx, true));
  ASSERT_TRUE(env.params->LMTP->Port->Set(env.ctx, peer.port));
  const std::string msg =
      "From: ann@d.org\r\nSubject: s\r\nMessage-ID: <l1@c>\r\nX-Orvo-Reply-Msg: true\r\n\r\n.dot line\r\nend\r\n";
  env.Queue("x@remote.test", {"bob@d.org", "ann@d.org"}, msg);
  env.Pass();

  auto got = peer.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("FROM x@remote.test TO bob@d.org\nReturn-Path: <x@remote.test>\r\n"
                                 "Envelope-to: bob@d.org\r\nDelivery-date: "))
      << got[0];
  EXPECT_NE(got[0].find("\r\nX-Orvo-Reply-Msg: true\r\n\r\n.dot line\r\nend\r\n"), std::string::npos) << got[0];
  EXPECT_TRUE(env.sink.Contains("=> bob@d.org local deliver OK"));

  // A permanent refusal by the LMTP server is still a temporary failure.
  auto items = env.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Rcpt, "ann@d.org");
  EXPECT_EQ(items[0].RetryCount, 1);
  EXPECT_TRUE(env.sink.Contains("=> ann@d.org local deliver FAIL"));
  EXPECT_TRUE(env.sink.Contains("lmtp: RCPT TO: 550"));
  EXPECT_TRUE(env.Mails("bob").empty());
}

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
