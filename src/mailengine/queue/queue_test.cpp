// The queue pass over the real maildir storage, SQLite-files queue and
// JSON-file user database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "mailengine/queue/connpool.h"
#include "mailengine/queue/pass.h"
#include "mailengine/queue/queue.h"
#include "mailengine/queue/queue_testenv.h"
#include "mailengine/queue/remote.h"
#include "migration/migration.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "testing/dnstest/dnstest.h"
#include "util/dns/resolver.h"

namespace orvo::mailengine::queue {

namespace testenv {

int ClosedPort() { return testing::FreeTcpPort(); }

std::string SubjectOf(QueueEnv& env, const std::string& body) {
  auto m = plugins::actions::smtpqueue::GetAsImapMessage(env.ctx, body);
  EXPECT_TRUE(m && *m);
  if (!m || !*m) return "";
  return helpers::DecodeRFC2047((*m)->GetHeader()->Get("Subject"));
}

}  // namespace testenv

namespace {

using testenv::QueueEnv;
using testenv::Txt;

const std::string kMsg =
    "Return-Path: <forged@x.org>\r\nDelivered-To: forged@x.org\r\nFrom: Ann <ann@d.org>\r\nTo: bob@d.org\r\n"
    "Subject: hello\r\nMessage-ID: <Abc.1@Client.Example>\r\nEnvelope-to: forged@x.org\r\n"
    "Delivery-date: Mon, 01 Jan 2024 00:00:00 +0000\r\n\r\nbody line\r\n";

TEST(QueuePass, DeliversIntoMailboxWithDeliveryHeadersOnTop) {
  QueueEnv env;
  env.Queue("ann@d.org", {"bob@d.org"}, kMsg, "relay.example:2525", "");
  ASSERT_EQ(env.Items().size(), 1u);
  env.Pass();
  EXPECT_TRUE(env.Items().empty());
  auto mails = env.Mails("bob");
  ASSERT_EQ(mails.size(), 1u) << env.MailDir("bob", "");
  const std::string& m = mails[0];
  EXPECT_TRUE(m.starts_with("Return-Path: <ann@d.org>\r\nEnvelope-to: bob@d.org\r\nDelivery-date: ")) << m;
  for (const char* gone : {"forged", "X-Orvo-Smart-Host", "X-Orvo-Moderated-Msg-Sender", "relay.example"})
    EXPECT_EQ(m.find(gone), std::string::npos) << gone << "\n" << m;
  EXPECT_NE(m.find("Received: "), std::string::npos);
  EXPECT_NE(m.find("\r\nMessage-ID: <Abc.1@Client.Example>\r\n\r\nbody line\r\n"), std::string::npos) << m;
  EXPECT_TRUE(env.sink.Contains("<= ann@d.org from [192.0.2.7] HELO=client.example ESMTP with TLS"));
  EXPECT_TRUE(env.sink.Contains("=> bob@d.org local deliver OK"));
}

TEST(QueuePass, DuplicatesAndMessagesWithoutMessageID) {
  QueueEnv env;
  // One message to three recipients: one arrival line, three deliveries.
  env.Queue("ann@d.org", {"bob@d.org", "ann@d.org", "carol@d.org"}, kMsg);
  env.Pass();
  EXPECT_TRUE(env.Items().empty());
  for (const char* u : {"bob", "ann", "carol"}) EXPECT_EQ(env.Mails(u).size(), 1u) << u;
  int arrivals = 0;
  for (const auto& l : env.sink.Lines()) arrivals += l.msg.find("] <= ann@d.org from") != std::string::npos;
  EXPECT_EQ(arrivals, 1);

  // The same Message-ID (in other letter case) again: a duplicate for bob,
  // new for fwd's target is not local, so only bob is checked here.
  env.sink.Clear();
  std::string again = kMsg;
  again.replace(again.find("<Abc.1@Client.Example>"), 22, "<abc.1@client.example>");
  env.Queue("ann@d.org", {"bob@d.org"}, again);
  env.Pass();
  EXPECT_TRUE(env.Items().empty());
  EXPECT_EQ(env.Mails("bob").size(), 1u);
  EXPECT_TRUE(env.sink.Contains("** => bob@d.org Discard message duplicate (possibly redirect loop)."));

  // Without Message-ID the queue id becomes the last header line.
  std::string bare = "From: ann@d.org\r\nSubject: bare\r\n\r\nno id\r\n";
  env.Queue("ann@d.org", {"bob@d.org"}, bare);
  auto queued = env.Items();
  ASSERT_EQ(queued.size(), 1u);
  env.Pass();
  auto mails = env.Mails("bob");
  ASSERT_EQ(mails.size(), 2u);
  std::string got = mails[0].find("no id") != std::string::npos ? mails[0] : mails[1];
  size_t p = got.find("\r\nSubject: bare\r\nMessage-ID: <");
  ASSERT_NE(p, std::string::npos) << got;
  EXPECT_NE(got.find("@mx.d.org>\r\n\r\nno id\r\n", p), std::string::npos) << got;
}

TEST(QueuePass, RetriesThenDiscardsWithNotices) {
  struct Case {
    std::string name;
    std::vector<int64_t> strategy;
    int64_t before;
    int passes;          // failing passes until the item is discarded
    int thresholdAfter;  // the pass that brings the threshold notice (0: none)
    int64_t startCount = 0;  // failures before the first pass
  } cases[] = {
      {"two waits", {0, 0}, 1, 3, 2},
      {"empty strategy", {}, 0, 1, 1},
      {"threshold at the last failure", {0, 0}, 2, 3, 3},
      {"threshold never", {0}, 5, 2, 0},
      // The last entry's try still happens; its failure bounces the item.
      {"last entry", {0, 0}, 9, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueEnv env;
    ASSERT_TRUE(env.params->Queue->RetryStrategy->Set(env.ctx, c.strategy));
    ASSERT_TRUE(env.params->Reports->RetryBeforeNotify->Set(env.ctx, c.before));
    ASSERT_TRUE(env.params->LMTP->Delivery->Set(env.ctx, true));
    ASSERT_TRUE(env.params->LMTP->Port->Set(env.ctx, testenv::ClosedPort()));
    env.Queue("ann@d.org", {"bob@d.org"}, kMsg);
    if (c.startCount) {
      auto q = env.Items();
      ASSERT_EQ(q.size(), 1u);
      ASSERT_TRUE(env.queue->UpdateQueueRetry(env.ctx, q[0].QId, c.startCount, 0));
    }
    for (int pass = 1; pass <= c.passes; ++pass) {
      SCOPED_TRACE(pass);
      env.Pass();
      auto items = env.Items();
      std::vector<std::string> subjects;
      for (const auto& it : items)
        if (it.Rcpt == "ann@d.org") {
          EXPECT_EQ(it.Sender, "delivery-daemon@d.org");
          subjects.push_back(testenv::SubjectOf(env, it.Body));
        }
      bool threshold = c.thresholdAfter && pass >= c.thresholdAfter;
      bool last = pass == c.passes;
      std::vector<std::string> want;
      if (threshold) want.push_back("Ошибка доставки письма.");
      if (last) want.push_back("Ошибка доставки письма. Исчерпан лимит попыток доставки.");
      std::sort(subjects.begin(), subjects.end());
      EXPECT_EQ(subjects, want);
      bool kept = std::any_of(items.begin(), items.end(), [&](const auto& it) {
        return it.Rcpt == "bob@d.org" && it.RetryCount == c.startCount + pass;
      });
      EXPECT_EQ(kept, !last);
      if (pass > 1 || c.startCount) {
        EXPECT_TRUE(env.sink.Contains("== Retry ann@d.org => bob@d.org"));
      }
      EXPECT_TRUE(env.sink.Contains("=> bob@d.org local deliver FAIL"));
    }
    EXPECT_TRUE(env.sink.Contains("** => bob@d.org Discard message due to retry limit exceeded."));
    EXPECT_TRUE(env.sink.Contains("failed to process message. sender: ann@d.org, rcpt: bob@d.org, error: "));
  }
}

TEST(ItemDue, RetryListDecides) {
  const std::vector<int64_t> two = {300, 600};
  const int64_t now = 1'000'000;
  struct Case {
    int64_t retry;
    int64_t last_try;
    std::vector<int64_t> strategy;
    Due want;
  } cases[] = {
      {0, now + 50, two, Due::kNow},   // new items go at once, whatever the clock says
      {-1, now, two, Due::kNow},
      {0, now, {}, Due::kNow},
      {1, now - 299, two, Due::kLater},
      {1, now - 300, two, Due::kNow},
      {2, now - 599, two, Due::kLater},
      {2, 0, two, Due::kNow},  // made due from the console
      // Past the end of the list (it was shortened): bounced, not kept forever.
      {3, now, two, Due::kExhausted},
      {10, 0, two, Due::kExhausted},
      {1, now - 1'000'000, {}, Due::kExhausted},
  };
  for (const auto& c : cases) {
    orvotypes::QueueItem it;
    it.RetryCount = c.retry;
    it.LastTryTimestamp = c.last_try;
    EXPECT_EQ(ItemDue(it, c.strategy, now), c.want) << c.retry << " " << now - c.last_try;
    EXPECT_EQ(RetriesExhausted(c.retry, c.strategy), c.want == Due::kExhausted) << c.retry;
  }
}

// An item whose tries have run out (the list was shortened or emptied since
// it last failed) is bounced and deleted by the next pass, with no further
// delivery; one with a try left is delivered.
TEST(QueuePass, ExhaustedItemGetsNoFurtherDelivery) {
  struct Case {
    std::string name;
    std::vector<int64_t> strategy;
    int64_t failures;
    bool delivered;
  } cases[] = {
      {"one try left", {0, 0}, 2, true},
      {"list shortened", {0}, 2, false},
      {"list shortened far", {0, 0}, 7, false},
      {"list emptied", {}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueEnv env;
    ASSERT_TRUE(env.params->Queue->RetryStrategy->Set(env.ctx, c.strategy));
    ASSERT_TRUE(env.params->Reports->RetryBeforeNotify->Set(env.ctx, 1));
    env.Queue("ann@d.org", {"bob@d.org"}, kMsg);
    auto q = env.Items();
    ASSERT_EQ(q.size(), 1u);
    ASSERT_TRUE(env.queue->UpdateQueueRetry(env.ctx, q[0].QId, c.failures, 0));
    std::vector<std::string> steps;
    SetStepHook([&](std::string_view step, const orvotypes::QueueItem&) { steps.emplace_back(step); });
    env.Pass();
    SetStepHook(nullptr);

    EXPECT_EQ(env.Mails("bob").size(), c.delivered ? 1u : 0u);
    std::vector<std::string> subjects;
    for (const auto& it : env.Items()) {
      EXPECT_EQ(it.Rcpt, "ann@d.org") << "the item itself is gone";
      subjects.push_back(testenv::SubjectOf(env, it.Body));
    }
    if (c.delivered) {
      EXPECT_TRUE(subjects.empty());
      EXPECT_EQ(steps, (std::vector<std::string>{"deliver", "delivered", "seen", "deleted"}));
    } else {
      const std::vector<std::string> exceeded = {"Ошибка доставки письма. Исчерпан лимит попыток доставки."};
      EXPECT_EQ(subjects, exceeded);
      EXPECT_EQ(steps, (std::vector<std::string>{"deliver", "deleted"}));
      EXPECT_TRUE(env.sink.Contains("** => bob@d.org Discard message due to retry limit exceeded."));
      EXPECT_FALSE(env.sink.Contains("local deliver"));
      EXPECT_FALSE(env.sink.Contains("== Retry"));
    }
  }
}

TEST(QueuePass, ItemNotDueIsLeftAlone) {
  QueueEnv env;
  ASSERT_TRUE(env.params->Queue->RetryStrategy->Set(env.ctx, {3600}));
  ASSERT_TRUE(env.params->LMTP->Delivery->Set(env.ctx, true));
  ASSERT_TRUE(env.params->LMTP->Port->Set(env.ctx, testenv::ClosedPort()));
  env.Queue("ann@d.org", {"bob@d.org"}, kMsg);
  env.Pass();
  auto first = env.Items();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].RetryCount, 1);
  env.sink.Clear();
  ASSERT_TRUE(env.params->LMTP->Delivery->Set(env.ctx, false));
  env.Pass();
  auto second = env.Items();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].RetryCount, 1);
  EXPECT_TRUE(env.Mails("bob").empty());
  EXPECT_FALSE(env.sink.Contains("SMTP queue"));
}

TEST(QueuePass, OverlappingCallAndEndedContext) {
  QueueEnv env;
  env.Queue("ann@d.org", {"bob@d.org", "ann@d.org"}, kMsg);
  // A pass that ended before it began starts nothing.
  auto [ended, cancel] = WithCancel(env.ctx);
  cancel();
  ASSERT_TRUE(ProcessQueue(ended));
  EXPECT_EQ(env.Items().size(), 2u);

  // A call while a pass runs returns at once.
  std::atomic<int> inner{0};
  SetStepHook([&](std::string_view step, const orvotypes::QueueItem&) {
    if (step == "deliver") inner += ProcessQueue(env.ctx) ? 1 : 100;
  });
  env.Pass();
  SetStepHook(nullptr);
  EXPECT_EQ(inner.load(), 2);
  EXPECT_TRUE(env.Items().empty());
  EXPECT_EQ(env.Mails("bob").size(), 1u);
  EXPECT_EQ(env.Mails("ann").size(), 1u);
}

TEST(QueuePass, ContextEndedDuringPassLeavesItemsUnchanged) {
  QueueEnv env;
  ASSERT_TRUE(env.params->Queue->ConcurrentJobs->Set(env.ctx, 1));
  env.Queue("ann@d.org", {"bob@d.org", "ann@d.org"}, kMsg);
  auto [ctx, cancel] = WithCancel(env.ctx);
  int started = 0;
  SetStepHook([&](std::string_view step, const orvotypes::QueueItem&) {
    if (step == "deliver" && ++started == 1) cancel();
  });
  auto st = ProcessQueue(ctx);
  SetStepHook(nullptr);
  ASSERT_TRUE(st) << Txt(st.error());
  EXPECT_EQ(started, 1);
  auto items = env.Items();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& it : items) EXPECT_EQ(it.RetryCount, 0) << it.Rcpt;
  EXPECT_TRUE(env.Mails("bob").empty());
  EXPECT_TRUE(env.sink.Contains("queue processing deadline reached"));
  // The next pass delivers both.
  env.Pass();
  EXPECT_TRUE(env.Items().empty());
  EXPECT_EQ(env.Mails("bob").size() + env.Mails("ann").size(), 2u);
}

// A pass killed at each of its settlement steps: after a restart every
// recipient holds exactly one copy and the queue is empty. A kill at
// "delivered" leaves the item queued with its copies already stored.
TEST(QueuePass, KilledPassNeitherLosesNorDuplicates) {
  const int kSteps = 3 * 4;  // deliver, delivered, seen, deleted for each of three items
  for (int killAt = 1; killAt <= kSteps + 1; ++killAt) {
    SCOPED_TRACE(killAt);
    QueueEnv env;
    ASSERT_TRUE(env.params->Queue->ConcurrentJobs->Set(env.ctx, 1));
    env.Queue("ann@d.org", {"bob@d.org", "ann@d.org", "carol@d.org"}, kMsg);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int> n{0};
      SetStepHook([&](std::string_view, const orvotypes::QueueItem&) {
        if (++n == killAt) ::_exit(3);
      });
      ::_exit(ProcessQueue(env.ctx) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), killAt <= kSteps ? 3 : 0);
    ASSERT_TRUE(env.queue->Close(env.ctx));
    ASSERT_TRUE(env.queue->Open(env.ctx));
    env.Pass();
    EXPECT_TRUE(env.Items().empty());
    for (const char* u : {"bob", "ann", "carol"}) EXPECT_EQ(env.Mails(u).size(), 1u) << u;
  }
}

}  // namespace
}  // namespace orvo::mailengine::queue

namespace orvo::mailengine::queue {
namespace {

// An SMTP peer on loopback that accepts everything (also as an LMTP server),
// each connection on a thread of its own, and keeps the MAIL FROM and RCPT
// TO arguments. The destructor waits until every client has closed.
struct OldServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::mutex mu;  // guards mailFrom and rcpts while connections run
  std::string mailFrom;
  std::vector<std::string> rcpts;
  std::atomic<int> messages{0};
  std::function<void()> onData;  // runs before the reply to the end of data
  std::thread th;
  OldServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      std::vector<std::thread> conns;
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) conns.emplace_back([this, c] { Serve(c); });
      for (auto& t : conns) t.join();
    });
  }
  ~OldServer() {
    ::shutdown(fd, SHUT_RDWR);
    th.join();
    ::close(fd);
  }
  void Serve(int c) {
    auto say = [c](std::string_view s) { (void)!::write(c, s.data(), s.size()); };
    say("220 old.example\r\n");
    std::string buf;
    bool data = false;
    char ch;
    while (::read(c, &ch, 1) == 1) {
      buf += ch;
      if (!buf.ends_with("\r\n")) continue;
      std::string line = buf.substr(0, buf.size() - 2);
      buf.clear();
      if (data) {
        if (line == ".") {
          data = false;
          if (onData) onData();
          ++messages;
          say("250 queued as X1\r\n");
        }
        continue;
      }
      std::string up = line;
      for (auto& u : up) u = static_cast<char>(std::toupper(static_cast<unsigned char>(u)));
      {
        std::lock_guard lk(mu);
        if (up.starts_with("MAIL FROM:")) mailFrom = line.substr(10);
        if (up.starts_with("RCPT TO:")) rcpts.push_back(line.substr(8));
      }
      if (up.starts_with("DATA")) {
        data = true;
        say("354 go\r\n");
      } else if (up.starts_with("QUIT")) {
        say("221 bye\r\n");
        break;
      } else {
        say("250 ok\r\n");
      }
    }
    ::close(c);
  }
};

// While a local domain migrates, a recipient not yet moved goes to the old
// servers with the virtual-domain sender; a moved one is delivered here.
TEST(QueuePass, MigratingDomainSendsUnmovedMailboxToOldServers) {
  QueueEnv env;
  OldServer old;
  ASSERT_TRUE(env.db->SetBool(env.ctx, "MigrationMode", true));
  ASSERT_TRUE(migration::SetSettings(env.ctx, "d.org", "virt.org", {"bob@d.org"},
                                     {fmt::format("127.0.0.1:{}", old.port)}));
  env.Queue("ann@d.org", {"bob@d.org", "carol@d.org"}, kMsg, "", "");
  env.Pass();
  EXPECT_TRUE(env.Items().empty());
  EXPECT_EQ(env.Mails("bob").size(), 1u);
  EXPECT_TRUE(env.sink.Contains("=> carol@d.org to 127.0.0.1(127.0.0.1) OK (migration mode)"));
  EXPECT_NE(old.mailFrom.find("<carol@virt.org>"), std::string::npos) << old.mailFrom;
}

// The pass context ends while the LMTP server holds the message: the pass
// waits for the running task, settles its item under its own context (no
// second delivery later) and starts no further item.
// A worker's next delivery does not wait for its last item's queue commit:
// with one job, the second item is being delivered while the first one's
// deletion is still under way; every item ends settled.
TEST(QueuePass, NextDeliveryRunsBesideTheLastSettlement) {
  QueueEnv env;
  ASSERT_TRUE(env.params->Queue->ConcurrentJobs->Set(env.ctx, 1));
  env.Queue("ann@d.org", {"bob@d.org", "ann@d.org", "carol@d.org"}, kMsg);
  std::mutex mu;
  std::condition_variable cv;
  int delivering = 0, deleted = 0;
  bool besides = false;
  SetStepHook([&](std::string_view step, const orvotypes::QueueItem&) {
    std::unique_lock lk(mu);
    if (step == "deliver") ++delivering;
    if (step == "deleted" && ++deleted == 1)
      besides = cv.wait_for(lk, std::chrono::seconds(5), [&] { return delivering >= 2; });
    cv.notify_all();
  });
  env.Pass();
  SetStepHook(nullptr);
  EXPECT_TRUE(besides) << "the second delivery waited for the first deletion";
  EXPECT_EQ(deleted, 3);
  EXPECT_TRUE(env.Items().empty());
  for (const char* box : {"bob", "ann", "carol"}) EXPECT_EQ(env.Mails(box).size(), 1u) << box;

}

// A worker goes on delivering while its first settlement is held: two
// settlements may wait beside the held one, so deliveries two to four run
// meanwhile and the fifth waits. Every item is settled once at the end.
TEST(QueuePass, DeliveriesGoOnWhileASettlementIsHeld) {
  QueueEnv env;
  ASSERT_TRUE(env.params->Queue->ConcurrentJobs->Set(env.ctx, 1));
  const std::vector<std::string> rcpts = {"bob@d.org", "ann@d.org", "carol@d.org", "bob@d.org", "ann@d.org"};
  for (std::size_t i = 0; i < rcpts.size(); ++i) {
    std::string msg = kMsg;
    msg.replace(msg.find("<Abc.1@"), 7, fmt::format("<Abc.{}@", 10 + i));
    env.Queue("ann@d.org", {rcpts[i]}, msg);
  }
  std::mutex mu;
  std::condition_variable cv;
  int delivering = 0, deleted = 0, beside = -1;
  SetStepHook([&](std::string_view step, const orvotypes::QueueItem&) {
    std::unique_lock lk(mu);
    if (step == "deliver") ++delivering;
    if (step == "deleted" && ++deleted == 1) {
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return delivering >= 4; });
      // The fifth must not begin.
      cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return delivering >= 5; });
      beside = delivering;
    }
    cv.notify_all();
  });
  env.Pass();
  SetStepHook(nullptr);
  EXPECT_EQ(beside, 4) << "deliveries begun while the first settlement was held";
  EXPECT_EQ(deleted, 5);
  EXPECT_TRUE(env.Items().empty());
  EXPECT_EQ(env.Mails("bob").size(), 2u);
  EXPECT_EQ(env.Mails("ann").size(), 2u);
  EXPECT_EQ(env.Mails("carol").size(), 1u);
}

TEST(QueuePass, DeadlineDuringDeliveryWaitsAndSettles) {
  QueueEnv env;
  OldServer lmtp;
  ASSERT_TRUE(env.params->Queue->ConcurrentJobs->Set(env.ctx, 1));
  ASSERT_TRUE(env.params->LMTP->Delivery->Set(env.ctx, true));
  ASSERT_TRUE(env.params->LMTP->Port->Set(env.ctx, lmtp.port));
  env.Queue("ann@d.org", {"bob@d.org", "carol@d.org"}, kMsg);
  auto [ctx, cancel] = WithTimeout(env.ctx, std::chrono::hours(1));
  lmtp.onData = [&, cancel = cancel] {
    cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  auto st = ProcessQueue(ctx);
  ASSERT_TRUE(st) << Txt(st.error());
  EXPECT_TRUE(ctx.Done());
  ASSERT_EQ(lmtp.messages.load(), 1);
  ASSERT_EQ(lmtp.rcpts.size(), 1u);
  auto items = env.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(lmtp.rcpts[0], "<" + items[0].Rcpt + ">");
  EXPECT_EQ(items[0].RetryCount, 0);
  EXPECT_TRUE(env.sink.Contains("local deliver OK"));
}


// A DNS server whose zone slow.test is never answered (every look-up there
// runs into the resolver's time-out) and whose fast.test has its MX on
// loopback; the queue pass's MX look-ups ask it. Undone by the destructor.
struct SlowDns {
  testing::dnstest::Server srv;
  explicit SlowDns(int mxPort) {
    srv.AddUnansweredZone("slow.test").AddMX("fast.test", "mx.fast.test", 10).AddA("mx.fast.test", "127.0.0.1");
    SetMxPortForTesting(mxPort);
  }
  Status Start() {
    ORVO_TRY(srv.Start());
    return util::dns::SetServers({srv.Address()});
  }
  ~SlowDns() {
    (void)util::dns::SetServers({});
    SetMxPortForTesting(0);
    SetStepHook(nullptr);
  }
};

std::vector<std::string> Rcpts(const std::string& domain, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("r{:03}@{}", i, domain));
  return out;
}

// Waits (polling, at most a minute) until done() holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Settlements of items whose recipient is in domain, counted by the step hook.
struct Settled {
  std::atomic<int> retried{0}, deleted{0};
  explicit Settled(std::string domain) {
    SetStepHook([this, d = "@" + std::move(domain)](std::string_view step, const orvotypes::QueueItem& item) {
      if (!item.RcptEmail.ends_with(d)) return;
      if (step == "retry") ++retried;
      if (step == "deleted") ++deleted;
    });
  }
  int Count() const { return retried + deleted; }
};

// A message to 300 recipients whose MX look-ups never get an answer is
// queued before local mail: the local mail is stored while the remote
// look-ups still run, also mail that arrives during that pass (delivered by
// an overlapping one), and the remote items are then deferred as before,
// none lost.
TEST(QueuePass, LocalMailDoesNotWaitForSlowRemoteRecipients) {
  QueueEnv env;
  SlowDns dns(testenv::ClosedPort());
  ORVO_DNSTEST_START(dns);
  env.Queue("ann@d.org", Rcpts("slow.test", 300), kMsg);
  env.Queue("ann@d.org", {"bob@d.org"}, kMsg);
  Settled slow("slow.test");

  auto [ctx, cancel] = WithCancel(env.ctx);
  std::atomic<bool> passEnded{false};
  std::thread pass([&, ctx = ctx] {
    EXPECT_TRUE(ProcessQueue(ctx));
    passEnded = true;
  });
  EXPECT_TRUE(Eventually([&] { return env.Mails("bob").size() == 1; }));
  std::string later = kMsg;
  later.replace(later.find("<Abc.1@"), 7, "<Abc.2@");
  env.Queue("ann@d.org", {"carol@d.org"}, later);
  env.Pass();
  EXPECT_EQ(env.Mails("carol").size(), 1u);
  EXPECT_FALSE(passEnded.load());
  EXPECT_LT(slow.Count(), 300);
  // A look-up that timed out defers its item as before.
  EXPECT_TRUE(Eventually([&] { return slow.retried > 0; }));
  cancel();
  pass.join();

  auto items = env.Items();
  ASSERT_EQ(items.size(), 300u);
  int deferred = 0;
  for (const auto& it : items) {
    EXPECT_TRUE(it.Rcpt.ends_with("@slow.test")) << it.Rcpt;
    EXPECT_LE(it.RetryCount, 1) << it.Rcpt;
    deferred += it.RetryCount == 1;
  }
  EXPECT_EQ(deferred, slow.retried.load());
  EXPECT_EQ(slow.deleted.load(), 0);
  EXPECT_EQ(env.Mails("bob").size(), 1u);
  EXPECT_EQ(env.Mails("carol").size(), 1u);
}

// Two remote messages in one pass: one to 300 recipients in a domain whose
// look-ups never answer, queued first, and one to 20 recipients whose MX
// accepts at once. With two workers the slow message holds one of them, so
// the other delivers all 20 while only the first slow look-ups run out.
TEST(QueuePass, OneMessageHoldsABoundedShareOfRemoteWorkers) {
  QueueEnv env;
  OldServer mx;
  SlowDns dns(mx.port);
  ORVO_DNSTEST_START(dns);
  ASSERT_TRUE(env.params->Queue->ConcurrentJobs->Set(env.ctx, 2));
  env.Queue("ann@d.org", Rcpts("slow.test", 300), kMsg);
  std::string other = kMsg;
  other.replace(other.find("<Abc.1@"), 7, "<Abc.2@");
  env.Queue("ann@d.org", Rcpts("fast.test", 20), other);
  Settled slow("slow.test");

  auto [ctx, cancel] = WithCancel(env.ctx);
  std::thread pass([&, ctx = ctx] { EXPECT_TRUE(ProcessQueue(ctx)); });
  EXPECT_TRUE(Eventually([&] { return mx.messages.load() == 20; })) << mx.messages.load();
  // Without the bound both workers soon wait on slow look-ups, and each fast
  // recipient waits for one of them to run out.
  EXPECT_LT(slow.Count(), 10);
  cancel();
  pass.join();
  EXPECT_EQ(mx.rcpts.size(), 20u);
  for (const auto& it : env.Items()) EXPECT_TRUE(it.Rcpt.ends_with("@slow.test")) << it.Rcpt;
  SmtpConnPool().CloseAll();  // the peer serves until its connection closes
}
// Passes that overlap while each waits on look-ups that never answer: each
// new pass takes the message queued since the last, and together they run at
// most twice a pass's workers on remote items (two per pass here), however
// many passes run.
TEST(QueuePass, OverlappingPassesShareTheRemoteWorkers) {
  QueueEnv env;
  SlowDns dns(testenv::ClosedPort());
  ORVO_DNSTEST_START(dns);
  ASSERT_TRUE(env.params->Queue->ConcurrentJobs->Set(env.ctx, 2));
  std::mutex mu;
  std::size_t started = 0, running = 0, most = 0;
  SetStepHook([&](std::string_view step, const orvotypes::QueueItem& item) {
    if (!item.RcptEmail.ends_with("@slow.test")) return;
    std::lock_guard lk(mu);
    if (step == "deliver") {
      ++started;
      most = std::max(most, ++running);
    } else if ((step == "retry" || step == "deleted") && running > 0) {
      --running;
    }
  });
  auto seen = [&] {
    std::lock_guard lk(mu);
    return std::pair(started, most);
  };
  auto [ctx, cancel] = WithCancel(env.ctx);
  std::vector<std::thread> passes;
  for (int k = 1; k <= 5; ++k) {
    std::string msg = kMsg;
    msg.replace(msg.find("<Abc.1@"), 7, fmt::format("<Abc.{}@", k));
    env.Queue("ann@d.org", Rcpts("slow.test", 10), msg);
    const std::size_t before = seen().first;
    passes.emplace_back([&, ctx = ctx] { EXPECT_TRUE(ProcessQueue(ctx)); });
    // The pass has started its workers, or been granted none.
    for (int i = 0; i < 20 && seen().first == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GE(seen().first, 4u);
  EXPECT_LE(seen().second, 4u) << "remote deliveries at once";
  cancel();
  for (auto& t : passes) t.join();
  SetStepHook(nullptr);
}

}  // namespace
}  // namespace orvo::mailengine::queue
