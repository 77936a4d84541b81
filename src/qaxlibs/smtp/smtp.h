// Client side of SMTP with STARTTLS, AUTH PLAIN, 8BITMIME and SMTPUTF8.
// Synchronous sockets; every read, write and connect ends at the deadline or
// cancellation of the Context the connection was made with.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::smtp {

// Limits on what a server may make the client buffer.
inline constexpr size_t kMaxReplyLine = 4096;
inline constexpr size_t kMaxReplyBytes = 65536;

// A server reply whose code was not the expected one. Message: "%03d %s".
struct ReplyError : commerr::ErrorRec {
  int Code = 0;
  std::string Msg;
  std::string Text() const override;
};
Error NewReplyError(int code, std::string msg);
// The reply error inside err (through traces and wrapping), or null.
const ReplyError* AsReplyError(const Error& err);

// TLS client settings for StartTLS.
struct TLSConfig {
  // Lowest protocol version accepted (OpenSSL constant such as TLS1_2_VERSION); 0: library default.
  int MinVersion = 0;
  // Server name indication and, when verifying, the name the certificate must match.
  std::string ServerName;
  // Accept any certificate (opportunistic encryption).
  bool InsecureSkipVerify = false;
  // Trusted roots in PEM; empty: the system's default roots.
  std::string CAFile;
};

struct ServerInfo {
  std::string Name;
  bool TLS = false;
  std::vector<std::string> Auth;
};

// An authentication mechanism.
class Auth {
 public:
  virtual ~Auth() = default;
  // (mechanism name, initial response)
  virtual Result<std::pair<std::string, std::string>> Start(const ServerInfo& server) = 0;
  // The response to a challenge; none ends the exchange.
  virtual Result<std::optional<std::string>> Next(std::string_view challenge, bool more) = 0;
};

// The PLAIN mechanism for host.
std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host);

class Conn;
class Client;

// A TCP connection whose I/O is bounded by the context's deadline and cancellation.
class Conn {
 public:
  ~Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  struct Impl;

 private:
  friend class Client;
  friend Result<Client> NewClient(const Context&, Conn, std::string_view);
  friend Result<Conn> DialTCP(const Context&, std::string_view, std::chrono::milliseconds);
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals). A positive
// connect_timeout bounds the connect in addition to ctx.
Result<Conn> DialTCP(const Context& ctx, std::string_view address,
                     std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(0));

class DataCloser;

class Client {
 public:
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  Status Hello(std::string_view local_name);
  Status StartTLS(const TLSConfig& config);
  Status Auth(smtp::Auth& mechanism);
  Status Mail(std::string_view from);
  Status Rcpt(std::string_view to);
  Result<DataCloser> Data();
  // (announced, parameter text)
  std::pair<bool, std::string> Extension(std::string_view name);
  Status Quit();
  Status Close();
  bool IsTLS() const;
  // RSET: ends the current transaction; any reply but 250 is a ReplyError.
  Status Reset();
  // Later I/O ends at ctx's deadline or cancellation instead (a kept
  // connection's next use).
  void SetContext(const Context& ctx);
  // Open, nothing unread and nothing sent by the server since its last reply
  // (no hang-up, no unasked 421): worth a RSET before reuse. Does not block.
  bool Idle() const;

  struct Impl;

 private:
  friend Result<Client> NewClient(const Context&, Conn, std::string_view);
  friend class DataCloser;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads the 220 greeting over conn (closed on failure); host is the server name.
// All later I/O of the client ends at ctx's deadline or cancellation.
Result<Client> NewClient(const Context& ctx, Conn conn, std::string_view host);
// DialTCP without a connect limit of its own, then NewClient with the host part.
Result<Client> Dial(const Context& ctx, std::string_view address);

// Writer of the message data; Close ends it and gives the final reply text.
class DataCloser {
 public:
  Status Write(std::string_view bytes);
  Result<std::string> Close();
  // Close whose wait for the final reply, once the end of data is written, is
  // bounded by reply_ctx instead of the client's context. A failed write of
  // the end of data leaves the wait to the client's context. Either Close
  // sends no end of data once the client's context has ended.
  Result<std::string> Close(const Context& reply_ctx);

 private:
  friend class Client;
  explicit DataCloser(Client::Impl* c) : c_(c) {}
  Result<std::string> Finish(const Context* reply_ctx);
  Client::Impl* c_;
  bool closed_ = false;
  bool written_ = false;
  // Position in the current line: at line start, after a CR.
  bool at_line_start_ = true;
  bool after_cr_ = false;
};

}  // namespace orvo::smtp
