/*
 * Gives blocking reads and writes with deadlines over a non-blocking socket that a plain
 * connection and its TLS layer share. Connection calls pass through DeadlineStream, directly or
 * beneath the ssl stream; it tries the socket first and goes to Socket::Wait when the call would
 * block. The closed flag, deadlines, clock and close hook sit in Socket, so they hold for both
 * connections. MapError turns asio's codes into the errors callers test for. Writer gathers output
 * and hands it to Connection::Write at 4096 bytes or at a flush.
 */
#include "util/netconn/netconn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "qaxlibs/orvotypes/security.h"

namespace orvo::util::netconn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

const Error& ErrClosed() {
  static const Error e = commerr::New("use of closed network connection");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = commerr::New("i/o timeout");
  return e;
}
const Error& ErrConnReset() {
  static const Error e = commerr::New("connection reset by peer");
  return e;
}

namespace {

class SteadyClock : public Clock {
 public:
  steady::time_point Now() const override { return steady::now(); }
};

constexpr auto kSlice = std::chrono::milliseconds(250);

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto c = std::make_shared<SteadyClock>();
  return c;
}

namespace detail {

// The socket under a plain connection and its TLS layer.
struct Socket {
  tcp::socket sock;
  std::shared_ptr<Clock> clock;
  std::atomic<bool> closed{false};
  // Deadlines on the clock; touched only by the owning thread.
  steady::time_point readDeadline = steady::time_point::max();
  steady::time_point writeDeadline = steady::time_point::max();

  // Run by the Close that wins `closed`, or at destruction.
  std::function<void()> onClose;

  Socket(tcp::socket s, std::shared_ptr<Clock> c) : sock(std::move(s)), clock(std::move(c)) {}
  ~Socket() { RunOnClose(); }
  // Emptying the hook before calling it makes the destructor's call find nothing after a Close has
  // run it.
  void RunOnClose() {
    if (auto fn = std::exchange(onClose, nullptr)) fn();
  }

  // Carries over the distance, not the time point, since the clock may differ from steady_clock: a
  // deadline 300 s from now on a clock running 1000 s ahead becomes that clock's now plus 300 s.
  // Wait tests for max by equality, so it must pass unchanged.
  steady::time_point OnClock(steady::time_point d) const {
    if (d == steady::time_point::max()) return d;
    const auto left = d - steady::now();
    return clock->Now() + left;
  }

  // Waits until the socket is ready for events, it is closed or deadline passes.
  boost::system::error_code Wait(short events, steady::time_point deadline) {
    // Each round asks the clock again, since poll counts real time only. With 600 ms left on a
    // steady clock the polls last about 250, 250 and 100 ms, then the deadline check ends the
    // loop.
    for (;;) {
      if (closed.load()) return asio::error::operation_aborted;
      std::chrono::milliseconds wait = kSlice;
      if (deadline != steady::time_point::max()) {
        const auto now = clock->Now();
        if (now >= deadline) return asio::error::timed_out;
        // Rounding up matters below one millisecond: 0.4 ms left gives a wait of 1 ms, where
        // truncation would give 0 and make the loop spin.
        wait = std::min<std::chrono::milliseconds>(
            kSlice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
      pollfd p{sock.native_handle(), events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (r < 0 && errno != EINTR) return {errno, boost::system::system_category()};
      // The shutdown in Close also makes poll report the socket ready, so the flag is checked
      // first. A timeout or EINTR leads to another round.
      if (closed.load()) return asio::error::operation_aborted;
      if (r > 0) return {};
    }
  }
};

// The next layer of the TLS stream and the stream of a plain connection:
// non-blocking socket calls with waits bounded by the deadlines.
class DeadlineStream {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineStream(std::shared_ptr<Socket> s) : s_(std::move(s)) {}
  lowest_layer_type& lowest_layer() { return s_->sock.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return s_->sock.lowest_layer(); }
  executor_type get_executor() { return s_->sock.get_executor(); }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& bufs, boost::system::error_code& ec) {
    for (;;) {
      if (s_->closed.load()) {
        ec = asio::error::operation_aborted;
        return 0;
      }
      // The socket is tried before the deadline is looked at, so bytes that have already arrived
      // are delivered even when the deadline has passed.
      const std::size_t n = s_->sock.read_some(bufs, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      ec = s_->Wait(POLLIN, s_->readDeadline);
      if (ec) return 0;
    }
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& bufs, boost::system::error_code& ec) {
    for (;;) {
      if (s_->closed.load()) {
        ec = asio::error::operation_aborted;
        return 0;
      }
      const std::size_t n = s_->sock.write_some(bufs, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      ec = s_->Wait(POLLOUT, s_->writeDeadline);
      if (ec) return 0;
    }
  }

 private:
  std::shared_ptr<Socket> s_;
};

}  // namespace detail

struct Connection::Impl {
  std::shared_ptr<detail::Socket> socket;
  detail::DeadlineStream plain;
  std::shared_ptr<asio::ssl::context> tlsCtx;  // kept alive for the stream
  // Declared after tlsCtx so that it is destroyed before the context; empty for a plain
  // connection.
  std::optional<asio::ssl::stream<detail::DeadlineStream>> tls;
  bool handshaken = false;

  explicit Impl(std::shared_ptr<detail::Socket> s) : socket(s), plain(s) {}
};

namespace {

Error MapError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return orvotypes::ErrEOF();
  if (ec == asio::error::operation_aborted) return ErrClosed();
  if (ec == asio::error::timed_out) return ErrTimeout();
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return ErrConnReset();
  return commerr::Errorf("{}: {}", op, ec.message());
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::New(tcp::socket sock, std::shared_ptr<Clock> clock) {
  boost::system::error_code ec;
  // In blocking mode read_some and write_some would wait in the kernel, out of reach of the
  // deadlines and of the slices in Wait.
  sock.non_blocking(true, ec);  // a failure shows on the first read
  // Replies are written whole through the buffered Writer: send them at once
  // rather than waiting for the peer's delayed ACK.
  sock.set_option(tcp::no_delay(true), ec);
  auto s = std::make_shared<detail::Socket>(std::move(sock), std::move(clock));
  return std::shared_ptr<Connection>(new Connection(std::make_unique<Impl>(std::move(s))));
}

Result<std::shared_ptr<Connection>> Connection::ServerTLS(const std::shared_ptr<Connection>& conn,
                                                          std::shared_ptr<asio::ssl::context> tls) {
  if (!conn || !tls) return commerr::Fail("tls: no connection or configuration");
  if (conn->impl_->tls) return commerr::Fail("tls: connection is already TLS");
  if (conn->Closed()) return commerr::Fail(ErrClosed());
  // The new Impl takes the same Socket, so deadlines and a close hook set on the plain connection
  // stay in force.
  auto impl = std::make_unique<Impl>(conn->impl_->socket);
  impl->tlsCtx = std::move(tls);
  impl->tls.emplace(detail::DeadlineStream(impl->socket), *impl->tlsCtx);
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Status Connection::SetReadDeadline(steady::time_point deadline) {
  if (Closed()) return commerr::Fail(ErrClosed());
  impl_->socket->readDeadline = impl_->socket->OnClock(deadline);
  return Ok();
}

Status Connection::SetWriteDeadline(steady::time_point deadline) {
  if (Closed()) return commerr::Fail(ErrClosed());
  impl_->socket->writeDeadline = impl_->socket->OnClock(deadline);
  return Ok();
}

Status Connection::Handshake() {
  if (!impl_->tls || impl_->handshaken) return Ok();
  boost::system::error_code ec;
  // The handshake both reads and writes through DeadlineStream, so the read and write deadlines
  // each bound their part of it.
  impl_->tls->handshake(asio::ssl::stream_base::server, ec);
  if (ec) return commerr::Fail(MapError("tls handshake", ec));
  impl_->handshaken = true;
  return Ok();
}

Result<std::size_t> Connection::Read(char* buf, std::size_t n) {
  if (Closed()) return commerr::Fail(ErrClosed());
  // Answered here because further down an empty result without an error code is turned into the
  // end of the stream.
  if (n == 0) return 0;
  boost::system::error_code ec;
  std::size_t got;
  if (impl_->tls) {
    ORVO_TRY(Handshake());
    got = impl_->tls->read_some(asio::buffer(buf, n), ec);
  } else {
    got = impl_->plain.read_some(asio::buffer(buf, n), ec);
  }
  if (got > 0) return got;
  // Checked before the code is mapped: the shutdown in Close can end a pending read as eof, which
  // would pass for the peer ending the stream.
  if (Closed()) return commerr::Fail(ErrClosed());
  if (!ec) ec = asio::error::eof;
  return commerr::Fail(MapError("read", ec));
}

Status Connection::Write(std::string_view data) {
  if (Closed()) return commerr::Fail(ErrClosed());
  boost::system::error_code ec;
  if (impl_->tls) {
    ORVO_TRY(Handshake());
    asio::write(*impl_->tls, asio::buffer(data.data(), data.size()), ec);
  } else {
    asio::write(impl_->plain, asio::buffer(data.data(), data.size()), ec);
  }
  if (ec) return commerr::Fail(MapError("write", ec));
  return Ok();
}

Status Connection::Close() {
  // The exchange picks one winner when several threads close at once. The socket is only shut
  // down; its descriptor stays open until Socket is destroyed, so a thread still in poll keeps a
  // valid one.
  if (impl_->socket->closed.exchange(true)) return commerr::Fail(ErrClosed());
  ::shutdown(impl_->socket->sock.native_handle(), SHUT_RDWR);
  impl_->socket->RunOnClose();
  return Ok();
}

void Connection::OnClose(std::function<void()> fn) { impl_->socket->onClose = std::move(fn); }

bool Connection::IsTLS() const { return impl_->tls.has_value(); }
bool Connection::Closed() const { return impl_->socket->closed.load(); }
const std::shared_ptr<Clock>& Connection::GetClock() const { return impl_->socket->clock; }

std::string Connection::RemoteAddr() const {
  boost::system::error_code ec;
  const auto ep = impl_->socket->sock.remote_endpoint(ec);
  if (ec) return {};
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Writer

Writer::Buf::Buf(std::shared_ptr<Connection> c) : conn(std::move(c)) { buf_.reserve(4096); }

void Writer::Buf::Reset(std::shared_ptr<Connection> c) {
  conn = std::move(c);
  buf_.clear();
  closedSeen = false;
}

bool Writer::Buf::FlushBuf() {
  if (buf_.empty()) return true;
  auto st = conn ? conn->Write(buf_) : commerr::Fail(ErrClosed());
  // Cleared on failure too, so a later flush does not repeat bytes that may already have gone out.
  buf_.clear();
  if (!st) {
    if (commerr::Is(st.error(), ErrClosed()) || commerr::Is(st.error(), ErrConnReset()) ||
        commerr::Is(st.error(), orvotypes::ErrEOF()))
      closedSeen = true;
    return false;
  }
  return true;
}

// No put area is set, so single characters arrive here one by one. An eof argument carries no
// character and counts as success.
Writer::Buf::int_type Writer::Buf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  buf_ += traits_type::to_char_type(ch);
  if (buf_.size() >= 4096 && !FlushBuf()) return traits_type::eof();
  return ch;
}

// Appends the whole piece before looking at the size, which keeps the order: 5 buffered bytes and
// a piece of 70000 go out in one Write of 70005. Returning 0 makes the ostream set badbit.
std::streamsize Writer::Buf::xsputn(const char* s, std::streamsize n) {
  buf_.append(s, static_cast<std::size_t>(n));
  if (buf_.size() >= 4096 && !FlushBuf()) return 0;
  return n;
}

int Writer::Buf::sync() { return FlushBuf() ? 0 : -1; }

// The base is built before buf_, so it starts without a buffer, which sets badbit; rdbuf then
// installs buf_ and clears that state.
Writer::Writer(std::shared_ptr<Connection> conn) : std::ostream(nullptr), buf_(std::move(conn)) { rdbuf(&buf_); }
// Does not flush: bytes still buffered are dropped.
Writer::~Writer() = default;

void Writer::Reset(std::shared_ptr<Connection> conn) {
  buf_.Reset(std::move(conn));
  clear();
}

bool Writer::ConnClosed() const { return buf_.closedSeen; }

}  // namespace orvo::util::netconn
