// Sessions over real loopback TCP connections, driven by a scripted client.
#include <netinet/in.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "mailengine/smtp/engine.h"
#include "mailengine/smtp/session/envelope.h"
#include "mailengine/smtp/session/session.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/env.h"
#include "testing/memstorage/memstorage.h"
#include "types/plugin_pool.h"
#include "util/netconn/testcert_test.h"
#include "util/tls.h"

namespace orvo::mailengine::smtp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Runs at the real speed of the steady clock but can be jumped forward, so a test reaches a
// time-out without waiting for it. The test thread calls Advance while the server thread calls
// Now, which is why the offset sits behind a mutex.
class ManualClock : public util::netconn::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard l(mu_);
    // Real time still flows beneath the offset: after Advance(301s) a reading is 301 s ahead of
    // the steady clock and keeps moving, so readings never go backwards as long as d is not
    // negative.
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

// The user database of local.test: alice and bob are users; team stands
// for alice and bob; outsiders stands for two remote addresses.
class TestUserDB : public orvo::testing::FakeUserDB {
 public:
  TestUserDB() : FakeUserDB("testUserDB") {}
  Result<std::vector<std::string>> ExpandAlias(const Context&, const std::string&, const std::string& e) override {
    if (e == "team@local.test") return std::vector<std::string>{"alice@local.test", "bob@local.test"};
    if (e == "outsiders@local.test") return std::vector<std::string>{"x@remote.test", "y@remote.test"};
    if (e == "list-down@local.test") return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down"));
    return std::vector<std::string>{};
  }
  // Three outcomes matter to Rcpt: a known mailbox is returned as it stands, a failure wrapping
  // ErrUnavailable becomes the temporary 451 reply, and a plain failure means the mailbox is
  // unknown and becomes 550.
  Result<std::string> NormalEmail(const Context&, const std::string&, const std::string& e) override {
    if (e == "alice@local.test" || e == "bob@local.test") return e;
    if (e == "user-down@local.test") return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down"));
    return commerr::Fail("no user with this email");
  }
};

// A second user database of local.test whose directory is down: every
// look-up fails as "could not be asked now".
class DownUserDB : public orvo::testing::FakeUserDB {
 public:
  DownUserDB() : FakeUserDB("downUserDB") {}
  // Both look-ups wrap ErrUnavailable rather than fail plainly; a plain failure would count as "no
  // such user" and hide the case that this class is there to produce.
  Result<std::vector<std::string>> ExpandAlias(const Context&, const std::string&, const std::string&) override {
    return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down"));
  }
  Result<std::string> NormalEmail(const Context&, const std::string&, const std::string&) override {
    return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down"));
  }
};

// Settings, one local domain (local.test) with its user database, and
// optionally a certificate.
struct Env : orvo::testing::memsettings::SettingsEnv {
  orvo::testing::TempDir dir;
  // Stays false when no certificate was asked for or none could be made. The TLS tests check it
  // first and go no further without a certificate.
  bool haveCert = false;
  explicit Env(bool withCert = false) : SettingsEnv(false) {
    EXPECT_TRUE(db->SetString(ctx, "ServerName", "mx.local.test"));
    // The setting counts in units of 1024 * 1024 bytes: 30 becomes the 31457280 that EHLO
    // announces in its SIZE line.
    EXPECT_TRUE(db->SetInt(ctx, "MsgSizeLimit", 30));
    EXPECT_TRUE(db->SetStringList(ctx, "FullallowedHosts", {"10.9.9.9"}));
    // Lets AUTH be offered without encryption, which kEhloPlain expects. The StartTLS test turns
    // it back on.
    EXPECT_TRUE(db->SetBool(ctx, "AuthNeedTLS", false));
    EXPECT_TRUE(db->SetBool(ctx, "LogConnOpenClose", false));
    EXPECT_TRUE(db->SetBool(ctx, "MigrationMode", false));
    EXPECT_TRUE(db->SetString(ctx, "CalSenderLP", ""));
    // The fallback path names a file that does not exist in the fresh directory, so without a
    // certificate the session does not offer STARTTLS and answers it as a syntax error.
    std::string cert = dir.path() + "/none.pem", key = cert;
    if (withCert) {
      auto f = util::netconn::testing::MakeTestCert(dir.path());
      haveCert = !f.cert.empty();
      if (haveCert) cert = f.cert, key = f.key;
    }
    EXPECT_TRUE(db->SetString(ctx, "SslCert", cert));
    EXPECT_TRUE(db->SetString(ctx, "SslKey", key));

    cv->Plugins = std::make_shared<types::PluginPool>();
    auto store = std::make_shared<orvo::testing::memstorage::MemStorage>("memStorage");
    store->Answer("supports_cals_features", true);
    EXPECT_TRUE(cv->Plugins->Set(ctx, "memStorage", orvotypes::kMailstorage, store));
    // This entry makes local.test a local domain. The scripts that let the read of "MailStorages"
    // fail therefore break the look-up of local domains in validator::Rcpt.
    EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, {"local.test", "memStorage", ""}));
    EXPECT_TRUE(cv->Plugins->Set(ctx, "testUserDB", orvotypes::kUserDB, std::make_shared<TestUserDB>()));
    orvotypes::UserDBProvider p;
    p.Name = "users";
    p.MailDomain = "local.test";
    p.PluginName = "testUserDB";
    p.SourceID = "src1";
    // Ties local.test to the plugin registered above by name; without it alice, bob and the
    // aliases would have no source that knows them.
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(ctx, p));
  }
};

// One client connection to a server thread that runs Engine on it.
class Client {
 public:
  // Connects and accepts on the calling thread. That does not block, because the kernel completes
  // the connection from the listen queue before accept is called. Port 0 takes any free port, so
  // tests can run side by side. The Env must outlive the Client, since the server thread uses its
  // context by reference.
  Client(Env& env, std::shared_ptr<util::netconn::Clock> clock = util::netconn::SystemClock(),
         bool implicitTLS = false) {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acc.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};  // keeps a broken server from hanging the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    conn_ = util::netconn::Connection::New(acc.accept(), std::move(clock));
    // Engine blocks until the session ends, so it needs a thread of its own while the test plays
    // the client. Its return value is kept in the future for Result.
    server_ = std::async(std::launch::async, [this, &env, implicitTLS] { return Engine(env.ctx, conn_, implicitTLS); });
  }
  // The socket is closed before the wait: a session still reading then sees the end of the stream
  // and returns, whereas waiting first would leave both sides waiting for each other. SSL_free
  // does not close the descriptor that SSL_set_fd was given, so it is closed here in both cases.
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (sctx_) SSL_CTX_free(sctx_);
    ::close(fd_);
    // The future is no longer valid once Result has taken the value, and waiting on it then would
    // be an error.
    if (server_.valid()) server_.wait();
  }

  // Sends through TLS once Handshake has run, in plain text before that. Failures are not reported
  // here; the test notices them when the expected reply does not come.
  void Send(std::string_view s) {
    if (ssl_) {
      SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
      return;
    }
    while (!s.empty()) {
      // A large text, such as the megabyte line in CommandFrame, may go out in several parts,
      // hence the loop. MSG_NOSIGNAL turns a write to a closed connection into an error instead of
      // a SIGPIPE that would kill the test program.
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One reply line without CR LF; "<closed>" at the end of the stream.
  std::string Line() {
    // One read may bring several replies, or only part of one. What follows the first CR LF stays
    // in in_ for the next call, so the replies to pipelined commands come out one by one.
    for (;;) {
      const auto lf = in_.find("\r\n");
      if (lf != std::string::npos) {
        std::string l = in_.substr(0, lf);
        in_.erase(0, lf + 2);
        return l;
      }
      char buf[4096];
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      // A close, an error and the 30 s receive time-out all end up here. Bytes without a line end
      // are returned with the mark appended, as in "abc<closed>", and the buffer is emptied, so
      // the next call gives the bare mark.
      if (n <= 0) return in_.empty() ? "<closed>" : std::exchange(in_, "") + "<closed>";
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Call it only after the "220 Ready to start TLS" line has been read, as the next bytes on the
  // socket belong to TLS. A default client context does not verify the server, so the test
  // certificate needs no trusted issuer. Even after a failed handshake, Send and Line go through
  // ssl_.
  bool Handshake() {
    sctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(sctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  // Waits until Engine has returned, so the session must be ending by then, through QUIT, a
  // time-out or an error. It can be called once per client, because get() empties the future.
  Status Result() { return server_.get(); }

  // Whether reply bytes are waiting, after at most 100 ms.
  bool Readable() {
    // The buffer is asked first, because poll sees only what is still in the socket. A closed
    // connection counts as readable too.
    if (!in_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

 private:
  // Declared before conn_, and so destroyed after it: the accepted socket belongs to this
  // io_context.
  asio::io_context io_;
  int fd_ = -1;
  std::shared_ptr<util::netconn::Connection> conn_;
  std::future<Status> server_;
  std::string in_;
  SSL_CTX* sctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The reply to EHLO where STARTTLS is not on offer, either for want of a certificate or because
// TLS is already active. A hyphen after the code marks a line that others follow; a space marks
// the last one.
const Lines kEhloPlain = {"250-mx.local.test", "250-8BITMIME", "250-SIZE 31457280", "250-AUTH PLAIN LOGIN",
                          "250-PIPELINING", "250 SMTPUTF8"};

// A step sends a text ("" sends nothing) and expects reply lines.
struct Step {
  std::string send;
  Lines want;
};

// One conversation with its own settings. The banner is not part of the steps, since RunScript
// checks it for each script.
struct Script {
  std::string name;
  std::vector<Step> steps;
  // True if the server must close after the last step without a further line; false if the session
  // must still answer a NOOP.
  bool endsClosed;
  // Runs after Env has stored its defaults and before the client connects, so the session sees the
  // changed settings from its start.
  std::function<void(Env&)> setup = nullptr;
};

// Builds a new Env and Client, so neither settings nor syntax errors carry over from one script to
// the next. A failed ASSERT leaves only this function, and the caller's loop goes on with the next
// script.
void RunScript(const Script& sc) {
  SCOPED_TRACE(sc.name);
  Env env;
  if (sc.setup) sc.setup(env);
  Client c(env);
  ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
  for (const Step& st : sc.steps) {
    c.Send(st.send);
    // Replies are compared one line at a time and in order. The loop stops at the first
    // difference, since all later lines would be out of step.
    for (const std::string& w : st.want) ASSERT_EQ(c.Line(), w) << "after sending: " << st.send;
  }
  if (sc.endsClosed) {
    EXPECT_EQ(c.Line(), "<closed>");
  } else {
    c.Send("NOOP\r\n");
    // Also catches a surplus reply to an earlier step: a leftover line other than "250 OK" would
    // be read here in its place.
    EXPECT_EQ(c.Line(), "250 OK") << "the session should go on";
  }
}

// How a command line is cut out of the stream and how syntax errors are counted: line ends,
// blanks, letter case, length, and the third error that closes the session.
TEST(SmtpSession, CommandFrame) {
  const std::string line4095 = "NOOP " + std::string(4089, 'x') + "\r";  // 4095 bytes before the LF
  // 5 + 4090 + 1 = 4096 bytes, one more than the longest line that is read as a command. The
  // scripts add the LF.
  const std::string line4096 = "NOOP " + std::string(4090, 'x') + "\r";
  // Scripts meant to stay open make at most two syntax errors in a row, because the third closes
  // the session. In the RSET script four errors are harmless, as they are split 2 + 2. The
  // megabyte line costs a single error: the rest of it is skipped up to its LF, and the NOOP
  // behind it is answered.
  const std::vector<Script> scripts = {
      {"quit", {{"quit\r\n", {"221 Goodbye"}}}, true},
      {"QUIT in blanks", {{"   QUIT  \r\n", {"221 Goodbye"}}}, true},
      {"Quit, LF only", {{"Quit\n", {"221 Goodbye"}}}, true},
      {"QUITX is unknown", {{"QUITX\r\n", {"500 Syntax error."}}}, false},
      {"third syntax error ends the session",
       {{"FOO\r\n", {"500 Syntax error."}}, {"BAR\r\n", {"500 Syntax error."}},
        {"BAZ\r\n", {"500 Syntax error.", "501 Too many syntax errors."}}},
       true},
      {"RSET resets the count",
       {{"FOO\r\n\r\n", {"500 Syntax error.", "500 Syntax error."}},
        {"RSET\r\n", {"250 OK"}},
        {"FOO\r\nFOO\r\n", {"500 Syntax error.", "500 Syntax error."}}},
       false},
      {"empty and blank lines count", {{"\r\n \t \r\n", {"500 Syntax error.", "500 Syntax error."}}}, false},
      {"4095-byte line is read whole", {{line4095 + "\n", {"250 OK"}}}, false},
      {"4096-byte line is a syntax error", {{line4096 + "\n", {"500 Syntax error."}}}, false},
      {"line of a megabyte without LF, then more",
       {{std::string(1 << 20, 'A') + "\r\nNOOP\r\n", {"500 Syntax error.", "250 OK"}}},
       false},
      {"NOOP with parameters", {{"NOOP whatever here\r\n", {"250 OK"}}}, false},
      {"HELO", {{"HELO client.test\r\n", {"250 mx.local.test"}}}, false},
      {"HELO and EHLO without a name", {{"HELO\r\nEHLO   \r\n", {"500 Syntax error.", "500 Syntax error."}}}, false},
      {"EHLO without certificate", {{"EHLO client.test\r\n", kEhloPlain}}, false},
      {"STARTTLS without certificate is a syntax error", {{"STARTTLS\r\n", {"500 Syntax error."}}}, false},
      {"AUTH before EHLO", {{"AUTH PLAIN AGFAYg==\r\n", {"503 AUTH command used before EHLO"}}}, false},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

// The order HELO, MAIL, RCPT, DATA and the verdicts on addresses, as a client sees them in the
// replies.
TEST(SmtpSession, Envelope) {
  // Puts the client's own address on the list, which lets it relay without logging in.
  auto fullAllowed = [](Env& e) { ASSERT_TRUE(e.db->SetStringList(e.ctx, "FullallowedHosts", {"127.0.0.1"})); };
  // The failure scripts show two classes. A read that fails with ErrUnavailable costs one command
  // a 451 and the session goes on; a read that fails otherwise ends the session, with a 421 or, in
  // EHLO, with no reply. The outsiders alias gives 550 from outside because its remote members are
  // dropped and none is left, and 250 from a fully allowed host, where they are kept.
  const std::vector<Script> scripts = {
      {"MAIL before HELO", {{"MAIL FROM:<a@b.test>\r\n", {"503 You need HELO/EHLO first."}}}, false},
      {"RCPT before MAIL", {{"HELO c\r\n", {"250 mx.local.test"}}, {"RCPT TO:<alice@local.test>\r\n", {"503 You need MAIL FROM first."}}}, false},
      {"DATA before MAIL", {{"HELO c\r\nDATA\r\n", {"250 mx.local.test", "503 Bad command sequence"}}}, false},
      {"null sender and empty path",
       {{"HELO c\r\nMAIL FROM:<>\r\nMAIL FROM:\r\nmail from : \"<a@b.test>\" SIZE=10\r\n",
         {"250 mx.local.test", "250 OK", "250 OK", "250 OK"}}},
       false},
      {"MAIL without at sign is a syntax error",
       {{"HELO c\r\nMAIL FROM:<nobody>\r\nMAIL FROM:<a@>\r\n",
         {"250 mx.local.test", "501 Syntax: MAIL FROM:<address>", "501 Syntax: MAIL FROM:<address>"}}},
       false},
      {"RCPT without at sign is a syntax error",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<alice>\r\nRCPT TO:<alice@local.test>\r\n",
         {"250 mx.local.test", "250 OK", "501 Syntax: RCPT TO:<address>", "250 OK"}}},
       false},
      {"RCPT with nothing after the colon", {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:  \r\n", {"250 mx.local.test", "250 OK", "501 Syntax: RCPT TO:<address>"}}}, false},
      {"RCPT that does not parse", {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<a b@local.test>\r\n", {"250 mx.local.test", "250 OK", "553 Bad address"}}}, false},
      {"local users, an alias and an unknown user",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<alice@local.test>\r\nRCPT TO:<Team@Local.Test>\r\n"
         "RCPT TO:<nobody@local.test>\r\n",
         {"250 mx.local.test", "250 OK", "250 OK", "250 OK", "550 Unknown mailbox"}}},
       false},
      {"remote recipient from outside is relaying",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@remote.test>\r\n", {"250 mx.local.test", "250 OK", "554 Not open relay"}}},
       false},
      {"remote recipient from a fully allowed host",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@remote.test>\r\n", {"250 mx.local.test", "250 OK", "250 OK"}}},
       false, fullAllowed},
      {"alias of remote members only, from outside",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<outsiders@local.test>\r\n", {"250 mx.local.test", "250 OK", "550 Unknown mailbox"}}},
       false},
      {"alias of remote members, from a fully allowed host",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<outsiders@local.test>\r\n", {"250 mx.local.test", "250 OK", "250 OK"}}},
       false, fullAllowed},
      {"postmaster of the server and of a local domain, known or not, from anyone",
       {{"HELO c\r\nMAIL FROM:<>\r\nRCPT TO:<postmaster>\r\nRCPT TO: <PostMaster@Local.Test>\r\n"
         "RCPT TO:<Postmaster> NOTIFY=NEVER\r\nRCPT TO:<postmaster@remote.test>\r\n",
         {"250 mx.local.test", "250 OK", "250 OK", "250 OK", "250 OK", "554 Not open relay"}}},
       false},
      {"calendar address from anyone",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<calendars@local.test>\r\n", {"250 mx.local.test", "250 OK", "250 OK"}}},
       false},
      {"pipelined commands are answered in order",
       {{"EHLO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<alice@local.test>\r\nRCPT TO:<x@remote.test>\r\nDATA\r\nQUIT\r\n",
         {"250-mx.local.test", "250-8BITMIME", "250-SIZE 31457280", "250-AUTH PLAIN LOGIN", "250-PIPELINING",
          "250 SMTPUTF8", "250 OK", "250 OK", "554 Not open relay"}}},
       // DATA passes its preconditions; this run has no queue store, so it
       // ends the session without a reply.
       true},
      {"settings failure in EHLO ends without reply", {{"EHLO c\r\n", {}}}, true,
       [](Env& e) { e.db->FailRead("MsgSizeLimit"); }},
      // The sender check reads its settings before the message is received;
      // one that cannot be read ends the session with the temporary reply.
      {"settings failure in the sender check",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<alice@local.test>\r\nDATA\r\n",
         {"250 mx.local.test", "250 OK", "250 OK", "421 Temporary error. Try again later"}}},
       true, [](Env& e) { e.db->FailRead("BlockSpfFailedSenders"); }},
      // A store that does not answer in time fails the one command; the session goes on.
      {"settings store busy at RCPT",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@remote.test>\r\n",
         {"250 mx.local.test", "250 OK", "451 4.3.0 Temporary failure, try again later"}}},
       false, [](Env& e) { e.db->FailRead("MailStorages", commerr::Wrap(ErrUnavailable(), "database is locked")); }},
      // A user database that cannot answer now makes no recipient unknown.
      {"user database down at RCPT",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<user-down@local.test>\r\nRCPT TO:<list-down@local.test>\r\n"
         "RCPT TO:<alice@local.test>\r\n",
         {"250 mx.local.test", "250 OK", "451 4.3.0 Temporary failure, try again later",
          "451 4.3.0 Temporary failure, try again later", "250 OK"}}},
       false},
      // Beside a source that is down, the source that knows an address
      // answers for it; an address no source knows is the temporary failure.
      {"second user database down at RCPT",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<alice@local.test>\r\nRCPT TO:<team@local.test>\r\n"
         "RCPT TO:<nobody@local.test>\r\n",
         {"250 mx.local.test", "250 OK", "250 OK", "250 OK", "451 4.3.0 Temporary failure, try again later"}}},
       false,
       [](Env& e) {
         EXPECT_TRUE(e.cv->Plugins->Set(e.ctx, "downUserDB", orvotypes::kUserDB, std::make_shared<DownUserDB>()));
         // A further source, src2, for the same domain. It joins src1 rather than replacing it,
         // which is why alice and team still get 250.
         EXPECT_TRUE(orvofuncs::SetUserDBProvider(e.ctx, {"directory", "local.test", "downUserDB", "", "src2", false}));
       }},
      {"settings store busy at AUTH",
       {{"EHLO c\r\n", kEhloPlain},
        {"AUTH PLAIN AGFsaWNlQGxvY2FsLnRlc3QAcHc=\r\n", {"451 4.3.0 Temporary failure, try again later"}}},
       false, [](Env& e) { e.db->FailRead("MasterUserSep", commerr::Wrap(ErrUnavailable(), "database is locked")); }},
      {"settings store busy at MAIL",
       {{"HELO c\r\nMAIL FROM:<a@b.test> SIZE=10\r\n", {"250 mx.local.test", "451 4.3.0 Temporary failure, try again later"}}},
       false, [](Env& e) { e.db->FailRead("MsgSizeLimit", commerr::Wrap(ErrUnavailable(), "database is locked")); }},
      {"failing local domains at RCPT",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@remote.test>\r\n", {"250 mx.local.test", "250 OK", "421 Temporary error. Try again later"}}},
       true, [](Env& e) { e.db->FailRead("MailStorages"); }},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

// The limits of a transaction: the declared size against EHLO's SIZE, the
// number of recipients, the room of the queue's disk.
TEST(SmtpSession, TransactionLimits) {
  // Needed for the recipient limit, as its addresses are remote and would otherwise be refused as
  // relaying before the limit is reached.
  auto fullAllowed = [](Env& e) { ASSERT_TRUE(e.db->SetStringList(e.ctx, "FullallowedHosts", {"127.0.0.1"})); };
  // A queue that refuses any size. The refusal is expected at RCPT, before the client has sent a
  // message.
  struct FullSpool : orvo::testing::FakeSmtpQueue {
    Result<bool> HasRoom(const Context&, uint64_t) override { return false; }
  };
  std::string rcpts;
  Lines accepted = {"250 mx.local.test", "250 OK"};
  // Fills the transaction exactly to the limit. The addresses must differ (r0, r1, r2 and so on),
  // because recipients are a set and a repeated one would not count. The list of replies already
  // holds those to HELO and MAIL, so it ends up with kMaxRecipients + 2 lines.
  for (size_t i = 0; i < session::kMaxRecipients; ++i) {
    rcpts += fmt::format("RCPT TO:<r{}@remote.test>\r\n", i);
    accepted.push_back("250 OK");
  }
  // The announced size itself, 31457280, is accepted and one byte more is refused. A number too
  // large for 64 bits gets the same 552, not a syntax error. A refused MAIL opens no transaction,
  // hence the 503 for the RCPT behind it. At the recipient limit a local address is refused like a
  // remote one, and RSET makes room again.
  const std::vector<Script> scripts = {
      {"declared sizes",
       {{"EHLO c\r\n", kEhloPlain},
        {"MAIL FROM:<a@b.test> SIZE=999999999999\r\n", {"552 Message size limit exceeded."}},
        {"MAIL FROM:<a@b.test> SIZE=31457281\r\n", {"552 Message size limit exceeded."}},
        {"MAIL FROM:<a@b.test> SIZE=99999999999999999999999999\r\n", {"552 Message size limit exceeded."}},
        {"MAIL FROM:<a@b.test> size=12x\r\n", {"501 Syntax: MAIL FROM:<address>"}},
        {"RCPT TO:<alice@local.test>\r\n", {"503 You need MAIL FROM first."}},
        {"MAIL FROM:<a@b.test> BODY=8BITMIME SIZE=31457280\r\n", {"250 OK"}},
        {"RCPT TO:<alice@local.test>\r\n", {"250 OK"}}},
       false},
      {"recipients beyond the limit",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\n" + rcpts, accepted},
        {"RCPT TO:<one-more@remote.test>\r\nRCPT TO:<alice@local.test>\r\n",
         {"452 4.5.3 Too many recipients", "452 4.5.3 Too many recipients"}},
        {"RSET\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<one-more@remote.test>\r\n", {"250 OK", "250 OK", "250 OK"}}},
       false, fullAllowed},
      {"full spool",
       {{"HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<alice@local.test>\r\n",
         {"250 mx.local.test", "250 OK", "452 4.3.1 Insufficient system storage"}}},
       false, [](Env& e) { e.cv->Queue = std::make_shared<FullSpool>(); }},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

// The transaction state behind the replies: recipients are a set, a second
// EHLO keeps the transaction, RSET clears it.
TEST(SmtpSession, TransactionState) {
  Env env;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  // Succeeds before accept is called, since the acceptor is already listening.
  peer.connect(acc.local_endpoint());
  auto made = session::Session::New(env.ctx, false, util::netconn::Connection::New(acc.accept()));
  ASSERT_TRUE(made) << made.error().Text();
  // The first star unwraps the Result, the second the pointer in it; s is valid only as long as
  // made is.
  auto& s = **made;
  EXPECT_EQ(s.SenderIP, "127.0.0.1");
  EXPECT_EQ(s.SenderPort, peer.local_endpoint().port());
  // The session id is 32 lower-case hex digits, that is 128 bits.
  EXPECT_EQ(s.Sid.size(), 32u);
  EXPECT_EQ(s.Sid.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Keys of cmdMap are in lower case, and at() throws for a name it does not hold. The parameters
  // are passed without the "FROM:" or "TO:" of the command line.
  auto run = [&](const std::string& cmd, const std::string& params) { return s.cmdMap.at(cmd)(env.ctx, params); };
  // Handlers return an Error even on success: ErrContinue means that the session goes on, ErrQuit
  // that it ends.
  EXPECT_TRUE(commerr::Is(run("ehlo", "c"), session::ErrContinue()));
  EXPECT_TRUE(commerr::Is(run("mail", "<Sender@B.test> BODY=8BITMIME"), session::ErrContinue()));
  // The sender keeps its letter case, unlike recipients, which are lowered before they are stored.
  EXPECT_EQ(s.Sender, "Sender@B.test");
  for (const char* r : {"<alice@local.test>", "<ALICE@local.test>", "<team@local.test>"})
    EXPECT_TRUE(commerr::Is(run("rcpt", r), session::ErrContinue())) << r;
  EXPECT_EQ(s.Recipients.Len(), 2u);  // alice (twice, and through team) and bob
  EXPECT_TRUE(s.Recipients.Contains("bob@local.test"));
  // The postmaster has no mailbox here: both forms name the local domain's.
  for (const char* r : {"<postmaster>", "<POSTMASTER@local.test>"})
    EXPECT_TRUE(commerr::Is(run("rcpt", r), session::ErrContinue())) << r;
  // Both forms add one entry to the two above. The bare form becomes local.test's postmaster
  // because the server name mx.local.test ends in ".local.test".
  EXPECT_EQ(s.Recipients.Len(), 3u);
  EXPECT_TRUE(s.Recipients.Contains("postmaster@local.test"));

  EXPECT_TRUE(commerr::Is(run("ehlo", "again"), session::ErrContinue()));
  EXPECT_EQ(s.HeloHost, "again");
  EXPECT_EQ(s.Sender, "Sender@B.test");
  EXPECT_EQ(s.Recipients.Len(), 3u);
  EXPECT_TRUE(s.senderGot);

  // Two is the highest count a live session can hold, as the third error closes it; RSET must
  // bring it back to zero.
  s.syntaxErrors = 2;
  EXPECT_TRUE(commerr::Is(run("rset", ""), session::ErrContinue()));
  EXPECT_EQ(s.Sender, "");
  EXPECT_EQ(s.Recipients.Len(), 0u);
  EXPECT_FALSE(s.senderGot);
  EXPECT_EQ(s.syntaxErrors, 0);
  // RSET clears the transaction but not the greeting, so the client need not send EHLO again.
  EXPECT_EQ(s.HeloHost, "again");

  EXPECT_TRUE(commerr::Is(run("quit", ""), session::ErrQuit()));
}

// A client on an IPv4 address reaching a dual-stack listener shows as an
// IPv4-mapped IPv6 address; the session keeps and compares the IPv4 form.
TEST(SmtpSession, MappedClientAddressIsIPv4) {
  Env env;
  // Only the IPv4 form is listed. The remote recipient below is accepted only if the session has
  // turned the mapped address into that form.
  ASSERT_TRUE(env.db->SetStringList(env.ctx, "FullallowedHosts", {"127.0.0.1"}));
  asio::io_context io;
  // This constructor opens the socket without binding it. The v6_only option has to be cleared
  // before bind, and its default differs between systems.
  tcp::acceptor acc(io, tcp::v6());
  acc.set_option(asio::ip::v6_only(false));
  acc.bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
  acc.listen();
  tcp::socket peer(io);
  peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port()));
  auto conn = util::netconn::Connection::New(acc.accept());
  // Checks that the connection really reports the mapped form; without that the rest of the test
  // would prove nothing. The port varies, so only the beginning is compared.
  ASSERT_TRUE(conn->RemoteAddr().starts_with("[::ffff:127.0.0.1]:")) << conn->RemoteAddr();
  auto made = session::Session::New(env.ctx, false, conn);
  ASSERT_TRUE(made) << made.error().Text();
  auto& s = **made;
  EXPECT_EQ(s.SenderIP, "127.0.0.1");
  auto run = [&](const std::string& cmd, const std::string& params) { return s.cmdMap.at(cmd)(env.ctx, params); };
  ASSERT_TRUE(commerr::Is(run("ehlo", "c"), session::ErrContinue()));
  ASSERT_TRUE(commerr::Is(run("mail", "<a@b.test>"), session::ErrContinue()));
  ASSERT_TRUE(commerr::Is(run("rcpt", "<x@remote.test>"), session::ErrContinue()));
  EXPECT_TRUE(s.Recipients.Contains("x@remote.test")) << "a fully allowed host may relay";

  // Brackets are removed, and a mapped address is reduced to its IPv4 part whatever its letter
  // case. Other IPv6 and plain IPv4 addresses keep their text.
  const std::pair<const char*, const char*> forms[] = {
      {"[::ffff:10.1.2.3]", "10.1.2.3"}, {"::FFFF:10.1.2.3", "10.1.2.3"}, {"[2001:db8::1]", "2001:db8::1"},
      {"::1", "::1"},                    {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& [in, want] : forms) EXPECT_EQ(session::NormalIP(in), want) << in;
}

// A session upgraded in the middle of a transaction, with AUTH offered only once TLS is active.
TEST(SmtpSession, StartTLS) {
  Env env(true);
  if (!env.haveCert) ORVO_SKIP_OR_FAIL("openssl command not available");
  ASSERT_TRUE(env.db->SetBool(env.ctx, "AuthNeedTLS", true));
  Client c(env);
  ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
  c.Send("EHLO c\r\n");
  // Differs from kEhloPlain in one line: STARTTLS stands where AUTH would be, because AuthNeedTLS
  // holds AUTH back on a plain connection.
  const Lines plain = {"250-mx.local.test", "250-8BITMIME", "250-SIZE 31457280", "250-STARTTLS",
                       "250-PIPELINING", "250 SMTPUTF8"};
  for (const auto& w : plain) ASSERT_EQ(c.Line(), w);
  // Opens a transaction first, so that there is something for the upgrade to drop. STARTTLS must
  // be the last command of this write, because bytes behind it end the session.
  c.Send("MAIL FROM:<a@b.test>\r\nRCPT TO:<alice@local.test>\r\nSTARTTLS\r\n");
  ASSERT_EQ(c.Line(), "250 OK");
  ASSERT_EQ(c.Line(), "250 OK");
  ASSERT_EQ(c.Line(), "220 Ready to start TLS");
  ASSERT_TRUE(c.Handshake());
  // Nothing from before the upgrade is kept: the HELO name and the
  // transaction are gone.
  c.Send("MAIL FROM:<a@b.test>\r\nEHLO c\r\nDATA\r\nSTARTTLS\r\nQUIT\r\n");
  EXPECT_EQ(c.Line(), "503 You need HELO/EHLO first.");
  // The same client now sees AUTH and no longer sees STARTTLS.
  for (const auto& w : kEhloPlain) ASSERT_EQ(c.Line(), w);
  // Shows that the sender and recipient from before the handshake are gone: with them DATA would
  // have been allowed.
  EXPECT_EQ(c.Line(), "503 Bad command sequence");
  EXPECT_EQ(c.Line(), "554 TLS already active");
  EXPECT_EQ(c.Line(), "221 Goodbye");
  EXPECT_TRUE(c.Result());
}

TEST(SmtpSession, BytesAfterStartTLSEndTheSession) {
  Env env(true);
  if (!env.haveCert) ORVO_SKIP_OR_FAIL("openssl command not available");
  Client c(env);
  ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
  // Both commands go out in one write, so the second arrives unencrypted behind STARTTLS. It must
  // not be carried over into the encrypted session.
  c.Send("STARTTLS\r\nMAIL FROM:<injected@b.test>\r\n");
  EXPECT_EQ(c.Line(), "220 Ready to start TLS");
  EXPECT_EQ(c.Line(), "<closed>");
  auto r = c.Result();
  // Engine reports this end as an error, whereas a failed handshake or a time-out counts as a
  // normal end.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("after STARTTLS"), std::string::npos) << r.error().Text();
}

TEST(SmtpSession, FailedHandshakeEndsTheSession) {
  Env env(true);
  if (!env.haveCert) ORVO_SKIP_OR_FAIL("openssl command not available");
  Client c(env);
  ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
  c.Send("STARTTLS\r\n");
  ASSERT_EQ(c.Line(), "220 Ready to start TLS");
  // Handshake was not called, so this goes out as plain text where the server expects the first
  // TLS message.
  c.Send("EHLO plain.text\r\n");
  // Whatever alert bytes come back, the session ends.
  EXPECT_TRUE(c.Line().ends_with("<closed>"));
  EXPECT_TRUE(c.Result());
}

// Sets up its own socket, because Client starts every conversation in plain text; its implicitTLS
// argument is only handed on to Engine and wraps nothing.
TEST(SmtpSession, ImplicitTLS) {
  Env env(true);
  if (!env.haveCert) ORVO_SKIP_OR_FAIL("openssl command not available");
  auto cfg = util::GetTLSConfig(env.ctx);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(acc.local_endpoint().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Returns before the client has begun its handshake, as both run on this thread; the handshake
  // itself takes place later, while Engine runs.
  auto tls = util::netconn::Connection::ServerTLS(util::netconn::Connection::New(acc.accept()), *cfg);
  ASSERT_TRUE(tls);
  // Must be started before SSL_connect, which blocks until the server side answers.
  auto server = std::async(std::launch::async, [&] { return Engine(env.ctx, *tls, true); });
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(sctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string got;
  // Sent without waiting for the banner; QUIT at the end makes the server close, which ends the
  // read loop below.
  const std::string req = "EHLO c\r\nSTARTTLS\r\nQUIT\r\n";
  SSL_write(ssl, req.data(), static_cast<int>(req.size()));
  char buf[4096];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  // The whole output is compared at once, so a surplus or missing line fails as well. STARTTLS is
  // neither listed nor accepted, since the connection was encrypted from the start.
  EXPECT_EQ(got,
            "220 mx.local.test ESMTP\r\n250-mx.local.test\r\n250-8BITMIME\r\n250-SIZE 31457280\r\n"
            "250-AUTH PLAIN LOGIN\r\n250-PIPELINING\r\n250 SMTPUTF8\r\n554 TLS already active\r\n221 Goodbye\r\n");
  EXPECT_TRUE(server.get());
  SSL_free(ssl);
  SSL_CTX_free(sctx);
  ::close(fd);
}

TEST(SmtpSession, IdleClientTimesOut) {
  Env env;
  // Shared with the server side: the connection reads its deadlines from this clock while the test
  // moves it.
  auto clock = std::make_shared<ManualClock>();
  Client c(env, clock);
  ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
  // The server sets the line deadline when it starts reading, which may
  // come after the first jump; well before 1800 s another jump passes it.
  for (int i = 0; i < 4 && !c.Readable(); ++i) clock->Advance(301s);
  // One jump of 301 s is longer than the line time-out. Four of them make 1204 s, still below the
  // session limit, which would close without this reply.
  EXPECT_EQ(c.Line(), "421 Error: timeout exceeded");
  EXPECT_EQ(c.Line(), "<closed>");
  // A client that goes silent is a normal end for Engine, not an error.
  EXPECT_TRUE(c.Result());
}

TEST(SmtpSession, SessionLimitClosesWithoutReply) {
  Env env;
  auto clock = std::make_shared<ManualClock>();
  Client c(env, clock);
  ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
  // Busy for 1710 s in lines well inside the line time-out, then past 1800 s.
  for (int i = 0; i < 9; ++i) {
    // Each answered NOOP starts a new wait for a line. Reading the reply before the next jump
    // keeps the jumps from adding up within one wait, where two of them, 380 s, would pass the
    // line time-out.
    clock->Advance(190s);
    c.Send("NOOP\r\n");
    ASSERT_EQ(c.Line(), "250 OK") << i;
  }
  // The tenth jump brings the total to 1900 s, beyond the 1800 s limit, though this wait alone is
  // still within the line time-out. The close without a 421 tells the two limits apart.
  clock->Advance(190s);
  EXPECT_EQ(c.Line(), "<closed>");
  EXPECT_TRUE(c.Result());

}

TEST(SmtpSession, ConnectionLogLines) {
  Env env;
  // Env turns these lines off, so they have to be asked for here.
  ASSERT_TRUE(env.db->SetBool(env.ctx, "LogConnOpenClose", true));
  journal::CaptureSink sink;
  {
    Client c(env);
    ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
    c.Send("QUIT\r\n");
    ASSERT_EQ(c.Line(), "221 Goodbye");
    // Waits for Engine to return, so the closing line has been logged before the sink is read.
    EXPECT_TRUE(c.Result());
  }
  // Keeps only the text behind the "[SMTP session SID=...] " prefix, as the id differs from run to
  // run. The comparison then covers both the number of lines and their order.
  std::vector<std::string> session;
  for (const auto& l : sink.Lines())
    if (l.msg.starts_with("[SMTP session SID=")) session.push_back(l.msg.substr(l.msg.find("] ") + 2));
  EXPECT_EQ(session, (std::vector<std::string>{"Incoming connection from 127.0.0.1", "Session finished."}));

  // A session that ends before its banner logs no end line.
  sink.Clear();
  // The banner contains the server name, so a session that cannot read it ends before sending
  // anything, and Engine returns an error.
  env.db->FailRead("ServerName");
  {
    Client c(env);
    EXPECT_EQ(c.Line(), "<closed>");
    EXPECT_FALSE(c.Result());
  }
  // The opening line is logged before the server name is needed, so it appears even for a session
  // that fails this early.
  EXPECT_TRUE(sink.Contains("Incoming connection from 127.0.0.1"));
  EXPECT_FALSE(sink.Contains("Session finished."));
}

}  // namespace
}  // namespace orvo::mailengine::smtp
