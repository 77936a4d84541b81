// AUTH over real loopback connections, against the JSON-file user database
// of a maildir domain and the failed-login lists of a SQLite settings file.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <functional>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "cfg/defaults/defaults.h"
#include "mailengine/smtp/engine.h"
#include "mailengine/smtp/session/auth_funcs.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "security/security.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/netconn/testcert_test.h"

namespace orvo::mailengine::smtp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Lines = std::vector<std::string>;

std::string B64(std::string_view s) { return helpers::Base64Encode(s); }
// Builds the PLAIN credentials with an empty authorisation identity. The NULs are passed as
// arguments, which keeps them out of the format string.
std::string Plain(std::string_view user, std::string_view pw) {
  return B64(fmt::format("{}{}{}{}", '\0', user, '\0', pw));
}

// A SQLite settings file with the defaults, the maildir domain local.test and
// its JSON-file users: alice, bob, and admin of the master group "masters".
struct Env {
  // Declared first and so destroyed last, after the members that work with files in it.
  orvo::testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // CtxWithValues fills cv through the pointer, so cv has to be declared above ctx.
  Context ctx = orvo::testing::CtxWithValues(&cv, false);
  std::shared_ptr<plugins::modules::settingsdb::sqlite::SqliteSettingsDb> sdb =
      std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  bool haveCert = false;

  // The checks are EXPECT and not ASSERT because GoogleTest's fatal assertions return from the
  // function, which a constructor does not allow.
  explicit Env(bool withCert = false) {
    cv->DataDir = dir.path();
    EXPECT_TRUE(sdb->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = sdb;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    auto pool = std::make_shared<types::PluginPool>();
    // The names given to the pool are the ones CreateStorage and CreateProvider ask for below, so
    // the pool must be in place before those calls.
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB,
                          std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>()));
    cv->Plugins = pool;
    auto init = cfg::InitSettings(ctx);
    EXPECT_TRUE(init) << init.error().Text();
    // The scripts expect this name in the 220 greeting and in the HELO and EHLO replies.
    EXPECT_TRUE(sdb->SetString(ctx, "ServerName", "mx.local.test"));
    EXPECT_TRUE(sdb->SetStringList(ctx, "FullallowedHosts", {"10.9.9.9"}));  // loopback may not relay
    // Nothing here creates none.pem. Without a certificate the EHLO reply has no STARTTLS line,
    // which kEhloReply relies on.
    std::string cert = dir.path() + "/none.pem", key = cert;
    if (withCert) {
      auto f = util::netconn::testing::MakeTestCert(dir.path());
      // An empty path means no certificate could be made; the TLS tests look at haveCert and skip
      // or fail.
      haveCert = !f.cert.empty();
      if (haveCert) cert = f.cert, key = f.key;
    }
    EXPECT_TRUE(sdb->SetString(ctx, "SslCert", cert));
    EXPECT_TRUE(sdb->SetString(ctx, "SslKey", key));

    auto st = plugins::actions::mailstorage::CreateStorage(
        ctx, "local.test", "maildirStorage",
        {{"MailDirRoot", dir.path() + "/mail"}, {"smart_host", ""}, {"DefaultUserQuota", "0"},
         {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
    EXPECT_TRUE(st) << st.error().Text();
    // The master group is given by its name "masters", not by the Gid "g1" it has in the users
    // file.
    auto pr = plugins::actions::userdb::CreateProvider(ctx, "users", "local.test", true, "jsonFileUserDB",
                                                       {{"Dir", dir.path()}, {"MasterUsersGroup", "masters"}});
    EXPECT_TRUE(pr) << pr.error().Text();
    auto providers = orvofuncs::GetUserProviders(ctx);
    EXPECT_TRUE(providers && providers->size() == 1);
    // EXPECT does not stop the constructor, so this return keeps the code below from indexing an
    // empty or failed result.
    if (!providers || providers->size() != 1) return;
    namespace udb = plugins::modules::userdb::jsonfile::udb;
    // The file name depends on the provider's SourceID, so the users can be written only after the
    // provider exists. Passwords are stored as SHA-512 hex. Bob's password is chosen for its
    // base64 form, "cHc+Pj4/", which holds both characters that differ in the URL-safe alphabet.
    std::ofstream(dir.path() + "/" + udb::FileName((*providers)[0]->SourceID), std::ios::trunc)
        << R"({"Users":[)"
        << R"({"Uid":"u1","Email":"alice@local.test","Password":")" << udb::Sha512Hex("pw-alice") << R"("},)"
        << R"({"Uid":"u2","Email":"bob@local.test","Password":")" << udb::Sha512Hex("pw>>>?") << R"("},)"
        << R"({"Uid":"m1","Email":"admin@local.test","Password":")" << udb::Sha512Hex("pw-admin") << R"("}],)"
        << R"("Groups":[{"Gid":"g1","Name":"masters","MemberUsers":["m1"]}]})";
  }
};

// One client connection to a server thread that runs Engine on it.
class Client {
 public:
  explicit Client(Env& env) {
    // Port 0 lets the system pick a free port, which is read back for the client's address.
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A plain descriptor instead of an asio socket, because OpenSSL takes it over in Handshake.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acc.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};  // keeps a broken server from hanging the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The acceptor already listens, so the connection completes in the backlog and one thread can
    // connect first and accept afterwards.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto conn = util::netconn::Connection::New(acc.accept());
    // The server thread uses env by reference, so a test must declare its Env before its Client.
    server_ = std::async(std::launch::async, [&env, conn] { return Engine(env.ctx, conn, false); });
  }
  ~Client() {
    // SSL_free does not close a descriptor set with SSL_set_fd, hence the separate close. The
    // close has to come before the wait: it ends the server's pending read, and Engine can return.
    if (ssl_) SSL_free(ssl_);
    if (sctx_) SSL_CTX_free(sctx_);
    ::close(fd_);
    if (server_.valid()) server_.wait();
  }
  void Send(std::string_view s) {
    if (ssl_) {
      SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
      return;
    }
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. The
      // error is dropped here; the test notices it when the next Line returns "<closed>".
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One reply line without CR LF; "<closed>" at the end of the stream.
  std::string Line() {
    for (;;) {
      // One read may bring several replies, or part of one, so what follows the first CR LF stays
      // in in_ for the next call.
      const auto lf = in_.find("\r\n");
      if (lf != std::string::npos) {
        std::string l = in_.substr(0, lf);
        in_.erase(0, lf + 2);
        return l;
      }
      char buf[4096];
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      // An error or the 30-second timeout gives the same marker as an orderly end. Text of an
      // unfinished line is put in front of it, so a comparison shows what had arrived.
      if (n <= 0) return in_.empty() ? "<closed>" : std::exchange(in_, "") + "<closed>";
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Call it only after the "220 Ready to start TLS" line has been read, as the next bytes on the
  // socket must belong to the handshake. From then on Send and Line go through ssl_. OpenSSL
  // clients do not verify the peer by default, so the test certificate is accepted.
  bool Handshake() {
    sctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(sctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

 private:
  // The accepted socket belongs to this context and is used by the server thread; the destructor
  // waits for that thread before the members go.
  asio::io_context io_;
  int fd_ = -1;
  std::future<Status> server_;
  std::string in_;
  SSL_CTX* sctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// One text to send, which may hold several commands, and the reply lines it must bring, in order.
// A multi-line reply takes one entry per line.
struct Step {
  std::string send;
  Lines want;
};

// A dialogue after the greeting. With endsClosed the server must hang up after the last step,
// otherwise a NOOP must still be answered.
struct Script {
  std::string name;
  std::vector<Step> steps;
  bool endsClosed;
  Lines logs = {};  // texts some journal line must contain
  // Runs before the client connects, because Engine reads the AuthNeedTLS setting once, at the
  // start of a connection.
  std::function<void(Env&)> setup = nullptr;
};

const std::string kEhlo = "EHLO client.test\r\n";
// The reply when AUTH is on offer and STARTTLS is not: no certificate, or TLS already running.
const Lines kEhloReply = {"250-mx.local.test", "250-8BITMIME", "250-SIZE 31457280", "250-AUTH PLAIN LOGIN",
                          "250-PIPELINING", "250 SMTPUTF8"};
const std::string kFail = "535 Incorrect authentication data";

// Plays one script against a fresh Env, so settings and failed-login counts do not carry over to
// the next. A failed ASSERT leaves only this function, and the remaining scripts still run.
void RunScript(const Script& sc) {
  SCOPED_TRACE(sc.name);
  Env env;
  if (sc.setup) sc.setup(env);
  journal::CaptureSink sink;
  {
    // The client lives in an inner block: its destructor waits for the server thread, so the
    // journal is complete when it is searched below.
    Client c(env);
    ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
    for (const Step& st : sc.steps) {
      c.Send(st.send);
      // Stops at the first difference, since later replies would be compared with the wrong lines.
      for (const std::string& w : st.want) ASSERT_EQ(c.Line(), w) << "after sending: " << st.send;
    }
    if (sc.endsClosed) {
      EXPECT_EQ(c.Line(), "<closed>");
    } else {
      c.Send("NOOP\r\n");
      EXPECT_EQ(c.Line(), "250 OK") << "the session should go on";
    }
  }
  for (const auto& l : sc.logs) EXPECT_TRUE(sink.Contains(l)) << "no log line with: " << l;
  // Test passwords such as "pw-alice" and "pw-wrong" share the prefix "pw-", so one search finds
  // them in clear text in a journal line.
  for (const auto& l : sink.Lines()) EXPECT_EQ(l.msg.find("pw-"), std::string::npos) << "password logged: " << l.msg;
}

// Covers accepted and refused exchanges of both mechanisms. Refused ones must end with the
// connection closed, accepted ones must leave the session usable.
TEST(SmtpAuth, Mechanisms) {
  const std::string aliceOK = "User (alice@local.test) logged in from host (127.0.0.1)";
  // Two commands in one send. Before a login the sender is accepted and the remote recipient
  // refused, so a later 250 for the same recipient shows that the login allowed relaying.
  const std::string relay = "MAIL FROM:<alice@local.test>\r\nRCPT TO:<x@remote.test>\r\n";
  // In a master login the mailbox stands before the "*" and the master user after it, with the
  // master's password. Bob's case uses his correct password, so only the missing group membership
  // can refuse him. The explicit lengths keep the embedded NULs: 25 is 16 + 1 + 8 for address, NUL
  // and password, while 39 also takes in the literal's closing NUL, which falls behind the third
  // NUL and is ignored.
  const std::vector<Script> scripts = {
      {"PLAIN with initial response; the session may relay",
       {{kEhlo, kEhloReply},
        {relay, {"250 OK", "554 Not open relay"}},
        {"AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\n", {"235 Authentication successful"}},
        {"RCPT TO:<x@remote.test>\r\n", {"250 OK"}},
        {"AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\n", {"503 Already authenticated."}}},
       false,
       {"Trying to auth. Client IP: 127.0.0.1. Username: alice@local.test", aliceOK}},
      {"auth plain in lower case, user in capitals, after HELO",
       {{"HELO c\r\n", {"250 mx.local.test"}},
        {"auth plain " + Plain("ALICE@Local.Test", "pw-alice") + "\r\n", {"235 Authentication successful"}}},
       false,
       {aliceOK}},
      {"PLAIN asks for the credentials",
       {{kEhlo, kEhloReply}, {"AUTH PLAIN\r\n", {"334"}}, {Plain("alice@local.test", "pw-alice") + "\r\n", {"235 Authentication successful"}}},
       false,
       {aliceOK}},
      {"PLAIN with an authorisation identity and extra parts",
       {{kEhlo, kEhloReply},
        {"AUTH PLAIN " + B64(std::string("someone\0alice@local.test\0pw-alice\0more", 39)) + "\r\n",
         {"235 Authentication successful"}}},
       false},
      {"PLAIN, wrong password",
       {{kEhlo, kEhloReply}, {"AUTH PLAIN " + Plain("alice@local.test", "pw-wrong") + "\r\n", {kFail}}},
       true,
       {"Incorrect authentication data. Client IP: 127.0.0.1. Username: alice@local.test"}},
      {"PLAIN, unknown user", {{kEhlo, kEhloReply}, {"AUTH PLAIN " + Plain("nobody@local.test", "pw-x") + "\r\n", {kFail}}}, true},
      {"PLAIN with one NUL only",
       {{kEhlo, kEhloReply}, {"AUTH PLAIN " + B64(std::string("alice@local.test\0pw-alice", 25)) + "\r\n", {kFail}}},
       true},
      {"PLAIN, not base64", {{kEhlo, kEhloReply}, {"AUTH PLAIN AGFsaWNl!\r\n", {kFail}}}, true},
      {"PLAIN, unpadded base64", {{kEhlo, kEhloReply}, {"AUTH PLAIN AGE\r\n", {kFail}}}, true},
      {"PLAIN cancelled with *", {{kEhlo, kEhloReply}, {"AUTH PLAIN\r\n", {"334"}}, {"*\r\n", {kFail}}}, true},
      {"PLAIN, over-long credentials line",
       {{kEhlo, kEhloReply}, {"AUTH PLAIN\r\n", {"334"}}, {std::string(5000, 'A') + "\r\n", {kFail}}},
       true},
      {"LOGIN asks for the user name despite an initial response",
       {{kEhlo, kEhloReply},
        {"AUTH LOGIN " + B64("bob@local.test") + "\r\n", {"334 VXNlcm5hbWU6"}},
        {B64("alice@local.test") + "\r\n", {"334 UGFzc3dvcmQ6"}},
        {B64("pw-alice") + "\r\n", {"235 Authentication successful"}}},
       false,
       {aliceOK}},
      {"LOGIN with URL-safe base64",  // "pw>>>?" is cHc+Pj4/ in the standard alphabet
       {{kEhlo, kEhloReply},
        {"AUTH LOGIN\r\n", {"334 VXNlcm5hbWU6"}},
        {B64("bob@local.test") + "\r\n", {"334 UGFzc3dvcmQ6"}},
        {"cHc-Pj4_\r\n", {"235 Authentication successful"}}},
       false,
       {"User (bob@local.test) logged in from host (127.0.0.1)"}},
      {"LOGIN cancelled with *", {{kEhlo, kEhloReply}, {"AUTH LOGIN\r\n", {"334 VXNlcm5hbWU6"}}, {"*\r\n", {kFail}}}, true},
      {"LOGIN, wrong password",
       {{kEhlo, kEhloReply},
        {"AUTH LOGIN\r\n", {"334 VXNlcm5hbWU6"}},
        {B64("alice@local.test") + "\r\n", {"334 UGFzc3dvcmQ6"}},
        {B64("pw-bad") + "\r\n", {kFail}}},
       true,
       {"Incorrect authentication data. Client IP: 127.0.0.1. Username: alice@local.test"}},
      {"master user opens alice's mailbox",
       {{kEhlo, kEhloReply},
        {"AUTH PLAIN " + Plain("alice@local.test*admin@local.test", "pw-admin") + "\r\n",
         {"235 Authentication successful"}}},
       false,
       {"Master-user (admin@local.test) logged in to mailbox (alice@local.test) from host (127.0.0.1)"}},
      {"a user outside the master group is no master",
       {{kEhlo, kEhloReply}, {"AUTH PLAIN " + Plain("alice@local.test*bob@local.test", "pw>>>?") + "\r\n", {kFail}}},
       true},
      {"master login for a mailbox that does not exist",
       {{kEhlo, kEhloReply}, {"AUTH PLAIN " + Plain("nobody@local.test*admin@local.test", "pw-admin") + "\r\n", {kFail}}},
       true},
      {"master login with an empty target",
       {{kEhlo, kEhloReply}, {"AUTH PLAIN " + Plain(" *admin@local.test", "pw-admin") + "\r\n", {kFail}}},
       true},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

// Refusals that come before a mechanism runs keep the session open. The last script differs: the
// password is right, but doAuth finds no storage for the mailbox, so it counts as a failed login
// and the connection closes.
TEST(SmtpAuth, CommandChecks) {
  // Without a mechanism the 504 reply has two spaces, because the empty name is still put in. When
  // encryption is required, the EHLO reply also leaves out the AUTH line.
  const std::vector<Script> scripts = {
      {"before HELO or EHLO", {{"AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\n", {"503 AUTH command used before EHLO"}}}, false},
      {"three words", {{kEhlo, kEhloReply}, {"AUTH PLAIN a b\r\n", {"500 Syntax error."}}}, false},
      {"unknown mechanism", {{kEhlo, kEhloReply}, {"AUTH cram-md5\r\n", {"504 CRAM-MD5 authentication mechanism not supported"}}}, false},
      {"no mechanism", {{kEhlo, kEhloReply}, {"AUTH\r\n", {"504  authentication mechanism not supported"}}}, false},
      {"plain session while encryption is required",
       {{kEhlo, {"250-mx.local.test", "250-8BITMIME", "250-SIZE 31457280", "250-PIPELINING", "250 SMTPUTF8"}},
        {"AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\n", {"538 Encryption required"}}},
       false,
       {},
       [](Env& e) { ASSERT_TRUE(e.sdb->SetBool(e.ctx, "AuthNeedTLS", true)); }},
      {"mailbox without a mail storage",
       {{kEhlo, kEhloReply}, {"AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\n", {kFail}}},
       true,
       {},
       [](Env& e) { ASSERT_TRUE(orvofuncs::DelMailStorage(e.ctx, "local.test")); }},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

TEST(SmtpAuth, StartTLSThenAuth) {
  Env env(true);
  if (!env.haveCert) ORVO_SKIP_OR_FAIL("openssl command not available");
  ASSERT_TRUE(env.sdb->SetBool(env.ctx, "AuthNeedTLS", true));
  Client c(env);
  ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
  c.Send("EHLO c\r\n");
  // Six lines: AUTH is missing while encryption is required, and STARTTLS is offered because there
  // is a certificate.
  for (int i = 0; i < 6; ++i) c.Line();
  // Both commands go out at once, so the 538 must leave the session ready to take the STARTTLS
  // behind it.
  c.Send("AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\nSTARTTLS\r\n");
  ASSERT_EQ(c.Line(), "538 Encryption required");
  ASSERT_EQ(c.Line(), "220 Ready to start TLS");
  ASSERT_TRUE(c.Handshake());
  // A new EHLO inside TLS must now offer AUTH and no longer STARTTLS, which is just kEhloReply.
  c.Send(kEhlo);
  for (const auto& w : kEhloReply) ASSERT_EQ(c.Line(), w);
  c.Send("AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\n");
  EXPECT_EQ(c.Line(), "235 Authentication successful");
  // The remote recipient gets 250 and not "554 Not open relay", so the login took effect.
  c.Send("MAIL FROM:<alice@local.test>\r\nRCPT TO:<x@remote.test>\r\nQUIT\r\n");
  EXPECT_EQ(c.Line(), "250 OK");
  EXPECT_EQ(c.Line(), "250 OK");
  EXPECT_EQ(c.Line(), "221 Goodbye");
}

// A login on the plain connection does not outlive STARTTLS.
TEST(SmtpAuth, StartTLSForgetsTheLogin) {
  Env env(true);
  if (!env.haveCert) ORVO_SKIP_OR_FAIL("openssl command not available");
  Client c(env);
  ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
  c.Send(kEhlo + "AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\nSTARTTLS\r\n");
  for (int i = 0; i < 7; ++i) c.Line();  // the EHLO reply with its STARTTLS line
  ASSERT_EQ(c.Line(), "235 Authentication successful");
  ASSERT_EQ(c.Line(), "220 Ready to start TLS");
  ASSERT_TRUE(c.Handshake());
  // The same relay attempt as before a login: the 554 below shows that the upgraded session no
  // longer counts as authenticated.
  c.Send(kEhlo + "MAIL FROM:<alice@local.test>\r\nRCPT TO:<x@remote.test>\r\n");
  for (const auto& w : kEhloReply) ASSERT_EQ(c.Line(), w);
  EXPECT_EQ(c.Line(), "250 OK");
  EXPECT_EQ(c.Line(), "554 Not open relay");
  // A second AUTH must give 235 and not "503 Already authenticated.", and the recipient just
  // refused is then accepted within the same mail transaction.
  c.Send("AUTH PLAIN " + Plain("alice@local.test", "pw-alice") + "\r\nRCPT TO:<x@remote.test>\r\nQUIT\r\n");
  EXPECT_EQ(c.Line(), "235 Authentication successful");
  EXPECT_EQ(c.Line(), "250 OK");
  EXPECT_EQ(c.Line(), "221 Goodbye");
}

// Failed logins from one address are counted in the settings database; the
// one that reaches MaxFailedAuthAttempts bans the address.
TEST(SmtpAuth, BanAfterFailures) {
  Env env;
  ASSERT_TRUE(env.sdb->SetStringList(env.ctx, "FailedAuthWhitelist", {"10.1.1.1"}));
  ASSERT_TRUE(env.sdb->SetInt(env.ctx, "MaxFailedAuthAttempts", 3));
  journal::CaptureSink sink;
  // A failed login closes the connection, so each attempt needs a new client. The count has to
  // survive between them.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    // Asked before the attempt, so on the third pass it shows that two failures do not yet ban.
    auto banned = security::IsBanned(env.ctx, "127.0.0.1");
    ASSERT_TRUE(banned) << banned.error().Text();
    EXPECT_FALSE(*banned);
    Client c(env);
    ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
    c.Send("HELO c\r\nAUTH PLAIN " + Plain("alice@local.test", "pw-wrong") + "\r\n");
    ASSERT_EQ(c.Line(), "250 mx.local.test");
    // Attempts 1 and 2 get the plain failure line; the third reaches the limit of 3 and is told of
    // the ban in the same reply.
    EXPECT_EQ(c.Line(), i < 3 ? kFail : "535 Incorrect authentication data. You have banned.");
    EXPECT_EQ(c.Line(), "<closed>");
  }
  EXPECT_TRUE(sink.Contains("Incorrect authentication data (banned). Client IP: 127.0.0.1. Username: alice@local.test"));
  EXPECT_TRUE(sink.Contains("[Security] Client IP 127.0.0.1 banned."));
  auto banned = security::IsBanned(env.ctx, "127.0.0.1");
  ASSERT_TRUE(banned) << banned.error().Text();
  EXPECT_TRUE(*banned);
}

// The whitelisted loopback address is never counted: the default settings.
TEST(SmtpAuth, WhitelistedAddressIsNotBanned) {
  // FailedAuthWhitelist stays as InitSettings wrote it, unlike in BanAfterFailures.
  Env env;
  for (int i = 0; i < 4; ++i) {
    Client c(env);
    ASSERT_EQ(c.Line(), "220 mx.local.test ESMTP");
    c.Send("HELO c\r\nAUTH PLAIN " + Plain("alice@local.test", "pw-wrong") + "\r\n");
    ASSERT_EQ(c.Line(), "250 mx.local.test");
    // The ban reply must not appear in any of the four attempts.
    EXPECT_EQ(c.Line(), kFail);
  }
  EXPECT_FALSE(*security::IsBanned(env.ctx, "127.0.0.1"));
}

TEST(SmtpAuth, DecodeSaslBase64) {
  struct Case {
    std::string in;
    // No value means that decoding must fail, which differs from the empty string expected for
    // empty input.
    std::optional<std::string> want;
  };
  // "YQ==YQ==" fails at byte 2, because the first group is not the last and its "=" is looked up
  // as an ordinary character. "YQ" already fails the length check.
  const std::vector<Case> cases = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"cHc+Pj4/", "pw>>>?"},
      {"cHc-Pj4_", "pw>>>?"},
      {"cHc+Pj4_", std::nullopt},  // alphabets mixed
      {"YQ", std::nullopt},        // padding required
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // padding only at the end
      {"*", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = session::DecodeSaslBase64(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvo::mailengine::smtp
