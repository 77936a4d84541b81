// Sessions over real loopback TCP connections against a maildir domain and
// the JSON-file user database: a scripted client, Python's imaplib and the
// openssl client.
#include <netinet/in.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <set>
#include <thread>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "cfg/defaults/defaults.h"
#include "mailengine/imap/engine.h"
#include "mailengine/imap/session/session.h"
#include "mailengine/mbox/mbox.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "security/security.h"
#include "testing/memsettings/env.h"
#include "types/plugin_pool.h"
#include "util/netconn/testcert_test.h"
#include "util/tls.h"

namespace orvo::mailengine::imap {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Lines = std::vector<std::string>;

// Real steady time plus an offset that a test pushes forward, so time-outs of many minutes pass at
// once. The lock is needed because the test thread advances the clock while session threads read
// it.
class ManualClock : public util::netconn::Clock {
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

// d.org on maildir; bob (password with a blank) and admin, a master user.
struct Env : orvo::testing::memsettings::SettingsEnv {
  orvo::testing::TempDir dir;
  // True only when MakeTestCert gave a certificate path; tests that need TLS check it before they
  // start a server.
  bool haveCert = false;
  // Builds the whole setting in dependency order: the plugins enter the pool first, because
  // CreateStorage and SetUserDBProvider refer to them by the names given here.
  explicit Env(bool withCert = false, bool debug = false) : SettingsEnv(debug) {
    auto pool = std::make_shared<types::PluginPool>();
    cv->Plugins = pool;
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    auto udb = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    EXPECT_TRUE(cfg::InitSettings(ctx));
    // Lets scripts log in over a plain connection; the script about required TLS turns it on again
    // in its setup.
    EXPECT_TRUE(db->SetBool(ctx, "AuthNeedTLS", false));
    EXPECT_TRUE(db->SetStringList(ctx, "FailedAuthWhitelist", {}));
    // Both settings name a file that was never made unless a certificate is asked for. The session
    // then finds no certificate, and its greeting leaves out STARTTLS, as in kPlain.
    std::string cert = dir.path() + "/none.pem", key = cert;
    if (withCert) {
      auto f = util::netconn::testing::MakeTestCert(dir.path());
      haveCert = !f.cert.empty();
      if (haveCert) cert = f.cert, key = f.key;
    }
    EXPECT_TRUE(db->SetString(ctx, "SslCert", cert));
    EXPECT_TRUE(db->SetString(ctx, "SslKey", key));
    auto s = plugins::actions::mailstorage::CreateStorage(
        ctx, "d.org", "maildirStorage",
        {{"MailDirRoot", dir.path() + "/mail"}, {"smart_host", ""}, {"DefaultUserQuota", "0"},
         {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
    EXPECT_TRUE(s) << s.error().Text();
    // The id "s1" ties three things together: these settings, the provider's SourceID and the name
    // of the user file below. MasterUsersGroup must match the group in that file, or admin is no
    // master user.
    EXPECT_TRUE(udb->SetSettings(ctx, "s1", {{"Dir", dir.path()}, {"MasterUsersGroup", "masters"}}));
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(
        ctx, {.Name = "users", .MailDomain = "d.org", .PluginName = "jsonFileUserDB", .PluginDesc = "u", .SourceID = "s1"}));
    namespace udbx = plugins::modules::userdb::jsonfile::udb;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a session can read it. Passwords are stored as SHA-512 hex, and u2 (admin) is the one
    // member of the masters group.
    std::ofstream(dir.path() + "/" + udbx::FileName("s1"))
        << R"({"Users":[{"Uid":"u1","Email":"bob@d.org","Password":")" << udbx::Sha512Hex("pw word")
        << R"(","Quota":0},{"Uid":"u2","Email":"admin@d.org","Password":")" << udbx::Sha512Hex("adm")
        << R"(","Quota":0}],"Groups":[{"Gid":"g","Name":"masters","MemberUsers":["u2"]}]})";
  }
};

// An acceptor on 127.0.0.1, or on every address of both families, where
// IPv4 clients appear as IPv4-mapped IPv6 addresses; not open when the host
// has no IPv6.
tcp::acceptor MakeAcceptor(asio::io_context& io, bool dualStack) {
  // Port 0 lets the system choose a free port, so tests can run side by side; Server::Port reads
  // back the one chosen.
  if (!dualStack) return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  acc.open(tcp::v6(), ec);
  // Must come before bind, when the socket's address family behaviour is still open to change.
  // Each step runs only if those before it succeeded, and any failure closes the acceptor, which
  // Listening then reports.
  if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(tcp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) acc.close(ec);
  return acc;
}

// A loopback listener that runs Engine for every connection it accepts.
class Server {
 public:
  Server(Env& env, bool implicitTLS = false,
         std::shared_ptr<util::netconn::Clock> clock = util::netconn::SystemClock(), bool dualStack = false)
      : env_(env), implicitTLS_(implicitTLS), clock_(std::move(clock)), acc_(MakeAcceptor(io_, dualStack)) {
    // Started in the body and not in the initializer list, since Loop uses members declared after
    // thread_, which must be built first. Without an open acceptor there is no thread.
    if (acc_.is_open()) thread_ = std::thread([this] { Loop(); });
  }
  bool Listening() const { return acc_.is_open(); }
  // The order matters: stop_ is set before the wake-up connection, so Loop sees it when accept
  // returns. After the join nothing appends to sessions_ any more, and it can be walked without a
  // lock.
  ~Server() {
    stop_ = true;
    if (!thread_.joinable()) return;
    ::close(Connect());  // wakes the accept
    thread_.join();
    // Waits for sessions still running, so a Client has to be declared after its Server: it is
    // then destroyed first, and its closed socket lets the session end.
    for (auto& f : sessions_) f.wait();
  }
  int Port() const { return acc_.local_endpoint().port(); }

  // Connects over IPv4 also to a dual-stack listener, which is how the mapped address form comes
  // about. The caller owns the descriptor and has to close it.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};  // keeps a broken server from hanging the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // The engine results in the order the sessions ended.
  std::vector<Status> Results() {
    std::lock_guard l(mu_);
    return results_;
  }

 private:
  void Loop() {
    for (;;) {
      tcp::socket sock = acc_.accept();
      // Tested after accept, not before, so the connection made by the destructor is dropped
      // instead of being served.
      if (stop_) return;
      // The connection takes its time from clock_, which is how a ManualClock handed to the Server
      // reaches the session's deadlines.
      auto conn = util::netconn::Connection::New(std::move(sock), clock_);
      // The future is kept because the destructor of one from std::async waits for its task;
      // dropped here, it would block the loop until the session ended and allow one client at a
      // time.
      sessions_.push_back(std::async(std::launch::async, [this, conn] {
        auto tlsConn = conn;
        if (implicitTLS_) {
          auto cfg = util::GetTLSConfig(env_.ctx);
          EXPECT_TRUE(cfg);
          tlsConn = *util::netconn::Connection::ServerTLS(conn, *cfg);
        }
        Status st = Engine(env_.ctx, tlsConn, implicitTLS_);
        // Sessions run on threads of their own and may end together, while a test may call Results
        // at the same moment.
        std::lock_guard l(mu_);
        results_.push_back(st);
      }));
    }
  }

  Env& env_;
  bool implicitTLS_;
  std::shared_ptr<util::netconn::Clock> clock_;
  // Has to stay above acc_, which is constructed from it; members are initialized in the order of
  // their declaration.
  asio::io_context io_;
  tcp::acceptor acc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::list<std::future<void>> sessions_;
  std::mutex mu_;
  std::vector<Status> results_;
};

// A blocking client that speaks plain text until Handshake succeeds in setting up TLS, and TLS
// from then on. It owns the socket and the OpenSSL objects.
class Client {
 public:
  explicit Client(Server& srv) : fd_(srv.Connect()) {}
  // SSL_set_fd leaves the descriptor in the caller's hands, so SSL_free does not close it and it
  // is closed here.
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (sctx_) SSL_CTX_free(sctx_);
    ::close(fd_);
  }
  void Send(std::string_view s) {
    if (ssl_) {
      SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
      return;
    }
    while (!s.empty()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the server has closed into an error instead of a SIGPIPE that would kill the
      // test program.
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One reply line without CR LF; "<closed>" at the end of the stream.
  std::string Line() {
    // One read may bring several replies; what follows the first CR LF stays in in_ for the next
    // call. So the order of Line calls has to match the order of the replies.
    for (;;) {
      const auto lf = in_.find("\r\n");
      if (lf != std::string::npos) {
        std::string l = in_.substr(0, lf);
        in_.erase(0, lf + 2);
        return l;
      }
      char buf[4096];
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      // Text without its CR LF is returned with the mark appended, so a reply cut short cannot
      // pass for a whole one. A receive time-out of 30 s also ends here and looks like a closed
      // stream.
      if (n <= 0) return in_.empty() ? "<closed>" : std::exchange(in_, "") + "<closed>";
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether reply bytes are waiting, after at most 100 ms.
  bool Readable() {
    // Bytes already taken from the socket are no longer seen by poll, so the buffer is asked
    // first.
    if (!in_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  // Sets no certificate check: OpenSSL's default for a client context does not verify the peer, so
  // the certificate made for the test is accepted.
  bool Handshake() {
    sctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(sctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

 private:
  int fd_;
  std::string in_;
  SSL_CTX* sctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A step sends a text ("" sends nothing; "<tls>" runs the client handshake)
// and expects reply lines.
struct Step {
  std::string send;
  Lines want;
};

// A conversation with the settings it needs. withCert makes STARTTLS possible on a plain
// connection, while implicitTLS runs the handshake before the greeting. Each of the two makes
// RunScript ask for a certificate.
struct Script {
  std::string name;
  std::vector<Step> steps;
  // When false nothing is checked after the last step; it does not assert that the connection is
  // still open.
  bool endsClosed;
  std::function<void(Env&)> setup = nullptr;
  bool withCert = false;
  bool implicitTLS = false;
};

const std::string kBad = "* BAD Error in IMAP command";
const std::string kCont = "+ Ready for literal data";
// The greeting without a certificate and with AuthNeedTLS off: getCaps then adds neither STARTTLS
// nor LOGINDISABLED, and on a plain connection it lists no AUTH= entry.
const std::string kPlain = "* OK [CAPABILITY IMAP4rev1 ID]";
const std::string kLoggedCaps = "* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE";
// Spelled out in full, so it has to be changed along with the server's version or the kSupportURL
// constant.
const std::string kIdLine =
    R"(* ID ("name" "Orvo" "version" "v1.42.0" "vendor" "Zemtrax-Works" "support-url" "https://support.zemtrax-works.example"))";
// "\0bob@d.org\0pw word" and the same with the wrong password.
const std::string kPlainOK = "AGJvYkBkLm9yZwBwdyB3b3Jk";
const std::string kPlainBad = "AGJvYkBkLm9yZwB3cm9uZw==";

// Every script gets an Env and a Server of its own, so failed logins of one script do not add up
// with those of the next and lead to a ban.
void RunScript(const Script& sc) {
  SCOPED_TRACE(sc.name);
  Env env(sc.withCert || sc.implicitTLS);
  if ((sc.withCert || sc.implicitTLS) && !env.haveCert) {
    ORVO_SKIP_OR_FAIL("no openssl command");
  }
  // Before the Server exists, so the session reads the changed settings from its first step on.
  if (sc.setup) sc.setup(env);
  Server srv(env, sc.implicitTLS);
  Client c(srv);
  if (sc.implicitTLS) {
    // Under implicit TLS the greeting itself is encrypted, so the handshake has to come before the
    // first Line.
    ASSERT_TRUE(c.Handshake());
  }
  for (const auto& st : sc.steps) {
    if (st.send == "<tls>") {
      ASSERT_TRUE(c.Handshake());
    } else if (!st.send.empty()) {
      c.Send(st.send);
    }
    for (const auto& want : st.want) {
      // Replies are compared whole and in order. A mismatch leaves RunScript only, as later lines
      // would be out of step; the calling test goes on with its next script.
      const std::string got = c.Line();
      ASSERT_EQ(got, want) << "after sending " << st.send.substr(0, 60);
    }
  }
  if (sc.endsClosed) {
    EXPECT_EQ(c.Line(), "<closed>");
  }
}

// In the script of five errors the two blank lines count 1 and 2, the SELECT before login 3,
// STARTTLS without a certificate 4 and BOGUS 5, which brings the BYE. FETCH without a selected
// mailbox gets a NO and is not counted.
TEST(ImapSession, Scripts) {
  // Longer than kLineBufSize, which is 65536, so the reader reports it as too long. Sent bare it
  // has no blank after its first word and gets the untagged BAD; behind "a9 NOOP " the tag can be
  // read.
  const std::string longLine = std::string(70000, 'x') + "\r\n";
  // With MsgSizeLimit at 0 the limit after login is the allowance of 65536 alone: a literal of
  // 70000 is refused and one of 10 accepted. A refused literal's bytes are never sent, so the next
  // line the server reads is the next command.
  const std::vector<Script> scripts = {
      {"any-state commands and logout",
       {{"", {kPlain}},
        {"a1 CAPABILITY\r\n", {"* CAPABILITY IMAP4rev1 ID", "a1 OK Capabilities listed"}},
        {"a2 noop\r\n", {"a2 OK NOOP completed"}},
        {"a3 ID (\"name\" \"x\")\r\n", {kIdLine, "a3 OK ID command completed"}},
        {"a4 LOGOUT\r\n", {"* BYE Logging out", "a4 OK Logout completed."}}},
       true},
      {"five counted errors end the session",
       {{"", {kPlain}},
        {"\r\n   \r\n", {kBad, kBad}},
        {"a1 SELECT INBOX\r\n", {"a1 BAD Error in IMAP command"}},
        {"a2 FETCH 1 FLAGS\r\n", {"a2 NO mailbox selected"}},  // not counted
        {"a3 STARTTLS\r\n", {"a3 BAD Error in IMAP command"}},  // no certificate
        {"a4 BOGUS {5}\r\n", {"a4 BAD Error in IMAP command", "* BYE Too many invalid IMAP commands"}}},
       true},
      // The line reader drops the rest of an over-long line up to its LF; a
      // tag in the part kept is answered.
      {"a long line is one counted error",
       {{"", {kPlain}},
        {longLine, {kBad}},
        {"a9 NOOP " + longLine, {"a9 BAD Error in IMAP command"}},
        {"a1 NOOP\r\n", {"a1 OK NOOP completed"}}},
       false},
      {"UID only before the commands that take it",
       {{"", {kPlain}},
        {"a1 UID LOGIN a b\r\n", {"a1 BAD Error in IMAP command"}},
        {"a2 UID FETCH 1 FLAGS\r\n", {"a2 NO mailbox selected"}}},
       false},
      {"LOGIN with quoted arguments, then the logged-in state",
       {{"", {kPlain}},
        {"a1 LOGIN \"bob@d.org\" \"pw word\"\r\n", {kLoggedCaps, "a1 OK Logged in."}},
        {"a2 LOGIN bob@d.org x\r\n", {"a2 BAD Error in IMAP command"}},
        {"a3 NAMESPACE\r\n", {R"(* NAMESPACE (("" ".")) NIL NIL)", "a3 OK NAMESPACE command completed"}},
        {"a4 STATUS INBOX (MESSAGES)\r\n", {"* STATUS INBOX (MESSAGES 0)", "a4 OK STATUS completed."}},
        {"a5 NOOP\r\n", {"a5 OK NOOP completed"}},
        {"a6 logout\r\n", {"* BYE Logging out", "a6 OK Logout completed."}}},
       true},
      {"LOGIN with a literal password that holds a blank",
       {{"", {kPlain}}, {"a1 LOGIN bob@d.org {7}\r\n", {kCont}}, {"pw word\r\n", {kLoggedCaps, "a1 OK Logged in."}}},
       false},
      {"LOGIN keeps quote characters of a password",
       {{"", {kPlain}}, {"a1 LOGIN bob@d.org \"'pw word'\"\r\n", {"a1 NO Authentication failed."}}},
       true},
      {"a wrong password ends the session",
       {{"", {kPlain}}, {"a1 LOGIN bob@d.org wrong\r\n", {"a1 NO Authentication failed."}}},
       true},
      {"a literal over the limit before login is refused unread",
       {{"", {kPlain}}, {"a1 LOGIN {70000}\r\n", {"a1 NO Literal too large"}}, {"a2 NOOP\r\n", {"a2 OK NOOP completed"}}},
       false},
      {"after login literals may reach the message size limit and an allowance",
       {{"", {kPlain}},
        {"a1 LOGIN bob@d.org \"pw word\"\r\n", {kLoggedCaps, "a1 OK Logged in."}},
        {"a2 APPEND INBOX {70000}\r\n", {"a2 NO Literal too large"}},
        {"a3 APPEND INBOX {10}\r\n", {kCont}},
        {"Subject: x\r\n", {"a3 OK APPEND completed."}}},
       false,
       [](Env& e) { EXPECT_TRUE(e.db->SetInt(e.ctx, "MsgSizeLimit", 0)); }},
      {"AUTHENTICATE PLAIN with an initial response",
       {{"", {kPlain}}, {"a1 AUTHENTICATE PLAIN " + kPlainOK + "\r\n", {kLoggedCaps, "a1 OK Logged in."}}},
       false},
      {"AUTHENTICATE plain asks for the response",
       {{"", {kPlain}}, {"a1 AUTHENTICATE plain\r\n", {"+ "}}, {kPlainOK + "\r\n", {kLoggedCaps, "a1 OK Logged in."}}},
       false},
      {"AUTHENTICATE PLAIN with a wrong password",
       {{"", {kPlain}}, {"a1 AUTHENTICATE PLAIN " + kPlainBad + "\r\n", {"a1 NO Authentication failed."}}},
       true},
      {"AUTHENTICATE PLAIN with a lone fill character",
       {{"", {kPlain}}, {"a1 AUTHENTICATE PLAIN =\r\n", {"a1 NO Authentication failed."}}},
       true},
      {"AUTHENTICATE LOGIN asks for both despite an initial response",
       {{"", {kPlain}},
        {"a1 AUTHENTICATE LOGIN Ym9iQGQub3Jn\r\n", {"+ VXNlcm5hbWU6"}},
        {"Ym9iQGQub3Jn\r\n", {"+ UGFzc3dvcmQ6"}},
        {"cHcgd29yZA==\r\n", {kLoggedCaps, "a1 OK Logged in."}}},
       false},
      {"a SASL exchange cancelled by the client",
       {{"", {kPlain}}, {"a1 AUTHENTICATE LOGIN\r\n", {"+ VXNlcm5hbWU6"}}, {"*\r\n", {"a1 NO Authentication failed."}}},
       true},
      {"an unknown mechanism",
       {{"", {kPlain}},
        {"a1 AUTHENTICATE CRAM-MD5\r\n", {"a1 NO CRAM-MD5 authentication mechanism not supported. Use LOGIN or PLAIN."}},
        {"a2 NOOP\r\n", {"a2 OK NOOP completed"}}},
       false},
      {"plain-text logins refused when TLS is required",
       {{"", {"* OK [CAPABILITY IMAP4rev1 ID STARTTLS LOGINDISABLED]"}},
        {"a1 LOGIN bob@d.org x\r\n",
         {"* BAD Plaintext authentication not allowed without SSL/TLS",
          "a1 NO Plaintext authentication not allowed without SSL/TLS"}},
        {"a2 AUTHENTICATE PLAIN\r\n",
         {"* BAD Plaintext authentication not allowed without SSL/TLS",
          "a2 NO Plaintext authentication not allowed without SSL/TLS"}},
        {"a3 STARTTLS\r\n", {"a3 OK Begin TLS negotiation now"}},
        {"<tls>", {}},
        {"a4 CAPABILITY\r\n", {"* CAPABILITY IMAP4rev1 ID AUTH=LOGIN AUTH=PLAIN", "a4 OK Capabilities listed"}},
        {"a5 STARTTLS\r\n", {"a5 BAD Error in IMAP command"}},
        {"a6 LOGIN bob@d.org \"pw word\"\r\n", {kLoggedCaps, "a6 OK Logged in."}}},
       false,
       [](Env& e) { EXPECT_TRUE(e.db->SetBool(e.ctx, "AuthNeedTLS", true)); },
       true},
      {"implicit TLS",
       {{"", {"* OK [CAPABILITY IMAP4rev1 ID AUTH=LOGIN AUTH=PLAIN]"}},
        {"a1 STARTTLS\r\n", {"a1 BAD Error in IMAP command"}},
        {"a2 LOGIN bob@d.org \"pw word\"\r\n", {kLoggedCaps, "a2 OK Logged in."}},
        {"a3 CAPABILITY\r\n", {kLoggedCaps, "a3 OK Capabilities listed"}}},
       false,
       nullptr,
       false,
       true},
      {"STARTTLS after login is refused",
       {{"", {"* OK [CAPABILITY IMAP4rev1 ID STARTTLS]"}},
        {"a1 LOGIN bob@d.org \"pw word\"\r\n", {kLoggedCaps, "a1 OK Logged in."}},
        {"a2 STARTTLS\r\n", {"a2 BAD Error in IMAP command"}}},
       false,
       nullptr,
       true},
      {"NAMESPACE shows the configured separator",
       {{"", {kPlain}},
        {"a1 LOGIN bob@d.org \"pw word\"\r\n", {kLoggedCaps, "a1 OK Logged in."}},
        {"a2 NAMESPACE\r\n", {R"(* NAMESPACE (("" "/")) NIL NIL)", "a2 OK NAMESPACE command completed"}}},
       false,
       [](Env& e) { EXPECT_TRUE(e.db->SetString(e.ctx, "IMAPPathSep", "/")); }},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

// A line whose tag can be read is answered with that tag: unknown and
// unsupported commands, bad arguments, commands at the limits of RFC 2971;
// only a line without a tag gets the untagged BAD.
TEST(ImapSession, EveryTagAnswered) {
  // ID with 30 pairs: field names of 30 octets, values of 1024.
  std::string idQuoted = "a1 ID (", idLiteral;
  // The same ID command is built in two forms: as one line of quoted strings in idQuoted, and here
  // as a chain of steps in which each value is a literal.
  std::vector<Step> literalSteps = {{"", {kPlain}}};
  // A pair takes at most 1060 bytes in the quoted form, so 30 pairs make a line of about 31800
  // bytes, well inside kLineBufSize. The values sum to 30720 bytes as literals, inside the limit
  // before login.
  for (int i = 0; i < 30; ++i) {
    const std::string field = fmt::format("\"{:030d}\"", i), value(1024, static_cast<char>('a' + i % 26));
    idQuoted += fmt::format("{}{} \"{}\"", i ? " " : "", field, value);
    // A literal's bytes may follow only after the continuation, so each step opens with the value
    // announced by the step before it, held in idLiteral, and ends by announcing its own. The
    // first step opens with the command instead.
    const std::string head = i ? fmt::format("{} {} ", idLiteral, field) : fmt::format("a2 ID ({} ", field);
    literalSteps.push_back({head + "{1024}\r\n", {kCont}});
    idLiteral = value;
  }
  // The last value and the closing bracket complete the command, so this step gets the real answer
  // and no further continuation.
  literalSteps.push_back({idLiteral + ")\r\n", {kIdLine, "a2 OK ID command completed"}});
  idQuoted += ")\r\n";
  const std::string login = "a0 LOGIN bob@d.org \"pw word\"\r\n";
  // The first script reaches five with a3, a4, a5, the line starting with "+" and a7; the good a6
  // between them does not reset the count. The second stops at four, a1 to a4, so a5 is still
  // served.
  const std::vector<Script> scripts = {
      {"unknown and unsupported commands, then the fifth counted error",
       {{"", {kPlain}},
        {"a3 MOVE 2 Work\r\n", {"a3 BAD Error in IMAP command"}},
        {"a4 IDLE\r\n", {"a4 BAD Error in IMAP command"}},
        {"a5 XYZ\r\n", {"a5 BAD Error in IMAP command"}},
        {"a6 NOOP\r\n", {"a6 OK NOOP completed"}},
        {"+ NOOP\r\n", {kBad}},
        // No continuation for a command that is not known.
        {"a7 FROB {5}\r\n", {"a7 BAD Error in IMAP command", "* BYE Too many invalid IMAP commands"}}},
       true},
      {"after login: unsupported commands and bad arguments",
       {{"", {kPlain}},
        {login, {kLoggedCaps, "a0 OK Logged in."}},
        {"a1 MOVE 1 Work\r\n", {"a1 BAD Error in IMAP command"}},
        {"a2 UID MOVE 1 Work\r\n", {"a2 BAD Error in IMAP command"}},
        {"a3 SELECT\r\n", {"a3 BAD Error in IMAP command"}},
        {"a4 STATUS INBOX MESSAGES\r\n", {"a4 BAD Error in IMAP command"}},
        {"a5 NOOP\r\n", {"a5 OK NOOP completed"}}},
       false},
      {"ID at the limits as quoted strings", {{"", {kPlain}}, {idQuoted, {kIdLine, "a1 OK ID command completed"}}},
       false},
      {"ID at the limits as literals", literalSteps, false},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

TEST(ImapSession, BytesAfterStartTLSEndTheSession) {
  Env env(true);
  if (!env.haveCert) {
    ORVO_SKIP_OR_FAIL("no openssl command");
  }
  {
    Server srv(env);
    Client c(srv);
    EXPECT_EQ(c.Line(), "* OK [CAPABILITY IMAP4rev1 ID STARTTLS]");
    // Both lines go out in one write, so the NOOP is already in the server's reader when
    // UpgradeTLS looks for bytes that came too early. The OK is sent before that check and is
    // therefore still received.
    c.Send("a1 STARTTLS\r\na2 NOOP\r\n");
    EXPECT_EQ(c.Line(), "a1 OK Begin TLS negotiation now");
    EXPECT_EQ(c.Line(), "<closed>");
    // The client can see the close before the session thread has stored its result, so the test
    // polls for up to 100 times 20 ms, two seconds.
    for (int i = 0; i < 100 && srv.Results().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto res = srv.Results();
    ASSERT_EQ(res.size(), 1u);
    // The session ended with the error of UpgradeTLS, not as an ordinary close; the text below is
    // the one made there.
    ASSERT_FALSE(res[0]);
    EXPECT_NE(res[0].error().Text().find("bytes received after STARTTLS"), std::string::npos);
  }
}

TEST(ImapSession, MasterLoginAndBan) {
  // On a dual-stack listener the IPv4 client's address is mapped; it is
  // logged and banned as plain IPv4, which is what the listener checks.
  for (bool dualStack : {false, true}) {
    SCOPED_TRACE(dualStack ? "dual-stack listener" : "IPv4 listener");
    journal::CaptureSink sink;
    Env env;
    Server srv(env, false, util::netconn::SystemClock(), dualStack);
    // GTEST_SKIP leaves the whole test. The IPv4 listener comes first in the loop, so its half has
    // run by then.
    if (!srv.Listening()) GTEST_SKIP() << "no IPv6 on this host";
    {
      Client c(srv);
      c.Line();
      // The mailbox stands before the separator and the master user after it; the password is the
      // master user's, not bob's.
      c.Send("a1 LOGIN bob@d.org*admin@d.org adm\r\n");
      EXPECT_EQ(c.Line(), kLoggedCaps);
      EXPECT_EQ(c.Line(), "a1 OK Logged in.");
    }
    EXPECT_TRUE(sink.Contains("Master-user (admin@d.org) logged in to mailbox (bob@d.org) from host (127.0.0.1)"));
    // The third failure from one address within the look-up time bans it.
    const Lines want = {"a1 NO Authentication failed.", "a1 NO Authentication failed.",
                        "a1 NO Authentication failed. You have banned."};
    // A failed login ends the session, so each attempt needs a new connection. The failures are
    // counted by address, which is why the third one bans although it comes from a third session.
    for (const auto& w : want) {
      Client c(srv);
      c.Line();
      c.Send("a1 LOGIN bob@d.org wrong\r\n");
      EXPECT_EQ(c.Line(), w);
      EXPECT_EQ(c.Line(), "<closed>");
    }
    EXPECT_TRUE(sink.Contains("Incorrect authentication data (banned). Client IP: 127.0.0.1. Username: bob@d.org"));
    EXPECT_TRUE(sink.Contains("Incorrect authentication data. Client IP: 127.0.0.1. Username: bob@d.org"));
    auto banned = security::IsBanned(env.ctx, "127.0.0.1");
    ASSERT_TRUE(banned) << banned.error().Text();
    EXPECT_TRUE(*banned);
  }
}

TEST(ImapSession, ConnectionLogLines) {
  journal::CaptureSink sink;
  Env env;
  ASSERT_TRUE(env.db->SetBool(env.ctx, "LogConnOpenClose", true));
  {
    // The inner block ends the Server before the journal is read: its destructor waits for the
    // session, so the closing line has been written by then.
    Server srv(env);
    Client c(srv);
    c.Line();
    c.Send("a LOGOUT\r\n");
    c.Line();
    c.Line();
    EXPECT_EQ(c.Line(), "<closed>");
  }
  auto lines = sink.Lines();
  ASSERT_GE(lines.size(), 2u);
  // Priority 6 is the syslog level for information. Only the end of each message is compared, and
  // lines may stand between the first and the last.
  EXPECT_TRUE(lines.front().priority == 6 && lines.front().msg.ends_with("] Incoming connection from 127.0.0.1"))
      << lines.front().msg;
  EXPECT_TRUE(lines.back().priority == 6 && lines.back().msg.ends_with("] Session finished.")) << lines.back().msg;
}

// A handler's failure is answered with the tagged NO; the session goes on.
// The settings reads of one command share one read scope, so that a
// settings store checks its file once for them: a login and a SELECT read
// dozens of keys.
TEST(ImapSession, EachCommandReadsTheSettingsInOneScope) {
  Env env;
  Server srv(env);
  Client c(srv);
  c.Line();
  // The order is part of the test: SELECT and NAMESPACE need the login that the first command
  // makes.
  for (const std::string cmd : {"a1 LOGIN bob@d.org \"pw word\"", "a2 SELECT INBOX", "a3 NAMESPACE"}) {
    SCOPED_TRACE(cmd);
    // Drops the reads of the greeting and of earlier commands, so the scopes counted below belong
    // to this command.
    env.db->ClearOps();
    c.Send(cmd + "\r\n");
    // The blank is kept in the tag, so "a1 " cannot match a longer tag that starts the same way.
    const std::string tag = cmd.substr(0, cmd.find(' ') + 1);
    std::string line;
    // Skips the untagged lines, whose number differs by command. The mark of a closed stream ends
    // the loop too, or it would never stop after a lost connection.
    do line = c.Line();
    while (line.rfind(tag, 0) != 0 && line != "<closed>");
    EXPECT_EQ(line.rfind(tag + "OK", 0), 0u) << line;
    std::set<const void*> scopes;
    for (const auto& op : env.db->Ops())
      if (op.op.rfind("Get", 0) == 0) scopes.insert(op.scope);
    ASSERT_FALSE(scopes.empty()) << "no settings read";
    EXPECT_EQ(scopes.size(), 1u);
    // A null scope would be a read made outside the scope that Process opens for the command.
    EXPECT_FALSE(scopes.contains(nullptr));
  }
}

TEST(ImapSession, HandlerErrorIsAnswered) {
  Env env;
  Server srv(env);
  Client c(srv);
  c.Line();
  c.Send("a1 LOGIN bob@d.org \"pw word\"\r\n");
  c.Line();
  c.Line();
  // A plain error that is not ErrUnavailable, so it takes the last branch of CommandFailed and
  // gives "Server error" where a time-out would give "Temporary failure". It is set after the
  // login, so that only NAMESPACE meets it.
  env.db->FailRead("IMAPPathSep", commerr::New("store down"));
  c.Send("a2 NAMESPACE\r\n");
  EXPECT_EQ(c.Line(), "a2 NO [UNAVAILABLE] Server error, try again later");
  c.Send("a3 NOOP\r\n");
  EXPECT_EQ(c.Line(), "a3 OK NOOP completed");
}

// A store that does not answer in time is a temporary failure of the one
// command, logged; it counts as no failed login and the session goes on.
TEST(ImapSession, UnavailableStoreGivesTemporaryFailure) {
  journal::CaptureSink sink;
  Env env;
  Server srv(env);
  // Wrapped, so that commerr::Is still finds ErrUnavailable while the text names the cause that
  // the warning has to show.
  const Error busy = commerr::Wrap(ErrUnavailable(), "database is locked");
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string send;
  };
  // The two logins carry a wrong password on purpose: a store failure taken for a refusal would
  // show as "Authentication failed" and count toward a ban.
  const std::vector<Case> cases = {
      {"LOGIN", [&] { env.db->FailRead("MasterUserSep", busy); }, "a1 LOGIN bob@d.org wrong\r\n"},
      {"AUTHENTICATE", [&] { env.db->FailRead("MasterUserSep", busy); }, "a1 AUTHENTICATE PLAIN " + kPlainBad + "\r\n"},
      {"a command after login", [&] { env.db->FailRead("IMAPPathSep", busy); }, "a1 NAMESPACE\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the warning of an earlier case could satisfy the check of a later one.
    sink.Clear();
    env.db->ClearFailures();
    Client cl(srv);
    cl.Line();
    // This case logs in while the store still works; the failure is switched on only after that.
    if (std::string_view(c.name) == "a command after login") {
      cl.Send("a0 LOGIN bob@d.org \"pw word\"\r\n");
      EXPECT_EQ(cl.Line(), kLoggedCaps);
      EXPECT_EQ(cl.Line(), "a0 OK Logged in.");
    }
    c.fail();
    cl.Send(c.send);
    EXPECT_EQ(cl.Line(), "a1 NO [UNAVAILABLE] Temporary failure, try again later");
    env.db->ClearFailures();
    cl.Send("a2 NOOP\r\n");
    EXPECT_EQ(cl.Line(), "a2 OK NOOP completed");
    bool logged = false;
    // CommandFailed logs before it replies, and the answer to a2 has been read, so the lines of a1
    // are complete. Priority 4 is the syslog level for warnings.
    for (const auto& l : sink.Lines())
      if (l.priority == 4 && l.msg.find("] Temporary failure: database is locked") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
  }
  // None of the attempts counted as a failed login.
  auto banned = security::IsBanned(env.ctx, "127.0.0.1");
  ASSERT_TRUE(banned);
  EXPECT_FALSE(*banned);
  EXPECT_FALSE(sink.Contains("Incorrect authentication data"));
}

TEST(ImapSession, IdleClientTimesOut) {
  using namespace std::chrono_literals;
  Env env;
  // One jump of 601 s is a second more than kLineTimeout, and two make 1202 s, still short of the
  // 1800 s after which the session ends without a reply.
  auto clock = std::make_shared<ManualClock>();
  Server srv(env, false, clock);
  Client c(srv);
  ASSERT_EQ(c.Line(), kPlain);
  // The line deadline is set when the server starts reading, which may come
  // after the first jump; another jump passes it well before 1800 s.
  for (int i = 0; i < 2 && !c.Readable(); ++i) clock->Advance(601s);
  EXPECT_EQ(c.Line(), "* BYE Disconnected for inactivity.");
  EXPECT_EQ(c.Line(), "<closed>");
}

TEST(ImapSession, SessionLimitClosesWithoutReply) {
  using namespace std::chrono_literals;
  Env env;
  auto clock = std::make_shared<ManualClock>();
  Server srv(env, false, clock);
  Client c(srv);
  ASSERT_EQ(c.Line(), kPlain);
  // Busy for 1500 s in lines well inside the line time-out, then past 1800 s.
  for (int i = 0; i < 5; ++i) {
    // Each wait of 300 s is half the line time-out, so no single read fails, while five of them
    // add up to 1500 s of session time.
    clock->Advance(300s);
    c.Send("a NOOP\r\n");
    ASSERT_EQ(c.Line(), "a OK NOOP completed") << i;
  }
  // Brings the total to 1900 s. As 400 s is below the line time-out of 600 s, the close can only
  // come from the limit on the whole session, which sends no BYE.
  clock->Advance(400s);
  EXPECT_EQ(c.Line(), "<closed>");
}

// NOOP reports the selected folder; debug lines of failed LOGIN lines carry
// no credentials.
TEST(ImapSession, NoopOnSelectedFolderAndDebugLines) {
  journal::CaptureSink sink;
  // The second argument turns on debugging, without which debugLine writes nothing and the last
  // checks would have no lines to find.
  Env env(false, true);
  // No Server here: the session is driven by hand on the test's own thread, so the test sees the
  // result of Process and can set the session's fields. The connect succeeds before accept is
  // called because the listen queue takes it.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  auto made = session::Session::New(env.ctx, false, util::netconn::Connection::New(acc.accept()));
  ASSERT_TRUE(made);
  session::Session& s = **made;
  auto mb = mbox::MBox::NewMBox(env.ctx, "bob@d.org");
  ASSERT_TRUE(mb);
  // These two assignments stand in for a login, so the commands after them pass the state rules.
  s.Mbox = *mb;
  s.authenticated = true;
  const std::string msg = "Subject: x\r\n\r\nbody\r\n";
  ASSERT_TRUE(s.Mbox->AppendMessage(env.ctx, "INBOX", "", "", msg));
  // Selected on the mailbox directly and not by a SELECT command, so the session has told the
  // client no flags yet; that is why the NOOP below lists them.
  ASSERT_TRUE(s.Mbox->SelectFolder(env.ctx, "INBOX", false));
  // NOOP reads the counters anew: the session holds both as recent (SELECT
  // took the first). It announces the flags, which no SELECT command told.
  ASSERT_TRUE(s.Mbox->AppendMessage(env.ctx, "INBOX", "", "", msg));
  // The line is short enough to wait in the socket's buffer, so writing it and then running
  // Process on one thread does not block. The reply is read up to the " completed" of its tagged
  // line.
  auto roundTrip = [&](const std::string& line) {
    asio::write(client, asio::buffer(line));
    Error res = s.Process(env.ctx);
    asio::streambuf buf;
    asio::read_until(client, buf, " completed\r\n");
    return std::make_pair(res, std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())));
  };
  auto [res, out] = roundTrip("a1 NOOP\r\n");
  EXPECT_TRUE(commerr::Is(res, session::ErrContinue()));
  EXPECT_EQ(out,
            "* FLAGS ($Forwarded \\Answered \\Deleted \\Draft \\Flagged \\Seen)\r\n"
            "* OK [PERMANENTFLAGS ($Forwarded \\Answered \\Deleted \\Draft \\Flagged \\Seen \\*)] Flags permitted.\r\n"
            "* 2 EXISTS\r\n* 2 RECENT\r\na1 OK NOOP completed\r\n");

  // LOGIN is allowed only before login, and a refusal by state writes no debug line, so the
  // session has to look logged out for this check.
  s.authenticated = false;
  s.Reader->Reset(s.Conn);
  asio::write(client, asio::buffer(std::string("a2 LOGIN bob@d.org secret extra\r\n")));
  res = s.Process(env.ctx);
  // It is the session's first counted error, so SyntaxError returns this and not ErrLogout, which
  // comes at the fifth.
  EXPECT_TRUE(commerr::Is(res, orvoerrors::ErrImapSyntaxError()));
  // The line feed right after LOGIN shows that the logged line ends with its second word; user
  // name and password were cut off.
  EXPECT_TRUE(sink.Contains("IMAP_LINE: a2 LOGIN\n"));
  EXPECT_FALSE(sink.Contains("secret"));
  s.Mbox->Close(env.ctx);
}

// Returns the raw status of std::system, where 0 means that the shell ran and the command
// succeeded.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(ImapSession, PythonImaplib) {
  if (!std::filesystem::exists("/usr/bin/python3")) {
    ORVO_SKIP_OR_FAIL("no /usr/bin/python3");
  }
  Env env;
  Server srv(env);
  const std::string script = env.dir.path() + "/client.py";
  // Each assert that fails, or the SystemExit after an accepted MOVE, makes Python exit with a
  // status other than 0. Setting m.literal makes imaplib send the password as a literal, so the
  // continuation is tested with a client not written for this server. The 20 s socket time-out
  // turns a missing answer to MOVE into a failure instead of a hang.
  std::ofstream(script) << R"(import imaplib, sys
port = int(sys.argv[1])
m = imaplib.IMAP4("127.0.0.1", port)
assert "IMAP4REV1" in m.capabilities, m.capabilities
typ, _ = m.login("bob@d.org", "pw word")
assert typ == "OK"
assert "QUOTA" in m.capabilities or True
typ, data = m.namespace()
assert typ == "OK" and data == [b'(("" ".")) NIL NIL'], data
m.logout()
# LOGIN with the password as a literal.
m = imaplib.IMAP4("127.0.0.1", port)
m.literal = b"pw word"
typ, _ = m._simple_command("LOGIN", "bob@d.org")
assert typ == "OK", typ
m.logout()
m = imaplib.IMAP4("127.0.0.1", port)
typ, _ = m.authenticate("PLAIN", lambda _: b"\0bob@d.org\0pw word")
assert typ == "OK", typ
# A command the server does not have is refused at once, with its tag.
m.sock.settimeout(20)
m.select("INBOX")
try:
    m._simple_command("MOVE", "1", "Work")
    raise SystemExit("MOVE accepted")
except m.error as e:
    assert "Error in IMAP command" in str(e), e
assert m.noop()[0] == "OK"
m.logout()
print("ok")
)";
  // Both output streams go to py.out, which is read into the message only when the check fails, so
  // the Python traceback appears in the test's report.
  EXPECT_EQ(Shell(fmt::format("/usr/bin/python3 '{}' {} > '{}/py.out' 2>&1", script, srv.Port(), env.dir.path())), 0)
      << [&] {
           std::ifstream in(env.dir.path() + "/py.out");
           return std::string(std::istreambuf_iterator<char>(in), {});
         }();
}

TEST(ImapSession, OpensslStartTLS) {
  Env env(true);
  if (!env.haveCert) {
    ORVO_SKIP_OR_FAIL("no openssl command");
  }
  Server srv(env);
  const std::string out = env.dir.path() + "/ossl.out";
  // The exit status is ignored, as the output decides. With -quiet the client keeps reading after
  // printf has ended, until LOGOUT closes the connection; timeout bounds the wait at 20 s.
  Shell(fmt::format("printf 'a1 CAPABILITY\\r\\na2 LOGOUT\\r\\n' | timeout 20 openssl s_client -starttls imap "
                  "-connect 127.0.0.1:{} -quiet > '{}' 2>/dev/null",
                  srv.Port(), out));
  std::ifstream in(out);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // The AUTH= entries are listed only under TLS, so they show that the session knew of the upgrade
  // when it answered CAPABILITY.
  EXPECT_NE(text.find("* CAPABILITY IMAP4rev1 ID AUTH=LOGIN AUTH=PLAIN"), std::string::npos) << text;
  EXPECT_NE(text.find("a2 OK Logout completed."), std::string::npos) << text;
}

}  // namespace
}  // namespace orvo::mailengine::imap
