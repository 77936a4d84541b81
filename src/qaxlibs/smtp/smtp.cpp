/*
 * Speaks the client side of SMTP over a non-blocking socket whose reads and writes wait under a
 * Context. DialTCP makes the Conn, NewClient takes it over and reads the greeting, and Impl::Cmd
 * then sends one command and reads its reply before the next. WriteAll and ReadSome use the TLS
 * stream once StartTLS has installed it, and that stream runs over the same DeadlineStream, so the
 * context still applies. The first call that goes through HelloOnce sends EHLO; Rcpt, Data and
 * Reset do not, so they belong after such a call. After Data, the DataCloser must be closed before
 * another command, because its Close ends the message and reads the server's answer.
 */
#include "qaxlibs/smtp/smtp.h"

#include <poll.h>

#include <algorithm>
#include <cctype>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace orvo::smtp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string ReplyError::Text() const { return fmt::format("{:03d} {}", Code, Msg); }

Error NewReplyError(int code, std::string msg) {
  auto rec = std::make_shared<ReplyError>();
  rec->Code = code;
  rec->Msg = std::move(msg);
  return Error(rec);
}

// Follows the chain of wrapped errors for at most 64 steps, so a cycle cannot hang it. The pointer
// belongs to a record in that chain: use it only while err lives.
const ReplyError* AsReplyError(const Error& err) {
  Error e = err;
  for (int depth = 0; e && depth < 64; ++depth) {
    if (auto* r = dynamic_cast<const ReplyError*>(e.Rec().get())) return r;
    if (auto* t = dynamic_cast<const commerr::TracedError*>(e.Rec().get()))
      e = t->OrigErr();
    else
      e = e.Rec()->Unwrap();
  }
  return nullptr;
}

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string B64Encode(std::string_view in) {
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i) {
    // One leftover byte 61 gives v = 610000 hex, whose top two sextets are 24 and 16, so "a"
    // becomes "YQ==".
    uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict standard-alphabet decoding with padding.
Result<std::string> B64Decode(std::string_view in) {
  auto bad = [] { return commerr::Fail(std::string("smtp: illegal base64 data in server challenge")); };
  // Empty input passes and decodes to an empty string, so a challenge without text is valid.
  if (in.size() % 4) return bad();
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = in[i + k];
      // strchr would find the terminator of kB64 for a zero byte and yield index 64, hence the
      // test of ch first.
      const char* p = ch ? std::strchr(kB64, ch) : nullptr;
      // Padding counts only in the last two places of the last group. Elsewhere '=' is not in the
      // alphabet and fails below, as does a letter after padding, such as "YQ=A".
      if (ch == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (!p || pad) return bad();
      v = v << 6 | uint32_t(p - kB64);
    }
    out += char(v >> 16);
    if (pad < 2) out += char(v >> 8 & 255);
    if (pad < 1) out += char(v & 255);
  }
  return out;
}

// A line break inside an argument would end the command early and turn the rest into a command of
// its own, so Hello, Mail and Rcpt refuse it before sending.
bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Error ErrCRLF() { return commerr::New("smtp: A line must not contain CR or LF"); }

// Splits "host:port" / "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return commerr::Fail(commerr::Errorf("address {}: missing port in address", addr));
  // Splitting at the last colon turns "[::1]:25" into "[::1]" and "25". Without brackets "::1:25"
  // is refused, because the port could be part of the address. An empty host or port passes.
  std::string host(addr.substr(0, colon)), port(addr.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return commerr::Fail(commerr::Errorf("address {}: missing ']' in address", addr));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return commerr::Fail(commerr::Errorf("address {}: too many colons in address", addr));
  }
  return std::pair{host, port};
}

}  // namespace

// ---- connection ----

struct Conn::Impl {
  // Declared before sock, which refers to it, and so destroyed after it.
  asio::io_context io;
  tcp::socket sock{io};
  // Shared by the plain and the TLS path; SetContext replaces it, and DataCloser::Finish swaps it
  // while waiting for a reply.
  Context ctx = Context::Background();
  bool closed = false;

  // Waits until fd is ready for events or ctx ends; false (ec set) when it ended.
  bool Wait(const Context& c, short events, error_code& ec) {
    for (;;) {
      if (c.Done()) {
        ec = asio::error::timed_out;
        return false;
      }
      // Polling in slices of at most 100 ms lets a cancelled context be noticed without a wakeup
      // on the socket.
      int slice = 100;
      Context::Clock::time_point dl;
      if (c.Deadline(&dl)) {
        // The added millisecond makes up for the cast rounding down: with 0.4 ms left it polls for
        // 1 ms instead of spinning on 0. With 250 ms left the clamp gives 100, and past the
        // deadline it gives 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - Context::Clock::now()).count() + 1;
        slice = int(std::clamp<long long>(left, 0, slice));
      }
      pollfd p{sock.native_handle(), events, 0};
      int n = ::poll(&p, 1, slice);
      // An error or hangup on the socket also counts as ready; the socket call that follows has to
      // report it.
      if (n > 0) return true;
      // A timeout of the slice and an interrupted poll both go round again, which checks the
      // context anew.
      if (n < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  void Close() {
    if (closed) return;
    closed = true;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
Conn::~Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;

// Tries the resolved addresses in order and returns the first that connects. connect_timeout
// covers the attempts together, not each one; zero or less leaves ctx as the limit.
Result<Conn> DialTCP(const Context& ctx, std::string_view address, std::chrono::milliseconds connect_timeout) {
  auto hp = ORVO_TRY(SplitHostPort(address));
  auto impl = std::make_unique<Conn::Impl>();
  Context cctx = ctx;
  CancelFunc cancel = [] {};
  if (connect_timeout.count() > 0) std::tie(cctx, cancel) = WithTimeout(ctx, connect_timeout);
  // Runs cancel on each way out. It holds a reference, so it must come after cancel; without a
  // timeout it calls the empty function.
  struct Guard {
    CancelFunc& f;
    ~Guard() { f(); }
  } guard{cancel};

  tcp::resolver resolver(impl->io);
  error_code ec;
  auto eps = resolver.resolve(hp.first, hp.second, ec);
  if (ec) return commerr::Fail(commerr::Errorf("dial tcp {}: {}", address, ec.message()));
  Error last;
  for (const auto& entry : eps) {
    if (cctx.Done()) break;
    error_code e;
    // Drops the socket of the previous attempt, since the next address may need another protocol
    // family. The first time there is nothing to close.
    impl->sock.close(e);
    impl->sock.open(entry.endpoint().protocol(), e);
    if (!e) impl->sock.non_blocking(true, e);
    // Commands and the end of data go out at once, not after the server's
    // delayed ACK of the previous segment.
    if (!e) impl->sock.set_option(tcp::no_delay(true), e);
    if (!e) impl->sock.connect(entry.endpoint(), e);
    // The socket becomes writable both when the attempt succeeds and when it fails, so SO_ERROR
    // decides: zero means connected. If the context ends first, Wait puts the timeout in e.
    if (e == asio::error::in_progress || e == asio::error::would_block) {
      if (impl->Wait(cctx, POLLOUT, e)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(impl->sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
        e = err ? error_code(err, boost::system::system_category()) : error_code();
      }
    }
    // The socket stays non-blocking, which DeadlineStream relies on to get would_block instead of
    // hanging in a read.
    if (!e) return Conn(std::move(impl));
    last = commerr::Errorf("dial tcp {}: {}", address, e.message());
  }
  // An ended context takes precedence over the error of the last address.
  if (Error cerr = cctx.Err()) return commerr::Fail(cerr);
  if (!last) last = commerr::Errorf("dial tcp {}: no address", address);
  return commerr::Fail(last);
}

// Stream over the connection's socket whose reads and writes end at the
// client's deadline; the layer under the TLS stream.
class DeadlineStream {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  // Holds a bare pointer. Conn keeps its Impl on the heap, so moving the Conn leaves the pointer
  // valid, and a copy of this stream uses the same socket and context.
  explicit DeadlineStream(Conn::Impl* c) : c_(c) {}
  lowest_layer_type& lowest_layer() { return c_->sock.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return c_->sock.lowest_layer(); }
  executor_type get_executor() { return c_->sock.get_executor(); }

  template <typename MB>
  size_t read_some(const MB& b, error_code& ec) {
    for (;;) {
      // The socket is tried before the wait, so bytes already there are returned even after the
      // context has ended.
      size_t n = c_->sock.read_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!c_->Wait(c_->ctx, POLLIN, ec)) return 0;
    }
  }
  template <typename CB>
  size_t write_some(const CB& b, error_code& ec) {
    for (;;) {
      size_t n = c_->sock.write_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!c_->Wait(c_->ctx, POLLOUT, ec)) return 0;
    }
  }
  template <typename MB>
  size_t read_some(const MB& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename CB>
  size_t write_some(const CB& b) {
    error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Conn::Impl* c_;
};

// ---- client ----

struct Reply {
  int code = 0;
  std::string msg;
};

// The order of members matters: plain points into conn, and tls_stream is destroyed before the TLS
// context and the socket it uses.
struct Client::Impl {
  Conn conn;
  DeadlineStream plain;
  std::unique_ptr<asio::ssl::context> ssl_ctx;
  std::unique_ptr<asio::ssl::stream<DeadlineStream>> tls_stream;
  bool tls = false;
  std::string server_name;
  // Empty until an EHLO succeeds, and again after one fails; a server that took only HELO has no
  // extensions.
  std::optional<std::map<std::string, std::string>> ext;
  std::vector<std::string> auth;
  std::string local_name = "localhost";
  bool did_hello = false;
  // Kept so that later calls fail the same way without greeting the server again.
  Error hello_err;
  std::string rbuf;  // bytes read and not yet consumed

  explicit Impl(Conn c) : conn(std::move(c)), plain(conn.impl_.get()) {}

  // The context that bounds every read and write.
  Context& IoCtx() { return conn.impl_->ctx; }

  Error IoError(const error_code& ec, std::string_view what) {
    // Checked first because Wait reports an ended context as a plain timeout, while the caller
    // should get the context's own error.
    if (Error cerr = conn.impl_->ctx.Err()) return cerr;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return commerr::New("smtp: unexpected EOF");
    return commerr::Errorf("smtp: {}: {}", what, ec.message());
  }

  size_t ReadSome(char* buf, size_t n, error_code& ec) {
    if (tls_stream) return tls_stream->read_some(asio::buffer(buf, n), ec);
    return plain.read_some(asio::buffer(buf, n), ec);
  }

  Status WriteAll(std::string_view data) {
    if (conn.impl_->closed) return commerr::Fail(std::string("smtp: use of closed connection"));
    // Nothing goes out once the context has ended, even when the socket would take it.
    if (Error cerr = conn.impl_->ctx.Err()) return commerr::Fail(cerr);
    error_code ec;
    if (tls_stream)
      asio::write(*tls_stream, asio::buffer(data), ec);
    else
      asio::write(plain, asio::buffer(data), ec);
    if (ec) return commerr::Fail(IoError(ec, "write"));
    return Ok();
  }

  // One line without its CR LF; at most kMaxReplyLine bytes.
  Result<std::string> ReadLine() {
    if (conn.impl_->closed) return commerr::Fail(std::string("smtp: use of closed connection"));
    for (;;) {
      // One read may bring several lines; what follows the first LF stays in rbuf for the next
      // call.
      auto lf = rbuf.find('\n');
      if (lf != std::string::npos) {
        if (lf > kMaxReplyLine) break;
        std::string line = rbuf.substr(0, lf);
        rbuf.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds the buffer when no LF comes: it stops growing at the limit plus at most one read of
      // 4096 bytes.
      if (rbuf.size() > kMaxReplyLine) break;
      char buf[4096];
      error_code ec;
      size_t n = ReadSome(buf, sizeof buf, ec);
      rbuf.append(buf, n);
      // Bytes that came along with an error are searched for a line first.
      if (ec && n == 0) return commerr::Fail(IoError(ec, "read"));
    }
    return commerr::Fail(std::string("smtp: reply line too long"));
  }

  // Joins the lines of one reply: "250-a" and "250 b" give code 250 and the text "a\nb". A '-'
  // after the code promises another line, a space marks the last.
  Result<Reply> ReadReply() {
    Reply r;
    size_t total = 0;
    bool first = true;
    for (;;) {
      std::string line = ORVO_TRY(ReadLine());
      // The added one counts the LF, so a long run of short lines reaches the limit too.
      total += line.size() + 1;
      if (total > kMaxReplyBytes) return commerr::Fail(std::string("smtp: reply too long"));
      if (line.size() < 4 || (line[3] != '-' && line[3] != ' '))
        return commerr::Fail(commerr::New("short response: " + line));
      int code = 0;
      bool digits = std::all_of(line.begin(), line.begin() + 3, [](unsigned char c) { return std::isdigit(c); });
      if (digits) code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      // Three digits are not enough: "099" gives 99 and is refused.
      if (!digits || code < 100) return commerr::Fail(commerr::New("invalid response code: " + line));
      if (first) {
        r.code = code;
        r.msg = line.substr(4);
        first = false;
      } else {
        r.msg += '\n';
        r.msg += line.substr(4);
      }
      if (line[3] == ' ') return r;
    }
  }

  // expect is a prefix of the code: 0 takes any reply, 25 takes 250 to 259, and 250 takes just
  // itself.
  static bool CodeMatches(int expect, int code) {
    if (expect == 0) return true;
    if (expect < 10) return code / 100 == expect;
    if (expect < 100) return code / 10 == expect;
    return code == expect;
  }

  // Sends one command line and reads its reply; a reply with another code is a ReplyError.
  Result<Reply> Cmd(int expect, std::string_view line) {
    std::string out(line);
    out += "\r\n";
    ORVO_TRY(WriteAll(out));
    Reply r = ORVO_TRY(ReadReply());
    // The whole reply has been read by now, so after a refusal the next command still gets its own
    // reply.
    if (!CodeMatches(expect, r.code)) return commerr::Fail(NewReplyError(r.code, r.msg));
    return r;
  }

  Status Ehlo() {
    auto r = Cmd(250, "EHLO " + local_name);
    if (!r) {
      ext.reset();
      auth.clear();
      return commerr::Fail(r.error());
    }
    std::map<std::string, std::string> m;
    auth.clear();
    std::string_view msg = r->msg;
    auto nl = msg.find('\n');
    // Starts after the first LF, because the first line is the server's greeting and not an
    // extension. "host\nSIZE 100\nAUTH PLAIN LOGIN" gives SIZE with "100" and AUTH with "PLAIN
    // LOGIN"; a repeated key keeps its last value.
    while (nl != std::string_view::npos) {
      msg.remove_prefix(nl + 1);
      nl = msg.find('\n');
      std::string_view line = msg.substr(0, nl);
      auto sp = line.find(' ');
      std::string key(line.substr(0, sp));
      std::string param(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
      m[key] = param;
    }
    if (auto it = m.find("AUTH"); it != m.end()) {
      std::string_view p = it->second;
      while (!p.empty()) {
        auto sp = p.find(' ');
        // A space at the front means a repeated separator, which yields no empty name.
        if (sp != 0) auth.emplace_back(p.substr(0, sp));
        if (sp == std::string_view::npos) break;
        p.remove_prefix(sp + 1);
      }
    }
    ext = std::move(m);
    return Ok();
  }

  Status HelloOnce() {
    if (!did_hello) {
      // Set before the exchange, so a failed greeting is not tried twice. If EHLO fails, HELO is
      // the fallback, and its error is the one remembered.
      did_hello = true;
      auto st = Ehlo();
      if (!st) {
        auto h = Cmd(250, "HELO " + local_name);
        if (!h) hello_err = commerr::UnTrace(h.error());
      }
    }
    if (hello_err) return commerr::Fail(hello_err);
    return Ok();
  }

  bool HasExt(const std::string& k) const { return ext && ext->count(k); }

  // Closes the socket only after a 221 reply; on failure it stays open until Close or destruction.
  Status Quit() {
    ORVO_TRY(HelloOnce());
    ORVO_TRY(Cmd(221, "QUIT"));
    conn.impl_->Close();
    return Ok();
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Client> NewClient(const Context& ctx, Conn conn, std::string_view host) {
  // Must precede ReadReply, which waits for the greeting under this context.
  conn.impl_->ctx = ctx;
  auto impl = std::make_unique<Client::Impl>(std::move(conn));
  impl->server_name = std::string(host);
  auto r = impl->ReadReply();
  Error err;
  if (!r)
    err = r.error();
  else if (r->code != 220)
    err = NewReplyError(r->code, r->msg);
  if (err) {
    // conn was moved into impl, so on a bad greeting the socket is closed here and the caller is
    // left with the error.
    impl->conn.impl_->Close();
    return std::unexpected(commerr::Trace(err));
  }
  return Client(std::move(impl));
}

Result<Client> Dial(const Context& ctx, std::string_view address) {
  auto hp = ORVO_TRY(SplitHostPort(address));
  Conn conn = ORVO_TRY(DialTCP(ctx, address));
  return ORVO_TRY(NewClient(ctx, std::move(conn), hp.first));
}

Status Client::Hello(std::string_view local_name) {
  if (HasCRLF(local_name)) return commerr::Fail(ErrCRLF());
  // The name goes out with the first greeting, so it cannot change afterwards; StartTLS repeats
  // EHLO with the same one.
  if (impl_->did_hello) return commerr::Fail(std::string("smtp: Hello called after other methods"));
  impl_->local_name = std::string(local_name);
  ORVO_TRY(impl_->HelloOnce());
  return Ok();
}

Status Client::StartTLS(const TLSConfig& config) {
  auto& c = *impl_;
  ORVO_TRY(c.HelloOnce());
  ORVO_TRY(c.Cmd(220, "STARTTLS"));

  auto sctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = sctx->native_handle();
  if (config.MinVersion && !SSL_CTX_set_min_proto_version(native, config.MinVersion))
    return commerr::Fail(commerr::Errorf("smtp: unsupported minimum TLS version {:#06x}", config.MinVersion));
  std::string name = config.ServerName.empty() ? c.server_name : config.ServerName;
  error_code ec;
  if (config.InsecureSkipVerify) {
    sctx->set_verify_mode(asio::ssl::verify_none);
  } else {
    sctx->set_verify_mode(asio::ssl::verify_peer);
    if (config.CAFile.empty())
      sctx->set_default_verify_paths(ec);
    else
      sctx->load_verify_file(config.CAFile, ec);
    if (ec) return commerr::Fail(commerr::Errorf("smtp: loading trusted certificates: {}", ec.message()));
  }
  auto stream = std::make_unique<asio::ssl::stream<DeadlineStream>>(c.plain, *sctx);
  SSL* ssl = stream->native_handle();
  // The parsed address is thrown away: ipec set means that name is a host name and not an IP
  // address. Server name indication carries host names only, and the certificate check differs for
  // the two.
  error_code ipec;
  (void)asio::ip::make_address(name, ipec);
  if (!name.empty() && ipec) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!config.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = ipec ? X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size())
                  : X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    // An empty name is refused because OpenSSL would take it as a request for no name check.
    if (!ok || name.empty()) return commerr::Fail(commerr::Errorf("smtp: cannot verify server name \"{}\"", name));
  }
  stream->handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    if (Error cerr = c.conn.impl_->ctx.Err()) return commerr::Fail(cerr);
    return commerr::Fail(commerr::Errorf("smtp: TLS handshake: {}", ec.message()));
  }
  // Bytes that arrived in the clear before the handshake must not be read as replies from inside
  // TLS.
  c.rbuf.clear();
  c.ssl_ctx = std::move(sctx);
  c.tls_stream = std::move(stream);
  c.tls = true;
  // Calls Ehlo directly, as HelloOnce would do nothing by now. The extensions learnt before TLS
  // are replaced, and the server may offer others here.
  ORVO_TRY(c.Ehlo());
  return Ok();
}

Status Client::Auth(smtp::Auth& a) {
  auto& c = *impl_;
  ORVO_TRY(c.HelloOnce());
  auto start = a.Start(ServerInfo{c.server_name, c.tls, c.auth});
  if (!start) {
    (void)c.Quit();
    return commerr::Fail(start.error());
  }
  // An empty first response leaves a space at the end, which the next loop strips.
  std::string line = "AUTH " + start->first + " " + B64Encode(start->second);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  // Expects 0, so any code comes back as a reply and is sorted below: 334 carries a base64
  // challenge, 235 means accepted, and others become a ReplyError.
  auto r = c.Cmd(0, line);
  while (r) {
    Result<std::string> challenge;
    if (r->code == 334)
      challenge = B64Decode(r->msg);
    else if (r->code == 235)
      challenge = r->msg;
    else
      challenge = std::unexpected(NewReplyError(r->code, r->msg));
    Result<std::optional<std::string>> resp = std::unexpected(Error());
    if (challenge) resp = a.Next(*challenge, r->code == 334);
    if (!challenge || !resp) {
      // The cause is saved before "*" cancels the exchange and QUIT follows. Their results are
      // ignored, so the caller sees the first error.
      Error err = challenge ? resp.error() : challenge.error();
      (void)c.Cmd(501, "*");
      (void)c.Quit();
      return commerr::Fail(err);
    }
    // No value means the mechanism has nothing more to send; an empty string is different and goes
    // out as an empty line.
    if (!*resp) return Ok();
    r = c.Cmd(0, B64Encode(**resp));
  }
  return commerr::Fail(r.error());
}

Status Client::Mail(std::string_view from) {
  if (HasCRLF(from)) return commerr::Fail(ErrCRLF());
  auto& c = *impl_;
  ORVO_TRY(c.HelloOnce());
  std::string cmd = fmt::format("MAIL FROM:<{}>", from);
  // Asked for only when the server's EHLO reply listed them, so after a HELO the command stays
  // bare.
  if (c.HasExt("8BITMIME")) cmd += " BODY=8BITMIME";
  if (c.HasExt("SMTPUTF8")) cmd += " SMTPUTF8";
  ORVO_TRY(c.Cmd(250, cmd));
  return Ok();
}

Status Client::Rcpt(std::string_view to) {
  if (HasCRLF(to)) return commerr::Fail(ErrCRLF());
  // 25 also accepts 251, the reply for a recipient the server will forward to.
  ORVO_TRY(impl_->Cmd(25, fmt::format("RCPT TO:<{}>", to)));
  return Ok();
}

Result<DataCloser> Client::Data() {
  ORVO_TRY(impl_->Cmd(354, "DATA"));
  // The closer borrows Impl: the Client may be moved meanwhile but must not be destroyed.
  return DataCloser(impl_.get());
}

std::pair<bool, std::string> Client::Extension(std::string_view name) {
  auto& c = *impl_;
  // A failed greeting reads as a missing extension, not as an error.
  if (!c.HelloOnce() || !c.ext) return {false, ""};
  std::string key(name);
  for (auto& ch : key) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto it = c.ext->find(key);
  if (it == c.ext->end()) return {false, ""};
  return {true, it->second};
}

Status Client::Quit() {
  ORVO_TRY(impl_->Quit());
  return Ok();
}

Status Client::Close() {
  impl_->conn.impl_->Close();
  return Ok();
}

bool Client::IsTLS() const { return impl_->tls; }

Status Client::Reset() {
  ORVO_TRY(impl_->Cmd(250, "RSET"));
  return Ok();
}

void Client::SetContext(const Context& ctx) { impl_->conn.impl_->ctx = ctx; }

bool Client::Idle() const {
  const auto& c = *impl_;
  // Unread bytes can sit in three places: rbuf, the TLS layer and the socket. A connection is idle
  // when none of them has any, since a leftover would be taken for the reply to the next command.
  if (c.conn.impl_->closed || !c.rbuf.empty()) return false;
  if (c.tls_stream && SSL_pending(c.tls_stream->native_handle()) > 0)
    return false;
  // Readable here means bytes or end of stream the server sent unasked.
  pollfd p{c.conn.impl_->sock.native_handle(), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  // A poll error counts as not idle.
  return n == 0;
}

// ---- data ----

Status DataCloser::Write(std::string_view bytes) {
  if (closed_) return commerr::Fail(std::string("smtp: write after close of data"));
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 32 + 8);
  // Rewrites line ends and doubles a leading dot, so that text cannot look like the end of data:
  // "a\n.b" goes out as "a\r\n..b". The flags outlive the call, so "\r" at the end of one piece
  // and "\n" at the start of the next stay one line end.
  for (char ch : bytes) {
    written_ = true;
    if (at_line_start_ && ch == '.') out += '.';
    if (ch == '\n' && !after_cr_) out += '\r';
    out += ch;
    at_line_start_ = ch == '\n';
    after_cr_ = ch == '\r';
  }
  ORVO_TRY(c_->WriteAll(out));
  return Ok();
}

Result<std::string> DataCloser::Close() { return ORVO_TRY(Finish(nullptr)); }

Result<std::string> DataCloser::Close(const Context& reply_ctx) { return ORVO_TRY(Finish(&reply_ctx)); }

Result<std::string> DataCloser::Finish(const Context* reply_ctx) {
  if (closed_) return commerr::Fail(std::string("smtp: data already closed"));
  // Set before sending, so a second Close fails even if this one does.
  closed_ = true;
  // Past the client's deadline the end of data is not sent: the peer would
  // take a message the caller counts as failed.
  if (Error cerr = c_->IoCtx().Err()) return commerr::Fail(cerr);
  std::string tail;
  // The final dot needs a line of its own. After a lone CR an LF completes the break; in mid-line,
  // or with nothing written, a full CR LF is added; after a finished line the dot follows
  // directly.
  if (after_cr_)
    tail = "\n";
  else if (!at_line_start_ || !written_)
    tail = "\r\n";
  tail += ".\r\n";
  bool wrote = bool(c_->WriteAll(tail));  // a failure shows in the reply
  Context& io_ctx = c_->IoCtx();
  Context saved = io_ctx;
  // reply_ctx governs the wait for the reply alone. After a failed write the client's own context
  // stays, and the saved one is put back before either result is returned.
  if (wrote && reply_ctx) io_ctx = *reply_ctx;
  auto r = c_->ReadReply();
  io_ctx = saved;
  if (!r) return commerr::Fail(r.error());
  if (r->code != 250) return commerr::Fail(NewReplyError(r->code, r->msg));
  return r->msg;
}

// ---- PLAIN ----

namespace {

class PlainAuthImpl : public Auth {
 public:
  PlainAuthImpl(std::string identity, std::string user, std::string pass, std::string host)
      : identity_(std::move(identity)), user_(std::move(user)), pass_(std::move(pass)), host_(std::move(host)) {}

  Result<std::pair<std::string, std::string>> Start(const ServerInfo& server) override {
    bool local = server.Name == "localhost" || server.Name == "127.0.0.1" || server.Name == "::1";
    // PLAIN sends the password merely base64-encoded, so without TLS it is limited to the local
    // machine.
    if (!server.TLS && !local) return commerr::Fail(std::string("unencrypted connection"));
    if (server.Name != host_) return commerr::Fail(std::string("wrong host name"));
    // With no identity, user "u" and password "p" the response is the four bytes 0, u, 0, p.
    std::string resp = identity_;
    resp += '\0';
    resp += user_;
    resp += '\0';
    resp += pass_;
    return std::pair{std::string("PLAIN"), std::move(resp)};
  }

  Result<std::optional<std::string>> Next(std::string_view, bool more) override {
    // The sole response went out with AUTH, so a 334 has nothing to answer; after 235 the empty
    // value ends the loop in Client::Auth.
    if (more) return commerr::Fail(std::string("unexpected server challenge"));
    return std::optional<std::string>();
  }

 private:
  std::string identity_, user_, pass_, host_;
};

}  // namespace

std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host) {
  return std::make_unique<PlainAuthImpl>(std::move(identity), std::move(username), std::move(password),
                                         std::move(host));
}

}  // namespace orvo::smtp
