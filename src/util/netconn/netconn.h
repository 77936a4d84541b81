// The server side of one accepted TCP connection, plain or TLS, for the
// line-based protocol sessions: blocking reads and writes with deadlines, and
// a Close that any thread may call to end a pending read or write.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/helpers/netreader.h"
#include "util/util.h"

namespace boost::asio::ssl {
class context;
}

namespace orvo::util::netconn {

// Read and Write after Close, also when Close came from another thread.
const Error& ErrClosed();  // "use of closed network connection"
// A deadline has passed.
const Error& ErrTimeout();  // "i/o timeout"
// The peer reset the connection.
const Error& ErrConnReset();  // "connection reset by peer"

// The time that deadlines are measured against. Waits are cut in slices of
// at most a quarter second and the clock is asked again after each, so a
// clock that jumps ahead makes a pending deadline pass.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};
std::shared_ptr<Clock> SystemClock();

namespace detail {
struct Socket;
}

class Connection : public helpers::Conn {
 public:
  // A plain connection over an accepted socket. The socket's io_context must
  // outlive the connection.
  static std::shared_ptr<Connection> New(boost::asio::ip::tcp::socket sock,
                                         std::shared_ptr<Clock> clock = SystemClock());
  // The server side of TLS over the socket of conn (plain), for implicit TLS
  // and for STARTTLS; the handshake runs with the first Read or Write, or
  // with Handshake. conn and the result share the socket: closing either
  // closes both. conn must not be read or written afterwards.
  static Result<std::shared_ptr<Connection>> ServerTLS(const std::shared_ptr<Connection>& conn,
                                                       std::shared_ptr<boost::asio::ssl::context> tls);
  ~Connection() override;

  // A deadline is given in std::chrono::steady_clock time and measured as
  // the same distance from now on the connection's clock;
  // time_point::max() means none. Both deadlines start as none.
  Status SetReadDeadline(std::chrono::steady_clock::time_point deadline) override;
  Status SetWriteDeadline(std::chrono::steady_clock::time_point deadline);

  // Errors: orvotypes::ErrEOF() at the end of the stream (for TLS also a
  // stream cut without close_notify), ErrClosed, ErrTimeout, ErrConnReset,
  // or an error with the system's or the TLS library's text.
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Writes all of data.
  Status Write(std::string_view data);
  // Runs the TLS handshake now when it has not run; nothing for a plain
  // connection.
  Status Handshake();
  // Shuts the socket down both ways and wakes a pending Read or Write. The
  // first call succeeds; later ones give ErrClosed. No close_notify is sent.
  Status Close();
  // Runs fn once: at the first Close of this connection or of one sharing its
  // socket (on the thread that closes), or else when the socket is
  // destroyed. Set it before the connection is shared with another thread.
  void OnClose(std::function<void()> fn);

  bool IsTLS() const;
  bool Closed() const;
  // The clock the deadlines are measured on.
  const std::shared_ptr<Clock>& GetClock() const;
  // "host:port", an IPv6 host in brackets; empty when the socket cannot tell.
  std::string RemoteAddr() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A buffered writer over a connection; flush (or std::flush) writes out. A
// failed write sets badbit; ConnClosed then tells whether the connection had
// been closed.
class Writer : public std::ostream, public util::ConnClosedReporter {
 public:
  explicit Writer(std::shared_ptr<Connection> conn);
  ~Writer() override;
  // Writes to conn from now on; buffered bytes and the error state are dropped.
  void Reset(std::shared_ptr<Connection> conn);
  bool ConnClosed() const override;

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(std::shared_ptr<Connection> conn);
    void Reset(std::shared_ptr<Connection> conn);
    std::shared_ptr<Connection> conn;
    bool closedSeen = false;

   protected:
    int_type overflow(int_type ch) override;
    int sync() override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    bool FlushBuf();
    std::string buf_;
  };
  Buf buf_;
};

}  // namespace orvo::util::netconn
