/*
 * Runs StartServer for real on loopback ports and checks what clients can observe: answers, closed
 * connections, timings and log lines. A Running starts the server on its own thread and cancels
 * the run context to end it; Connect waits until the port accepts, and RoundTrip or raw bytes
 * followed by UntilClosed carry the exchange. The expected bodies come from Echo, which puts
 * method, target, body and context into its answer. Tests of limits shorten them through Limits,
 * so that a cut-off happens within seconds. Where a test counts log lines, its CaptureSink must
 * exist before the event that logs.
 */
#include "web/server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "testing/testctx.h"

namespace orvo::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel pick a number, which is free again once the acceptor goes out
// of scope. The socket is dual-stack like the server's own listener, so the number is free for
// IPv4 and IPv6 alike. Nothing reserves it after the return.
int64_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.bind({asio::ip::address_v6::any(), 0}, ec);
  // The first open may have succeeded with a later step failing, so the acceptor is closed before
  // it is opened again. The IPv4 calls take no error code and throw, which fails the test.
  if (ec) {
    a.close(ec);
    a.open(tcp::v4());
    a.bind({tcp::v4(), 0});
  }
  return a.local_endpoint().port();
}

// Binds to ::1 instead of just opening a socket, because a kernel can know IPv6 without having the
// loopback address configured.
bool HasIPv6Loopback() {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// A server running on its own thread until Stop.
struct Running {
  // Cancelling this context is what ends StartServer. Its values reach the handler through the
  // request context, which Echo shows as "values=true".
  std::pair<Context, CancelFunc> run = WithCancel(testing::CtxWithValues());
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  std::future<void> task;
  int64_t port = 0;

  // The task captures this, so a Running must stay where it was built. The port is set in the
  // initializer list, before the thread that reads it starts.
  Running(int64_t p, std::optional<SslParams> ssl, Handler h, Limits limits = {}, Admit admit = {}) : port(p) {
    task = std::async(std::launch::async,
                      [this, ssl, h, limits, admit] { StartServer(run.first, port, ssl, h, done, limits, admit); });
  }
  // The task uses run, done and port, so it has to be over before the members are destroyed. A
  // test may have called Stop already: the second cancel changes nothing and wait, unlike get,
  // leaves the future valid.
  ~Running() { Stop(); }
  // Cancels the run and gives the time StartServer took to return.
  std::chrono::milliseconds Stop() {
    auto t0 = std::chrono::steady_clock::now();
    run.second();
    if (task.valid()) task.wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
};

// A connection to host:port, from the loopback address from when given.
tcp::socket Connect(asio::io_context& io, int64_t port, const char* host = "127.0.0.1", const char* from = nullptr) {
  // StartServer listens some time after Running is built, so a refused connect is tried again, up
  // to 200 times 10 ms apart, about 2 s of pauses. Success means just that the port listens: the
  // kernel completes a connect before the server accepts it, so a client that the server then
  // turns away gets a socket here too.
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    // Binding the client side first sets the address the server counts the connection under. The
    // socket is IPv4, so from must be an IPv4 address; port 0 leaves the port to the kernel.
    if (from) {
      s.open(tcp::v4());
      s.bind({asio::ip::make_address(from), 0});
    }
    s.connect(ep, ec);
    if (!ec) return s;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("server did not come up");
}

// Sends one request and reads its whole response. The read buffer ends with the call, so a stream
// must carry one exchange at a time. No error code is passed: a connection closed early throws and
// fails the test.
template <class Stream>
http::response<http::string_body> RoundTrip(Stream& s, http::verb verb, const std::string& target,
                                            const std::string& body = "", bool keepAlive = true) {
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "localhost");
  req.keep_alive(keepAlive);
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // A HEAD response may name a Content-Length with no body behind it. Without skip the parser
  // would wait for those bytes.
  if (verb == http::verb::head) p.skip(true);
  http::read(s, buf, p);
  return p.release();
}

// Answers with a line such as "POST /b [form=data] values=true", which the tests compare whole or
// in part.
Response Echo(const Context& reqCtx, const Request& req) {
  Response res{http::status::ok, req.version()};
  if (req.target() == "/sized") {  // a HEAD answer that names the GET's length
    // With a body left empty and a length set, the server's Send leaves the header alone for HEAD.
    // Otherwise prepare_payload would replace 1234 by the length of the empty body.
    res.set(http::field::content_length, "1234");
    return res;
  }
  bool hasValues = ctx_funcs::FindCtxValues(reqCtx) != nullptr;
  res.body() = fmt::format("{} {} [{}] values={}", std::string(req.method_string()), std::string(req.target()),
                           req.body(), hasValues);
  return res;
}

// Several requests on one connection, HEAD among them, then a shutdown while that connection is
// idle.
TEST(WebServer, ServesKeepAliveOverLoopbackAndStopsWithIdleClient) {
  Running srv(FreePort(), std::nullopt, Echo);
  asio::io_context io;
  auto s = Connect(io, srv.port);
  auto r1 = RoundTrip(s, http::verb::get, "/a?x=1");
  EXPECT_EQ(r1.result(), http::status::ok);
  EXPECT_EQ(r1.body(), "GET /a?x=1 [] values=true");
  EXPECT_TRUE(r1.keep_alive());
  // The same connection serves the next request.
  auto r2 = RoundTrip(s, http::verb::post, "/b", "form=data");
  EXPECT_EQ(r2.body(), "POST /b [form=data] values=true");
  auto r3 = RoundTrip(s, http::verb::head, "/c");
  EXPECT_EQ(r3.result(), http::status::ok);
  // Here Echo does fill a body, so the server computes the length from it, 22 bytes, and sends the
  // head alone.
  EXPECT_EQ(r3[http::field::content_length], std::to_string(std::string("HEAD /c [] values=true").size()));
  // A HEAD answer without a body keeps the handler's Content-Length; the connection goes on.
  auto r4 = RoundTrip(s, http::verb::head, "/sized");
  EXPECT_EQ(r4[http::field::content_length], "1234");
  // Also shows that no body bytes followed the two HEAD answers: they would be read as the start
  // of this response.
  EXPECT_EQ(RoundTrip(s, http::verb::get, "/after").body(), "GET /after [] values=true");

  if (HasIPv6Loopback()) {
    auto s6 = Connect(io, srv.port, "::1");
    EXPECT_EQ(RoundTrip(s6, http::verb::get, "/v6").body(), "GET /v6 [] values=true");
  }

  // `s` stays open and idle: the shutdown closes it instead of waiting.
  journal::CaptureSink sink;
  // The bound lies below the 1 s grace period. Had Drain waited for the idle connection until the
  // period ran out, Stop would have taken at least that second.
  EXPECT_LT(srv.Stop(), 900ms);
  EXPECT_TRUE(srv.done->WaitFor(0ms));
  // A drain that ran out of time would have logged a line.
  EXPECT_TRUE(sink.Lines().empty());
  beast::flat_buffer buf;
  boost::system::error_code ec;
  s.read_some(buf.prepare(16), ec);
  EXPECT_TRUE(ec) << "the idle connection was not closed";
}

// Bad requests get their status and a closed connection; the server stays up.
TEST(WebServer, RequestLimitsAndBrokenHandlers) {
  // Counted on the connections' threads, hence atomic. It is declared before srv because the
  // handler holds a reference to it and the server is stopped first when the test ends.
  std::atomic<int> calls{0};
  Running srv(FreePort(), std::nullopt, [&](const Context& c, const Request& r) {
    ++calls;
    if (r.target() == "/throw") throw std::runtime_error("handler failed");
    return Echo(c, r);
  });
  struct Case {
    const char* name;
    std::string raw;
    const char* statusLine;  // null: closed without an answer
  };
  // The lengths sit just past the defaults: 67108865 is 64 MiB plus one byte, refused from the
  // head without any body sent, and 70000 bytes of one header exceed the 65536 allowed.
  const std::vector<Case> cases = {
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"headers over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
      {"expect 100-continue", "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 100 Continue"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto s = Connect(io, srv.port);
    boost::system::error_code ec;
    // The error is not looked at, since the server may answer and close before it has taken all
    // the bytes. What counts is what can be read back.
    asio::write(s, asio::buffer(c.raw), ec);
    std::string got;
    char b[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(b), ec);
      if (ec) break;
      got.append(b, n);
      // This request is keep-alive, so the server would hold the connection open for the 60 s idle
      // timeout. The loop ends once the echoed body has come after the interim answer.
      if (std::string_view(c.raw).find("100-continue") != std::string_view::npos &&
          got.find("[hi]") != std::string::npos)
        break;
    }
    if (c.statusLine)
      EXPECT_THAT(got, ::testing::StartsWith(c.statusLine)) << c.name;
    else
      EXPECT_EQ(got, "") << c.name;
  }
  EXPECT_EQ(calls.load(), 2);  // only the throwing and the 100-continue request reached the handler
  auto s = Connect(io, srv.port);
  EXPECT_EQ(RoundTrip(s, http::verb::get, "/still").body(), "GET /still [] values=true");
}

// What the server sends on s until it closes the connection, within 10 s;
// "timeout" is appended when it is still open then.
std::string UntilClosed(tcp::socket& s) {
  std::string got;
  char b[4096];
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    // Polling in steps of 100 ms lets the loop look at its own time limit even when the server
    // sends nothing.
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(s.native_handle(), b, sizeof b);
    // 0 is an orderly close and -1 an error such as a reset; both count as closed.
    if (n <= 0) return got;
    got.append(b, size_t(n));
  }
  return got + "timeout";
}

// Slow and silent clients lose their connection; each case on a fresh one.
TEST(WebServer, SlowClientsAreCutOff) {
  // One second for each wait stays well below the 10 s of UntilClosed. BodyDeadline keeps its 5
  // minutes and plays no part here.
  Limits lim;
  lim.HeadTimeout = 1s;
  lim.IdleTimeout = 1s;
  lim.BodyTimeout = 1s;
  Running srv(FreePort(), std::nullopt, Echo, lim);
  struct Case {
    const char* name;
    std::string raw;
    const char* answer;  // what comes before the close
  };
  // The first two rows run into HeadTimeout, which counts from the accept and is not renewed by
  // the first bytes of a connection's first request. The third has sent 3 of 10 body bytes when
  // BodyTimeout ends it, and the last gets its answer and then waits out IdleTimeout.
  const std::vector<Case> cases = {
      {"silent", "", ""},
      {"half-sent head", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"stalled body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"idle keep-alive", "GET /k HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto s = Connect(io, srv.port);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(c.raw), ec);
    std::string got = UntilClosed(s);
    EXPECT_THAT(got, ::testing::StartsWith(c.answer)) << c.name;
    EXPECT_EQ(got.find("timeout"), std::string::npos) << c.name << ": still open";
  }
  // A client that keeps sending in time is served.
  auto s = Connect(io, srv.port);
  // The pauses add up to 800 ms, and each wait of the server stays under its limit of 1 s. The
  // connection is keep-alive, so UntilClosed returns when IdleTimeout closes it after the answer.
  for (const char* part : {"POST /slow HTTP/1.1\r\n", "Host: x\r\nContent-Length: 2\r\n\r\n", "o", "k"}) {
    asio::write(s, asio::buffer(std::string(part)));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_THAT(UntilClosed(s), ::testing::HasSubstr("POST /slow [ok]"));
}

TEST(WebServer, ConnectionsBeyondTheLimitAreRefused) {
  journal::CaptureSink sink;
  Limits lim;
  // A quarter of 3 rounds down to 0 and is raised to 1, so each address may hold one connection.
  lim.MaxConnections = 3;
  Running srv(FreePort(), std::nullopt, Echo, lim);
  asio::io_context io;
  std::vector<tcp::socket> held;
  // One address may hold a quarter of the places (at least one): three addresses.
  const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  for (int i = 0; i < 3; ++i) {
    // The round trip proves that the server has accepted and counted this connection before the
    // next one is opened.
    held.push_back(Connect(io, srv.port, "127.0.0.1", from[i]));
    EXPECT_EQ(RoundTrip(held.back(), http::verb::get, "/h").result(), http::status::ok);
  }
  for (int i = 0; i < 2; ++i) {
    auto extra = Connect(io, srv.port, "127.0.0.1", "127.0.0.4");
    EXPECT_EQ(UntilClosed(extra), "") << i;
  }
  int lines = 0;
  for (const auto& l : sink.Lines())
    if (l.priority == 3 && l.msg == "[HTTP] too many connections") ++lines;
  // Two refusals give one line: the latch stays set until a connection gets past the limit again.
  EXPECT_EQ(lines, 1);
  // The held ones are still served; a freed place is taken by the next client.
  EXPECT_EQ(RoundTrip(held[0], http::verb::get, "/again").body(), "GET /again [] values=true");
  held.pop_back();
  bool served = false;
  // The server frees the place when the connection's thread reads the end of the stream, some time
  // after the client closed. Until then a try may still be turned away, so up to 50 are made.
  for (int i = 0; i < 50 && !served; ++i) {
    auto next = Connect(io, srv.port, "127.0.0.1", "127.0.0.4");
    boost::system::error_code ec;
    http::request<http::string_body> req{http::verb::get, "/next", 11};
    req.set(http::field::host, "x");
    // Makes the server close after its answer, so that UntilClosed returns without waiting for the
    // idle timeout.
    req.keep_alive(false);
    http::write(next, req, ec);
    served = !ec && UntilClosed(next).find("[]") != std::string::npos;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

// The admission step sees each request's head before any body is read: what
// it refuses is answered at once, its lower body limit and its context hold.
TEST(WebServer, AdmissionDecidesBeforeTheBody) {
  std::atomic<int> calls{0};
  // Chooses by target: "/refuse..." is answered 401, "/small" may send 4 body bytes, and other
  // targets get a context with an extra value. That context is derived from reqCtx, so the handler
  // still finds the run's values in it.
  Admit admit = [](const Context& reqCtx, const Request& head) {
    Admission a;
    if (head.target().starts_with("/refuse")) {
      a.Refusal.emplace(http::status::unauthorized, head.version());
      a.Refusal->body() = "who are you";
    } else if (head.target() == "/small") {
      a.MaxBodyBytes = 4;
    } else {
      a.Ctx = WithValue(reqCtx, "admitted", std::string("yes"));
    }
    return a;
  };
  Running srv(FreePort(), std::nullopt,
              [&](const Context& c, const Request& r) {
                ++calls;
                // Null unless the admission step replaced the context, so " admitted" in a body
                // shows which context the handler was given.
                const auto* v = c.Value("admitted");
                Response res = Echo(c, r);
                res.body() += v ? " admitted" : "";
                return res;
              },
              {}, admit);
  struct Case {
    const char* name;
    std::string raw;   // all the client sends
    const char* want;  // the start of what it gets before the close
    const char* never;
  };
  // 50000000 bytes are under the 64 MiB limit, so that answer comes from the admission step. For
  // "/small" the limit is inclusive: 4 bytes pass, while 5 are refused by the declared length or,
  // when chunked, as the body is read. "Continue" must be absent because the interim answer is
  // sent after admission.
  const std::vector<Case> cases = {
      {"refused, only the head of a large body sent",
       "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n", "HTTP/1.1 401", "Continue"},
      {"refused, waiting for 100-continue",
       "PUT /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "HTTP/1.1 401",
       "Continue"},
      {"declared length over the lowered limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 413", "Continue"},
      {"chunked body over the lowered limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 413", "abcde"},
      {"body within the lowered limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 200", "admitted"},
      {"admitted context", "GET /ctx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "401"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto s = Connect(io, srv.port);
    asio::write(s, asio::buffer(c.raw));
    // A refusal with a body still pending ends the server's sending side before it drains the
    // client's bytes, so the end of the stream is seen here without waiting for the 2 s linger.
    const std::string got = UntilClosed(s);
    EXPECT_THAT(got, ::testing::StartsWith(c.want)) << c.name;
    EXPECT_EQ(got.find(c.never), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("timeout"), std::string::npos) << c.name << ": still open";
  }
  // Just the 4-byte body and "/ctx" got as far as the handler.
  EXPECT_EQ(calls.load(), 2);
  {
    auto s = Connect(io, srv.port);
    asio::write(s, asio::buffer(std::string("GET /ctx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    EXPECT_THAT(UntilClosed(s), ::testing::HasSubstr("GET /ctx [] values=true admitted"));
  }

  // A refused request without a body leaves the connection open for the next one.
  auto s = Connect(io, srv.port);
  // A GET without a body is complete with its head, so nothing unread is left that could be taken
  // for the next request.
  auto refused = RoundTrip(s, http::verb::get, "/refuse");
  EXPECT_EQ(refused.result(), http::status::unauthorized);
  EXPECT_EQ(refused.body(), "who are you");
  EXPECT_EQ(RoundTrip(s, http::verb::get, "/next").body(), "GET /next [] values=true admitted");

  // "100 Continue" comes only for an admitted request, and then the body is read.
  auto e = Connect(io, srv.port);
  asio::write(e, asio::buffer(std::string("PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                          "Connection: close\r\nContent-Length: 2\r\n\r\n")));
  std::string head(64, '\0');
  // One read is enough for the interim answer, which is 25 bytes with its blank line. Nothing can
  // follow it yet, because the server is waiting for the 2 body bytes.
  head.resize(e.read_some(asio::buffer(head)));
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 100 Continue"));
  asio::write(e, asio::buffer(std::string("hi")));
  EXPECT_THAT(UntilClosed(e), ::testing::HasSubstr("PUT /up [hi] values=true admitted"));
}

// One client address holds at most its share of the connections; another
// address is still served, and a freed place is taken again.
TEST(WebServer, OneAddressHoldsItsShareOfTheConnections) {
  journal::CaptureSink sink;
  Limits lim;
  lim.MaxConnections = 8;  // a share of 2
  Running srv(FreePort(), std::nullopt, Echo, lim);
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect(io, srv.port, "127.0.0.1", "127.0.0.5"));
    EXPECT_EQ(RoundTrip(held.back(), http::verb::get, "/h").result(), http::status::ok);
  }
  // Just 2 of the 8 places are taken, so it is the address's share of 2 that closes these.
  for (int i = 0; i < 2; ++i) {
    auto extra = Connect(io, srv.port, "127.0.0.1", "127.0.0.5");
    EXPECT_EQ(UntilClosed(extra), "") << i;
  }
  auto other = Connect(io, srv.port, "127.0.0.1", "127.0.0.6");
  EXPECT_EQ(RoundTrip(other, http::verb::get, "/other").body(), "GET /other [] values=true");
  // Counted before the loop further down: serving the other address has cleared the latch, so a
  // refusal in that loop may log a second line.
  int lines = 0;
  for (const auto& l : sink.Lines())
    if (l.priority == 3 && l.msg == "[HTTP] too many connections from 127.0.0.5") ++lines;
  EXPECT_EQ(lines, 1);

  // As with the total limit, the share is given back when the connection's thread has seen the
  // close, hence the repeated tries.
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto next = Connect(io, srv.port, "127.0.0.1", "127.0.0.5");
    boost::system::error_code ec;
    asio::write(next, asio::buffer(std::string("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), ec);
    served = !ec && UntilClosed(next).find("GET /again") != std::string::npos;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

// A body that keeps trickling in, each byte in time, is cut at its deadline.
TEST(WebServer, TricklingBodyIsCutAtItsDeadline) {
  // A byte about every 250 ms keeps renewing the 1 s BodyTimeout, so the 1500 ms deadline is what
  // ends the request. Even in 6 s some 24 of the 100 announced bytes would be sent, so the body
  // cannot complete.
  Limits lim;
  lim.BodyTimeout = 1s;
  lim.BodyDeadline = 1500ms;
  Running srv(FreePort(), std::nullopt, Echo, lim);
  asio::io_context io;
  auto s = Connect(io, srv.port);
  asio::write(s, asio::buffer(std::string("POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")));
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  std::string got;
  while (!closed && std::chrono::steady_clock::now() - t0 < 6s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer("x", 1), ec);
    // The poll also paces the loop: it waits 250 ms between bytes unless the server sends
    // something or closes.
    pollfd p{s.native_handle(), POLLIN, 0};
    if (ec || ::poll(&p, 1, 250) > 0) {
      char b[256];
      const ssize_t n = ::read(s.native_handle(), b, sizeof b);
      if (n > 0) got.append(b, size_t(n));
      closed = ec || n <= 0;
    }
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed) << "still open after 6 s";
  EXPECT_EQ(got, "");
  // The deadline runs from when the server has the head, which can be before t0, so slightly less
  // than 1500 ms may be measured. The bound still lies above BodyTimeout, so a cut after 1 s would
  // fail. The upper bound leaves room for the sweep, made about every 100 ms, and for a slow
  // machine.
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 3500ms);
}

// A connection that gets no thread is closed; the server stays up.
TEST(WebServer, ConnectionWithoutAThreadIsRefused) {
  journal::CaptureSink sink;
  Running srv(FreePort(), std::nullopt, Echo);
  asio::io_context io;
  {
    // Must come before noThreads: without its accepting thread the server would report a failed
    // start instead of refusing single connections.
    auto s = Connect(io, srv.port);  // up, and its accepting thread is running
    EXPECT_EQ(RoundTrip(s, http::verb::get, "/up").result(), http::status::ok);
  }
  {
    // The test relies on thread starts failing while this object lives; its scope ends before the
    // last request, which needs a thread again.
    testing::NoNewThreads noThreads;
    for (int i = 0; i < 2; ++i) {
      auto s = Connect(io, srv.port);
      EXPECT_EQ(UntilClosed(s), "") << i;
    }
  }
  int lines = 0;
  for (const auto& l : sink.Lines())
    if (l.priority == 3 && l.msg.starts_with("[HTTP] connection refused: cannot start a thread: ")) ++lines;
  // One line for two refusals, as this condition has a latch too.
  EXPECT_EQ(lines, 1);
  auto s = Connect(io, srv.port);
  EXPECT_EQ(RoundTrip(s, http::verb::get, "/after").body(), "GET /after [] values=true");
}

// Writes a fresh key and a certificate signed with it as PEM files. Each object makes its own key,
// so the key of one does not fit the certificate of another. dir comes first because the two paths
// are built from it.
struct TlsFiles {
  testing::TempDir dir;
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  TlsFiles() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid for one hour from now.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed. n belongs to
    // x and is not freed. The signature covers the fields set so far, so signing comes last.
    X509_set_issuer_name(x, n);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    // No cipher is given, so the key is stored unencrypted and the server can load it without a
    // passphrase.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
};

TEST(WebServer, ServesHttps) {
  TlsFiles tls;
  Running srv(FreePort(), SslParams{tls.cert, tls.key}, Echo);
  asio::io_context io;
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  // The certificate is self-signed and known to no trust store, so verification would end the
  // handshake.
  cctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<tcp::socket> s(Connect(io, srv.port), cctx);
  s.handshake(asio::ssl::stream_base::client);
  EXPECT_EQ(RoundTrip(s, http::verb::get, "/tls").body(), "GET /tls [] values=true");
  EXPECT_EQ(RoundTrip(s, http::verb::post, "/tls2", "x").body(), "POST /tls2 [x] values=true");
  // The TLS connection is idle too, and shutting down its socket ends it without using up the
  // grace period.
  EXPECT_LT(srv.Stop(), 900ms);
}

TEST(WebServer, ListenFailuresReportAtOnceWithOneLine) {
  TlsFiles tls;
  testing::TempDir d;
  std::FILE* f = std::fopen((d.path() + "/junk.pem").c_str(), "w");
  std::fputs("not a certificate\n", f);
  std::fclose(f);
  TlsFiles other;  // a key that belongs to another certificate

  const int64_t busy = FreePort();
  Running holder(busy, std::nullopt, Echo);
  {
    asio::io_context io;
    // The socket is dropped at once; the call is there to wait until the port is taken.
    Connect(io, busy);  // holder is listening
  }
  struct Case {
    const char* name;
    int64_t port;
    std::optional<SslParams> ssl;
    const char* prefix;
    const char* contains;
  };
  // The certificate files are checked before the port is bound, and 70000 is refused before a
  // socket is opened. With the wrong key, OpenSSL already objects while loading it, since the
  // certificate was loaded before; "mismatch" is from its message, as the server's own text says
  // "does not match".
  const std::vector<Case> cases = {
      {"port in use", busy, std::nullopt, "[HTTP] listen failed: ", "in use"},
      {"port in use, TLS", busy, SslParams{tls.cert, tls.key}, "[HTTPS] listen failed: ", "in use"},
      {"port out of range", 70000, std::nullopt, "[HTTP] listen failed: ", "invalid port"},
      {"missing certificate", FreePort(), SslParams{d.path() + "/none.pem", tls.key}, "[HTTPS] listen failed: ",
       "none.pem"},
      {"missing key", FreePort(), SslParams{tls.cert, d.path() + "/none.key"}, "[HTTPS] listen failed: ", "none.key"},
      {"not a certificate", FreePort(), SslParams{d.path() + "/junk.pem", tls.key}, "[HTTPS] listen failed: ",
       "junk.pem"},
      {"key of another certificate", FreePort(), SslParams{tls.cert, other.key}, "[HTTPS] listen failed: ",
       "mismatch"},
  };
  for (const auto& c : cases) {
    // A new sink for each case, so that the count below holds this server's lines alone.
    journal::CaptureSink sink;
    Running srv(c.port, c.ssl, Echo);
    ASSERT_TRUE(srv.done->WaitFor(500ms)) << c.name;
    // The task itself keeps waiting for the end of the run.
    EXPECT_EQ(srv.task.wait_for(50ms), std::future_status::timeout) << c.name;
    auto lines = sink.Lines();
    // An assertion that leaves the test, because the checks after it index lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].priority, 3) << c.name;
    EXPECT_THAT(lines[0].msg, ::testing::StartsWith(c.prefix)) << c.name;
    EXPECT_THAT(lines[0].msg, ::testing::HasSubstr(c.contains)) << c.name;
    EXPECT_THAT(lines[0].msg, ::testing::EndsWith("\n")) << c.name;
    srv.Stop();
  }
  // The server that holds the port was not disturbed.
  asio::io_context io;
  auto s = Connect(io, busy);
  EXPECT_EQ(RoundTrip(s, http::verb::get, "/ok").body(), "GET /ok [] values=true");
}

TEST(WebServer, ShutdownGivesRunningRequestsOneSecond) {
  // Both are shared with the handler because Drain lets go of a thread that outlasts the grace
  // period, and that thread may still use them when the test's locals are gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  Running srv(FreePort(), std::nullopt, [release, started](const Context& c, const Request& r) {
    started->set_value();
    // Waits for release but at most 5 s (500 times 10 ms), so a failing test does not leave the
    // thread running forever.
    for (int i = 0; i < 500 && !*release; ++i) std::this_thread::sleep_for(10ms);
    return Echo(c, r);
  });
  asio::io_context io;
  auto s = Connect(io, srv.port);
  std::thread client([&] {
    http::request<http::string_body> req{http::verb::get, "/slow", 11};
    req.set(http::field::host, "x");
    boost::system::error_code ec;
    http::write(s, req, ec);
  });
  // Once the handler runs, its connection no longer counts as idle, so the shutdown leaves its
  // socket open.
  started->get_future().wait();
  journal::CaptureSink sink;
  auto took = srv.Stop();
  // Stop has to last about the whole 1 s grace period, as the handler is still waiting; the upper
  // bound shows that it does not wait for the handler's end.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(srv.done->WaitFor(0ms));
  EXPECT_TRUE(sink.Has(3, "[HTTP] service shutdown failed: context deadline exceeded\n"));
  *release = true;
  // The request still finishes by itself, and the connection then closes.
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buf, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "GET /slow [] values=true");
  // The handler's answer allows keep-alive, but Send turns it off when the server is stopping.
  EXPECT_FALSE(res.keep_alive());
  client.join();
}

// Every request knows the address of its own connection, as bare IP text.
TEST(WebServer, RequestsCarryThePeerAddress) {
  // Returns the address text alone as the body, so it can be compared directly with the address
  // the client bound to.
  Running srv(FreePort(), std::nullopt, [](const Context& c, const Request& req) {
    Response res{http::status::ok, req.version()};
    const auto* v = c.Value(kRemoteAddr);
    res.body() = v ? std::any_cast<std::string>(*v) : "<none>";
    return res;
  });
  asio::io_context io;
  // The connects in the loop below are tried once each, so the server has to be listening first.
  Connect(io, srv.port);  // the server is up
  std::vector<std::pair<const char*, const char*>> cases = {{"127.0.0.1", "127.0.0.1"}};
  // Any 127/8 address is loopback on Linux: a second client address.
  cases.push_back({"127.0.0.2", "127.0.0.2"});
  if (HasIPv6Loopback()) cases.push_back({"::1", "::1"});
  for (auto [from, want] : cases) {
    tcp::socket s(io);
    const auto to = asio::ip::make_address(std::string(from).find(':') == std::string::npos ? "127.0.0.1" : "::1");
    s.open(to.is_v6() ? tcp::v6() : tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({to, static_cast<unsigned short>(srv.port)});
    EXPECT_EQ(RoundTrip(s, http::verb::get, "/").body(), want) << from;
  }
}

}  // namespace
}  // namespace orvo::web
