#include "web/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "logutils/logutils.h"

namespace orvo::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using steady = std::chrono::steady_clock;
using LogFn = void (*)(std::string_view);

constexpr auto kShutdownGrace = std::chrono::seconds(1);
// How often the accepting thread looks for connections past their deadline.
constexpr int kSweepMs = 100;
// How long an answer sent before the body's end waits for the client to take it.
constexpr auto kLinger = std::chrono::seconds(2);

struct Conn {
  int fd = -1;
  std::string addr;  // the client's address, as its share is counted
  bool idle = true;  // waiting for the first byte of a request (or the TLS handshake)
  // When the accepting thread shuts the socket down; max while the handler runs.
  steady::time_point deadline = steady::time_point::max();
  bool timedOut = false;
  std::thread th;
};

// A condition logged once when it begins and again only after it has ended.
class Latch {
 public:
  void Seen(LogFn log, const std::string& text) {
    if (!std::exchange(on_, true)) log(text);
  }
  void Cleared() { on_ = false; }

 private:
  bool on_ = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, Handler h, Admit admit, Limits limits, LogFn log)
      : ctx_(std::move(ctx)), handler_(std::move(h)), admit_(std::move(admit)), limits_(limits), log_(log) {}

  // "host:port" of the listening socket, IPv6 hosts in brackets.
  std::string Address() const {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (ec) return "?";
    const auto a = ep.address();
    return fmt::format("{}:{}", a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(), ep.port());
  }

  Status Setup(int64_t port, const std::optional<SslParams>& ssl) {
    if (ssl) ORVO_TRY(LoadTls(*ssl));
    ORVO_TRY(Listen(port));
    return Ok();
  }

  void AcceptLoop() {
    int backoffMs = 0;
    for (;;) {
      pollfd pfd{acceptor_.native_handle(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, kSweepMs);
      {
        std::lock_guard lk(mu_);
        ReapLocked();
        if (stopping_) return;
        SweepLocked();
      }
      if (ready <= 0) continue;
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      std::unique_lock lk(mu_);
      if (stopping_) return;
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) {
        // Temporary failures (out of descriptors and the like): back off, go on.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      backoffMs = 0;
      if (conns_.size() >= limits_.MaxConnections) {
        full_.Seen(log_, "too many connections");
        continue;  // the socket closes here
      }
      full_.Cleared();
      std::string addr = PeerAddress(sock);
      size_t& held = perAddr_[addr];
      if (held >= std::max<size_t>(1, limits_.MaxConnections / kAddressShare)) {
        shareFull_.Seen(log_, "too many connections from " + addr);
        continue;  // the socket closes here
      }
      shareFull_.Cleared();
      ++held;
      auto c = std::make_shared<Conn>();
      c->fd = sock.native_handle();
      c->addr = std::move(addr);
      c->deadline = steady::now() + limits_.HeadTimeout;
      conns_.push_back(c);
      try {
        c->th = std::thread([self = shared_from_this(), c, s = std::move(sock)]() mutable {
          self->Serve(c, std::move(s));
        });
      } catch (const std::system_error& e) {
        // The socket went with the thread's arguments and is closed.
        conns_.pop_back();
        ReleaseShareLocked(c->addr);
        noThreads_.Seen(log_, "connection refused: cannot start a thread: " + e.code().message());
        continue;
      }
      noThreads_.Cleared();
    }
  }

  // Stops accepting and closes idle connections; running requests go on.
  void BeginShutdown() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    for (auto& c : conns_)
      if (c->idle) ::shutdown(c->fd, SHUT_RDWR);
  }

  // Waits up to the grace period for every connection to end; false when
  // some are still running (their threads are then let go).
  bool Drain() {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, kShutdownGrace, [&] { return conns_.empty(); });
    if (!ok)
      for (auto& c : conns_)
        if (c->th.joinable()) c->th.detach();
    ReapLocked();
    boost::system::error_code ec;
    acceptor_.close(ec);
    return ok;
  }

 private:
  Status LoadTls(const SslParams& p) {
    for (const auto& f : {p.Cert, p.Key}) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return commerr::Fail(commerr::Errorf("open {}: {}", f, std::strerror(errno)));
      ::close(fd);
    }
    tls_.emplace(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    tls_->use_certificate_chain_file(p.Cert, ec);
    if (ec) return commerr::Fail(commerr::Errorf("tls: load certificate {}: {}", p.Cert, ec.message()));
    tls_->use_private_key_file(p.Key, asio::ssl::context::pem, ec);
    if (ec) return commerr::Fail(commerr::Errorf("tls: load key {}: {}", p.Key, ec.message()));
    if (SSL_CTX_check_private_key(tls_->native_handle()) != 1)
      return commerr::Fail("tls: private key does not match the certificate");
    return Ok();
  }

  Status Listen(int64_t port) {
    if (port < 0 || port > 65535) return commerr::Fail(commerr::Errorf("listen tcp :{}: invalid port", port));
    auto p = static_cast<unsigned short>(port);
    boost::system::error_code ec;
    // Dual-stack on IPv6 where the host has it, else IPv4 only.
    for (bool v6 : {true, false}) {
      tcp::endpoint ep = v6 ? tcp::endpoint(asio::ip::address_v6::any(), p) : tcp::endpoint(tcp::v4(), p);
      ec = {};
      acceptor_.open(ep.protocol(), ec);
      if (ec) continue;
      if (v6) acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_.bind(ep, ec);
      if (ec && v6 && (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL)) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        continue;
      }
      if (ec) return commerr::Fail(commerr::Errorf("listen tcp :{}: bind: {}", port, ec.message()));
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return commerr::Fail(commerr::Errorf("listen tcp :{}: listen: {}", port, ec.message()));
      acceptor_.non_blocking(true, ec);
      if (ec) return commerr::Fail(commerr::Errorf("listen tcp :{}: {}", port, ec.message()));
      return Ok();
    }
    return commerr::Fail(commerr::Errorf("listen tcp :{}: socket: {}", port, ec.message()));
  }

  static std::string PeerAddress(const tcp::socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
  }

  void Serve(const std::shared_ptr<Conn>& c, tcp::socket sock) {
    const Context connCtx = WithValue(WithValue(ctx_, kRemoteAddr, PeerAddress(sock)), kTls, tls_.has_value());
    if (tls_) {
      beast::ssl_stream<tcp::socket> st(std::move(sock), *tls_);
      boost::system::error_code ec;
      st.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) ServeStream(c, connCtx, st);
      Unregister(c);
    } else {
      ServeStream(c, connCtx, sock);
      Unregister(c);
    }
  }

  // Removes the connection before its socket closes, so that shutdown never
  // touches a descriptor number that was given out again.
  void Unregister(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lk(mu_);
      conns_.remove(c);
      ReleaseShareLocked(c->addr);
      if (c->th.joinable()) finished_.push_back(std::move(c->th));
    }
    cv_.notify_all();
  }

  // Shuts down the connections whose deadline has passed; their threads see
  // the end of the stream and finish.
  void SweepLocked() {
    const auto now = steady::now();
    for (auto& c : conns_)
      if (c->deadline <= now) {
        c->deadline = steady::time_point::max();
        c->timedOut = true;
        ::shutdown(c->fd, SHUT_RDWR);
      }
  }

  void SetDeadline(const std::shared_ptr<Conn>& c, steady::time_point d) {
    std::lock_guard lk(mu_);
    if (!c->timedOut) c->deadline = d;
  }

  bool TimedOut(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    return c->timedOut;
  }

  // One request body being read from an address, counted against
  // BodiesPerAddress from Take until Release or the end of its scope.
  class BodySlot {
   public:
    BodySlot(Server& srv, const std::string& addr) : srv_(srv), addr_(addr) {}
    BodySlot(const BodySlot&) = delete;
    BodySlot& operator=(const BodySlot&) = delete;
    ~BodySlot() { Release(); }

    // False, with the address's slots left as they were, when all are taken.
    bool Take() {
      std::lock_guard lk(srv_.mu_);
      size_t& n = srv_.bodies_[addr_];
      if (n >= srv_.limits_.BodiesPerAddress) {
        if (n == 0) srv_.bodies_.erase(addr_);
        srv_.bodiesFull_.Seen(srv_.log_, "too many request bodies at once from " + addr_);
        return false;
      }
      srv_.bodiesFull_.Cleared();
      ++n;
      held_ = true;
      return true;
    }

    void Release() {
      if (!std::exchange(held_, false)) return;
      std::lock_guard lk(srv_.mu_);
      auto it = srv_.bodies_.find(addr_);
      if (it != srv_.bodies_.end() && --it->second == 0) srv_.bodies_.erase(it);
    }

   private:
    Server& srv_;
    const std::string& addr_;
    bool held_ = false;
  };

  void ReleaseShareLocked(const std::string& addr) {
    auto it = perAddr_.find(addr);
    if (it != perAddr_.end() && --it->second == 0) perAddr_.erase(it);
  }

  void ReapLocked() {
    for (auto& t : finished_)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    finished_.clear();
  }

  template <class Stream>
  static void WriteStatus(Stream& s, http::status st, unsigned version) {
    Response res{st, version};
    res.set(http::field::connection, "close");
    res.body() = std::string(http::obsolete_reason(st)) + "\n";
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(s, res, ec);
  }

  template <class Stream>
  void ServeStream(const std::shared_ptr<Conn>& c, const Context& connCtx, Stream& s) {
    beast::flat_buffer buf;
    // The first request's head is due HeadTimeout after the accept (set there).
    for (bool first = true;; first = false) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        c->idle = true;
      }
      boost::system::error_code ec;
      if (!first) SetDeadline(c, steady::now() + limits_.IdleTimeout);
      if (buf.size() == 0) {
        size_t n = s.read_some(buf.prepare(4096), ec);
        if (ec) return;
        buf.commit(n);
      }
      {
        std::lock_guard lk(mu_);
        c->idle = false;
      }
      if (!first) SetDeadline(c, steady::now() + limits_.HeadTimeout);

      http::request_parser<http::string_body> parser;
      parser.header_limit(limits_.MaxHeaderBytes);
      parser.body_limit(limits_.MaxBodyBytes);
      auto fail = [&](const boost::system::error_code& e) {
        if (TimedOut(c)) return;
        SetDeadline(c, steady::now() + limits_.IdleTimeout);
        if (e == http::error::header_limit) {
          WriteStatus(s, http::status::request_header_fields_too_large, 11);
        } else if (e == http::error::body_limit) {
          WriteStatus(s, http::status::payload_too_large, 11);
          Linger(c, s);  // the rest of the body may be on its way
        } else if (e != http::error::end_of_stream && e != asio::error::eof && e != asio::error::connection_reset) {
          WriteStatus(s, http::status::bad_request, 11);
        }
      };
      http::read_header(s, buf, parser, ec);
      if (ec) return fail(ec);
      const auto bodyEnd = steady::now() + limits_.BodyDeadline;

      auto [reqCtx, cancel] = WithCancel(connCtx);
      struct Ender {
        CancelFunc& f;
        ~Ender() { f(); }
      } ender{cancel};
      Context handlerCtx = reqCtx;
      uint64_t bodyLimit = limits_.MaxBodyBytes;
      if (admit_) {
        SetDeadline(c, steady::time_point::max());
        Admission a;
        try {
          a = admit_(reqCtx, parser.get());
        } catch (...) {
          return;  // as a failed handler: dropped without an answer
        }
        if (a.Refusal) {
          const bool pending = !parser.is_done();
          if (Send(c, s, parser.get(), std::move(*a.Refusal), !pending)) continue;
          if (pending) Linger(c, s);
          return;
        }
        if (a.Ctx) handlerCtx = *a.Ctx;
        if (a.MaxBodyBytes && *a.MaxBodyBytes < bodyLimit) {
          bodyLimit = *a.MaxBodyBytes;
          // A declared length was checked against the listener's limit only;
          // a chunked body counts down from the limit set now.
          if (parser.content_length() && *parser.content_length() > bodyLimit) return fail(http::error::body_limit);
          parser.body_limit(bodyLimit);
        }
      }
      // A body still to come holds one of its address's body slots until it is in.
      BodySlot slot(*this, c->addr);
      if (!parser.is_done() && !(parser.content_length() && buf.size() >= *parser.content_length())) {
        if (!slot.Take()) {
          SetDeadline(c, steady::now() + limits_.IdleTimeout);
          WriteStatus(s, http::status::too_many_requests, 11);
          Linger(c, s);
          return;
        }
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue") && parser.get().version() >= 11) {
        SetDeadline(c, steady::now() + limits_.IdleTimeout);
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(s, cont, ec);
        if (ec) return;
      }
      // A body must keep coming: each read has BodyTimeout, the whole body BodyDeadline.
      while (!parser.is_done()) {
        SetDeadline(c, std::min(steady::now() + limits_.BodyTimeout, bodyEnd));
        http::read_some(s, buf, parser, ec);
        if (ec) return fail(ec);
      }
      slot.Release();
      SetDeadline(c, steady::time_point::max());
      Request req = parser.release();

      Response res;
      try {
        res = handler_(handlerCtx, req);
      } catch (...) {
        return;  // a failed handler: the connection is dropped without an answer
      }
      cancel();
      if (!Send(c, s, req, std::move(res), true)) return;
    }
  }

  // Writes res as the answer to req (its head alone for HEAD); the
  // connection stays open when mayKeep, both sides asked for it and the
  // server is not stopping. False when it is to be closed.
  template <class Stream>
  bool Send(const std::shared_ptr<Conn>& c, Stream& s, const Request& req, Response res, bool mayKeep) {
    bool keep = mayKeep && req.keep_alive() && res.keep_alive();
    {
      std::lock_guard lk(mu_);
      if (stopping_) keep = false;
    }
    res.version(req.version());
    res.keep_alive(keep);
    // A HEAD answer without a body keeps the length its handler gave (that of the GET).
    const bool headLength = req.method() == http::verb::head && res.body().empty() &&
                            res.count(http::field::content_length) > 0;
    if (!headLength) {
      try {
        res.prepare_payload();
      } catch (const std::exception&) {  // a body on a status that allows none
        res.body().clear();
        res.prepare_payload();
      }
    }
    SetDeadline(c, steady::now() + limits_.IdleTimeout);
    boost::system::error_code ec;
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(res);
      http::write_header(s, sr, ec);
    } else {
      http::write(s, res, ec);
    }
    return !ec && keep;
  }

  // After an answer to a request whose body was left unread: ends the
  // sending side and throws away what the client still sends for up to
  // kLinger, so that the close does not reset the connection before the
  // client has read the answer.
  template <class Stream>
  void Linger(const std::shared_ptr<Conn>& c, Stream& s) {
    boost::system::error_code ec;
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    SetDeadline(c, steady::now() + kLinger);
    char sink[4096];
    while (!ec) beast::get_lowest_layer(s).read_some(asio::buffer(sink), ec);
  }

  Context ctx_;
  Handler handler_;
  Admit admit_;
  Limits limits_;
  LogFn log_;
  Latch full_, shareFull_, bodiesFull_, noThreads_;  // under mu_
  std::optional<asio::ssl::context> tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Conn>> conns_;
  std::map<std::string, size_t> perAddr_;  // open connections by client address
  std::map<std::string, size_t> bodies_;   // request bodies being read, by client address
  std::vector<std::thread> finished_;
};

}  // namespace

void StartServer(const Context& ctx, int64_t port, std::optional<SslParams> ssl, Handler handler,
                 std::shared_ptr<DoneSignal> done, const Limits& limits, Admit admit) {
  LogFn logf = ssl ? &logutils::HTTPSServerError : &logutils::HTTPServerError;
  auto srv = std::make_shared<Server>(ctx, std::move(handler), std::move(admit), limits, logf);
  auto fail = [&](const std::string& text) {
    logf(fmt::format("listen failed: {}\n", text));
    if (done) done->Report();
    ctx.Wait();
  };
  if (auto st = srv->Setup(port, ssl); !st) return fail(commerr::UnTrace(st.error()).Text());
  if (!limits.Name.empty()) logutils::ServiceInfo("listening on " + srv->Address(), limits.Name);
  std::thread serving;
  try {
    serving = std::thread([srv] { srv->AcceptLoop(); });
  } catch (const std::system_error& e) {
    return fail("cannot start a thread: " + e.code().message());
  }
  ctx.Wait();
  srv->BeginShutdown();
  serving.join();
  if (!srv->Drain()) logf("service shutdown failed: context deadline exceeded\n");
  if (done) done->Report();
}

}  // namespace orvo::web
