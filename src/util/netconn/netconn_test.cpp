#include "util/netconn/netconn.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qaxlibs/orvotypes/security.h"
#include "testing/testctx.h"
#include "util/netconn/testcert_test.h"
#include "util/netconn/watchdog.h"

namespace orvo::util::netconn {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class ManualClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard l(mu_);
    return std::chrono::steady_clock::now() + offset_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard l(mu_);
    offset_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::duration offset_{};
};

// A connected pair on loopback: the server side as a Connection, the client
// as a plain socket.
struct Pair {
  asio::io_context io;
  tcp::socket client{io};
  std::shared_ptr<Connection> server;
  explicit Pair(std::shared_ptr<Clock> clock = SystemClock()) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    server = Connection::New(acc.accept(), std::move(clock));
  }
  std::string ReadClient(std::size_t n) {
    std::string s(n, '\0');
    asio::read(client, asio::buffer(s));
    return s;
  }
};

std::string ReadAll(Connection& c, std::size_t n) {
  std::string out;
  char buf[64];
  while (out.size() < n) {
    auto r = c.Read(buf, sizeof buf);
    if (!r) return out + "<" + r.error().Text() + ">";
    out.append(buf, *r);
  }
  return out;
}

TEST(Connection, PlainReadWriteAndEnd) {
  Pair p;
  EXPECT_EQ(p.server->RemoteAddr(), fmt::format("127.0.0.1:{}", p.client.local_endpoint().port()));
  EXPECT_FALSE(p.server->IsTLS());
  asio::write(p.client, asio::buffer(std::string("hello")));
  EXPECT_EQ(ReadAll(*p.server, 5), "hello");
  ASSERT_TRUE(p.server->Write("reply\r\n"));
  EXPECT_EQ(p.ReadClient(7), "reply\r\n");

  Writer w(p.server);
  w << "buffered";
  w.flush();
  EXPECT_TRUE(w.good());
  EXPECT_EQ(p.ReadClient(8), "buffered");

  p.client.shutdown(tcp::socket::shutdown_send);
  char b;
  auto r = p.server->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), orvotypes::ErrEOF())) << r.error().Text();
}

// Pieces shorter and longer than a flush, with and without bytes buffered
// before them, reach the peer whole and in order.
TEST(Writer, PiecesOfEverySizeInOrder) {
  const std::vector<std::vector<std::size_t>> cases = {
      {5, 70000, 3},      // short buffered, then a long one after them
      {70000, 70000, 1},  // long ones with nothing buffered
      {4095, 1, 4096, 4097, 0, 10},
      {8192, 100000, 2, 65536},
  };
  for (const auto& sizes : cases) {
    Pair p;
    Writer w(p.server);
    std::string want;
    for (std::size_t i = 0; i < sizes.size(); ++i) want += std::string(sizes[i], char('a' + i));
    auto got = std::async(std::launch::async, [&] { return p.ReadClient(want.size()); });
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      w.write(want.data() + at, static_cast<std::streamsize>(n));
      at += n;
    }
    w.flush();
    EXPECT_TRUE(w.good());
    EXPECT_TRUE(got.get() == want) << "sizes " << fmt::format("{}", fmt::join(sizes, " "));
  }
}

// A long piece written to a closed connection fails the stream and tells
// that the connection was closed, as a buffered one does at its flush.
TEST(Writer, LongPieceToAClosedConnection) {
  for (std::size_t n : {10, 100000}) {
    Pair p;
    Writer w(p.server);
    ASSERT_TRUE(p.server->Close());
    w.write(std::string(n, 'x').data(), static_cast<std::streamsize>(n));
    w.flush();
    EXPECT_FALSE(w.good()) << n;
    EXPECT_TRUE(w.ConnClosed()) << n;
  }
}

TEST(Connection, ReadDeadlineOnTheConnectionClock) {
  auto clock = std::make_shared<ManualClock>();
  Pair p(clock);
  ASSERT_TRUE(p.server->SetReadDeadline(std::chrono::steady_clock::now() + 300s));
  auto pending = std::async(std::launch::async, [&] {
    char b;
    return p.server->Read(&b, 1);
  });
  clock->Advance(301s);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrTimeout())) << r.error().Text();
}

TEST(Connection, CloseFromAnotherThreadEndsPendingRead) {
  Pair p;
  auto pending = std::async(std::launch::async, [&] {
    char b;
    return p.server->Read(&b, 1);
  });
  std::this_thread::sleep_for(20ms);  // let the read block; the outcome is the same either way
  ASSERT_TRUE(p.server->Close());
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrClosed())) << r.error().Text();
  auto again = p.server->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(commerr::Is(again.error(), ErrClosed()));
  EXPECT_FALSE(p.server->Write("x"));
  // The peer sees the end of the stream.
  char b;
  boost::system::error_code ec;
  p.client.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// The close hook runs once: at the first Close, also one of a TLS
// connection over the same socket, or at the end of a socket never closed.
TEST(Connection, OnCloseRunsOnceAtTheFirstCloseOrTheEnd) {
  for (const char* how : {"plain", "tls layer", "never closed"}) {
    SCOPED_TRACE(how);
    int runs = 0;
    {
      Pair p;
      p.server->OnClose([&] { ++runs; });
      if (std::string(how) == "tls layer") {
        auto tls = Connection::ServerTLS(p.server, std::make_shared<ssl::context>(ssl::context::tls_server));
        ASSERT_TRUE(tls);
        ASSERT_TRUE((*tls)->Close());
        EXPECT_EQ(runs, 1);
      }
      if (std::string(how) != "never closed") {
        (void)p.server->Close();
        EXPECT_EQ(runs, 1);
        char b;
        boost::system::error_code ec;
        p.client.read_some(asio::buffer(&b, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);  // the peer sees the end of the stream
      } else {
        EXPECT_EQ(runs, 0);
      }
    }
    EXPECT_EQ(runs, 1);
  }
}

TEST(Connection, UpgradeToTLSOverThePlainSocket) {
  orvo::testing::TempDir dir;
  auto files = testing::MakeTestCert(dir.path());
  if (files.cert.empty()) ORVO_SKIP_OR_FAIL("openssl command not available");
  auto sctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  sctx->use_certificate_chain_file(files.cert);
  sctx->use_private_key_file(files.key, ssl::context::pem);

  Pair p;
  // Plain first, then TLS on the same socket, as STARTTLS does.
  asio::write(p.client, asio::buffer(std::string("STARTTLS\r\n")));
  EXPECT_EQ(ReadAll(*p.server, 10), "STARTTLS\r\n");
  auto tls = Connection::ServerTLS(p.server, sctx);
  ASSERT_TRUE(tls) << tls.error().Text();
  EXPECT_TRUE((*tls)->IsTLS());

  auto client = std::async(std::launch::async, [&]() -> std::string {
    ssl::context cctx(ssl::context::tls_client);
    ssl::stream<tcp::socket&> s(p.client, cctx);
    boost::system::error_code ec;
    s.handshake(ssl::stream_base::client, ec);
    if (ec) return "handshake: " + ec.message();
    asio::write(s, asio::buffer(std::string("ping")), ec);
    std::string got(4, '\0');
    asio::read(s, asio::buffer(got), ec);
    if (ec) return "read: " + ec.message();
    return got;
  });
  EXPECT_EQ(ReadAll(**tls, 4), "ping");
  ASSERT_TRUE((*tls)->Write("pong"));
  EXPECT_EQ(client.get(), "pong");

  // Closing the TLS connection closes the plain one under it.
  ASSERT_TRUE((*tls)->Close());
  EXPECT_TRUE(p.server->Closed());
}

TEST(Connection, FailedHandshakeIsAReadError) {
  orvo::testing::TempDir dir;
  auto files = testing::MakeTestCert(dir.path());
  if (files.cert.empty()) ORVO_SKIP_OR_FAIL("openssl command not available");
  auto sctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  sctx->use_certificate_chain_file(files.cert);
  sctx->use_private_key_file(files.key, ssl::context::pem);
  Pair p;
  auto tls = Connection::ServerTLS(p.server, sctx);
  ASSERT_TRUE(tls);
  asio::write(p.client, asio::buffer(std::string("EHLO not tls\r\n")));
  char b;
  auto r = (*tls)->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_FALSE(commerr::Is(r.error(), orvotypes::ErrEOF()));
  EXPECT_FALSE(commerr::Is(r.error(), ErrClosed()));
}

// Watchdogs of many connections, checked by one shared thread: each fires for
// its own reason only, and a watchdog gone before its reason never fires.
TEST(Watchdog, EachConnectionClosedForItsOwnReasonOnly) {
  enum Kind { kCanceled, kClockPassed, kDueAtStart, kDestroyedFirst, kQuiet };
  struct Case {
    Kind kind;
    std::unique_ptr<Pair> pair;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Context ctx = Context::Background();
    CancelFunc cancel;
    std::atomic<int> cancels{0};
    std::unique_ptr<Watchdog> dog;
  };
  const Kind kinds[] = {kCanceled, kClockPassed, kDueAtStart, kDestroyedFirst, kQuiet};
  std::vector<std::unique_ptr<Case>> cases;
  for (int round = 0; round < 8; ++round) {
    for (Kind k : kinds) {
      auto c = std::make_unique<Case>();
      c->kind = k;
      c->pair = std::make_unique<Pair>(c->clock);
      auto [ctx, cancel] = WithCancel(Context::Background());
      c->ctx = ctx;
      c->cancel = cancel;
      auto limit = c->clock->Now() + (k == kDueAtStart ? -1s : 600s);
      Case* raw = c.get();
      c->dog = std::make_unique<Watchdog>(
          ctx, [raw] { raw->cancels++, raw->cancel(); }, c->pair->server, limit);
      cases.push_back(std::move(c));
    }
  }
  for (auto& c : cases) {
    if (c->kind == kDueAtStart) {  // fired inside the constructor
      EXPECT_TRUE(c->pair->server->Closed());
      EXPECT_EQ(c->cancels.load(), 1);
    }
    if (c->kind == kCanceled) c->cancel();
    if (c->kind == kClockPassed) c->clock->Advance(601s);
    if (c->kind == kDestroyedFirst) c->dog.reset();
  }
  auto firing = [](Kind k) { return k == kCanceled || k == kClockPassed || k == kDueAtStart; };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto& c : cases) {
    if (!firing(c->kind)) continue;
    while (!c->pair->server->Closed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(c->pair->server->Closed()) << int(c->kind);
    // The session sees its context end too.
    EXPECT_TRUE(c->ctx.Done()) << int(c->kind);
  }
  std::this_thread::sleep_for(kWatchdogTick * 3);  // time enough for a wrong firing
  for (auto& c : cases) {
    c->dog.reset();  // returns at once; nothing fires after it
    if (firing(c->kind)) {
      EXPECT_EQ(c->cancels.load(), 1) << int(c->kind);
    } else {
      EXPECT_FALSE(c->pair->server->Closed()) << int(c->kind);
      EXPECT_EQ(c->cancels.load(), 0) << int(c->kind);
      EXPECT_TRUE(c->pair->server->Write("still open"));
    }
  }
}

}  // namespace
}  // namespace orvo::util::netconn
