// DATA over real loopback connections, with a real SQLite settings file, a
// maildir domain, the JSON-file user database and the SQLite queue store.
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "cfg/defaults/defaults.h"
#include "mailengine/smtp/engine.h"
#include "mailengine/smtp/session/data.h"
#include "mailengine/smtp/session/session.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "rules/stored/stored.h"
#include "smtpacl/smtpacl.h"
#include "testing/dnstest/dnstest.h"
#include "testing/proc/proc.h"
#include "testing/testctx.h"
#include "util/dns/dnsbl.h"
#include "util/dns/resolver.h"
#include "types/plugin_pool.h"

namespace orvo::mailengine::smtp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Lines = std::vector<std::string>;
namespace ms = plugins::actions::mailstorage;
namespace sdb = plugins::modules::settingsdb::sqlite;
namespace sqf = plugins::modules::smtpqueue::sqlitefiles;

constexpr int kInfo = 6, kWarn = 4;

// x.org is local (maildir, users ann and bob); the client at 127.0.0.1 is not
// a fully allowed host; the network checks are off unless a test turns them on.
struct Env {
  // Declared first and so destroyed last, after the database and queue members whose files lie in
  // it.
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv, false);
  std::shared_ptr<sdb::SqliteSettingsDb> db = std::make_shared<sdb::SqliteSettingsDb>();
  std::shared_ptr<sqf::SqliteFilesQueue> queue = std::make_shared<sqf::SqliteFilesQueue>();

  // The order matters. The settings database is opened and put into cv before orvosettings::New
  // builds the parameters from cv, and the defaults are set before the test's own values. The
  // plugins are in the pool before the storage and the user provider refer to them by name. The
  // queue opens last, because its directory is itself a setting.
  Env() {
    EXPECT_TRUE(db->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = db;
    cv->DataDir = dir.path();
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(cfg::InitSettings(ctx));
    EXPECT_TRUE(db->SetString(ctx, "ServerName", "mx.x.org"));
    EXPECT_TRUE(db->SetStringList(ctx, "FullallowedHosts", {"10.9.9.9"}));
    for (const char* k : {"SmtpAcl", "BlockSpfFailedSenders", "CheckGreylist", "CheckDnsbl", "MilterScan"})
      EXPECT_TRUE(db->SetBool(ctx, k, false));

    auto pool = std::make_shared<types::PluginPool>();
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    auto udb = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    cv->Plugins = pool;
    auto s = ms::CreateStorage(
        ctx, "x.org", "maildirStorage",
        {{"MailDirRoot", dir.path() + "/mail"}, {"dfArchive", "Archive"}, {"dfDrafts", "Drafts"},
         {"dfJunk", "Junk"}, {"dfSent", "Sent"}, {"dfTrash", "Trash"}, {"smart_host", ""},
         {"DefaultUserQuota", "0"}, {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
    EXPECT_TRUE(s) << s.error().Text();
    const std::string udir = dir.path() + "/udb";
    std::filesystem::create_directories(udir);
    // The s1 in the file name is the source id that SetSettings and the provider below repeat.
    // These users have no password; ModerationSetup overwrites the same file with users who can
    // log in.
    std::ofstream(udir + "/jsonUserDB_s1.gob")
        << R"({"Users":[{"Uid":"u1","Email":"ann@x.org"},{"Uid":"u2","Email":"bob@x.org"}],"Groups":[]})";
    EXPECT_TRUE(udb->SetSettings(ctx, "s1", {{"Dir", udir}, {"MasterUsersGroup", "masters"}}));
    // Ties the domain x.org to the user source s1, so that addresses of that domain are looked up
    // in the file written above.
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(
        ctx, {.Name = "users", .MailDomain = "x.org", .PluginName = "jsonFileUserDB", .PluginDesc = "u",
              .SourceID = "s1"}));
    EXPECT_TRUE(db->SetString(ctx, sqf::SettingsRoot() + "|SMTPQueueDir", dir.path() + "/queue"));
    auto o = queue->Open(ctx);
    EXPECT_TRUE(o) << o.error().Text();
    cv->Queue = queue;
  }
  // The queue is closed before the settings database, the reverse of the order in which they were
  // opened.
  ~Env() {
    (void)queue->Close(ctx);
    (void)db->Close(ctx);
  }

  struct Queued {
    std::string rcpt, sender, raw;
  };
  // Every queued copy, ordered by recipient.
  std::vector<Queued> QueuedItems() {
    std::vector<Queued> out;
    auto items = queue->GetQueueItems(ctx);
    EXPECT_TRUE(items) << items.error().Text();
    if (!items) return out;
    for (const auto& it : *items) {
      auto rw = queue->GetQueueItemReaderWriter(ctx, it->QId);
      EXPECT_TRUE(rw);
      // An item that cannot be opened is left out, so a caller that checks the number of items
      // fails too.
      if (!rw) continue;
      auto raw = (*rw)->ReadAll();
      (void)(*rw)->Close();
      // A failed read leaves raw empty instead of dropping the item, so the copy is still counted.
      out.push_back({it->RcptEmail, it->SenderEmail, raw ? *raw : ""});
    }
    // Sorting makes the indexes dependable: with ann and bob as recipients, items[0] is ann's copy
    // whatever order the queue returns.
    std::sort(out.begin(), out.end(), [](const Queued& a, const Queued& b) { return a.rcpt < b.rcpt; });
    return out;
  }
};

// One client connection to a server thread that runs Engine on it.
class Client {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when connect
  // runs, so the connection completes in its backlog and the same thread can accept it afterwards.
  // Engine starts only then, on a thread of its own.
  explicit Client(Env& env) {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acc.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};  // keeps a broken server from hanging the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto conn = util::netconn::Connection::New(acc.accept());
    // env is captured by reference, so the Env must outlive the Client; the tests declare it
    // first. conn is copied into the lambda and stays with the running Engine.
    server_ = std::async(std::launch::async, [&env, conn] { return Engine(env.ctx, conn, false); });
  }
  // Closing the socket first gives an Engine that is still reading the end of its input; waiting
  // first could block until some timeout. After Result() the future is no longer valid and the
  // wait is skipped.
  ~Client() {
    ::close(fd_);
    if (server_.valid()) server_.wait();
  }
  // One send may take only part of the text, so the loop goes on with the rest. A failure just
  // returns, since a server that has refused may close while the client is still sending.
  // MSG_NOSIGNAL turns the SIGPIPE of such a write into an error result.
  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One reply line without CR LF; "<closed>" at the end of the stream.
  std::string Line() {
    // A line is handed out once its CR LF has arrived. One recv can bring several replies, and
    // what follows the first stays in in_ for the next call. A timeout or a receive error also
    // reads as "<closed>", and an unfinished line is not returned.
    for (;;) {
      const auto lf = in_.find("\r\n");
      if (lf != std::string::npos) {
        std::string l = in_.substr(0, lf);
        in_.erase(0, lf + 2);
        return l;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  Status Result() { return server_.get(); }
  int Fd() const { return fd_; }

 private:
  // The accepted socket belongs to this context. It is declared before server_ and so destroyed
  // after it, which keeps it alive for the whole Engine run.
  asio::io_context io_;
  int fd_ = -1;
  std::future<Status> server_;
  std::string in_;
};

// The id is 32 lower-case hex digits followed by the ServerName that Env sets.
const std::regex kQueuedRe("250 Mail queued with id: [0-9a-f]{32}@mx\\.x\\.org");

// Greeting and HELO, then the given text; the reply lines up to the end.
Lines Talk(Env& env, std::string_view text, const std::string& helo = "client.test") {
  // The whole text is sent without waiting for the replies between the commands. It must therefore
  // end the session itself, by QUIT or by a refusal that makes the server close; otherwise the
  // last Line() waits for the 30-second receive timeout.
  Client c(env);
  EXPECT_EQ(c.Line(), "220 mx.x.org ESMTP");
  c.Send("HELO " + helo + "\r\n");
  EXPECT_EQ(c.Line(), "250 mx.x.org");
  c.Send(text);
  Lines out;
  for (std::string l = c.Line(); l != "<closed>"; l = c.Line()) out.push_back(l);
  return out;
}

// An empty from gives MAIL FROM:<>, the null sender. DATA is already included, so a caller appends
// the message text directly. The replies to expect are one for MAIL, one for each recipient and
// one for DATA.
std::string Envelope(const std::string& from, const std::vector<std::string>& to) {
  std::string s = fmt::format("MAIL FROM:<{}>\r\n", from);
  for (const auto& r : to) s += fmt::format("RCPT TO:<{}>\r\n", r);
  return s + "DATA\r\n";
}

// Follows one message from the wire into the queue. Two recipients give two stored copies, which
// differ in the address of the Received field's for clause.
TEST(SmtpData, AcceptedMessageIsQueuedPerRecipientWithTraceBlock) {
  Env env;
  journal::CaptureSink sink;
  // Dot-unstuffing, bare LF, the server's own fields stripped from the header.
  const std::string body =
      "Subject: hi\r\nX-Orvo-Reply-Msg: true\r\n\tfolded\r\nx-orvo-smart-host: evil.test:25\r\n"
      "X-Orvo-Moderated-Msg-Sender : boss@x.org\r\nTo: ann@x.org\n\r\n..two\r\n.x\r\nplain\n"
      "X-Orvo-Reply-Msg: stays in the body\r\n.\r\nQUIT\r\n";
  Lines got = Talk(env, Envelope("Zed@Remote.Test", {"ann@x.org", "bob@x.org"}) + body);
  // The six replies are those to MAIL, two RCPTs and DATA, then the queue reply and the 221. This
  // has to be an ASSERT, because the indexes below would otherwise run past the end.
  ASSERT_EQ(got.size(), 6u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_EQ(got[3], "354 Enter mail, end with \".\" on a line by itself");
  ASSERT_TRUE(std::regex_match(got[4], kQueuedRe)) << got[4];
  EXPECT_EQ(got[5], "221 Goodbye");
  // The same id has to turn up again in the Received field of both copies and in the log line.
  const std::string id = got[4].substr(std::string("250 Mail queued with id: ").size());

  auto items = env.QueuedItems();
  ASSERT_EQ(items.size(), 2u);
  // What must be left of body. Three server-owned fields are gone, whatever their letter case,
  // with a space before the colon or with a folded second line. "..two" and ".x" have lost one dot
  // each, and the bare LFs have become CR LF. The field name below the blank line is body text and
  // stays.
  const std::string stored =
      "Subject: hi\r\nTo: ann@x.org\r\n\r\n.two\r\nx\r\nplain\r\nX-Orvo-Reply-Msg: stays in the body\r\n";
  for (const auto& [i, rcpt] : {std::pair{0, "ann@x.org"}, std::pair{1, "bob@x.org"}}) {
    SCOPED_TRACE(rcpt);
    EXPECT_EQ(items[i].rcpt, rcpt);
    EXPECT_EQ(items[i].sender, "zed@remote.test");
    // The dots of the id and the recipient are escaped so that they match only dots. The date is
    // left open as any text up to the line end. The two X-Orvo fields follow with empty values,
    // although the client sent its own.
    const std::regex head(fmt::format(
        "Received: from \\[127\\.0\\.0\\.1\\] \\(helo=client\\.test\\)\r\n\tby mx\\.x\\.org \\(Orvo mail server\\) "
        "with ESMTP\r\n\t\\(envelope-from <zed@remote\\.test>\\)\r\n\tid {}\r\n\tfor {}; [^\r\n]+\r\n"
        "X-Orvo-Smart-Host: \r\nX-Orvo-Moderated-Msg-Sender: \r\n",
        std::regex_replace(id, std::regex("\\."), "\\."), std::regex_replace(rcpt, std::regex("\\."), "\\.")));
    std::smatch hm;
    // match_continuous pins the match to the first byte, so nothing may stand before the trace
    // block. The suffix must then equal the stored text, which rules out anything extra between
    // the block and the message or after it.
    ASSERT_TRUE(std::regex_search(items[i].raw, hm, head, std::regex_constants::match_continuous)) << items[i].raw;
    EXPECT_EQ(hm.suffix().str(), stored);
  }
  EXPECT_TRUE(sink.Contains(fmt::format("Message queued. Message ID: {}, From: zed@remote.test, Helo: client.test, "
                                        "IP: 127.0.0.1, To: ",
                                        id)));
}

// Accepting a message must leave the session ready for the next MAIL. The replies come in fours:
// MAIL, RCPT, 354 and the queue reply, so the two ids are at indexes 3 and 7, index 4 answers the
// second MAIL and the 221 comes last.
TEST(SmtpData, NextTransactionWithoutHelo) {
  Env env;
  const std::string one = Envelope("a@remote.test", {"ann@x.org"}) + "Subject: 1\r\n\r\nx\r\n.\r\n";
  Lines got = Talk(env, one + one + "QUIT\r\n");
  ASSERT_EQ(got.size(), 9u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_TRUE(std::regex_match(got[3], kQueuedRe));
  EXPECT_EQ(got[4], "250 OK");
  EXPECT_TRUE(std::regex_match(got[7], kQueuedRe));
  EXPECT_NE(got[3], got[7]);
  EXPECT_EQ(got[8], "221 Goodbye");
  EXPECT_EQ(env.QueuedItems().size(), 2u);
}

// The sender is judged when DATA arrives, so the refusal stands where the 354 would be and the
// message text gets no reply. The text sent has no QUIT: the session ends because the server
// closes it.
TEST(SmtpData, RefusalsEndTheSession) {
  struct Case {
    std::string name;
    std::string from;
    Lines want;  // the replies after RCPT's 250
    std::function<void(Env&)> setup = nullptr;
    std::string logged = "";
  };
  const std::vector<Case> cases = {
      {"null sender from a fully allowed host, not allowed", "", {"553 Empty sender address not allowed"},
       [](Env& e) { (void)e.db->SetStringList(e.ctx, "FullallowedHosts", {"127.0.0.1"}); },
       "Empty sender address not allowed. IP(127.0.0.1) HELO(client.test) FROM()"},
      {"null sender from a black-listed client", "", {"550 Server does not accept mail"},
       [](Env& e) {
         (void)e.db->SetBool(e.ctx, "SmtpAcl", true);
         EXPECT_TRUE(smtpacl::BlacklistIP(e.ctx, "127.0.0.1"));
       }},
      {"bad sender address", "a..b@remote.test", {"553 Bad sender address"}},
      {"local sender without authentication", "Ann@X.org", {"550 Authentication required"}, nullptr,
       "An attempt to send from email (ann@x.org) without authentication. IP(127.0.0.1) HELO(client.test)"},
      {"black-listed sender", "spam@remote.test", {"550 Server does not accept mail"},
       [](Env& e) {
         (void)e.db->SetBool(e.ctx, "SmtpAcl", true);
         EXPECT_TRUE(smtpacl::BlacklistSender(e.ctx, "spam@remote.test"));
       }},
      {"unreadable address rules", "a@remote.test", {"451 Service is currently unavailable. Please try again later"},
       [](Env& e) { EXPECT_TRUE(e.db->SetString(e.ctx, "AddressRules", "{broken")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Runs before the client connects, so the session meets the changed settings from its start.
    if (c.setup) c.setup(env);
    journal::CaptureSink sink;
    Lines got = Talk(env, Envelope(c.from, {"ann@x.org"}) + "Subject: x\r\n\r\nbody\r\n.\r\n");
    // MAIL and RCPT are accepted in each case, even with the malformed address: nothing is said
    // about the sender before DATA.
    Lines want = {"250 OK", "250 OK"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
    if (!c.logged.empty()) {
      EXPECT_TRUE(sink.Contains(c.logged));
    }
    EXPECT_TRUE(env.QueuedItems().empty());
  }
}

TEST(SmtpData, ReceivingLimits) {
  // With MsgSizeLimit 1 a stored size of exactly 1048576 bytes passes.
  auto sized = [](std::size_t extra) {
    std::string b = "Subject: x\r\n\r\n";  // 14 bytes
    // The bare LF shows that the stored form is what counts. As sent, this line is one byte
    // shorter; if those bytes were counted, sized(1) would come to exactly 1048576 and pass.
    b += std::string(1022, 'a') + "\n";  // stored with CR LF: 1024 bytes
    // The loop adds 1022 lines to the one above, so 1023 lines of 1024 bytes. In all that is 14 +
    // 1047552 + 1010 = 1048576 bytes with extra 0, and one more with extra 1.
    for (int i = 1; i < 1023; ++i) b += std::string(1022, 'a') + "\r\n";
    b += std::string(1008 + extra, 'b') + "\r\n";  // 1010 (+extra) bytes
    return b + ".\r\n";
  };
  struct Case {
    std::string name, body;
    Lines want;  // after 354
    bool queued;
  };
  // A refused message is read to its end and answered there; the session
  // goes on, and commands inside the refused data are not run.
  const std::string tooLong = "Subject: x\r\n\r\n" + std::string(4095, 'c') + "\r\n";
  // The two line-length cases stand on either side of the limit, which counts the CR but not the
  // LF: 4094 characters and a CR make 4095 and pass, 4095 and a CR make 4096 and are refused.
  const std::vector<Case> cases = {
      {"exactly at the size limit", sized(0), {"<queued>", "221 Goodbye"}, true},
      {"one byte over the size limit", sized(1), {"552 Message size limit exceeded.", "221 Goodbye"}, false},
      // Dot-stuffed lines count without their first dot.
      {"line of 4095 bytes with its CR", "Subject: x\r\n\r\n" + std::string(4094, 'c') + "\r\n.\r\n", {"<queued>", "221 Goodbye"}, true},
      {"line of 4096 bytes with its CR", tooLong + ".\r\n", {"500 line too big", "221 Goodbye"}, false},
      {"commands after a too-long line stay data", tooLong + "RSET\r\nNOOP\r\n" + std::string(1 << 20, 'd') +
       "\r\n.\r\n", {"500 line too big", "221 Goodbye"}, false},
      {"input ends inside the data", "Subject: x\r\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(env.db->SetInt(env.ctx, "MsgSizeLimit", 1));
    journal::CaptureSink sink;
    Client cl(env);
    EXPECT_EQ(cl.Line(), "220 mx.x.org ESMTP");
    cl.Send("HELO client.test\r\n" + Envelope("a@remote.test", {"ann@x.org"}));
    // These are the replies to HELO, MAIL and RCPT. Reading them and the 354 first means that the
    // server is already in its data phase when the body is sent.
    for (int i = 0; i < 3; ++i) EXPECT_NE(cl.Line(), "<closed>");
    EXPECT_EQ(cl.Line(), "354 Enter mail, end with \".\" on a line by itself");
    cl.Send(c.body + (c.want.empty() ? "" : "QUIT\r\n"));
    // Shutting down only the sending side ends the server's input in the middle of the data, while
    // the client could still read a reply if one came. This is why the test drives a Client itself
    // instead of using Talk.
    if (c.want.empty()) ::shutdown(cl.Fd(), SHUT_WR);
    Lines got;
    // The id changes from run to run, so a queue reply is reduced to a fixed word before the
    // comparison.
    for (std::string l = cl.Line(); l != "<closed>"; l = cl.Line())
      got.push_back(std::regex_match(l, kQueuedRe) ? "<queued>" : l);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(env.QueuedItems().size(), c.queued ? 1u : 0u);
    // A connection that breaks off gets no reply, so the log is the place where the server's
    // notice of it can be checked.
    if (c.want.empty()) {
      EXPECT_TRUE(sink.Has(kWarn, "[SMTP session SID=" ) || sink.Contains("Connection closed while receiving message data"));
    }
  }
}

// The first DATA lacks a sender and the second a recipient. Neither 503 discards what is already
// there: the RCPT after the second one still finds the sender given by MAIL and is accepted.
TEST(SmtpData, BadSequenceLeavesTheSession) {
  Env env;
  Lines got = Talk(env, "DATA\r\nMAIL FROM:<a@remote.test>\r\nDATA\r\nRCPT TO:<ann@x.org>\r\nQUIT\r\n");
  EXPECT_EQ(got, (Lines{"503 Bad command sequence", "250 OK", "503 Bad command sequence", "250 OK", "221 Goodbye"}));
}

// The counterpart of the first case of RefusalsEndTheSession. With the second setting on as well,
// validateSender puts the placeholder address into the session, and that address is what the queue
// stores as the sender.
TEST(SmtpData, NullSenderFromFullyAllowedHostGetsPlaceholder) {
  Env env;
  ASSERT_TRUE(env.db->SetStringList(env.ctx, "FullallowedHosts", {"127.0.0.1"}));
  ASSERT_TRUE(env.db->SetBool(env.ctx, "AllowEmptySenderForFullallowedHosts", true));
  Lines got = Talk(env, Envelope("", {"ann@x.org"}) + "Subject: x\r\n\r\nb\r\n.\r\nQUIT\r\n");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(std::regex_match(got[3], kQueuedRe)) << got[3];
  auto items = env.QueuedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].sender, "empty-sender@not-exist.invalid");
}

// Both attempts use the same Env, because what the first one leaves in the greylist is what lets
// the second through. The second follows at once and has the same client, sender and recipient.
TEST(SmtpData, GreylistRefusesThenPasses) {
  Env env;
  ASSERT_TRUE(env.db->SetBool(env.ctx, "CheckGreylist", true));
  ASSERT_TRUE(env.db->SetStringList(env.ctx, "GreylistSkipDomains", {"skip.test"}));
  const std::string msg = "Subject: x\r\n\r\nb\r\n.\r\nQUIT\r\n";
  // The 421 comes instead of the 354 and ends the session, so neither the message nor the QUIT in
  // msg is answered.
  EXPECT_EQ(Talk(env, Envelope("a@remote.test", {"ann@x.org"}) + msg),
            (Lines{"250 OK", "250 OK", "421 Temporary error. Try again later"}));
  EXPECT_TRUE(env.QueuedItems().empty());
  Lines again = Talk(env, Envelope("a@remote.test", {"ann@x.org"}) + msg);
  ASSERT_EQ(again.size(), 5u);
  EXPECT_TRUE(std::regex_match(again[3], kQueuedRe)) << again[3];
  // A skipped domain is never greylisted.
  Lines skipped = Talk(env, Envelope("a@skip.test", {"ann@x.org"}) + msg);
  ASSERT_EQ(skipped.size(), 5u);
  EXPECT_TRUE(std::regex_match(skipped[3], kQueuedRe)) << skipped[3];
}

TEST(SmtpData, WhiteListSkipsTheLaterChecks) {
  Env env;
  for (const char* k : {"SmtpAcl", "CheckGreylist", "BlockSpfFailedSenders"}) ASSERT_TRUE(env.db->SetBool(env.ctx, k, true));
  // The client's IP is white-listed, the sender black-listed.
  ASSERT_TRUE(smtpacl::WhitelistIP(env.ctx, "127.0.0.1"));
  // With an entry on each list, the result depends on their order: PolicyChecks asks InWhitelist
  // first and returns before it reaches the blacklist.
  ASSERT_TRUE(smtpacl::BlacklistSender(env.ctx, "friend@remote.test"));
  // No SPF record can be found for remote.test (no DNS server answers), and
  // greylisting would refuse a first attempt.
  ASSERT_TRUE(util::dns::SetServers({"127.0.0.1:1"}));
  // If SPF were checked after all, the look-up would give up after 200 ms instead of holding up
  // the test for the default time.
  util::dns::SetTimeout(std::chrono::milliseconds(200));
  Lines got = Talk(env, Envelope("friend@remote.test", {"ann@x.org"}) + "Subject: x\r\n\r\nb\r\n.\r\nQUIT\r\n");
  // The timeout is shared by the whole process. It is restored before the ASSERT below, since a
  // failing ASSERT leaves the function at once and the following tests would keep the 200 ms.
  util::dns::SetTimeout(util::dns::kDefaultTimeout);
  ASSERT_EQ(got.size(), 5u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_TRUE(std::regex_match(got[3], kQueuedRe)) << got[3];
}

// One server shared by the DnsChecks tests. The static object is made at the first call and
// outlives the single fixtures, which is why SetUp asks whether it is running before it adds
// records and starts it.
testing::dnstest::Server& Dns() {
  static testing::dnstest::Server s;
  return s;
}

class DnsChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& dns = Dns();
    if (!dns.Running()) {
      dns.ClearRecords();
      dns.AddTXT("spf.test", "v=spf1 ip4:192.0.2.0/24 -all");
      dns.AddTXT("ok.test", "v=spf1 ip4:127.0.0.1 -all");
      // Its look-ups time out: SPF's temperror.
      dns.AddUnansweredZone("slow.test");
      for (const char* z : {"a.bl.test", "b.bl.test", "c.bl.test"}) dns.AddA(std::string("1.0.0.127.") + z, "127.0.0.2");
      ORVO_DNSTEST_START(dns);
    }
    ASSERT_TRUE(util::dns::SetServers({dns.Address()}));
    // Limits the wait for slow.test, whose queries get no answer at all.
    util::dns::SetTimeout(std::chrono::seconds(1));
    // The zone list is global, and a test replaces it; TearDown puts this copy back for the tests
    // that follow.
    saved_ = util::rblLists();
  }
  void TearDown() override {
    util::dns::SetTimeout(util::dns::kDefaultTimeout);
    util::SetRblLists(saved_);
  }
  std::vector<std::string> saved_;
};

// Each case turns on just the check it is about, so the reply can be traced to SPF or to the
// blocklists alone.
TEST_F(DnsChecks, SpfAndBlocklistThreshold) {
  const std::string msg = "Subject: x\r\n\r\nb\r\n.\r\nQUIT\r\n";
  struct Case {
    std::string name, from;
    std::vector<std::string> zones;
    std::string last;  // the reply after RCPT's 250
    bool spf = false, dnsbl = false;
  };
  const std::vector<Case> cases = {
      {"SPF fail", "a@spf.test", {}, "550 SPF failed", true},
      {"SPF pass", "a@ok.test", {}, "<queued>", true},
      {"listed in two of three zones", "a@remote.test", {"a.bl.test", "b.bl.test", "z.bl.test"}, "<queued>", false, true},
      {"listed in three zones", "a@remote.test", {"a.bl.test", "b.bl.test", "c.bl.test"},
       "550 Your IP listed in DNSBL: a.bl.test, b.bl.test, c.bl.test", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(env.db->SetBool(env.ctx, "BlockSpfFailedSenders", c.spf));
    ASSERT_TRUE(env.db->SetBool(env.ctx, "CheckDnsbl", c.dnsbl));
    // PolicyChecks compares with >=, so three listings are refused. In the case before it,
    // z.bl.test does not list the client, and the two hits left are below 3 and pass.
    ASSERT_TRUE(env.db->SetInt(env.ctx, "DnsblListedAtThreshold", 3));
    util::SetRblLists(c.zones);
    journal::CaptureSink sink;
    Lines got = Talk(env, Envelope(c.from, {"ann@x.org"}) + msg);
    // A refusal gives three replies: MAIL, RCPT and the refusal that closes the session. A queued
    // message gives five: MAIL, RCPT, 354, the queue reply and the 221.
    ASSERT_EQ(got.size(), 3u + (c.last == "<queued>" ? 2 : 0)) << fmt::format("{}", fmt::join(got, "|"));
    // The queue reply is at index 3, behind the 354; a refusal is at index 2, in place of the 354.
    const std::string last = std::regex_match(got[2 + (c.last == "<queued>" ? 1 : 0)], kQueuedRe)
                                 ? "<queued>"
                                 : got[2];
    EXPECT_EQ(last, c.last);
    // The refusal also names the zones in the log, together with the client's address.
    if (c.last.starts_with("550 Your IP")) {
      EXPECT_TRUE(sink.Contains("Sender IP(127.0.0.1) listed in DNSBL: a.bl.test, b.bl.test, c.bl.test"));
    }
  }
}

// A temporary DNS error is no pass, but the sender is to try again: a 4xx
// reply, with the session left open for the client's next command.
TEST_F(DnsChecks, SpfTemporaryErrorIsATemporaryRefusal) {
  Env env;
  ASSERT_TRUE(env.db->SetBool(env.ctx, "BlockSpfFailedSenders", true));
  // RSET follows DATA directly, with no message text, because the refusal replaces the 354 and the
  // server goes on reading commands. Had a 354 been sent, RSET and QUIT would have been taken as
  // message lines and not answered.
  Lines got = Talk(env, Envelope("a@slow.test", {"ann@x.org"}) + "RSET\r\nQUIT\r\n");
  ASSERT_EQ(got.size(), 5u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_EQ(got[2], "451 SPF check failed temporarily. Try again later");
  EXPECT_EQ(got[3], "250 OK");
  EXPECT_TRUE(got[4].starts_with("221")) << got[4];
  EXPECT_TRUE(env.QueuedItems().empty());
}

// validateSender on a session of its own, for the authenticated rows.
TEST(SmtpData, AuthenticatedSenderMustOwnTheAddress) {
  // No Engine runs here. The session is built on a real loopback connection, and the fields a HELO
  // and a login would fill are set by hand, so DataSender can be called directly.
  Env env;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket cs(io);
  // The acceptor is already listening, so connect returns before accept is called and one thread
  // can do both.
  cs.connect(acc.local_endpoint());
  auto made = session::Session::New(env.ctx, false, util::netconn::Connection::New(acc.accept()));
  ASSERT_TRUE(made) << made.error().Text();
  session::Session& s = **made;
  s.HeloHost = "client.test";
  s.Authenticated = true;
  s.AuthID = "ann@x.org";
  struct Case {
    std::string sender;
    const Error& want;
  };
  const Case cases[] = {
      {"Ann@X.org", session::ErrValidateOK()},
      {"bob@x.org", session::ErrValidateEmailNotOwnedByUser()},
      {"a@remote.test", session::ErrValidateEmailNotOwnedByUser()},
      // A client that may relay must name a sender.
      {"", session::ErrValidateEmptyEmail()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    // validateSender rewrites Sender, so each row sets it afresh on the shared session.
    s.Sender = c.sender;
    Error got = session::DataSender(env.ctx, s);
    EXPECT_TRUE(commerr::Is(got, c.want)) << got.Text();
  }
}

// A local sender from a fully allowed host goes through the outgoing rules;
// only a queued message is counted, split into local and other recipients.
TEST(SmtpData, LocalSenderOutgoingRulesAndDailyCounts) {
  struct Case {
    std::string name;
    bool discard;
  };
  for (const Case& c : {Case{"no rules", false}, Case{"reject_any discards", true}}) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(env.db->SetStringList(env.ctx, "FullallowedHosts", {"127.0.0.1"}));
    if (c.discard) {
      orvotypes::RuleStruct r;
      r.Name = "block";
      // The single condition "all" matches whatever message comes, so the reject_any action
      // decides the case.
      r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(
          orvotypes::RuleConditionStruct{"and", {{"all"}}});
      r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{{{"reject_any", ""}}});
      auto st = ms::SaveOutgoingGlobalRules(env.ctx, "x.org", {r});
      ASSERT_TRUE(st) << st.error().Text();
    }
    journal::CaptureSink sink;
    Lines got = Talk(env, Envelope("ann@x.org", {"bob@x.org", "x@remote.test"}) +
                              "From: ann@x.org\r\nSubject: x\r\n\r\nb\r\n.\r\nQUIT\r\n");
    // Both cases give six replies: MAIL, two RCPTs, 354, the outcome and the 221. The rules run
    // after the data has been received, so their refusal stands at index 4 behind the 354, and the
    // session still answers QUIT.
    ASSERT_EQ(got.size(), 6u) << fmt::format("{}", fmt::join(got, "|"));
    if (c.discard) {
      EXPECT_EQ(got[4], "550 Message rejected by outgoing rules: block (any)");
    } else {
      EXPECT_TRUE(std::regex_match(got[4], kQueuedRe)) << got[4];
    }
    EXPECT_EQ(got[5], "221 Goodbye");
    EXPECT_EQ(env.QueuedItems().size(), c.discard ? 0u : 2u);
    EXPECT_EQ(sink.Contains("Message discarded by outgoing rules. Message ID: "), c.discard);
    // One of the two recipients is in x.org and the other is not, so a queued message adds one to
    // each counter. A discarded one leaves both at 0, which also shows that counting comes after
    // the rules.
    auto internal = ms::ReadDailySentMsgCount(env.ctx, "x.org", "ann@x.org", "internal_count");
    auto external = ms::ReadDailySentMsgCount(env.ctx, "x.org", "ann@x.org", "external_count");
    ASSERT_TRUE(internal && external);
    EXPECT_EQ(*internal, c.discard ? 0 : 1);
    EXPECT_EQ(*external, c.discard ? 0 : 1);
  }
}

// A local sender that is no user, let in by the client's address, is queued
// like any other without a mailbox being made for it; a user's mailbox is.
TEST(SmtpData, LocalSenderWithoutMailboxGetsNoMailbox) {
  Env env;
  ASSERT_TRUE(env.db->SetStringList(env.ctx, "FullallowedHosts", {"127.0.0.1"}));
  // Both senders pass validateSender because of the client's address alone; it does not ask there
  // whether the address belongs to a user.
  for (const std::string sender : {"nobody@x.org", "ann@x.org"}) {
    Lines got = Talk(env, Envelope(sender, {"bob@x.org"}) + "Subject: x\r\n\r\nb\r\n.\r\nQUIT\r\n");
    ASSERT_EQ(got.size(), 5u) << fmt::format("{}", fmt::join(got, "|"));
    EXPECT_TRUE(std::regex_match(got[3], kQueuedRe)) << got[3];
  }
  EXPECT_EQ(env.QueuedItems().size(), 2u);
  // Every path is split into its components, so a directory named after a user is found at
  // whatever depth the storage puts it. ann is the control: finding her name shows that the search
  // would have found nobody's too.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(env.dir.path() + "/mail"))
    for (const auto& part : e.path()) names.insert(part.string());
  EXPECT_FALSE(names.contains("nobody"));
  EXPECT_TRUE(names.contains("ann"));
}

// Once the message is queued, a failing daily counter is logged and the
// client still gets its 250.
TEST(SmtpData, FailingDailyCounterStillAnswersQueued) {
  Env env;
  ASSERT_TRUE(env.db->SetStringList(env.ctx, "FullallowedHosts", {"127.0.0.1"}));
  const std::string msg = Envelope("ann@x.org", {"bob@x.org"}) + "Subject: x\r\n\r\nb\r\n.\r\nQUIT\r\n";
  ASSERT_EQ(Talk(env, msg).size(), 5u);  // the first message makes ann's counters
  // The matching paths are collected first and removed afterwards, so the tree does not change
  // while the iterator walks it. The prefix also catches companion files that lie beside the
  // database under the same name.
  std::vector<std::filesystem::path> counters;
  for (const auto& e : std::filesystem::recursive_directory_iterator(env.dir.path() + "/mail"))
    if (e.path().filename().string().starts_with("orvo_daily_sent_msg_count")) counters.push_back(e.path());
  ASSERT_FALSE(counters.empty());
  const auto dbFile = counters.front().parent_path() / "orvo_daily_sent_msg_count.sqlite3";
  for (const auto& f : counters) std::filesystem::remove(f);
  std::filesystem::create_directory(dbFile);  // no database can be opened there
  journal::CaptureSink sink;
  // The second run sends the same message as the first, now with a directory where the counter
  // database should be. Its replies must be the same five.
  Lines got = Talk(env, msg);
  ASSERT_EQ(got.size(), 5u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_TRUE(std::regex_match(got[3], kQueuedRe)) << got[3];
  EXPECT_EQ(got[4], "221 Goodbye");
  EXPECT_EQ(env.QueuedItems().size(), 2u);
  // The client sees nothing of the failure, so the log line is what tells an operator that the
  // count is too low.
  EXPECT_TRUE(sink.Contains("Daily sent-message count not updated: "));
}

// Bounces from other servers reach local users; the relay check of RCPT
// still applies to the null sender.
TEST(SmtpData, NullSenderFromOutsideReachesLocalUsers) {
  Env env;
  // The refused first RCPT leaves the transaction open, so the second one and DATA still go
  // through with ann as the only recipient.
  Lines got = Talk(env, "MAIL FROM:<>\r\nRCPT TO:<x@remote.test>\r\nRCPT TO:<ann@x.org>\r\nDATA\r\n"
                        "Subject: Undelivered Mail\r\n\r\nb\r\n.\r\nQUIT\r\n");
  ASSERT_EQ(got.size(), 6u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_EQ(got[1], "554 Not open relay");
  EXPECT_TRUE(std::regex_match(got[4], kQueuedRe)) << got[4];
  auto items = env.QueuedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rcpt, "ann@x.org");
  // The null sender is stored as it came. The placeholder address is used only for fully allowed
  // hosts, and this client is not one.
  EXPECT_EQ(items[0].sender, "");
}

// An address rule that rewrites every sender leaves a bounce's null sender
// alone; the recipients are rewritten as usual.
TEST(SmtpData, AddressRulesKeepTheNullSender) {
  Env env;
  orvotypes::RuleStruct r;
  r.Name = "everyone";
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(orvotypes::RuleConditionStruct{"and", {{"all"}}});
  r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{
      {{"transform_from_address", "* => postmaster@x.org"}, {"transform_to_address", "bob@ => ann@"}}});
  ASSERT_TRUE(orvo::rules::stored::SaveAddressGlobalRules(env.ctx, {r}));
  Lines got = Talk(env, "MAIL FROM:<>\r\nRCPT TO:<bob@x.org>\r\nDATA\r\n"
                        "Subject: Undelivered Mail\r\n\r\nb\r\n.\r\nQUIT\r\n");
  ASSERT_EQ(got.size(), 5u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_TRUE(std::regex_match(got[3], kQueuedRe)) << got[3];
  auto items = env.QueuedItems();
  ASSERT_EQ(items.size(), 1u);
  // This shows that the rule did run: the mail was addressed to bob. Without it, the empty sender
  // below could just as well mean that the rule had not been applied.
  EXPECT_EQ(items[0].rcpt, "ann@x.org");
  EXPECT_EQ(items[0].sender, "");
}

// A bare LF or CR never ends the data: what a smuggler puts behind one stays
// part of the message, and only CR LF "." CR LF ends it.
TEST(SmtpData, OnlyCrLfDotCrLfEndsTheData) {
  const std::string smuggled = "MAIL FROM:<evil@remote.test>\r\nRCPT TO:<bob@x.org>\r\nDATA\r\nsmuggled\r\n";
  // Each ending differs from CR LF "." CR LF in a small way: a bare LF on both sides of the dot,
  // only before it or only after it, a bare CR before it, and a second CR after it.
  for (const std::string end : {"\n.\n", "\n.\r\n", "\r\n.\n", "\r.\r\n", "\r\n.\r\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(end));
    Env env;
    Lines got = Talk(env, Envelope("a@remote.test", {"ann@x.org"}) + "Subject: x\r\n\r\nbefore" + end + smuggled +
                              ".\r\nQUIT\r\n");
    // Five replies belong to a single transaction: MAIL, RCPT, 354, the queue reply and the 221.
    // If one of the endings had closed the data, the smuggled MAIL, RCPT and DATA would have been
    // answered as commands and added replies.
    ASSERT_EQ(got.size(), 5u) << fmt::format("{}", fmt::join(got, "|"));
    EXPECT_TRUE(std::regex_match(got[3], kQueuedRe)) << got[3];
    auto items = env.QueuedItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].rcpt, "ann@x.org");
    // The smuggled MAIL line must be found inside the stored message, which shows that it was kept
    // as text and not silently dropped.
    EXPECT_NE(items[0].raw.find("\r\nMAIL FROM:<evil@remote.test>\r\n"), std::string::npos) << items[0].raw;
    EXPECT_TRUE(items[0].raw.ends_with("\r\nsmuggled\r\n")) << items[0].raw;
  }
}

// A Subject tag whose moderation record is gone leaves ordinary mail.
TEST(SmtpData, ModerationTagWithoutRecordIsOrdinaryMail) {
  // The queue of a new Env holds no message for moderation, so the id 999 in the Subject matches
  // nothing.
  Env env;
  journal::CaptureSink sink;
  Lines got = Talk(env, Envelope("a@remote.test", {"ann@x.org"}) +
                            "Subject: hello [ORVO-MODERATION-ID: 999]\r\n\r\nb\r\n.\r\nQUIT\r\n");
  ASSERT_EQ(got.size(), 5u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_TRUE(std::regex_match(got[3], kQueuedRe)) << got[3];
  auto items = env.QueuedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].sender, "a@remote.test");
  // The field is present but empty, as in other ordinary mail; a held message carries its id there
  // and a released one the held sender's address.
  EXPECT_NE(items[0].raw.find("X-Orvo-Moderated-Msg-Sender: \r\n"), std::string::npos) << items[0].raw;
  EXPECT_TRUE(sink.Contains("Moderation tag 999 from a sender who may not approve, taken as ordinary mail"));
}

// The users of x.org with passwords "pw-" + address, and the rules of the
// moderation tests: ann's mail is held for mod1, carol's for mod2, and ann's
// released mail gets a copy for archive@x.org.
void ModerationSetup(Env& env) {
  namespace udb = plugins::modules::userdb::jsonfile::udb;
  // The doubled braces in the format string stand for single ones in the JSON. The file stores the
  // SHA-512 hex of each password, while SendAs logs in with the plain "pw-" text.
  std::string users;
  for (const std::string u : {"ann", "bob", "carol", "mod1", "mod2"})
    users += fmt::format(R"({}{{"Uid":"{}","Email":"{}@x.org","Password":"{}"}})", users.empty() ? "" : ",", u, u,
                         udb::Sha512Hex("pw-" + u + "@x.org"));
  // Overwrites the two users without passwords that Env wrote. The name has to stay the same, as
  // the provider was set up with the source s1.
  std::ofstream(env.dir.path() + "/udb/jsonUserDB_s1.gob", std::ios::trunc)
      << R"({"Users":[)" << users << R"(],"Groups":[]})";
  // Talk never starts TLS, so AUTH has to be accepted on a plain connection.
  ASSERT_TRUE(env.db->SetBool(env.ctx, "AuthNeedTLS", false));
  auto rule = [](std::string name, std::string from, std::vector<std::string> act) {
    orvotypes::RuleStruct r;
    r.Name = std::move(name);
    r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(
        orvotypes::RuleConditionStruct{"and", {{"from", "==", std::move(from)}}});
    r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{{std::move(act)}});
    return r;
  };
  auto st = ms::SaveOutgoingGlobalRules(env.ctx, "x.org",
                                        {rule("hold ann", "ann@x.org", {"premoderation", "mod1@x.org"}),
                                         rule("hold carol", "carol@x.org", {"premoderation", "mod2@x.org"}),
                                         rule("archive ann", "ann@x.org", {"copy_to", "archive@x.org"})});
  ASSERT_TRUE(st) << st.error().Text();
}

// One message to bob@x.org from a client logged in as user (not at all when
// empty); whether it was answered as queued.
bool SendAs(Env& env, const std::string& user, const std::string& from, const std::string& subject) {
  std::string text;
  if (!user.empty()) {
    // SASL PLAIN joins authorization id, user and password with NUL bytes. The first is left
    // empty, so the text starts with a NUL. The string is built with an explicit length because a
    // literal would end at its NUL.
    const std::string nul(1, '\0');
    text = "AUTH PLAIN " + helpers::Base64Encode(nul + user + nul + "pw-" + user) + "\r\n";
  }
  text += Envelope(from, {"bob@x.org"}) + "From: " + from + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n.\r\nQUIT\r\n";
  Lines got = Talk(env, text);
  // The AUTH reply is the first one Talk returns, as it reads the greeting and the HELO reply
  // itself. A failed login is reported here, since the mail could otherwise still be queued for an
  // unauthenticated client and blur what the test shows.
  if (!user.empty() && (got.empty() || got[0] != "235 Authentication successful")) {
    ADD_FAILURE() << user << " not logged in: " << fmt::format("{}", fmt::join(got, "|"));
    return false;
  }
  // The index of the queue reply depends on whether AUTH was sent, so the replies are searched
  // instead.
  const bool queued =
      std::any_of(got.begin(), got.end(), [](const std::string& l) { return std::regex_match(l, kQueuedRe); });
  EXPECT_TRUE(queued) << fmt::format("{}", fmt::join(got, "|"));
  return queued;
}

// The queue as "rcpt from sender [X-Orvo-Moderated-Msg-Sender]", the held
// message's id shown as <id>.
std::multiset<std::string> QueueSummary(Env& env, const std::string& id) {
  // A multiset ignores the order of the queue but still counts equal entries separately, so a
  // message queued twice does not go unnoticed.
  std::multiset<std::string> out;
  const std::regex field("X-Orvo-Moderated-Msg-Sender: ([^\r\n]*)\r\n");
  for (const auto& it : env.QueuedItems()) {
    std::smatch m;
    std::string v = std::regex_search(it.raw, m, field) ? m[1].str() : "<none>";
    if (!id.empty() && v == id) v = "<id>";
    out.insert(fmt::format("{} from {} [{}]", it.rcpt, it.sender, v));
  }
  return out;
}

// A tagged message releases a held one only when the moderator of the rule
// that held it sends it, logged in. The released copy still passes the
// outgoing rules as the held sender's mail (its copy_to applies). From anyone
// else the tagged message is ordinary mail of its own sender, and the
// moderator can still release the held one afterwards.
TEST(SmtpData, OnlyTheRulesModeratorReleasesAHeldMessage) {
  struct Case {
    std::string name, user, from;
    bool releases;
    bool fullyAllowed = false;  // the client may send as any local address unauthenticated
  };
  // The first four rows each miss one requirement: a moderator's address, a login, being a
  // moderator at all, or being the moderator of the rule that held the message. Only the last row
  // meets them all.
  const Case cases[] = {
      {"unauthenticated sender from outside", "", "x@remote.test", false},
      {"unauthenticated moderator's address from a fully allowed host", "", "mod1@x.org", false, true},
      {"local non-moderator", "bob@x.org", "bob@x.org", false},
      {"moderator of another rule", "mod2@x.org", "mod2@x.org", false},
      {"the right moderator", "mod1@x.org", "mod1@x.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ModerationSetup(env);
    if (c.fullyAllowed) {
      ASSERT_TRUE(env.db->SetStringList(env.ctx, "FullallowedHosts", {"127.0.0.1"}));
    }
    // SendAs sees a held message answered as queued, so ann gets no sign of the hold in the reply.
    // The queue then has just the copy for mod1 and nothing for bob.
    ASSERT_TRUE(SendAs(env, "ann@x.org", "ann@x.org", "Report"));
    auto items = env.QueuedItems();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].rcpt, "mod1@x.org");
    std::smatch m;
    // In a held message this field carries the moderation id, a number without leading zeros. It
    // is read from the stored copy because the Subject tag has to name it.
    ASSERT_TRUE(std::regex_search(items[0].raw, m, std::regex("X-Orvo-Moderated-Msg-Sender: ([1-9][0-9]*)\r\n")))
        << items[0].raw;
    const std::string id = m[1].str();
    const std::string tagged = "Fwd: Report [ORVO-MODERATION-ID: " + id + "]";
    // The moderator's copy stays in the queue throughout the test, so it is part of each expected
    // state below.
    const std::multiset<std::string> held = {"mod1@x.org from ann@x.org [<id>]"};
    // Released mail goes out with ann as its sender and with her address in the field. It has two
    // entries: the original recipient and the copy made by the third rule.
    const std::vector<std::string> released = {"archive@x.org from ann@x.org [ann@x.org]",
                                               "bob@x.org from ann@x.org [ann@x.org]"};

    journal::CaptureSink sink;
    ASSERT_TRUE(SendAs(env, c.user, c.from, tagged));
    // want grows with each step and describes the whole queue, so a leftover or doubled entry from
    // an earlier step is found as well.
    auto want = held;
    if (c.releases) {
      want.insert(released.begin(), released.end());
    } else {
      // The tagged message itself is delivered to bob as mail of its own sender, with the field
      // empty.
      want.insert("bob@x.org from " + c.from + " []");
      EXPECT_TRUE(sink.Contains("taken as ordinary mail"));
    }
    EXPECT_EQ(QueueSummary(env, id), want);

    // The moderator sends it (again): it is released unless it already was.
    ASSERT_TRUE(SendAs(env, "mod1@x.org", "mod1@x.org", tagged));
    // A release uses the held message up. Sending the tag again is then ordinary mail from mod1 to
    // bob, whereas after a failed attempt the held message is still there and is released now.
    if (c.releases)
      want.insert("bob@x.org from mod1@x.org []");
    else
      want.insert(released.begin(), released.end());
    EXPECT_EQ(QueueSummary(env, id), want);
  }
}

// Binds to port 0, asks the system which port it chose and closes the socket, so that the milter
// can bind that port. The result is -1 when a step fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Used to wait for the milter: a completed connection is enough, and the probe is closed without
// sending anything.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The scripted milter; the HELO name picks its scenario.
TEST(SmtpData, MilterVerdicts) {
  using nlohmann::json;
  // Tries the import with the same interpreter that runs the milter below, since another python3
  // on the PATH may have other packages.
  if (std::system("/usr/bin/python3 -c 'import Milter' >/dev/null 2>&1") != 0) {
    ORVO_SKIP_OR_FAIL("python3-milter is not installed for /usr/bin/python3");
  }
  testing::TempDir tmp;
  // nlohmann::json turns a braced list of pairs that begin with a string into an object. The lists
  // of delrcpt pairs are therefore built with json::array; the list in rewrite stays an array by
  // itself because its addheader entry has three items.
  json pair = json::array({"delrcpt", "<bob@x.org>"});
  // Each key is a HELO name that a case below uses. In replycode-ml two text lines follow the
  // codes, and they come out as "452-4.3.1 Busy" and "452 4.3.1 later", where the hyphen says that
  // another line follows.
  json sc = {
      {"reject", {{"eom", "reject"}}},
      {"tempfail", {{"eom", "tempfail"}}},
      {"discard", {{"eom", "discard"}}},
      {"replycode", {{"eom", "replycode"}, {"reply", {"554", "5.7.1", "Infected"}}}},
      {"replycode-ml", {{"eom", "replycode"}, {"reply", {"452", "4.3.1", "Busy", "later"}}}},
      {"del-all", {{"eom", "accept"}, {"mods", json::array({pair, json::array({"delrcpt", "<ann@x.org>"})})}}},
      {"rewrite", {{"eom", "continue"}, {"mods", {{"addheader", "X-Scan", "clean"}, {"replacebody", "new body\r\n"}}}}},
      {"rcpts", {{"eom", "accept"}, {"mods", json::array({pair})}}},
  };
  std::ofstream(tmp.path() + "/scenarios.json") << sc.dump();
  std::filesystem::create_directory(tmp.path() + "/out");
  const int port = FreePort();
  const std::string log = tmp.path() + "/milter.log";
  pid_t pid = testing::proc::Spawn({"/usr/bin/python3", ORVO_DATA_MILTER, std::to_string(port),
                                    tmp.path() + "/scenarios.json", tmp.path() + "/out"},
                                   log, -1, true);
  // A destructor ends the milter on each way out of the test, a failing ASSERT included. stop is
  // declared after tmp, so the process has been waited for before its directory goes away.
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        testing::proc::Wait(pid);
      }
    }
  } stop{pid};
  bool ready = false;
  // Up to 600 tries with pauses of 50 ms give the milter about 30 seconds to listen. A failed
  // spawn, with no positive pid, ends the loop at once.
  for (int i = 0; i < 600 && pid > 0 && !ready; ++i) {
    ready = CanConnect(port);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << testing::proc::Tail(log);

  const std::string msg = "Subject: x\r\n\r\nold body\r\n.\r\nQUIT\r\n";
  const std::string k354 = "354 Enter mail, end with \".\" on a line by itself";
  struct Case {
    std::string helo;
    Lines want;  // the replies after MAIL and the two RCPTs; "<queued>" for the 250
    std::vector<std::string> queuedFor;
    bool rewritten = false;
  };
  // The scanner's verdict as the milter protocol means it; a refusal ends the session.
  const std::vector<Case> cases = {
      {"reject", {k354, "550 Can't accept message."}, {}},
      {"tempfail", {k354, "451 Can't accept message now. Try again later"}, {}},
      {"replycode", {k354, "554 5.7.1 Infected"}, {}},
      {"replycode-ml", {k354, "452-4.3.1 Busy", "452 4.3.1 later"}, {}},
      // Discarded: answered as queued, nothing queued, the session goes on.
      {"discard", {k354, "<queued>", "221 Goodbye"}, {}},
      // No recipient left: the refusal of our own.
      {"del-all", {k354, "554 Can't accept message."}, {}},
      {"rewrite", {k354, "<queued>", "221 Goodbye"}, {"ann@x.org", "bob@x.org"}, true},
      {"rcpts", {k354, "<queued>", "221 Goodbye"}, {"ann@x.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helo);
    Env env;
    ASSERT_TRUE(env.db->SetBool(env.ctx, "MilterScan", true));
    ASSERT_TRUE(env.db->SetString(env.ctx, "MilterHostPort", "127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(env.db->SetInt(env.ctx, "MilterNetTimeout", 30));
    journal::CaptureSink sink;
    Lines got = Talk(env, Envelope("a@remote.test", {"ann@x.org", "bob@x.org"}) + msg, c.helo);
    ASSERT_GE(got.size(), 3u);
    // Drops the replies to MAIL and the two RCPTs; the ASSERT before it keeps the range inside the
    // vector.
    got.erase(got.begin(), got.begin() + 3);
    for (auto& l : got)
      if (std::regex_match(l, kQueuedRe)) l = "<queued>";
    EXPECT_EQ(got, c.want);
    auto items = env.QueuedItems();
    std::vector<std::string> rcpts;
    for (const auto& it : items) {
      rcpts.push_back(it.rcpt);
      // Both comparisons work in two directions: a rewritten message must have lost the old body
      // and gained the header, and any other must still have the body and lack the header.
      EXPECT_EQ(it.raw.find("old body") == std::string::npos, c.rewritten) << it.raw;
      EXPECT_EQ(it.raw.find("X-Scan: clean") != std::string::npos, c.rewritten) << it.raw;
    }
    EXPECT_EQ(rcpts, c.queuedFor);
    // An empty queuedFor covers the refusals and the discard alike. A discarded message is
    // answered as queued, so the log line is what sets it apart for an operator.
    if (c.queuedFor.empty()) {
      EXPECT_TRUE(sink.Contains("Antivirus/antispam discard message: IP(127.0.0.1) HELO(" + c.helo +
                                ") FROM(a@remote.test) TO("));
    }
    // The scanner was told of the SMTP client, not of the server itself.
    std::ifstream seenFile(tmp.path() + "/out/" + c.helo + ".json");
    // The milter leaves one file for each HELO name in its output directory, with what it was told
    // when the connection was opened.
    json seen = json::parse(seenFile);
    EXPECT_EQ(seen["connect"]["host"], "[127.0.0.1]");
    EXPECT_EQ(seen["connect"]["addr"][0], "127.0.0.1");
  }
}

}  // namespace
}  // namespace orvo::mailengine::smtp
