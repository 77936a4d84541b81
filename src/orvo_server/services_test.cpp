#include "orvo_server/services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/testctx.h"

#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "testing/memsettings/env.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;

int FreePort() { return testing::FreeTcpPort(); }

int Dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "cannot connect to " << port;
  return s;
}

// What the server side sent before closing: the bytes, or "" at once-closed.
std::string ReadAll(int s) {
  std::string out;
  char buf[256];
  pollfd p{s, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

struct Listener {
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::shared_ptr<web::DoneSignal> done = std::make_shared<web::DoneSignal>();
  std::thread th;
  std::mutex mu;
  std::vector<std::string> served;  // client addresses seen by the handler
  std::set<std::thread::id> threads;  // the threads that ran the handler
  std::atomic<bool> release{false};
  std::set<std::string> bannedIPs;

  // endAtEof: the handler also ends when its client closes the connection.
  // linger: it then closes its socket, says so, and takes this long to end.
  explicit Listener(ListenerParams p, std::set<std::string> banned = {}, bool endAtEof = false,
                    std::chrono::milliseconds linger = 0ms)
      : bannedIPs(std::move(banned)) {
    auto [c, cancelFn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancelFn;
    th = std::thread([this, p, endAtEof, linger] {
      Service(
          ctx, done, p,
          [this, endAtEof, linger](const Context&, boost::asio::ip::tcp::socket sock, bool tls,
                                   const ConnClosed& closed) {
            boost::system::error_code ec;
            std::string ip = sock.remote_endpoint(ec).address().to_string();
            {
              std::lock_guard lk(mu);
              served.push_back(ip + (tls ? " tls" : ""));
              threads.insert(std::this_thread::get_id());
            }
            std::string hello = "hello\r\n";
            boost::asio::write(sock, boost::asio::buffer(hello), ec);
            while (!release) {
              if (!endAtEof) {
                std::this_thread::sleep_for(10ms);
                continue;
              }
              pollfd in{sock.native_handle(), POLLIN, 0};
              char c;
              if (::poll(&in, 1, 10) > 0 && ::recv(sock.native_handle(), &c, 1, 0) <= 0) break;
            }
            if (linger > 0ms) {
              sock.close(ec);
              closed();
              std::this_thread::sleep_for(linger);
            }
          },
          [this](const Context&, const std::string& ip) -> Result<bool> {
            if (ip == "fail") return commerr::Fail("ban list unreadable");
            return bannedIPs.contains(ip);
          });
    });
  }
  ~Listener() {
    release = true;
    cancel();
    if (th.joinable()) th.join();
  }
};

TEST(Listeners, LimitBanAndShutdown) {
  journal::CaptureSink sink;
  int port = FreePort();
  {
    Listener l({.name = "SMTP", .listenIP = "127.0.0.1", .port = port, .maxConn = 1, .implicitTLS = true});
    int a = Dial(port);
    char buf[16];
    ASSERT_EQ(::read(a, buf, 7), 7);  // the handler holds the only permit
    int b = Dial(port);
    EXPECT_EQ(ReadAll(b), "");  // closed without a byte
    ::close(b);
    EXPECT_TRUE(sink.Has(4, "[SMTP] too many connections"));
    {
      std::lock_guard lk(l.mu);
      EXPECT_EQ(l.served, std::vector<std::string>{"127.0.0.1 tls"});
    }
    // The listener reports only after its last connection ended.
    l.cancel();
    EXPECT_FALSE(l.done->WaitFor(1500ms));
    l.release = true;
    EXPECT_TRUE(l.done->WaitFor(5000ms));
    ::close(a);
  }
  sink.Clear();
  {
    // Every local address: an IPv4 client is looked up by its IPv4 address.
    // A port of its own: the first one's could meanwhile be the local port
    // of another test's connection, which an any-address bind then refuses.
    const int anyPort = FreePort();
    Listener l({.name = "IMAP", .listenIP = "", .port = anyPort, .maxConn = 5, .implicitTLS = false}, {"127.0.0.1"});
    int c = Dial(anyPort);
    EXPECT_EQ(ReadAll(c), "");
    ::close(c);
    // The one line of the listener is its address; the banned client gets none.
    for (const auto& line : sink.Lines())
      if (line.msg.find("[IMAP]") != std::string::npos) {
        EXPECT_TRUE(line.msg.starts_with("[IMAP] listening on ")) << line.msg;
      }
    std::lock_guard lk(l.mu);
    EXPECT_TRUE(l.served.empty());
  }
}

// Connections one after the other run on the thread the first one had, and
// the end of the run does not wait for threads idling between connections.
TEST(Listeners, IdleThreadsServeTheNextConnectionsAndEndWithTheRun) {
  int port = FreePort();
  Listener l({.name = "SMTP", .listenIP = "127.0.0.1", .port = port, .maxConn = 2, .implicitTLS = false});
  l.release = true;
  constexpr int kConns = 20;
  for (int i = 0; i < kConns; ++i) {
    int c = Dial(port);
    EXPECT_EQ(ReadAll(c), "hello\r\n");
    ::close(c);
    std::this_thread::sleep_for(50ms);  // lets the thread reach its idle wait
  }
  {
    std::lock_guard lk(l.mu);
    EXPECT_EQ(l.served.size(), size_t(kConns));
    EXPECT_LT(l.threads.size(), size_t(kConns / 2));
  }
  l.cancel();
  EXPECT_TRUE(l.done->WaitFor(5000ms));
}

TEST(Listeners, LimitZeroRefusesEveryConnection) {
  journal::CaptureSink sink;
  int port = FreePort();
  Listener l({.name = "IMAPS", .listenIP = "127.0.0.1", .port = port, .maxConn = 0, .implicitTLS = true});
  for (int i = 0; i < 2; ++i) {
    int s = Dial(port);
    EXPECT_EQ(ReadAll(s), "");
    ::close(s);
  }
  EXPECT_TRUE(sink.Has(4, "[IMAPS] too many connections"));
}

TEST(Listeners, PortInUseIsOneLineAndAnImmediateReport) {
  journal::CaptureSink sink;
  int port = FreePort();
  Listener first({.name = "SMTP", .listenIP = "127.0.0.1", .port = port, .maxConn = 5});
  int s = Dial(port);  // the first listener is up
  ::close(s);
  Listener second({.name = "SMTPS", .listenIP = "127.0.0.1", .port = port, .maxConn = 5});
  EXPECT_TRUE(second.done->WaitFor(3000ms));
  bool found = false;
  for (const auto& line : sink.Lines())
    if (line.priority == 4 && line.msg.starts_with("[SMTPS] listen error: ")) found = true;
  EXPECT_TRUE(found);
  // Only the listener that listens says where.
  EXPECT_TRUE(sink.Has(6, fmt::format("[SMTP] listening on 127.0.0.1:{}", port)));
  EXPECT_FALSE(sink.Contains("[SMTPS] listening"));
  // The first one still serves.
  int again = Dial(port);
  char buf[8];
  EXPECT_EQ(::read(again, buf, 7), 7);
  ::close(again);
}

TEST(Listeners, ClientAddress) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {{"127.0.0.1:25", "127.0.0.1"}, {"[::1]:993", "::1"}, {"[2001:db8::5]:1234", "2001:db8::5"},
               {"host", "host"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.remote), c.want) << c.remote;
}

// The first bytes the server sends on s within 5 s, at most n.
std::string ReadSome(int s, size_t n) {
  std::string out;
  char buf[64];
  pollfd p{s, POLLIN, 0};
  while (out.size() < n && ::poll(&p, 1, 5000) > 0) {
    ssize_t got = ::read(s, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

int LinesAt(const journal::CaptureSink& sink, int prio, const std::string& prefix) {
  int n = 0;
  for (const auto& l : sink.Lines())
    if (l.priority == prio && l.msg.starts_with(prefix)) ++n;
  return n;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(Listeners, PerClientShare) {
  struct Case {
    int64_t maxConn, want;
  } cases[] = {{0, 0}, {1, 1}, {5, 5}, {10, 10}, {20, 10}, {40, 10}, {100, 25}, {1000, 250}};
  for (const auto& c : cases) EXPECT_EQ(PerClientLimit(c.maxConn), c.want) << c.maxConn;
}

// n connections from address ip, each greeted, appended to held.
void HoldServed(int port, const char* ip, int n, std::vector<int>& held) {
  for (int i = 0; i < n; ++i) {
    int s = testing::DialLoopback(port, ip);
    ASSERT_GE(s, 0);
    held.push_back(s);
    EXPECT_EQ(ReadSome(s, 7), "hello\r\n") << i;
  }
}

// One address holding its share of the connections is refused more, and
// another address is still served.
TEST(Listeners, OneClientAddressCannotTakeEveryPermit) {
  journal::CaptureSink sink;
  int port = FreePort();
  Listener l({.name = "IMAP", .listenIP = "127.0.0.1", .port = port, .maxConn = 20});
  std::vector<int> held;
  ASSERT_NO_FATAL_FAILURE(HoldServed(port, "127.0.0.2", 10, held));
  int extra = testing::DialLoopback(port, "127.0.0.2");
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ReadAll(extra), "");
  ::close(extra);
  EXPECT_TRUE(sink.Has(4, "[IMAP] too many connections from 127.0.0.2"));
  int other = testing::DialLoopback(port, "127.0.0.3");
  ASSERT_GE(other, 0);
  EXPECT_EQ(ReadSome(other, 7), "hello\r\n");
  ::close(other);
  for (int s : held) ::close(s);
}

// A client at its share that reconnects as soon as one of its sessions
// ends gets the place that session frees, even while the session's thread
// is still ending; a quarter of its share (at least two) of such
// connections of one address wait at a time, one more is refused at once,
// and a wait that sees no place freed ends in the refusal.
TEST(Listeners, AClientAtItsShareWaitsAMomentForAPlace) {
  struct Case {
    int64_t maxConn;
    int share, waiters;
  } cases[] = {{20, 10, 2}, {100, 25, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxConn);
    EXPECT_EQ(ClientWaiters(PerClientLimit(c.maxConn)), c.waiters);
    journal::CaptureSink sink;
    int port = FreePort();
    // A long wait: on a loaded machine the place must free within it.
    Listener l({.name = "SMTP", .listenIP = "127.0.0.1", .port = port, .maxConn = c.maxConn, .clientGrace = 3s}, {},
               true);
    std::vector<int> held;
    ASSERT_NO_FATAL_FAILURE(HoldServed(port, "127.0.0.2", c.share, held));
    std::vector<int> waiting;
    for (int i = 0; i < c.waiters; ++i) {
      waiting.push_back(testing::DialLoopback(port, "127.0.0.2"));
      ASSERT_GE(waiting.back(), 0);
    }
    std::this_thread::sleep_for(50ms);  // all accepted and waiting, none closed
    for (int s : waiting) {
      char b;
      EXPECT_EQ(::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "a waiter was refused at once";
    }
    int over = testing::DialLoopback(port, "127.0.0.2");
    ASSERT_GE(over, 0);
    EXPECT_EQ(ReadAll(over), "") << "one waiter too many of one address";
    ::close(over);
    ::close(held.back());
    held.pop_back();
    // One place freed: one of the waiters gets it, the others' waits end.
    int greeted = 0;
    for (int s : waiting) greeted += int(ReadSome(s, 7) == "hello\r\n");
    EXPECT_EQ(greeted, 1);
    EXPECT_EQ(LinesAt(sink, 4, "[SMTP] too many connections from 127.0.0.2"), c.waiters);
    for (int s : waiting) ::close(s);
    for (int s : held) ::close(s);
  }
}

// A session whose socket is closed no longer counts against its address's
// share while its thread is still ending: a client with fewer sessions than
// its share, each reconnecting as soon as the server closed the last one, is
// never refused, though every ended session's thread lingers past the grace
// of the waiters (on a busy machine, a session's teardown and last log line).
TEST(Listeners, AClosedSessionLeavesItsAddressShareBeforeItsThreadEnds) {
  journal::CaptureSink sink;
  int port = FreePort();
  Listener l({.name = "SMTP", .listenIP = "127.0.0.1", .port = port, .maxConn = 100}, {}, true, 800ms);
  constexpr int kSessions = 20, kRounds = 3;  // of a share of 25; 60 threads of the 100 permits at most
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> held;
    ASSERT_NO_FATAL_FAILURE(HoldServed(port, "127.0.0.2", kSessions, held));
    for (int s : held) {
      ::shutdown(s, SHUT_WR);
      EXPECT_EQ(ReadAll(s), "");  // the server has closed its side
      ::close(s);
    }
  }
  EXPECT_EQ(LinesAt(sink, 4, "[SMTP] too many connections"), 0);
}

// A connection that gets no thread is refused and logged; the listener lives
// on and serves the next one once threads can start again.
TEST(Listeners, ConnectionWithoutAThreadIsRefusedAndTheListenerGoesOn) {
  journal::CaptureSink sink;
  int port = FreePort();
  Listener l({.name = "SMTP", .listenIP = "127.0.0.1", .port = port, .maxConn = 5});
  l.release = true;
  {
    testing::NoNewThreads noThreads;
    for (int i = 0; i < 3; ++i) {
      int s = testing::DialLoopback(port);
      ASSERT_GE(s, 0);
      EXPECT_EQ(ReadAll(s), "") << i;
      ::close(s);
    }
  }
  EXPECT_EQ(LinesAt(sink, 3, "[SMTP] connection from 127.0.0.1 refused: cannot start a thread: "), 1);
  int s = testing::DialLoopback(port);
  ASSERT_GE(s, 0);
  EXPECT_EQ(ReadAll(s), "hello\r\n");
  ::close(s);
  std::lock_guard lk(l.mu);
  EXPECT_EQ(l.served.size(), 1u);
}

// Out of descriptors, the accept loop waits between attempts instead of
// spinning, logs the condition once, and accepts the waiting client after.
TEST(Listeners, OutOfDescriptorsIsLoggedOnceWithoutSpinning) {
  journal::CaptureSink sink;
  int port = FreePort();
  Listener l({.name = "IMAP", .listenIP = "127.0.0.1", .port = port, .maxConn = 5});
  l.release = true;
  int first = Dial(port);  // the listener is up and has served once
  EXPECT_EQ(ReadAll(first), "hello\r\n");
  ::close(first);
  int waiting = -1;
  {
    testing::FdLimit limit(1);  // the client's socket takes the last one
    waiting = testing::DialLoopback(port);
    ASSERT_GE(waiting, 0);
    for (int i = 0; i < 250 && LinesAt(sink, 3, "[IMAP] accept: ") == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(LinesAt(sink, 3, "[IMAP] accept: "), 1);
    const double before = CpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(CpuSeconds() - before, 0.5) << "the accept loop spins";
    EXPECT_EQ(LinesAt(sink, 3, "[IMAP] accept: "), 1);
    EXPECT_TRUE(sink.Has(3, "[IMAP] accept: Too many open files"));
  }
  EXPECT_EQ(ReadAll(waiting), "hello\r\n");
  ::close(waiting);
}

TEST(QueueTick, PassesUnderTheTimeLimitAfterOnePeriod) {
  journal::CaptureSink sink;
  testing::memsettings::SettingsEnv env(false);
  ASSERT_TRUE(env.db->SetInt(env.ctx, "QueueJobTtlMinutes", 0));
  auto [ctx, cancel] = WithCancel(env.ctx);
  auto done = std::make_shared<web::DoneSignal>();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> limits;
  auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> firstAt{-1};
  std::thread th([&, ctx = ctx] {
    QueueLoop(ctx, done, [&](const Context& pctx) -> Status {
      Context::Clock::time_point dl;
      EXPECT_TRUE(pctx.Deadline(&dl));
      std::lock_guard lk(mu);
      if (limits.empty())
        firstAt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      limits.push_back(dl - Context::Clock::now());
      return commerr::Fail("pass failed");  // only a debug line
    }, 200ms);
  });
  while (true) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lk(mu);
    if (limits.size() >= 2) break;
  }
  cancel();
  th.join();
  EXPECT_TRUE(done->WaitFor(0ms));
  EXPECT_GE(firstAt.load(), 190);  // not at once
  for (auto d : limits) {
    EXPECT_GT(d, std::chrono::minutes(14));
    EXPECT_LE(d, std::chrono::minutes(15));
  }
  EXPECT_TRUE(sink.Has(6, "[System] Queue stopped"));
}

TEST(QueueTick, UnreadableTimeLimitSkipsThePass) {
  testing::memsettings::SettingsEnv env(false);
  env.db->FailRead("QueueJobTtlMinutes");
  auto [ctx, cancel] = WithCancel(env.ctx);
  auto done = std::make_shared<web::DoneSignal>();
  std::atomic<int> passes{0};
  std::thread th([&, ctx = ctx] {
    QueueLoop(ctx, done, [&](const Context&) -> Status {
      ++passes;
      return Ok();
    }, 50ms);
  });
  std::this_thread::sleep_for(400ms);
  cancel();
  th.join();
  EXPECT_EQ(passes.load(), 0);
  EXPECT_TRUE(done->WaitFor(0ms));
}

// A pass that records its start and, while holding, waits for the test.
struct PassGate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool hold = false;
  uint64_t seenNotes = 0;  // the wake's notes when the latest pass started

  Status Run(uint64_t notes) {
    std::unique_lock lk(mu);
    ++started;
    seenNotes = std::max(seenNotes, notes);
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    return Ok();
  }
  // Whether `count` passes have started within `within`.
  bool WaitStarted(int count, std::chrono::milliseconds within) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return started >= count; });
  }
  int Started() {
    std::lock_guard lk(mu);
    return started;
  }
  void Hold(bool on) {
    {
      std::lock_guard lk(mu);
      hold = on;
    }
    cv.notify_all();
  }
};

TEST(QueueTick, NoteStartsAPassAtOnceAndNotesDuringItOneMoreAfterIt) {
  testing::memsettings::SettingsEnv env(false);
  auto [ctx, cancel] = WithCancel(env.ctx);
  auto done = std::make_shared<web::DoneSignal>();
  orvofuncs::QueueWake wake;
  PassGate gate;
  std::thread th([&, ctx = ctx] {
    QueueLoop(ctx, done, [&](const Context&) { return gate.Run(wake.Notes()); }, std::chrono::hours(1), wake);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.Started(), 0);  // nothing noted, no tick yet

  gate.Hold(true);
  wake.Note();
  ASSERT_TRUE(gate.WaitStarted(1, 5s));
  // Notes while the woken pass runs: one pass after it, not one per note.
  for (int i = 0; i < 5; ++i) wake.Note();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.Started(), 1);
  gate.Hold(false);
  ASSERT_TRUE(gate.WaitStarted(2, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gate.Started(), 2);

  // Notes from many threads at once: every one is covered by a pass that
  // started after it.
  std::vector<std::thread> noters;
  for (int t = 0; t < 8; ++t)
    noters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) wake.Note();
    });
  for (auto& t : noters) t.join();
  const uint64_t last = wake.Notes();
  std::unique_lock lk(gate.mu);
  EXPECT_TRUE(gate.cv.wait_for(lk, 5s, [&] { return gate.seenNotes >= last; }));
  lk.unlock();

  cancel();
  th.join();
  EXPECT_TRUE(done->WaitFor(0ms));
}

TEST(QueueTick, WokenPassThatHangsLeavesTheTicksGoing) {
  testing::memsettings::SettingsEnv env(false);
  auto [ctx, cancel] = WithCancel(env.ctx);
  auto done = std::make_shared<web::DoneSignal>();
  orvofuncs::QueueWake wake;
  PassGate gate;
  gate.Hold(true);
  std::thread th([&, ctx = ctx] {
    QueueLoop(ctx, done, [&](const Context&) { return gate.Run(wake.Notes()); }, 300ms, wake);
  });
  wake.Note();
  ASSERT_TRUE(gate.WaitStarted(1, 5s));
  wake.Note();  // waits for the woken pass; the ticks do not
  ASSERT_TRUE(gate.WaitStarted(3, 5s));
  // The stop ends the waiting loop at once, not at the next tick.
  gate.Hold(false);
  cancel();
  th.join();
  EXPECT_TRUE(done->WaitFor(0ms));
}

}  // namespace
}  // namespace orvo::server
